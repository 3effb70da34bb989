// A small seeded random source whose sequence is fixed by this code alone:
// the standard distributions may differ between library versions, and a
// generated flight must be the same wherever it is built.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace tervald::sim::detail {

// splitmix64: one 64-bit state, every seed (0 included) gives a full sequence.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1), from the top 53 bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [lo, hi].
  int uniform_int(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

  // Standard normal (Box-Muller, one value per call).
  double normal() {
    const double u1 = 1.0 - uniform();  // (0, 1]: log stays finite
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t state_;
};

// First-order Gauss-Markov process: noise with standard deviation `sigma`
// that stays correlated for about `tau_s` seconds, like a receiver's
// position error.
class GaussMarkov {
 public:
  GaussMarkov(double sigma, double tau_s) : sigma_(sigma), tau_s_(tau_s) {}
  double step(Rng& rng, double dt_s) {
    const double a = std::exp(-dt_s / tau_s_);
    value_ = a * value_ + sigma_ * std::sqrt(1.0 - a * a) * rng.normal();
    return value_;
  }

 private:
  double sigma_;
  double tau_s_;
  double value_ = 0.0;
};

}  // namespace tervald::sim::detail
