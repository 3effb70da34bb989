#include "flight_path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "flight_sim.h"
#include "sim_random.h"

namespace tervald::sim::detail {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kEarthRadiusM = 6371000.0;
const double kMetresPerDegLat = kEarthRadiusM * kDegToRad;
const double kMetresPerDegLon = kMetresPerDegLat * std::cos(kFieldLatDeg * kDegToRad);

// Timeline around the motion.
constexpr int kAcquireEpochs = 30;   // cold receiver: no fix yet
constexpr int kParkedEpochs = 150;   // fix, engine run-up on the runway
constexpr int kStoppedEpochs = 100;  // after the roll-out

// Light single-engine aircraft.
constexpr double kRotateSpeedMS = 28.0;
constexpr double kRollAccelMS2 = 2.2;
constexpr double kBrakeDecelMS2 = 1.8;
constexpr double kAirAccelMS2 = 0.6;
constexpr double kAirDecelMS2 = 0.7;
constexpr double kClimbSpeedMS = 34.0;
constexpr double kCruiseSpeedMS = 50.0;
constexpr double kDescentSpeedMS = 44.0;
constexpr double kFinalSpeedMS = 30.0;
constexpr double kClimbGradient = 0.12;    // about 4 m/s at climb speed
constexpr double kDescentGradient = 0.08;  // about 3.5 m/s at descent speed
const double kGlideSlope = std::tan(3.0 * kDegToRad);
constexpr double kFinalLengthM = 1500.0;
constexpr double kTouchdownFromThresholdM = 250.0;
constexpr double kCruiseTurnRadiusM = 450.0;   // about 30 degrees of bank at 50 m/s
constexpr double kCircuitTurnRadiusM = 350.0;  // about 30 degrees at 44 m/s
constexpr double kMinCircuitLegM = 300.0;
constexpr double kMaxScale = 6.0;  // keeps the route inside the airfield's cell

Enu dir(double heading_deg) {
  return {std::sin(heading_deg * kDegToRad), std::cos(heading_deg * kDegToRad)};
}
Enu operator+(Enu a, Enu b) {
  return {a.east_m + b.east_m, a.north_m + b.north_m};
}
Enu operator-(Enu a, Enu b) {
  return {a.east_m - b.east_m, a.north_m - b.north_m};
}
Enu operator*(double k, Enu a) {
  return {k * a.east_m, k * a.north_m};
}
double dot(Enu a, Enu b) {
  return a.east_m * b.east_m + a.north_m * b.north_m;
}

double wrap_360(double deg) {
  deg = std::fmod(deg, 360.0);
  return deg < 0.0 ? deg + 360.0 : deg;
}
// Signed difference to - from in (-180, 180].
double heading_change(double from, double to) {
  double d = wrap_360(to - from);
  return d > 180.0 ? d - 360.0 : d;
}

const Enu kRunwayDir = dir(kRunwayHeadingDeg);
const Enu kTakeoffStart = -0.5 * kRunwayLengthM * kRunwayDir;
const Enu kTouchdown = kTakeoffStart + kTouchdownFromThresholdM * kRunwayDir;

struct Pose {
  Enu pos;
  double heading_deg;
};

// Straight legs and constant-radius turns joined with the same heading, so
// the track has no kinks.
class Path {
 public:
  Path(Enu start, double heading_deg) : end_{start, heading_deg} {}

  void line(double length_m) { add({false, end_, length_m, 0.0, 0.0}); }
  // Turns by `change_deg` (positive to the right) on a circle of `radius_m`.
  void turn(double change_deg, double radius_m) {
    add({true, end_, std::abs(change_deg) * kDegToRad * radius_m, change_deg, radius_m});
  }
  void turn_to(double heading_deg, double radius_m, bool right) {
    double change = wrap_360(heading_deg - end_.heading_deg);
    if (!right) change -= 360.0;
    turn(change, radius_m);
  }

  Pose end() const { return end_; }
  double length() const { return total_; }

