#include "internal/cadence/cadence.h"

#include <chrono>
#include <cmath>
#include <numeric>

namespace numir::cadence {

namespace {
std::mutex seed_mu;
uint64_t seed_counter = 0;

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

uint64_t NextSeed(int64_t unix_nanos) {
  uint64_t k;
  {
    std::lock_guard lk(seed_mu);
    k = ++seed_counter;
  }
  return static_cast<uint64_t>(unix_nanos) ^ (k * 0x9E3779B97F4A7C15ull);
}

Duration FromNanos(double x) {
  // Converting a double outside int64's range is undefined, so clamp while still in
  // floating point. 2^63 itself is the first value that does not fit.
  if (std::isnan(x)) return Duration(0);
  if (x >= 9223372036854775808.0) return base::kMaxDuration;
  if (x <= -9223372036854775808.0) return base::kMinDuration;
  return Duration(static_cast<int64_t>(x));
}

Sched::Sched(Duration mean, double lo_factor, double hi_factor)
    : Sched(mean, lo_factor, hi_factor, NextSeed(UnixNanosNow())) {}

Sched::Sched(Duration mean, double a, double b, uint64_t seed) : rng_(seed) {
  if (mean.ns <= 0) mean = base::Second;
  if (!(a > 0 && a < 1)) a = 0.25;
  if (!(b > 1)) b = 3;
  mean_ = mean;
  lo_ = FromNanos(a * static_cast<double>(mean.ns));
  hi_ = FromNanos(b * static_cast<double>(mean.ns));
  lo_f_ = a;
  hi_f_ = b;
}

std::unique_ptr<Sched> NewClamped(Duration mean, double lo_factor, double hi_factor) {
  return std::make_unique<Sched>(mean, lo_factor, hi_factor);
}

double Sched::UniformLocked() {
  // 53 random bits scaled into [0, 1): never exactly 1.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

Duration Sched::DrawLocked(double mean, double lo, double hi) {
  Duration l = FromNanos(lo), h = FromNanos(hi);
  for (int i = 0; i < 64; ++i) {
    double u = UniformLocked();
    if (u == 0) continue;
    // Compared as whole nanoseconds, after clamping in floating point.
    Duration d = FromNanos(-std::log(u) * mean);
    if (l <= d && d <= h) return d;
  }
  if (h <= l) return l;
  uint64_t span = static_cast<uint64_t>(h.ns) - static_cast<uint64_t>(l.ns);
  uint64_t r = span == UINT64_MAX ? rng_() : std::uniform_int_distribution<uint64_t>(0, span)(rng_);
  return Duration(static_cast<int64_t>(static_cast<uint64_t>(l.ns) + r));
}

Duration Sched::Next() {
  std::lock_guard lk(mu_);
  return DrawLocked(static_cast<double>(mean_.ns), static_cast<double>(lo_.ns), static_cast<double>(hi_.ns));
}

bool Sched::Wait(const base::Context& ctx) {
  Duration d = Next();
  return !base::WaitFor(ctx, d);
}

Duration Sched::Backoff(int n, Duration cap) {
  if (n < 0) n = 0;
  if (n > 20) n = 20;
  double base = std::trunc(static_cast<double>(mean_.ns) * std::ldexp(1.0, n));
  // A base past int64 nanoseconds stays a double here; only the cap and the clamp in
  // FromNanos bring it back into range.
  if (cap.ns > 0 && static_cast<double>(cap.ns) < base) base = static_cast<double>(cap.ns);
  base = static_cast<double>(FromNanos(base).ns);
  double lf = lo_f_, hf = hi_f_;
  if (lf <= 0 || hf <= 0) {
    lf = 0.25;
    hf = 3;
  }
  std::lock_guard lk(mu_);
  return DrawLocked(base, std::trunc(lf * base), std::trunc(hf * base));
}

Duration Sched::Spread(Duration d, double f) {
  if (d.ns <= 0 || !(f > 0)) return d;
  double u;
  {
    std::lock_guard lk(mu_);
    u = UniformLocked();
  }
  double x = static_cast<double>(d.ns);
  return FromNanos(x + f * x * u);
}

std::vector<int> Sched::Shuffle(int n) {
  std::vector<int> out;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  std::iota(out.begin(), out.end(), 0);
  std::lock_guard lk(mu_);
  for (int i = n - 1; i > 0; --i) {
    int j = static_cast<int>(std::uniform_int_distribution<int>(0, i)(rng_));
    std::swap(out[static_cast<size_t>(i)], out[static_cast<size_t>(j)]);
  }
  return out;
}

int Sched::Pick(int n, int avoid) {
  if (n <= 1) return 0;
  std::lock_guard lk(mu_);
  if (avoid < 0 || avoid >= n) return std::uniform_int_distribution<int>(0, n - 1)(rng_);
  int c = std::uniform_int_distribution<int>(0, n - 2)(rng_);
  return c >= avoid ? c + 1 : c;
}

}  // namespace numir::cadence
