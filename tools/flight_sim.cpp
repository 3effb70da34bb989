/*
 * Turns an aircraft's true motion into the bytes a receiver would send, and records beside them
 * the values a decoder should recover. generate_flight takes the truth samples in time order, has
 * one ReceiverModel solve each, and encodes the solution as a UBX frame, an NMEA burst or both.
 * Expected fixes are derived from the encoded values, not from the truth, so they carry the same
 * rounding as the stream.
 */
#include "flight_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "flight_path.h"
#include "gps/ubx.h"
#include "receiver_messages.h"
#include "receiver_model.h"

namespace tervald::sim {
namespace {

constexpr std::uint8_t kNavClass = 0x01;
constexpr std::uint8_t kNavPvtId = 0x07;
constexpr std::int64_t kEpochsPerNmea = 10;  // NMEA once a second at 10 Hz

// Height above ground over the one tile written: the grid post at the
// south-west corner of the 3-arc-second cell holding the position, no
// interpolation, the way the daemon's terrain store reads it; 0.0 outside
// the tile.
double lookup_agl_m(double lat, double lon, double alt) {
  if (tile_name(lat, lon) != tile_name(kFieldLatDeg, kFieldLonDeg)) return 0.0;
  const double cell_lat = std::floor(lat);
  const double cell_lon = std::floor(lon);
  // A degree holds 1200 cells of 3 arc seconds, and the cast drops the part inside the cell:
  // latitude 47.3160 gives 379.2, so post 379 from the south. Rows count from the north, which
  // makes that row 1200 - 379 = 821.
  const int posts_north = std::min(static_cast<int>((lat - cell_lat) * 1200.0), 1200);
  const int posts_east = std::min(static_cast<int>((lon - cell_lon) * 1200.0), 1200);
  return alt - terrain_post_m(static_cast<int>(cell_lat), static_cast<int>(cell_lon),
                              1200 - posts_north, posts_east);
}

void add_to_summary(ProtocolSummary& sum, const ExpectedFix& fix) {
  // The first fix sets both ends of each range; starting from the default zeros would leave a
  // minimum of 0 that no fix had. The count must therefore go up only after this test.
  if (sum.fixes == 0) {
    sum.min_alt_m = sum.max_alt_m = fix.alt_m;
    sum.min_agl_m = sum.max_agl_m = fix.agl_m;
  } else {
    sum.min_alt_m = std::min(sum.min_alt_m, fix.alt_m);
    sum.max_alt_m = std::max(sum.max_alt_m, fix.alt_m);
    sum.min_agl_m = std::min(sum.min_agl_m, fix.agl_m);
    sum.max_agl_m = std::max(sum.max_agl_m, fix.agl_m);
  }
  ++sum.fixes;
}

}  // namespace

Flight generate_flight(const FlightOptions& options) {
  const std::vector<detail::TruthSample> truth =
      detail::simulate_truth(options.seed, options.minutes);
  detail::ReceiverModel receiver(options.seed, options.start_unix_s);
  Flight flight;

  for (std::size_t i = 0; i < truth.size(); ++i) {
    const detail::Solution s = receiver.solve(truth[i]);
    const double t_s = truth[i].t_s;

    if (options.ubx) {
      const auto payload = detail::nav_pvt_payload(s);
      const std::vector<std::uint8_t> frame = gps::build_frame(kNavClass, kNavPvtId, payload);
      flight.stream.insert(flight.stream.end(), frame.begin(), frame.end());
      // Counts frames sent without a fix too; only the block below adds to the fixes.
      ++flight.summary.ubx.messages;
      if (s.fix) {
        // The decoder's own arithmetic: 1e-7 degree and millimetres.
        ExpectedFix fix{Protocol::Ubx, t_s, s.lat_e7 * 1e-7, s.lon_e7 * 1e-7, s.hmsl_mm / 1000.0,
                        s.num_sv,      0.0};
        fix.agl_m = lookup_agl_m(fix.lat_deg, fix.lon_deg, fix.alt_m);
        add_to_summary(flight.summary.ubx, fix);
        flight.fixes.push_back(fix);
      }
    }

    // After the NAV-PVT of a whole-second epoch, as the M8 orders them.
    if (options.nmea && static_cast<std::int64_t>(i) % kEpochsPerNmea == 0) {
      const std::string text = detail::nmea_epoch(s, receiver.sky());
      flight.stream.insert(flight.stream.end(), text.begin(), text.end());
      // One per burst, since a burst holds a single GGA sentence.
      ++flight.summary.nmea.messages;
      if (s.fix) {
        // The altitude is parsed back from the sent text, which has one decimal: 421537 mm becomes
        // 421.5 here but 421.537 in the UBX fix.
        const std::string alt = detail::gga_altitude_text(s);
        ExpectedFix fix{Protocol::Nmea,
                        t_s,
                        detail::nmea_sent_degrees(s.lat_e7, 2),
                        detail::nmea_sent_degrees(s.lon_e7, 3),
                        std::strtod(alt.c_str(), nullptr),
                        s.num_sv,
                        0.0};
        fix.agl_m = lookup_agl_m(fix.lat_deg, fix.lon_deg, fix.alt_m);
        add_to_summary(flight.summary.nmea, fix);
        flight.fixes.push_back(fix);
      }
    }
  }

  flight.summary.bytes = flight.stream.size();
  flight.summary.duration_s = static_cast<double>(truth.size()) * detail::kEpochS;
  return flight;
}

std::vector<std::uint8_t> generate_stream(const FlightOptions& options) {
  return generate_flight(options).stream;
}

}  // namespace tervald::sim
