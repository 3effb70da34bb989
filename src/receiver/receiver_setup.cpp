#include "receiver/receiver_setup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "gps/nav_pvt.h"
#include "gps/nmea.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"
#include "gps/ubx_cfg.h"

namespace tervald {
namespace {

using log::Target;
using Clock = std::chrono::steady_clock;
using gps::UbxPort;

// At a wrong speed a 1 Hz receiver's burst of text is garbage within this
// many bytes; at the right one they hold a whole sentence or frame.
constexpr std::size_t kHuntNoiseBytes = 400;
// Long enough to see the next burst of a 1 Hz receiver.
constexpr int kHuntWindowMs = 1200;
// Long enough for a u-blox receiver to answer a MON-VER poll.
constexpr int kHuntPollWindowMs = 300;
// A receiver changes its speed once the acknowledgement has left.
constexpr std::chrono::milliseconds kSpeedChangeSettle{100};

bool is_frame(const gps::UbxFrame& f, std::uint8_t cls, std::uint8_t id) {
  return f.cls == cls && f.id == id;
}

// An acknowledgement, either kind, of CFG message `id`.
bool is_ack_of(const gps::UbxFrame& f, std::uint8_t id) {
  return f.cls == gps::kUbxClassAck && f.payload.size() >= 2 &&
         f.payload[0] == gps::kUbxClassCfg && f.payload[1] == id;
}

// Polls CFG-PRT without a port number: the receiver describes the port the
// poll came in on. Empty when it does not answer so.
Result<std::vector<std::uint8_t>> poll_port_settings(GpsPort& port, const ReadTap& tap) {
  const auto poll = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgPrt, {});
  if (auto sent = send_frame(port, poll); !sent) return std::move(sent).error();
  auto reply = await_frame(port, tap, [](const gps::UbxFrame& f) {
    return (is_frame(f, gps::kUbxClassCfg, gps::kUbxIdCfgPrt) && gps::cfg_prt_port(f.payload)) ||
           is_ack_of(f, gps::kUbxIdCfgPrt);
  });
  if (!reply) return std::move(reply).error();
  if (!*reply || (*reply)->cls != gps::kUbxClassCfg) return std::vector<std::uint8_t>{};
  return std::move((*reply)->payload);
}

// The port NAV-PVT must come out of: the one the receiver said it was asked
// on, or, when it cannot say (an M10 knows no CFG-PRT), its UART for an M10
// and its USB port otherwise, the port the older ones are configured for.
UbxPort port_in_use(const SetUpOutcome& out) {
  if (out.port_id && *out.port_id <= static_cast<std::uint8_t>(UbxPort::Spi)) {
    return static_cast<UbxPort>(*out.port_id);
  }
  return out.receiver.type == ReceiverType::M10 ? UbxPort::Uart1 : UbxPort::Usb;
}

// After the configuration of an M8 or M9, which sets NAV-PVT on USB: learn
// the port in use and set NAV-PVT there too. An M9 also gets its rate of
// solutions, a key its configuration frame does not carry.
Result<void> configure_port_in_use(GpsPort& port, SetUpOutcome& out, const ReadTap& tap) {
  auto settings = poll_port_settings(port, tap);
  if (!settings) return std::move(settings).error();
  out.port_settings = std::move(*settings);
  out.port_id = gps::cfg_prt_port(out.port_settings);
  const UbxPort used = port_in_use(out);
  const bool on_usb = used == UbxPort::Usb;
  const std::string_view name = gps::port_name(static_cast<std::uint8_t>(used));

  if (out.receiver.type == ReceiverType::M8) {
    if (on_usb) return ok();
    const std::array<UbxPort, 2> ports = {UbxPort::Usb, used};
    const auto frame = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgMsg,
                                        gps::cfg_msg_nav_pvt_payload(ports));
    auto acked = send_and_wait_ack(port, frame, gps::kUbxIdCfgMsg, tap);
    if (!acked) return std::move(acked).error();
    if (*acked) {
      log::info(Target::Core, "  NAV-PVT on {}: OK", name);
    } else {
      log::warn(Target::Core, "  NAV-PVT on {} failed", name);
    }
    return ok();
  }
  if (out.receiver.type != ReceiverType::M9) return ok();
  std::vector<gps::CfgValue> values = {{gps::cfg_key::kRateNav, 1}};
  const std::uint32_t output_key = gps::nav_pvt_output_key(used);
  if (!on_usb) values.push_back({output_key, 1});
  auto applied = apply_valset(port, values, tap);
  if (!applied) return std::move(applied).error();
  if (!on_usb) {
    if (std::find(applied->accepted.begin(), applied->accepted.end(), output_key) !=
        applied->accepted.end()) {
      log::info(Target::Core, "  NAV-PVT on {}: OK", name);
    } else {
      log::warn(Target::Core, "  NAV-PVT on {} failed", name);
    }
  }
  return ok();
}

struct NavPvtProof {
  bool arrived = false;
  bool silent = true;  // not a byte came
  std::optional<std::size_t> wrong_length;  // of a NAV-PVT that could not be read
};