  // Pose `d` metres along the path; beyond its end the last heading goes on.
  Pose at(double d) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), d);
    const std::size_t i =
        it == starts_.begin() ? 0 : static_cast<std::size_t>(it - starts_.begin()) - 1;
    return pose_in(segs_[i], d - starts_[i]);
  }

 private:
  struct Segment {
    bool arc;
    Pose start;
    double length_m;
    double change_deg;
    double radius_m;
  };

  static Pose pose_in(const Segment& s, double along) {
    if (!s.arc || along > s.length_m) {
      if (s.arc) {  // only past the very end of the path
        Pose e = pose_in(s, s.length_m);
        return {e.pos + (along - s.length_m) * dir(e.heading_deg), e.heading_deg};
      }
      return {s.start.pos + along * dir(s.start.heading_deg), s.start.heading_deg};
    }
    const double side = s.change_deg > 0.0 ? 90.0 : -90.0;
    const double swept_deg = (s.change_deg > 0.0 ? 1.0 : -1.0) * along / s.radius_m / kDegToRad;
    const Enu centre = s.start.pos + s.radius_m * dir(s.start.heading_deg + side);
    return {centre - s.radius_m * dir(s.start.heading_deg + side + swept_deg),
            wrap_360(s.start.heading_deg + swept_deg)};
  }

  void add(Segment s) {
    starts_.push_back(total_);
    segs_.push_back(s);
    total_ += s.length_m;
    end_ = pose_in(s, s.length_m);
  }

  std::vector<Segment> segs_;
  std::vector<double> starts_;
  double total_ = 0.0;
  Pose end_;
};

// The seed's choices, fixed before the route is sized.
struct RouteShape {
  double leg_factor[4];
  double heading_jitter_deg[3];
  double cruise_agl_m;
};

RouteShape draw_shape(std::uint64_t seed) {
  Rng rng(seed);
  RouteShape shape{};
  for (double& f : shape.leg_factor) f = rng.uniform(0.85, 1.15);
  for (double& j : shape.heading_jitter_deg) j = rng.uniform(-15.0, 15.0);
  shape.cruise_agl_m = rng.uniform(750.0, 900.0);
  return shape;
}

struct Route {
  Path path{kTakeoffStart, kRunwayHeadingDeg};
  double touchdown_d = 0.0;
  bool valid = false;
};

// Departure straight out, a right turn, two left turns over the hills, then
// a left-hand circuit: downwind, base and a 2.5 km final. Downwind and base
// are solved so that the final ends at the touchdown point; `scale` sizes
// the tour.
Route build_route(const RouteShape& shape, double scale) {
  const double* f = shape.leg_factor;
  const double* j = shape.heading_jitter_deg;
  Route r;
  Path& p = r.path;
  p.line(std::max(700.0, 2000.0 * scale * f[0]));
  p.turn_to(160.0 + j[0], kCruiseTurnRadiusM, true);
  p.line(2000.0 * scale * f[1]);
  p.turn_to(40.0 + j[1], kCruiseTurnRadiusM, false);
  p.line(3000.0 * scale * f[2]);
  p.turn_to(320.0 + j[2], kCruiseTurnRadiusM, false);
  p.line(3000.0 * scale * f[3]);
  p.turn_to(280.0, kCruiseTurnRadiusM, false);

  // Turns do not depend on where they start, so the two unknown legs only
  // shift the end: solve with a trial path that has them at zero length.
  Path trial = p;
  trial.turn(-90.0, kCircuitTurnRadiusM);
  trial.turn(-90.0, kCircuitTurnRadiusM);
  trial.line(kFinalLengthM);
  const Enu miss = kTouchdown - trial.end().pos;
  const double downwind = dot(miss, dir(280.0));
  const double base = dot(miss, dir(190.0));
  r.valid = downwind >= kMinCircuitLegM && base >= kMinCircuitLegM;

  p.line(std::max(downwind, 0.0));
  p.turn(-90.0, kCircuitTurnRadiusM);
  p.line(std::max(base, 0.0));
  p.turn(-90.0, kCircuitTurnRadiusM);
  p.line(kFinalLengthM);
  r.touchdown_d = p.length();
  p.line(kRunwayLengthM);  // roll-out
  return r;
}

