// The spread's doors in horizontal bands, so that the pair loops visit only doors near enough
// on y to clash. Internal to the spread's sources.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace numir::app::doors_impl {

// A door reaches 16 px above its centre and at most 28 below, and the widest gap between two
// doors is 12: doors 56 px apart on y clash under neither rule. Bands of 64 px keep a margin that
// rounding never eats.
constexpr double kBandH = 64;
// Up to this size a centre's band is exact to far below that margin; a door beyond it, or not
// finite, is a neighbour of every door.
constexpr double kBandMax = 1e12;
constexpr size_t kBandsMost = 4096;

// One bit per door in the band of its centre's y. The doors that can clash with a door at y are
// among those of its band and the two beside it (near): every other door is at least kBandH away.
class doorBands {
 public:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  static bool moderate(double y) { return std::abs(y) <= kBandMax; }

  // No doors yet, bands over the moderate values of ys (only their range is read).
  template <class Ys>
  void reset(size_t n, const Ys& ys) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double y : ys)
      if (moderate(y)) lo = std::min(lo, y), hi = std::max(hi, y);
    if (!(lo <= hi)) lo = hi = 0;
    lo_ = lo;
    h_ = std::max(kBandH, (hi - lo) / double(kBandsMost - 1));
    count_ = size_t(std::floor((hi - lo) / h_)) + 1;
    count_ = std::min(count_, kBandsMost);
    words_ = (n + 63) / 64;
    bits_.assign((count_ + 1) * words_, 0);  // the last row: doors beyond kBandMax
    band_.assign(n, kNone);
  }

  // Adds door i at y, or moves it there.
  void put(size_t i, double y) {
    size_t b = bandOf(y);
    if (band_[i] == b) return;
    if (band_[i] != kNone) row(band_[i])[i / 64] &= ~(uint64_t{1} << (i % 64));
    band_[i] = b;
    row(b)[i / 64] |= uint64_t{1} << (i % 64);
  }

  // Into mask: every door that may clash with a door at y.
  void near(double y, std::vector<uint64_t>& mask) const {
    mask.assign(words_, 0);
    size_t b = bandOf(y), first = 0, last = count_;
    if (b != count_) first = b > 0 ? b - 1 : 0, last = std::min(b + 1, count_ - 1);
    else last = count_ - 1;
    for (size_t k = first; k <= last; k++) orRow(k, mask);
    orRow(count_, mask);
  }

  // The first door in mask at or after i, or kNone.
  static size_t next(const std::vector<uint64_t>& mask, size_t i) {
    for (size_t w = i / 64; w < mask.size(); w++) {
      uint64_t m = mask[w];
      if (w == i / 64) m &= ~uint64_t{0} << (i % 64);
      if (m) return w * 64 + size_t(std::countr_zero(m));
    }
    return kNone;
  }

 private:
  size_t bandOf(double y) const {
    if (!moderate(y)) return count_;
    double k = std::floor((y - lo_) / h_);
    return size_t(std::clamp(k, 0.0, double(count_ - 1)));
  }
  uint64_t* row(size_t b) { return bits_.data() + b * words_; }
  void orRow(size_t b, std::vector<uint64_t>& mask) const {
    const uint64_t* r = bits_.data() + b * words_;
    for (size_t w = 0; w < words_; w++) mask[w] |= r[w];
  }

  double lo_ = 0, h_ = kBandH;
  size_t count_ = 1, words_ = 0;
  std::vector<uint64_t> bits_;
  std::vector<size_t> band_;
};

}  // namespace numir::app::doors_impl
