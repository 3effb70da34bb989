#include "receiver/receiver_link.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "gps/nmea.h"
#include "gps/stream_decoder.h"

namespace tervald {
namespace {

using log::Target;

constexpr std::chrono::seconds kRetryEvery{1};

}  // namespace

ReceiverLink::ReceiverLink(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only,
                           StopFlag& stop)
    : port_(std::move(port)),
      path_(std::move(path)),
      baud_(baud),
      speed_(baud),
      nmea_only_(nmea_only),
      stop_(stop) {}

Result<void> ReceiverLink::start() {
  // The set-up at start-up is no part of the flight: its bytes are dropped.
  if (auto set = run_set_up({}, [this](std::span<const std::uint8_t> bytes) { hold(bytes); }); !set) {
    return set;
  }
  expect_nav_pvt_ = ubx_mode_;
  return ok();
}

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
  log::warn(Target::Core, "receiver lost ({}): reopening {} once a second", error.chain_text(), path_);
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
  auto port = GpsPort::open(path_, speed_);
  if (!port) {
    log::debug(Target::Core, "reopening {} failed: {}", path_, port.error().chain_text());
    return;
  }
  port_.emplace(std::move(*port));
  const auto away = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lost_at_);
  log::info(Target::Core, "receiver back after {} s", away.count());
  auto set = set_up(SetUp::NewStream);
  if (!set) {
    // Gone again at once: keep trying, quietly, as while it was away.
    log::debug(Target::Core, "receiver set-up failed: {}", set.error().chain_text());
    port_.reset();
    return;
  }
  // A new receiver may be another kind: this detection decides alone.
  expect_nav_pvt_ = ubx_mode_;
}

bool ReceiverLink::hunt_speed() {
  if (!port_ || Clock::now() < next_hunt_) return false;
  // Speed means nothing on the receiver's own USB port.
  if (GpsPort::is_usb_cdc(path_)) {
    next_hunt_ = Clock::time_point::max();
    return false;
  }
  const std::uint32_t was = port_->speed();
  log::warn(Target::Core, "nothing valid from the receiver at {} baud for 3 s: looking for its speed",
            was);
  auto found = tervald::hunt_speed(*port_, !nmea_only_, [this] { return stop_.is_set(); });
  noise_since_.reset();
  if (!found) {
    lose(found.error());
    return true;
  }
  if (!*found) {
    if (!stop_.is_set()) {
      log::warn(Target::Core, "no speed gave valid data: reading on at {} baud", was);
    }
    next_hunt_ = Clock::now() + std::chrono::minutes(1);
    return true;
  }
  log::info(Target::Core, "receiver found at {} baud", **found);
  speed_ = **found;
  // The bytes read at the old speed belong to no stream.
  if (auto set = set_up(SetUp::NewStream); !set) {
    lose(set.error());
    return true;
  }
  expect_nav_pvt_ = ubx_mode_;
  if (receiver_.type == ReceiverType::Unknown || nmea_only_) {
    log::warn(Target::Core, "reading the receiver at {} baud, not the configured {} baud", speed_,
              baud_);
    return true;
  }
  if (speed_ == baud_) return true;
  auto moved = move_receiver_speed(*port_, last_set_up_, baud_, [this](std::span<const std::uint8_t> bytes) {
    hold(bytes);
  });
  if (!moved) {
    lose(moved.error());
    return true;
  }
  speed_ = *moved;
  return true;
}

void ReceiverLink::reconfigure() {
  if (!port_) return;
  auto set = set_up(SetUp::SameStream);
  if (!set) {
    lose(set.error());
    return;
  }
  // A receiver that refuses now was configured before: keep expecting
  // NAV-PVT, so that the watchdog tries again; one shown to send none on
  // this port is not tried again until it is replugged.
  expect_nav_pvt_ = !last_set_up_.no_nav_pvt && (expect_nav_pvt_ || ubx_mode_);
}

Result<void> ReceiverLink::set_up(SetUp kind) {
  set_up_ = kind;
  // Kept with when they came: the capture takes them next, as if read then.
  const ReadTap keep = [this](std::span<const std::uint8_t> bytes) { hold(bytes); };
  return run_set_up(keep, keep);
}

void ReceiverLink::hold(std::span<const std::uint8_t> bytes) {
  const auto realtime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  held_.push_back(HeldChunk{{bytes.begin(), bytes.end()}, Clock::now(), realtime.count()});
}

Result<void> ReceiverLink::run_set_up(const ReadTap& tap, const ReadTap& capture_tap) {
  noise_since_.reset();
  if (nmea_only_) {
    ubx_mode_ = false;
    receiver_ = {};
    log::info(Target::Core, "running in NMEA fallback mode");
    return ok();
  }
  // Whether anything valid came during the set-up: if not, its seconds
  // count towards a search for the receiver's speed.
  const auto began = Clock::now();
  bool heard = false;
  bool valid = false;
  gps::StreamDecoder probe;
  const auto watch = [&](const ReadTap& next) {
    return [&, next](std::span<const std::uint8_t> bytes) {
      heard = heard || !bytes.empty();
      for (const std::uint8_t byte : bytes) {
        probe.push_byte(
            byte, [&](const gps::UbxFrame&) { valid = true; },
            [&](std::string_view line) { valid = valid || gps::nmea_checksum_ok(line); });
      }
      if (next) next(bytes);
    };
  };
  auto outcome = set_up_receiver(*port_, watch(tap), watch(capture_tap));
  if (!outcome) return std::move(outcome).error();
  if (heard && !valid) noise_since_ = began;
  ubx_mode_ = outcome->ubx_mode;
  receiver_ = outcome->receiver;
  last_set_up_ = std::move(*outcome);
  return ok();
}

}  // namespace tervald