// Height and speed along the route, as functions of the distance flown.
class Profile {
 public:
  Profile(const Route& route, double cruise_agl_m)
      : touchdown_d_(route.touchdown_d),
        cruise_alt_m_(kFieldElevationM + cruise_agl_m),
        stop_d_(route.touchdown_d + kRotateSpeedMS * kRotateSpeedMS / (2.0 * kBrakeDecelMS2)) {
    // Fastest speed from which every later limit can still be met.
    const std::size_t n = static_cast<std::size_t>(stop_d_) + 2;
    envelope_.assign(n + 1, 0.0);
    for (std::size_t i = n; i-- > 0;) {
      const double d = static_cast<double>(i);
      const double decel = d >= touchdown_d_ ? kBrakeDecelMS2 : kAirDecelMS2;
      envelope_[i] =
          std::min(target_speed(d), std::sqrt(envelope_[i + 1] * envelope_[i + 1] + 2.0 * decel));
    }
  }

  double stop_d() const { return stop_d_; }
  double liftoff_d() const { return kRotateSpeedMS * kRotateSpeedMS / (2.0 * kRollAccelMS2); }
  double touchdown_d() const { return touchdown_d_; }

  double altitude(double d) const {
    const double ground = kFieldElevationM + kAntennaHeightM;
    if (d <= liftoff_d() || d >= touchdown_d_) return ground;
    return std::min({climb_alt(d), cruise_alt_m_, descent_alt(d)});
  }

  double speed_limit(double d) const {
    if (d <= 0.0) return envelope_.front();
    const double i = std::floor(d);
    const auto k = static_cast<std::size_t>(i);
    if (k + 1 >= envelope_.size()) return 0.0;
    return envelope_[k] + (envelope_[k + 1] - envelope_[k]) * (d - i);
  }

  double accel_limit(double d) const {
    if (d < liftoff_d()) return kRollAccelMS2;
    return d < touchdown_d_ ? kAirAccelMS2 : 0.0;
  }

 private:
  double climb_alt(double d) const {
    return kFieldElevationM + kAntennaHeightM + (d - liftoff_d()) * kClimbGradient;
  }
  // 3 degrees on the final, a shallower descent before it.
  double descent_alt(double d) const {
    const double r = touchdown_d_ - d;
    const double above = r <= kFinalLengthM
                             ? r * kGlideSlope
                             : kFinalLengthM * kGlideSlope + (r - kFinalLengthM) * kDescentGradient;
    return kFieldElevationM + kAntennaHeightM + above;
  }

  double target_speed(double d) const {
    if (d < liftoff_d()) return kRotateSpeedMS;
    if (d >= touchdown_d_) return d < stop_d_ - 1.0 ? kRotateSpeedMS : 0.0;
    if (touchdown_d_ - d <= kFinalLengthM) return kFinalSpeedMS;
    const double climb = climb_alt(d);
    const double descent = descent_alt(d);
    if (climb < std::min(cruise_alt_m_, descent)) return kClimbSpeedMS;
    if (descent < std::min(cruise_alt_m_, climb)) return kDescentSpeedMS;
    return kCruiseSpeedMS;
  }

  double touchdown_d_;
  double cruise_alt_m_;
  double stop_d_;
  std::vector<double> envelope_;  // metres per second, one value per metre
};

