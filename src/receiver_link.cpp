#include "receiver_link.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "receiver.h"

namespace tervald {
namespace {

using log::Target;

constexpr std::chrono::seconds kRetryEvery{1};

std::string chain_text(const Error& error) {
  std::string text;
  for (const auto& part : error.chain()) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

}  // namespace

ReceiverLink::ReceiverLink(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only,
                           bool ubx_mode, StopFlag& stop)
    : port_(std::move(port)),
      path_(std::move(path)),
      baud_(baud),
      nmea_only_(nmea_only),
      ubx_mode_(ubx_mode),
      expect_nav_pvt_(ubx_mode),
      stop_(stop) {}

ReceiverLink::Chunk ReceiverLink::read(std::span<std::uint8_t> buf) {
  if (held_.empty() && !port_) try_reopen();
  // Held bytes even from a port lost since: they were read.
  if (!held_.empty()) return take_held(buf);
  if (!port_) return {};
  auto n = port_->read_chunk(buf);
  if (!n) {
    lose(n.error());
    return {};
  }
  return {*n, std::nullopt, 0};
}

ReceiverLink::Chunk ReceiverLink::take_held(std::span<std::uint8_t> buf) {
  HeldChunk& front = held_.front();
  const std::size_t n = std::min(buf.size(), front.bytes.size());
  std::copy_n(front.bytes.begin(), n, buf.begin());
  Chunk chunk{n, front.at, front.realtime_us};
  if (n == front.bytes.size()) {
    held_.pop_front();
  } else {
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return chunk;
}

void ReceiverLink::lose(const Error& error) {
  port_.reset();
  lost_at_ = Clock::now();
  next_attempt_ = lost_at_ + kRetryEvery;
  log::warn(Target::Core, "receiver lost ({}): reopening {} once a second", chain_text(error), path_);
}

void ReceiverLink::try_reopen() {
  const auto now = Clock::now();
  if (now < next_attempt_) {
    // Sleep towards the next attempt in steps the capture loop can cut
    // short on Ctrl-C.
    const auto wait = std::min<Clock::duration>(next_attempt_ - now, std::chrono::milliseconds(200));
    stop_.sleep_for(static_cast<std::uint64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    return;
  }
  next_attempt_ = now + kRetryEvery;
  // Failures while the device is away are expected every second: no line.
  auto port = GpsPort::open(path_, baud_);
  if (!port) {
    log::debug(Target::Core, "reopening {} failed: {}", path_, chain_text(port.error()));
    return;
  }
  port_.emplace(std::move(*port));
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lost_at_);
  log::info(Target::Core, "receiver back after {} s", away.count());
  auto set = set_up(SetUp::NewStream);
  if (!set) {
    // Gone again at once: keep trying, quietly, as while it was away.
    log::debug(Target::Core, "receiver set-up failed: {}", chain_text(set.error()));
    port_.reset();
    return;
  }
  // A new receiver may be another kind: this detection decides alone.
  expect_nav_pvt_ = ubx_mode_;
}

void ReceiverLink::reconfigure() {
  if (!port_) return;
  auto set = set_up(SetUp::SameStream);
  if (!set) {
    lose(set.error());
    return;
  }
  // A receiver that refuses now was configured before: keep expecting
  // NAV-PVT, so that the watchdog tries again.
  expect_nav_pvt_ = expect_nav_pvt_ || ubx_mode_;
}

Result<void> ReceiverLink::set_up(SetUp kind) {
  set_up_ = kind;
  if (nmea_only_) {
    ubx_mode_ = false;
    log::info(Target::Core, "running in NMEA fallback mode");
    return ok();
  }
  // Kept with when they came: the capture takes them next, as if read then.
  auto configured = detect_and_configure(*port_, [this](std::span<const std::uint8_t> bytes) {
    const auto realtime = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    held_.push_back(HeldChunk{{bytes.begin(), bytes.end()}, Clock::now(), realtime.count()});
  });
  if (!configured) return std::move(configured).error();
  ubx_mode_ = *configured;
  if (ubx_mode_) {
    log::info(Target::Core, "running in UBX binary mode");
  } else {
    log::info(Target::Core, "running in NMEA fallback mode");
  }
  return ok();
}

}  // namespace tervald
