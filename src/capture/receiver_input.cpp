#include "capture/receiver_input.h"

#include "base/log.h"

namespace tervald {

using log::Target;

ReceiverInput::ReceiverInput(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only,
                             std::optional<RecordFile> record, CaptureStatus& status,
                             StopFlag& stop)
    : link_(std::move(port), std::move(path), baud, nmea_only, stop),
      record_(std::move(record)),
      status_(status) {}

Result<void> ReceiverInput::start() {
  if (auto started = link_.start(); !started) return started;
  ubx_mode_ = link_.ubx_mode();
  status_.set_ubx_mode(ubx_mode_);
  return ok();
}

void ReceiverInput::begin() {
  restart_watchdog(Clock::now());
}

void ReceiverInput::restart_watchdog(Clock::time_point now) {
  watchdog_.restart(now);
  if (link_.noise_since()) watchdog_.noise_began(*link_.noise_since());
}

ByteSource::Chunk ReceiverInput::read(std::span<std::uint8_t> buf) {
  const ReceiverLink::Chunk read = link_.read(buf);
  const auto now = Clock::now();
  // Bytes kept from a set-up carry the time they were read.
  read_at_ = read.held_at.value_or(now);
  held_ = read.held_at.has_value();
  Chunk chunk;
  chunk.bytes = read.bytes;
  chunk.read_at = read_at_;
  chunk.held = held_;
  chunk.held_realtime_us = read.held_realtime_us;
  if (const auto set_up = link_.take_set_up(); set_up != ReceiverLink::SetUp::None) {
    chunk.new_stream = set_up == ReceiverLink::SetUp::NewStream;
    restart_watchdog(now);
    nav_pvt_rate_.restart();
    ubx_mode_ = link_.ubx_mode();
    status_.set_ubx_mode(ubx_mode_);
    status_.gauges.set_ups.fetch_add(1, std::memory_order_relaxed);
  }
  if (read.bytes > 0) {
    status_.gauges.bytes_at_ns.store(CaptureGauges::now_ns(), std::memory_order_relaxed);
    if (record_) record_->append_logged(buf.first(read.bytes));
    watchdog_.bytes_arrived(now);
  }
  return chunk;
}

// Any frame or sentence with a good checksum: the line runs at the
// receiver's speed.
void ReceiverInput::valid_data() {
  watchdog_.valid_data_arrived(read_at_);
}

void ReceiverInput::nav_pvt(const gps::NavPvt& pvt) {
  watchdog_.nav_pvt_arrived(read_at_);
  if (ubx_mode_) note_nav_pvt_rate(pvt);
}

void ReceiverInput::note_nav_pvt_rate(const gps::NavPvt& pvt) {
  const auto hz = nav_pvt_rate_.note(pvt.iTOW);
  if (!hz) return;
  status_.gauges.nav_pvt_mhz.store(static_cast<std::uint32_t>(*hz * 1000.0 + 0.5),
                                   std::memory_order_relaxed);
  if (*hz >= 9.5) {
    log::info(Target::Core, "NAV-PVT at {} Hz", *hz);
  } else {
    log::warn(Target::Core,
              "NAV-PVT at {} Hz: the {} does not reach 10 Hz with the satellite systems it tracks",
              *hz, receiver_name(link_.receiver()));
  }
}

// After a chunk: a silent receiver, or one that has stopped sending NAV-PVT.
void ReceiverInput::chunk_done() {
  if (link_.lost()) return;
  // A chunk kept from a set-up came earlier: the watchdog looks at now.
  const auto now = held_ ? Clock::now() : read_at_;
  if (watchdog_.reconfigure_due(now, link_.expect_nav_pvt())) {
    link_.reconfigure();
  } else if (watchdog_.wrong_speed(now) && link_.hunt_speed()) {
    // Whatever the search found, the clocks start again from here.
    restart_watchdog(Clock::now());
  }
}

}  // namespace tervald
