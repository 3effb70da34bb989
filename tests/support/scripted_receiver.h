// A u-blox M8 as a flight sees it, on a pseudo-terminal behind a symlink the
// way /dev/serial/by-id names it: 10 Hz NAV-PVT with its 1 Hz GGA once
// configured. It can be unplugged and plugged in again (a new terminal
// behind the same link), reset to its 1 Hz NMEA defaults (it returns to
// NAV-PVT when configured again) and fall silent. Like a real receiver it
// goes on sending while it is being set up. It counts what it sent, and how
// many of its GGA no NAV-PVT within 2 s covers, and keeps when it sent each
// epoch: epoch n has latitude 47.4 + n * 1e-7 in its NAV-PVT and minutes
// 24 + n * 1e-5 in its GGA, and the time of day 12:00 + n * 100 ms of
// 2024-02-29 in both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_receiver.h"

namespace tervald::test {

class ScriptedReceiver {
 public:
  struct Sent {
    std::size_t nav_pvt = 0;      // NAV-PVT frames, each a fix
    std::size_t gga = 0;          // GGA sentences, each a fix
    std::size_t gga_uncovered = 0;  // GGA with no NAV-PVT sent within 2 s
  };

  // Plugs in at `link_path` (a symlink it creates), answering MON-VER as an
  // M8 and acknowledging every CFG message. Sends nothing until start().
  explicit ScriptedReceiver(std::string link_path);
  ~ScriptedReceiver();
  ScriptedReceiver(const ScriptedReceiver&) = delete;
  ScriptedReceiver& operator=(const ScriptedReceiver&) = delete;

  const std::string& link_path() const { return link_path_; }
  // The terminal plugged in now.
  FakeReceiver& fake() { return *fake_; }

  // Sends one epoch every 100 ms: NAV-PVT, and GGA every tenth; after a
  // reset only the GGA.
  void start();
  // Stops sending (a silent receiver); start() resumes.
  void stop();
  // Removes the link and hangs the terminal up.
  void unplug();
  // A new terminal behind the same link, with the same answers; silent
  // until start().
  void plug();
  // Forgets the configuration: 1 Hz GGA only, until a CFG-MSG for NAV-PVT
  // arrives.
  void reset_to_nmea();
  // Waits this long before each reply, from the next terminal plugged in
  // on and on the present one: a set-up then spans several epochs.
  void set_reply_delay(std::chrono::milliseconds delay);

  Sent sent() const;
  // When each epoch was sent, in microseconds of the system clock.
  std::vector<std::int64_t> epoch_times() const;

 private:
  struct State;
  void script(FakeReceiver& fake);

  std::string link_path_;
  std::unique_ptr<FakeReceiver> fake_;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds reply_delay_{0};
};

}  // namespace tervald::test
