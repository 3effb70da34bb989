#include "receiver_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tervald::sim::detail {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
// Below this ground speed the receiver keeps its last heading of motion.
constexpr double kHeadingHoldSpeedMS = 0.5;
constexpr int kMinSv = 9;
constexpr int kMaxSv = 13;
// Satellites lost behind the wing in a turn.
constexpr double kShadowTurnRateDegS = 2.0;
constexpr int kShadowedSv = 2;

std::int32_t to_i32(double v) {
  return static_cast<std::int32_t>(std::llround(v));
}
std::uint32_t to_u32(double v) {
  return static_cast<std::uint32_t>(std::llround(std::max(v, 0.0)));
}
std::uint16_t to_u16(double v) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
}

// Distinct PRNs from [first, last], `count` of them.
std::vector<int> draw_prns(Rng& rng, int first, int last, int count) {
  std::vector<int> all;
  for (int p = first; p <= last; ++p) all.push_back(p);
  for (int i = 0; i < count; ++i) {
    std::swap(all[static_cast<std::size_t>(i)],
              all[static_cast<std::size_t>(rng.uniform_int(i, static_cast<int>(all.size()) - 1))]);
  }
  all.resize(static_cast<std::size_t>(count));
  return all;
}

}  // namespace

ReceiverModel::ReceiverModel(std::uint64_t seed, std::int64_t start_unix_s)
    : rng_(seed ^ 0x52454345495645ULL), start_unix_ms_(start_unix_s * 1000) {
  // Two rising GPS satellites are tracked but too low to be used; the rest
  // are high enough that the best kMaxSv are always above 12 degrees.
  int n = 0;
  for (int prn : draw_prns(rng_, 1, 32, 12)) {
    sky_.push_back({prn, false, n++ < 2 ? rng_.uniform_int(3, 9) : rng_.uniform_int(12, 85),
                    rng_.uniform_int(0, 359)});
  }
  for (int prn : draw_prns(rng_, 65, 88, 7)) {
    sky_.push_back({prn, true, rng_.uniform_int(12, 85), rng_.uniform_int(0, 359)});
  }
  std::stable_sort(sky_.begin(), sky_.end(), [](const Satellite& a, const Satellite& b) {
    return a.elevation_deg > b.elevation_deg;
  });
  base_sv_ = rng_.uniform_int(10, 12);
  last_head_mot_e5_ = to_i32(kRunwayHeadingDeg * 1e5);
}

Solution ReceiverModel::solve(const TruthSample& truth) {
  Solution s;
  s.epoch_unix_ms = start_unix_ms_ + std::llround(truth.t_s * 1000.0);
  s.nano_offset_ns = to_i32(rng_.normal() * 150.0);
  s.t_acc_ns = static_cast<std::uint32_t>(rng_.uniform_int(15, 40));

  if (truth.acquiring) {
    // What an M8 reports before its first fix: zero position, accuracies at
    // their maximum, a few satellites tracked but none in a solution.
    constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
    s.num_sv = 0;
    s.h_acc_mm = s.v_acc_mm = kUnknown;
    s.t_acc_ns = kUnknown;
    s.s_acc_mm_s = 20000;
    s.head_acc_e5 = 18000000;
    s.pdop_e2 = s.hdop_e2 = s.vdop_e2 = 9999;
    return s;
  }

  if (rng_.uniform() < 1.0 / 300.0) {
    base_sv_ = std::clamp(base_sv_ + (rng_.uniform() < 0.5 ? -1 : 1), kMinSv, kMaxSv);
  }
  const int sv =
      base_sv_ - (std::abs(truth.turn_rate_deg_s) > kShadowTurnRateDegS ? kShadowedSv : 0);
  s.fix = true;
  s.num_sv = static_cast<std::uint8_t>(sv);
  for (int i = 0; i < sv; ++i) s.used_prns.push_back(sky_[static_cast<std::size_t>(i)].prn);

  const Enu pos{truth.pos.east_m + err_east_m_.step(rng_, kEpochS),
                truth.pos.north_m + err_north_m_.step(rng_, kEpochS)};
  const LatLon ll = to_lat_lon(pos);
  s.lat_e7 = to_i32(ll.lat_deg * 1e7);
  s.lon_e7 = to_i32(ll.lon_deg * 1e7);
  s.hmsl_mm = to_i32((truth.alt_m + err_up_m_.step(rng_, kEpochS)) * 1000.0);
  s.height_mm = s.hmsl_mm + to_i32(kGeoidSeparationM * 1000.0);

  const double ve =
      truth.speed_m_s * std::sin(truth.heading_deg * kDegToRad) + 0.04 * rng_.normal();
  const double vn =
      truth.speed_m_s * std::cos(truth.heading_deg * kDegToRad) + 0.04 * rng_.normal();
  const double vd = -truth.climb_m_s + 0.06 * rng_.normal();
  const double g_speed = std::hypot(ve, vn);
  s.vel_e_mm_s = to_i32(ve * 1000.0);
  s.vel_n_mm_s = to_i32(vn * 1000.0);
  s.vel_d_mm_s = to_i32(vd * 1000.0);
  s.g_speed_mm_s = to_i32(g_speed * 1000.0);
  if (g_speed >= kHeadingHoldSpeedMS) {
    double heading = std::atan2(ve, vn) / kDegToRad;
    if (heading < 0.0) heading += 360.0;
    last_head_mot_e5_ = to_i32(heading * 1e5) % 36000000;
  }
  s.head_mot_e5 = last_head_mot_e5_;

  // Accuracy and dilution follow the satellite count, with a little scatter.
  const double h_acc = (700.0 + 9000.0 / sv) * (1.0 + 0.05 * rng_.normal());
  s.h_acc_mm = to_u32(h_acc);
  s.v_acc_mm = to_u32(1.7 * h_acc * (1.0 + 0.05 * rng_.normal()));
  const double pdop = 0.6 + 8.0 / sv;
  s.pdop_e2 = to_u16(pdop * 100.0);
  s.hdop_e2 = to_u16(0.55 * pdop * 100.0);
  s.vdop_e2 = to_u16(0.83 * pdop * 100.0);
  const double s_acc_m_s = 0.25 + 1.0 / sv;
  s.s_acc_mm_s = to_u32(s_acc_m_s * 1000.0);
  const double head_acc_deg =
      g_speed < kHeadingHoldSpeedMS ? 180.0 : std::min(180.0, s_acc_m_s / g_speed / kDegToRad);
  s.head_acc_e5 = to_u32(head_acc_deg * 1e5);
  return s;
}

}  // namespace tervald::sim::detail
