// The receiver on its port as the capture's source: the link that survives
// replugs, the watchdog that sets a silent or confused receiver up again,
// the NAV-PVT rate check, and the recording of what was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/stop_flag.h"
#include "capture/byte_source.h"
#include "capture/capture_status.h"
#include "receiver/gps_port.h"
#include "receiver/nav_pvt_rate.h"
#include "receiver/receiver_link.h"
#include "receiver/receiver_watchdog.h"
#include "receiver/record_file.h"

namespace tervald {

class ReceiverInput final : public ByteSource {
 public:
  // Takes over `port`, opened at `path` and `baud`; `status` learns the mode
  // at every set-up and must outlive this.
  ReceiverInput(GpsPort port, std::string path, std::uint32_t baud, bool nmea_only,
                std::optional<RecordFile> record, CaptureStatus& status, StopFlag& stop);

  // The set-up at start-up (ReceiverLink::start); a port error is returned.
  Result<void> start();

  void begin() override;
  Chunk read(std::span<std::uint8_t> buf) override;
  void valid_data() override;
  void nav_pvt(const gps::NavPvt& pvt) override;
  void chunk_done() override;
  // Ctrl-C during a set-up again: what the receiver sent meanwhile.
  bool owes_chunks() const override { return link_.holding(); }

 private:
  // Starts the watchdog's clocks at `now`, counting noise the last set-up read.
  void restart_watchdog(Clock::time_point now);
  // Logs the rate of NAV-PVT solutions once per set-up.
  void note_nav_pvt_rate(const gps::NavPvt& pvt);

  ReceiverLink link_;
  std::optional<RecordFile> record_;
  CaptureStatus& status_;
  ReceiverWatchdog watchdog_;
  NavPvtRate nav_pvt_rate_;
  bool ubx_mode_ = false;
  // When the last chunk was read, and whether it was kept from a set-up.
  Clock::time_point read_at_{};
  bool held_ = false;
};

}  // namespace tervald
