/*
 * Streams a timed script of UBX and NMEA blocks over a fake terminal and keeps account of what it
 * sent. plug() creates a terminal, sets its answers and points the link at it; start() then hands
 * it a callback that builds one block per 100 ms epoch. The callback and the test's own calls meet
 * in State, under its mutex. State belongs to the whole object and not to one terminal, so epoch
 * numbers and the time of day carry on after unplug(), plug() and another start(). start() and
 * reset_to_nmea() use the present terminal and need one plugged in.
 */
#include "support/scripted_receiver.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "gps/nav_pvt.h"
#include "gps/nav_pvt_payload.h"

namespace tervald::test {
namespace {

constexpr std::uint8_t kIdCfgMsg = 0x01;
constexpr std::int64_t kDayMs = 86'400'000;

void point_link(const std::string& link, const std::string& target) {
  // Atomically, as udev does: a new link renamed over the old one.
  const std::string tmp = link + ".new";
  // create_symlink throws when the name exists, so a temporary link left by an interrupted run has
  // to go first.
  std::filesystem::remove(tmp);
  std::filesystem::create_symlink(target, tmp);
  std::filesystem::rename(tmp, link);
}

// Epoch 10 comes at 43,201,000 ms of the day, so s is 43201 and the fields read 120001.00 and
// 4724.00010. The modulo on epoch keeps the fraction of a minute at five digits.
std::string gga_line(std::int64_t ms_of_day, int epoch) {
  const std::int64_t s = ms_of_day / 1000;
  char body[128];
  std::snprintf(body, sizeof body,
                "GNGGA,%02d%02d%02d.%02d,4724.%05d,N,00832.50000,E,1,12,0.8,512.0,M,48.0,M,,",
                static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(ms_of_day % 1000 / 10), epoch % 100000);
  std::uint8_t x = 0;
  // The checksum is the XOR of the characters between '$' and '*', which is why body holds neither
  // of them.
  for (const char* c = body; *c; ++c) x ^= static_cast<std::uint8_t>(*c);
  char line[160];
  std::snprintf(line, sizeof line, "$%s*%02X\r\n", body, x);
  return line;
}

}  // namespace

struct ScriptedReceiver::State {
  std::mutex mu;
  int epoch = 0;
  std::int64_t ms_of_day = 12 * 3600 * 1000;
  bool reset = false;
  std::size_t cfg_msg_at_reset = 0;
  std::int64_t last_nav_pvt_ms = -1;
  Sent sent;
  std::vector<std::int64_t> epoch_times;
};

ScriptedReceiver::ScriptedReceiver(std::string link_path)
    : link_path_(std::move(link_path)), state_(std::make_shared<State>()) {
  plug();
}

ScriptedReceiver::~ScriptedReceiver() {
  fake_.reset();
  std::error_code ec;
  std::filesystem::remove(link_path_, ec);
}

void ScriptedReceiver::script(FakeReceiver& fake) {
  fake.answer_monver_with("PROTVER=18.00");
  fake.answer_cfg_default(FakeReceiver::CfgReply::Ack);
  fake.set_reply_delay(reply_delay_);
}

void ScriptedReceiver::set_reply_delay(std::chrono::milliseconds delay) {
  reply_delay_ = delay;
  // With nothing plugged in the delay is only stored, and script() applies it to the next
  // terminal.
  if (fake_) fake_->set_reply_delay(delay);
}

void ScriptedReceiver::plug() {
  fake_ = std::make_unique<FakeReceiver>();
  // The answers are in place before the link appears, so whoever opens the link finds a terminal
  // that already replies.
  script(*fake_);
  point_link(link_path_, fake_->slave_path());
}

void ScriptedReceiver::unplug() {
  // The link goes first, as udev removes a by-id link: a dangling one would
  // name the next terminal that gets the same number, another test's receiver.
  std::error_code ec;
  std::filesystem::remove(link_path_, ec);
  fake_.reset();
}

void ScriptedReceiver::stop() {
  if (fake_) fake_->stop_stream();
}

void ScriptedReceiver::reset_to_nmea() {
  // Taken before the lock, as in the streaming callback, so that State's mutex is not held during
  // a call into the fake.
  const auto frames = fake_->received_frames();
  std::lock_guard lock(state_->mu);
  state_->reset = true;
  // The CFG-MSG frames received so far become the baseline: with 3 of them at the reset, the
  // callback leaves the reset state once it counts 4.
  state_->cfg_msg_at_reset = 0;
  for (const auto& f : frames) {
    if (f.cls == gps::kUbxClassCfg && f.id == kIdCfgMsg) ++state_->cfg_msg_at_reset;
  }
}

ScriptedReceiver::Sent ScriptedReceiver::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

std::vector<std::int64_t> ScriptedReceiver::epoch_times() const {
  std::lock_guard lock(state_->mu);
  return state_->epoch_times;
}

void ScriptedReceiver::start() {
  FakeReceiver* fake = fake_.get();
  std::shared_ptr<State> state = state_;
  fake->stream(std::chrono::milliseconds(100), [fake, state]() -> Bytes {
    const auto frames = fake->received_frames();
    std::lock_guard lock(state->mu);
    if (state->reset) {
      std::size_t cfg_msg = 0;
      for (const auto& f : frames) {
        if (f.cls == gps::kUbxClassCfg && f.id == kIdCfgMsg) ++cfg_msg;
      }
      if (cfg_msg > state->cfg_msg_at_reset) state->reset = false;
    }
    const int epoch = state->epoch++;
    state->epoch_times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    const std::int64_t t = state->ms_of_day;
    // Wraps at midnight, so the hour stays within 0 to 23.
    state->ms_of_day = (state->ms_of_day + 100) % kDayMs;
    Bytes out;
    if (!state->reset) {
      PvtWire w;
      w.hour = static_cast<std::uint8_t>(t / 3'600'000);
      w.min = static_cast<std::uint8_t>(t / 60'000 % 60);
      w.sec = static_cast<std::uint8_t>(t / 1000 % 60);
      w.nano = static_cast<std::int32_t>(t % 1000 * 1'000'000);
      w.valid = 0x07;  // date, time, fully resolved: a time NTP may take
      w.lat = 474000000 + epoch;
      w.lon = 85400000;
      const Bytes frame = gps::build_frame(gps::kNavPvtClass, gps::kNavPvtId, nav_pvt_payload(w));
      out.insert(out.end(), frame.begin(), frame.end());
      ++state->sent.nav_pvt;
      state->last_nav_pvt_ms = t;
    }
    if (epoch % 10 == 0) {
      const std::string line = gga_line(t, epoch);
      out.insert(out.end(), line.begin(), line.end());
      ++state->sent.gga;
      std::int64_t apart = kDayMs;
      // Adding a day before the modulo keeps the gap positive across midnight: from 86,399,900 to
      // 0 it is 100 ms. Without an earlier NAV-PVT the gap stays a whole day and the GGA counts as
      // uncovered. A NAV-PVT in this same block has already set the time to t, which gives 0.
      if (state->last_nav_pvt_ms >= 0) apart = (t - state->last_nav_pvt_ms + kDayMs) % kDayMs;
      if (apart >= 2000) ++state->sent.gga_uncovered;
    }
    // An empty block would end the stream; a real receiver sends other
    // sentences between its GGA anyway.
    if (out.empty()) out = {'\r', '\n'};
    return out;
  });
}

}  // namespace tervald::test
