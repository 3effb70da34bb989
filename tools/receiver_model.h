// What the receiver makes of the true motion: position with a slowly
// wandering error, satellites in use, accuracy estimates, and the UTC time
// of each epoch, already in the integer units of the wire.
#pragma once

#include <cstdint>
#include <vector>

#include "flight_path.h"
#include "sim_random.h"

namespace tervald::sim::detail {

struct Satellite {
  int prn = 0;  // GPS 1..32, GLONASS 65..96 (the NMEA numbering)
  bool glonass = false;
  int elevation_deg = 0;
  int azimuth_deg = 0;
};

// One navigation solution in the receiver's own units.
struct Solution {
  std::int64_t epoch_unix_ms = 0;   // nominal time of the epoch
  std::int32_t nano_offset_ns = 0;  // receiver's clock against the nominal time
  bool fix = false;
  std::int32_t lat_e7 = 0;  // 1e-7 degree
  std::int32_t lon_e7 = 0;
  std::int32_t height_mm = 0;  // above the ellipsoid
  std::int32_t hmsl_mm = 0;    // above mean sea level
  std::uint32_t h_acc_mm = 0;
  std::uint32_t v_acc_mm = 0;
  std::int32_t vel_n_mm_s = 0;
  std::int32_t vel_e_mm_s = 0;
  std::int32_t vel_d_mm_s = 0;
  std::int32_t g_speed_mm_s = 0;
  std::int32_t head_mot_e5 = 0;  // 1e-5 degree
  std::uint32_t s_acc_mm_s = 0;
  std::uint32_t head_acc_e5 = 0;
  std::uint32_t t_acc_ns = 0;
  std::uint16_t pdop_e2 = 0;  // 0.01
  std::uint16_t hdop_e2 = 0;
  std::uint16_t vdop_e2 = 0;
  std::uint8_t num_sv = 0;
  std::vector<int> used_prns;  // the num_sv satellites of the solution
};

// Geoid height above the ellipsoid around the airfield.
inline constexpr double kGeoidSeparationM = 48.0;

class ReceiverModel {
 public:
  ReceiverModel(std::uint64_t seed, std::int64_t start_unix_s);

  // The solution for one epoch; call once per epoch, in order.
  Solution solve(const TruthSample& truth);

  const std::vector<Satellite>& sky() const { return sky_; }

 private:
  Rng rng_;
  std::int64_t start_unix_ms_;
  std::vector<Satellite> sky_;  // highest first
  GaussMarkov err_east_m_{0.6, 60.0};
  GaussMarkov err_north_m_{0.6, 60.0};
  GaussMarkov err_up_m_{0.8, 60.0};
  int base_sv_ = 11;
  std::int32_t last_head_mot_e5_ = 0;
};

}  // namespace tervald::sim::detail