// Waits up to 2 s for a NAV-PVT this daemon can read.
Result<NavPvtProof> await_nav_pvt(GpsPort& port, const ReadTap& tap) {
  NavPvtProof proof;
  const ReadTap counting = [&proof, &tap](std::span<const std::uint8_t> bytes) {
    proof.silent = proof.silent && bytes.empty();
    if (tap) tap(bytes);
  };
  auto frame = await_frame(port, counting, [&proof](const gps::UbxFrame& f) {
    if (!is_frame(f, gps::kNavPvtClass, gps::kNavPvtId)) return false;
    if (f.payload.size() >= gps::kNavPvtPayloadSize) return true;
    proof.wrong_length = f.payload.size();
    return false;
  });
  if (!frame) return std::move(frame).error();
  proof.arrived = frame->has_value();
  return proof;
}

// NAV-PVT's output setting for `used` as the receiver runs with it.
Result<std::optional<std::uint64_t>> read_output_setting(GpsPort& port, const SetUpOutcome& out,
                                                         UbxPort used, const ReadTap& tap) {
  if (out.receiver.type == ReceiverType::M8) {
    const std::array<std::uint8_t, 2> poll_payload = {gps::kNavPvtClass, gps::kNavPvtId};
    const auto poll = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgMsg, poll_payload);
    if (auto sent = send_frame(port, poll); !sent) return std::move(sent).error();
    std::optional<std::uint8_t> rate;
    auto reply = await_frame(port, tap, [&rate, used](const gps::UbxFrame& f) {
      if (is_frame(f, gps::kUbxClassCfg, gps::kUbxIdCfgMsg)) rate = gps::cfg_msg_nav_pvt_rate(f.payload, used);
      return rate.has_value() || is_ack_of(f, gps::kUbxIdCfgMsg);
    });
    if (!reply) return std::move(reply).error();
    if (!rate) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(*rate);
  }
  const std::array<std::uint32_t, 1> keys = {gps::nav_pvt_output_key(used)};
  const auto poll = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgValget,
                                     gps::valget_poll_payload(keys));
  if (auto sent = send_frame(port, poll); !sent) return std::move(sent).error();
  std::optional<std::uint64_t> value;
  auto reply = await_frame(port, tap, [&value, &keys](const gps::UbxFrame& f) {
    if (is_frame(f, gps::kUbxClassCfg, gps::kUbxIdCfgValget)) {
      if (const auto values = gps::parse_valget_reply(f.payload)) {
        for (const auto& v : *values) {
          if (v.key == keys[0]) value = v.value;
        }
      }
    }
    return value.has_value() || is_ack_of(f, gps::kUbxIdCfgValget);
  });
  if (!reply) return std::move(reply).error();
  return value;
}

// Sets NAV-PVT output on `used` alone; true when acknowledged.
Result<bool> enable_output(GpsPort& port, const SetUpOutcome& out, UbxPort used,
                           const ReadTap& tap) {
  if (out.receiver.type == ReceiverType::M8) {
    const std::array<UbxPort, 2> ports = {UbxPort::Usb, used};
    const auto frame = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgMsg,
                                        gps::cfg_msg_nav_pvt_payload(ports));
    return send_and_wait_ack(port, frame, gps::kUbxIdCfgMsg, tap);
  }
  const std::array<gps::CfgValue, 1> values = {{{gps::nav_pvt_output_key(used), 1}}};
  auto applied = apply_valset(port, values, tap);
  if (!applied) return std::move(applied).error();
  return applied->all_accepted();
}

// The proof after an accepted configuration; false when NAV-PVT does not come.
Result<bool> prove_nav_pvt(GpsPort& port, SetUpOutcome& out, const ReadTap& tap) {
  auto proof = await_nav_pvt(port, tap);
  if (!proof) return std::move(proof).error();
  // A receiver that says nothing at all shows nothing either way: falling
  // silent is the watchdog's to notice.
  if (proof->arrived || proof->silent) return true;
  const std::string name = receiver_name(out.receiver);
  if (proof->wrong_length) {
    log::warn(Target::Core, "NAV-PVT from the {} has {} bytes, not the {} this daemon reads", name,
              *proof->wrong_length, gps::kNavPvtPayloadSize);
    return false;
  }
  const UbxPort used = port_in_use(out);
  auto setting = read_output_setting(port, out, used, tap);
  if (!setting) return std::move(setting).error();
  if (setting->value_or(1) == 0) {
    auto enabled = enable_output(port, out, used, tap);
    if (!enabled) return std::move(enabled).error();
    if (*enabled) {
      auto again = await_nav_pvt(port, tap);
      if (!again) return std::move(again).error();
      if (again->arrived) return true;
    }
  }
  const std::string what = out.receiver.type == ReceiverType::M8
                               ? "CFG-MSG NAV-PVT rate"
                               : gps::key_name(gps::nav_pvt_output_key(used));
  const std::string_view port_text = gps::port_name(static_cast<std::uint8_t>(used));
  if (*setting) {
    log::warn(Target::Core, "no NAV-PVT from the {} on {} although it accepted its configuration ({} = {})",
              name, port_text, what, **setting);
  } else {
    log::warn(Target::Core, "no NAV-PVT from the {} on {} although it accepted its configuration ({} not readable)",
              name, port_text, what);
  }
  return false;
}

}  // namespace

