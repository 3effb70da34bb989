// A u-blox M8 as a flight sees it, on a pseudo-terminal behind a symlink the
// way /dev/serial/by-id names it: 10 Hz NAV-PVT with its 1 Hz GGA once
// configured. It can be unplugged and plugged in again (a new terminal
// behind the same link), reset to its 1 Hz NMEA defaults (it returns to
// NAV-PVT when configured again) and fall silent. It counts what it sent, and
// how many of its GGA no NAV-PVT within 2 s covers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
  // arrives. While the daemon sets it up (a MON-VER poll seen, CFG-MSG not
  // yet) it sends no epochs, so that none is lost inside the set-up.
  void reset_to_nmea();

  Sent sent() const;

 private:
  struct State;
  void script(FakeReceiver& fake);

  std::string link_path_;
  std::unique_ptr<FakeReceiver> fake_;
  std::shared_ptr<State> state_;
};

}  // namespace tervald::test
