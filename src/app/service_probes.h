// What the service manager and the metrics file are told, read from the
// capture loop's gauges and the writer's accessors. Any thread may call.
#pragma once

#include <chrono>
#include <string>

#include "app/metrics_file.h"
#include "app/service_notify.h"
#include "capture/capture_gauges.h"
#include "db/writer/track_writer.h"

namespace tervald {

// How the receiver is read at this moment.
struct ReadingMode {
  bool replay = false;
  bool ubx = false;        // UBX NAV-PVT; otherwise NMEA
  bool nmea_only = false;  // NMEA by the command line, not by fallback
};

// The status line's state; `database` names the server.
ServiceState service_state(const CaptureGauges& gauges, const db::TrackWriter& writer,
                           ReadingMode mode, const std::string& database);

MetricsSnapshot metrics_snapshot(const CaptureGauges& gauges, const db::TrackWriter& writer,
                                 ReadingMode mode);

// False when the capture loop or the writer has been stuck in one step for
// longer than `limit`.
bool making_progress(const CaptureGauges& gauges, const db::TrackWriter& writer,
                     std::chrono::nanoseconds limit);

}  // namespace tervald
