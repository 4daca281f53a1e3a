// Random spacing for repeated actions: exponential intervals around a mean, clamped
// between a low and a high multiple of it, so that many devices never act in step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"

namespace numir::cadence {

using base::Duration;

class Sched {
 public:
  // mean <= 0 becomes 1 s; a low factor outside (0, 1) becomes 0.25; a high factor <= 1 becomes 3.
  Sched(Duration mean, double lo_factor, double hi_factor);
  // The same with a fixed seed, for reproducible draws.
  Sched(Duration mean, double lo_factor, double hi_factor, uint64_t seed);

  Duration Mean() const { return mean_; }
  Duration Lo() const { return lo_; }
  Duration Hi() const { return hi_; }

  Duration Next();
  Duration Phase() { return Next(); }
  // True when a Next interval passed; false when ctx ended first.
  bool Wait(const base::Context& ctx);
  // Exponential around mean·2^n (n within 0..20), capped by cap when 0 < cap, and kept
  // within [loF·base, hiF·base].
  Duration Backoff(int n, Duration cap);
  // d plus a random share of f·d; d unchanged when d <= 0 or f <= 0.
  Duration Spread(Duration d, double f);
  // A random permutation of 0..n-1; empty for n <= 0.
  std::vector<int> Shuffle(int n);
  // A random index in 0..n-1 other than avoid (0 when n <= 1).
  int Pick(int n, int avoid);

 private:
  double UniformLocked();
  Duration DrawLocked(double mean, double lo, double hi);

  std::mutex mu_;
  std::mt19937_64 rng_;
  Duration mean_, lo_, hi_;
  double lo_f_, hi_f_;
};

std::unique_ptr<Sched> NewClamped(Duration mean, double lo_factor, double hi_factor);

// x nanoseconds truncated toward zero, held within the range of a Duration (NaN is 0).
Duration FromNanos(double x);

// The seed of the next scheduler: wall-clock nanoseconds XOR (k · 0x9E3779B97F4A7C15), k
// counting schedulers from 1, so two made in one nanosecond still differ.
uint64_t NextSeed(int64_t unix_nanos);

}  // namespace numir::cadence