// Distance flown at each epoch from brake release to standstill.
std::vector<double> integrate_motion(const Profile& profile) {
  std::vector<double> distances{0.0};
  double d = 0.0;
  double v = 0.0;
  // Bounded in case a limit would stall the aircraft short of the stop.
  for (int step = 0; step < 60 * 60 * 10; ++step) {
    const double v_next = std::min(v + profile.accel_limit(d) * kEpochS, profile.speed_limit(d));
    d = std::min(d + 0.5 * (v + v_next) * kEpochS, profile.stop_d());
    v = v_next;
    distances.push_back(d);
    if (d > profile.touchdown_d() && (v < 0.1 || d >= profile.stop_d() - 0.05)) break;
  }
  return distances;
}

}  // namespace

Enu to_enu(LatLon p) {
  return {(p.lon_deg - kFieldLonDeg) * kMetresPerDegLon,
          (p.lat_deg - kFieldLatDeg) * kMetresPerDegLat};
}

LatLon to_lat_lon(Enu p) {
  return {kFieldLatDeg + p.north_m / kMetresPerDegLat, kFieldLonDeg + p.east_m / kMetresPerDegLon};
}

double distance_to_runway_m(Enu p) {
  const Enu a = kTakeoffStart;
  const double t = std::clamp(dot(p - a, kRunwayDir), 0.0, kRunwayLengthM);
  const Enu off = p - (a + t * kRunwayDir);
  return std::sqrt(dot(off, off));
}

std::vector<TruthSample> simulate_truth(std::uint64_t seed, double minutes) {
  minutes = std::clamp(minutes, 1.0, 30.0);
  RouteShape shape = draw_shape(seed);
  // A short flight stays lower: climbing to a long flight's height would
  // leave no time for the tour.
  shape.cruise_agl_m *= std::clamp((minutes - 1.0) / 10.0, 0.4, 1.0);
  const long total_epochs = std::lround(minutes * 60.0 / kEpochS);
  const long wanted_motion = total_epochs - kAcquireEpochs - kParkedEpochs - kStoppedEpochs;
  auto motion_epochs = [&](double scale) {
    const Route route = build_route(shape, scale);
    return static_cast<long>(integrate_motion(Profile(route, shape.cruise_agl_m)).size());
  };

  // The smallest tour whose circuit still closes, then bisection on the
  // scale: flight time grows with it.
  double lo = 0.2;
  while (lo < kMaxScale && !build_route(shape, lo).valid) lo += 0.02;
  double hi = kMaxScale;
  double scale = lo;
  if (motion_epochs(lo) < wanted_motion) {
    scale = hi;
    if (motion_epochs(hi) > wanted_motion) {
      for (int i = 0; i < 40 && hi - lo > 1e-6; ++i) {
        const double mid = 0.5 * (lo + hi);
        (motion_epochs(mid) < wanted_motion ? lo : hi) = mid;
      }
      scale = hi;
    }
  }

  const Route route = build_route(shape, scale);
  const Profile profile(route, shape.cruise_agl_m);
  std::vector<double> motion = integrate_motion(profile);

  // Power-on and parking before brake release, standstill after the roll-out.
  std::vector<double> distances(kAcquireEpochs + kParkedEpochs, 0.0);
  distances.insert(distances.end(), motion.begin(), motion.end());
  distances.insert(distances.end(), kStoppedEpochs, motion.back());

  std::vector<TruthSample> out(distances.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double d = distances[i];
    const Pose pose = route.path.at(d);
    TruthSample& s = out[i];
    s.t_s = static_cast<double>(i) * kEpochS;
    s.pos = pose.pos;
    s.alt_m = profile.altitude(d);
    s.heading_deg = pose.heading_deg;
    s.acquiring = i < kAcquireEpochs;
    if (i + 1 < out.size()) {
      const double d_next = distances[i + 1];
      s.speed_m_s = (d_next - d) / kEpochS;
      s.climb_m_s = (profile.altitude(d_next) - s.alt_m) / kEpochS;
      s.turn_rate_deg_s =
          heading_change(pose.heading_deg, route.path.at(d_next).heading_deg) / kEpochS;
    }
  }
  return out;
}

}  // namespace tervald::sim::detail