Result<SetUpOutcome> set_up_receiver(GpsPort& port, const ReadTap& tap,
                                     const ReadTap& capture_tap) {
  auto configured = detect_and_configure(port, tap);
  if (!configured) return std::move(configured).error();
  SetUpOutcome out;
  out.receiver = configured->receiver;
  if (configured->accepted) {
    if (auto ported = configure_port_in_use(port, out, tap); !ported) return std::move(ported).error();
  }
  out.ubx_mode = configured->accepted;
  if (!out.ubx_mode) {
    log::info(Target::Core, "running in NMEA fallback mode");
    return out;
  }
  log::info(Target::Core, "running in UBX binary mode");
  auto proven = prove_nav_pvt(port, out, capture_tap);
  if (!proven) return std::move(proven).error();
  if (!*proven) {
    out.ubx_mode = false;
    out.no_nav_pvt = true;
    log::info(Target::Core, "running in NMEA fallback mode");
  }
  return out;
}

Result<bool> await_valid_data(GpsPort& port, int timeout_ms, std::size_t max_noise_bytes,
                              const ReadTap& tap) {
  gps::StreamDecoder decoder;
  bool valid = false;
  std::size_t bytes = 0;
  bool noise_only = false;
  auto done = read_until(port, timeout_ms, tap, [&](std::span<const std::uint8_t> chunk) {
    for (const std::uint8_t byte : chunk) {
      decoder.push_byte(
          byte, [&valid](const gps::UbxFrame&) { valid = true; },
          [&valid](std::string_view line) { valid = valid || gps::nmea_checksum_ok(line); });
    }
    bytes += chunk.size();
    noise_only = !valid && max_noise_bytes > 0 && bytes > max_noise_bytes;
    return valid || noise_only;
  });
  if (!done) return std::move(done).error();
  return valid;
}

Result<std::optional<std::uint32_t>> hunt_speed(GpsPort& port, bool poll,
                                                const std::function<bool()>& stopped) {
  const std::uint32_t own = port.speed();
  const auto monver_poll = gps::build_frame(gps::kUbxClassMon, gps::kUbxIdMonVer, {});
  // A u-blox receiver answers a poll at once: one quick pass finds it. Then,
  // or without polls, a pass that waits for a 1 Hz receiver's next burst.
  std::vector<int> windows_ms;
  if (poll) windows_ms.push_back(kHuntPollWindowMs);
  windows_ms.push_back(kHuntWindowMs);
  for (const int window_ms : windows_ms) {
    for (const std::uint32_t speed : kHuntSpeeds) {
      if (speed == own) continue;
      if (stopped && stopped()) break;
      if (auto set = port.set_speed(speed); !set) return std::move(set).error();
      if (poll) {
        if (auto sent = send_frame(port, monver_poll); !sent) return std::move(sent).error();
      }
      auto valid = await_valid_data(port, window_ms, kHuntNoiseBytes);
      if (!valid) return std::move(valid).error();
      if (*valid) return std::optional<std::uint32_t>(speed);
    }
  }
  if (auto set = port.set_speed(own); !set) return std::move(set).error();
  return std::optional<std::uint32_t>();
}

Result<std::uint32_t> move_receiver_speed(GpsPort& port, const SetUpOutcome& setup,
                                          std::uint32_t baud, const ReadTap& tap) {
  const std::uint32_t old_speed = port.speed();
  const UbxPort used = port_in_use(setup);
  std::vector<std::uint8_t> frame;
  if (setup.receiver.type == ReceiverType::M8) {
    frame = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgPrt,
                             gps::cfg_prt_baud_payload(setup.port_settings, baud));
  } else {
    const std::uint32_t key =
        used == UbxPort::Uart2 ? gps::cfg_key::kUart2Baudrate : gps::cfg_key::kUart1Baudrate;
    const std::array<gps::CfgValue, 1> values = {{{key, baud}}};
    frame = gps::build_frame(gps::kUbxClassCfg, gps::kUbxIdCfgValset, gps::valset_payload(values));
  }
  log::info(Target::Core, "moving the receiver from {} to {} baud", old_speed, baud);
  // Alone and last: its acknowledgement may come at either speed, or be lost.
  if (auto sent = send_frame(port, frame); !sent) return std::move(sent).error();
  std::this_thread::sleep_for(kSpeedChangeSettle);
  if (auto set = port.set_speed(baud); !set) return std::move(set).error();
  auto valid = await_valid_data(port, kReceiverReplyTimeoutMs, 0, tap);
  if (!valid) return std::move(valid).error();
  if (*valid) {
    log::info(Target::Core, "receiver now at {} baud", baud);
    return baud;
  }
  if (auto set = port.set_speed(old_speed); !set) return std::move(set).error();
  log::warn(Target::Core, "the receiver does not answer at {} baud: reading it at {} baud", baud,
            old_speed);
  return old_speed;
}

}  // namespace tervald
