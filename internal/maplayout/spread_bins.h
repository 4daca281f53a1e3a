// The spread's doors in bins on both axes, so that the pair loops visit only doors near enough to
// clash. Internal to the spread's sources.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "internal/maplayout/spread.h"

namespace numir::maplayout::spread_impl {

// Up to this size a door's bins are exact to far below the margins; a door beyond it, or not
// finite, is a neighbour of every door.
constexpr double kBinsMax = 1e12;
constexpr size_t kBinsMost = 4096;
constexpr double kBinW = 64;

// Each door covers a span of bins on each axis, one bit per door and bin. Two doors can clash
// under either rule only when their spans meet on both axes: on x a door and its name reach no
// further than max(16, L, R, B/2) from its centre, and on y 16 above and 28 below; the widest
// gap is 12 and facing names need 24 between them, which the margins (16 on x, 8 on y) cover.
class doorBins {
 public:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  // The bins a door covers on each axis; the wild bin is past the last.
  struct Span {
    size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };

  // No doors yet; bins over the range of the moderate points of p, for doors of extents ex
  // (which it reads again whenever a door is put or looked up).
  void reset(const std::vector<itemExt>& ex, std::span<const PointF> p) {
    ex_ = &ex;
    double reach = 16;
    for (const auto& e : ex)
      if (tameExt(e)) reach = std::max({reach, e.L, e.R, e.B / 2});
    double lo[2] = {kInf, kInf}, hi[2] = {-kInf, -kInf};
    for (PointF q : p)
      if (tame(q.X) && tame(q.Y))
        lo[0] = std::min(lo[0], q.X), hi[0] = std::max(hi[0], q.X), lo[1] = std::min(lo[1], q.Y),
        hi[1] = std::max(hi[1], q.Y);
    words_ = (ex.size() + 63) / 64;
    for (int a = 0; a < 2; a++) {
      if (!(lo[a] <= hi[a])) lo[a] = hi[a] = 0;
      ax_[a].reset(lo[a] - reach - 64, hi[a] + reach + 64, words_);
    }
    at_.assign(ex.size(), Span{});
    in_.assign(ex.size(), false);
  }

  // The span of door i at q.
  Span spanOf(size_t i, PointF q) const {
    const itemExt& e = (*ex_)[i];
    Span s;
    if (!tame(q.X) || !tame(q.Y) || !tameExt(e)) {
      s.x0 = s.x1 = ax_[0].count, s.y0 = s.y1 = ax_[1].count;
      return s;
    }
    double chip = e.B / 2, l = e.L > 16 ? e.L : 16, r = e.R > 16 ? e.R : 16;
    if (chip > l) l = chip;
    if (chip > r) r = chip;
    s.x0 = ax_[0].bin(q.X - l - 16);
    s.x1 = ax_[0].bin(q.X + r + 16);
    s.y0 = ax_[1].bin(q.Y - 16 - 8);
    s.y1 = ax_[1].bin(q.Y + 28 + 8);
    return s;
  }

  // Adds door i at q, or moves it there.
  void put(size_t i, PointF q) {
    Span s = spanOf(i, q);
    if (in_[i] && at_[i] == s) return;
    if (in_[i]) mark(at_[i], i, false);
    mark(s, i, true);
    at_[i] = s, in_[i] = true;
  }

  // Into mask: every door put whose span meets s.
  void meeting(const Span& s, std::vector<uint64_t>& mask) const {
    mask.assign(words_, 0);
    scratch_.assign(words_, 0);
    uint64_t *m = mask.data(), *ys = scratch_.data();
    ax_[0].orBins(s.x0, s.x1, m);
    ax_[1].orBins(s.y0, s.y1, ys);
    for (size_t w = 0; w < words_; w++) m[w] &= ys[w];
  }

  // The first door in mask at or after i, or kNone.
  static size_t next(const std::vector<uint64_t>& mask, size_t i) {
    const uint64_t* words = mask.data();
    for (size_t w = i / 64; w < mask.size(); w++) {
      uint64_t m = words[w];
      if (w == i / 64) m &= ~uint64_t{0} << (i % 64);
      if (m) return w * 64 + size_t(std::countr_zero(m));
    }
    return kNone;
  }

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static bool tame(double v) { return std::abs(v) <= kBinsMax; }
  static bool tameExt(const itemExt& e) { return tame(e.L) && tame(e.R) && tame(e.B); }

  struct Axis {
    double lo = 0, w = kBinW, per = 1 / kBinW;
    size_t count = 1, words = 0;
    std::vector<uint64_t> bits;  // count + 1 rows: the last is the wild one
    void reset(double l, double h, size_t wds) {
      lo = l;
      w = std::max(kBinW, (h - l) / double(kBinsMost - 1));
      per = 1 / w;
      count = std::min(size_t(std::floor((h - l) / w)) + 1, kBinsMost);
      words = wds;
      bits.assign((count + 1) * words, 0);
    }
    // Monotone in v, which is all the spans need of it.
    size_t bin(double v) const {
      double k = (v - lo) * per;
      return k <= 0 ? 0 : k >= double(count - 1) ? count - 1 : size_t(k);
    }
    void orBins(size_t b0, size_t b1, uint64_t* mask) const {
      if (b0 == count) b0 = 0, b1 = count - 1;  // a wild door meets every door
      const uint64_t* row = bits.data();
      for (size_t b = b0; b <= b1; b++)
        for (size_t k = 0; k < words; k++) mask[k] |= row[b * words + k];
      for (size_t k = 0; k < words; k++) mask[k] |= row[count * words + k];
    }
  };

  void mark(const Span& s, size_t i, bool on) {
    auto flip = [&](Axis& a, size_t b0, size_t b1) {
      uint64_t* row = a.bits.data();
      for (size_t b = b0; b <= b1; b++) {
        uint64_t& w = row[b * a.words + i / 64];
        uint64_t bit = uint64_t{1} << (i % 64);
        w = on ? w | bit : w & ~bit;
      }
    };
    flip(ax_[0], s.x0, s.x1);
    flip(ax_[1], s.y0, s.y1);
  }

  const std::vector<itemExt>* ex_ = nullptr;
  Axis ax_[2];
  size_t words_ = 0;
  std::vector<Span> at_;
  std::vector<char> in_;
  mutable std::vector<uint64_t> scratch_;
};

}  // namespace numir::maplayout::spread_impl
