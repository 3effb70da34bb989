// The capture loop: bytes from a source through the stream decoder to fixes,
// each with its height above ground, handed to a sink one at a time; on the
// way the receiver's time goes to the NTP segment. Runs on the daemon's main
// thread and never waits on the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log_limiter.h"
#include "capture/byte_source.h"
#include "capture/capture_gauges.h"
#include "capture/epoch_selector.h"
#include "capture/rejection_log.h"
#include "dem/dem_store.h"
#include "gps/fix_check.h"
#include "gps/fix_time.h"
#include "gps/gps_fix.h"
#include "gps/stream_decoder.h"
#include "gps/ubx.h"
#include "ntp/ntp_shm.h"

namespace tervald {

// Takes each fix to store; must not block.
using FixSink = std::function<void(gps::GpsFix)>;

// A timer that counts whole seconds on the monotonic clock. Reading the
// precise clock after every chunk costs more than the rest of a one-byte
// replay step, so a coarse reading (a few milliseconds of resolution) first
// rules out the common case of "not yet".
class SecondsTimer {
 public:
  void restart();
  bool passed(std::chrono::seconds interval) const;

 private:
  static constexpr std::chrono::milliseconds kCoarseSlack{50};
  std::chrono::nanoseconds coarse_{};
  std::chrono::steady_clock::time_point precise_{};
};

class Capture {
 public:
  // `ntp` is the attached segment, or none when the time is not exported;
  // `plane_id` names the receiver in every fix; `gauges` (which must outlive
  // this) count what the loop does for other threads to read.
  Capture(std::unique_ptr<ByteSource> source, dem::DemStore terrain, std::optional<ntp::NtpShm> ntp,
          std::string plane_id, FixSink sink, CaptureGauges& gauges);

  // Runs the loop until Ctrl-C or the end of the source.
  void run();

  // Impossible fixes seen and not stored; writes any held rejection line.
  std::uint64_t finish_rejections() {
    rejections_.flush();
    return rejections_.total();
  }

 private:
  // Hands every byte of `chunk`, read into `buf`, to the decoder.
  void take(const ByteSource::Chunk& chunk, std::span<const std::uint8_t> buf);
  // Hands on the frames the finder held when the stream ended.
  void finish_stream();
  void handle_frame(const gps::UbxFrame& frame);
  void handle_line(std::string_view line);
  void store_fix(gps::GpsFix fix);
  void reject(gps::FixRejection rejection);
  // The epoch of a fix at the receiver's `time_of_day_us`, if it gave one.
  EpochStamp stamp(std::optional<std::int64_t> time_of_day_us);
  // When the current chunk was read. A replay step reads the clock only
  // when its chunk completes a frame or a line: at --simdelay 0 a clock
  // read per step cost a fifth of the replay.
  ByteSource::Clock::time_point chunk_at();
  // The capture time of a fix decoded now: when its chunk was read, for a
  // chunk kept from a set-up; otherwise the clock at decoding.
  std::int64_t capture_time_us() const;

  // Released in reverse order: the NTP segment, the terrain, then the
  // source with its recording file and port.
  std::unique_ptr<ByteSource> source_;
  dem::DemStore terrain_;
  std::optional<ntp::NtpShm> ntp_;
  const std::string plane_id_;
  const FixSink sink_;
  CaptureGauges& gauges_;

  gps::StreamDecoder decoder_;
  gps::FixDate fix_date_;
  log::LogLimiter nav_pvt_warn_;
  EpochSelector epochs_;
  ByteSource::Chunk chunk_;
  std::uint64_t fix_count_ = 0;
  SecondsTimer last_fix_log_at_;
  RejectionLog rejections_;
};

}  // namespace tervald
