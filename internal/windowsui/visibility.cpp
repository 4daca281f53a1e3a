#include "internal/windowsui/visibility.h"

#include <algorithm>
#include <cstring>

namespace numir::windowsui {

namespace {
constexpr uint32_t kExTransparent = 0x20, kExLayered = 0x80000;
constexpr int kMaxWalk = 4096;
bool emptyLtrb(const Rect& r) { return r.X >= r.W || r.Y >= r.H; }
}  // namespace

// {6FE69556-704A-47A0-8F24-C28D936FDA47}
const std::array<uint8_t, 16> kGuidConsoleDisplay = {0x56, 0x95, 0xE6, 0x6F, 0x4A, 0x70, 0xA0, 0x47,
                                                     0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47};
// {E00958C0-C213-4ACE-AC77-FECCED2EEEA5}
const std::array<uint8_t, 16> kGuidPowerSaving = {0xC0, 0x58, 0x09, 0xE0, 0x13, 0xC2, 0xCE, 0x4A,
                                                  0xAC, 0x77, 0xFE, 0xCC, 0xED, 0x2E, 0xEE, 0xA5};
// {550E8400-E29B-41D4-A716-446655440000}
const std::array<uint8_t, 16> kGuidEnergySaver = {0x00, 0x84, 0x0E, 0x55, 0x9B, 0xE2, 0xD4, 0x41,
                                                  0xA7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};

// Each cover is cut out of every rectangle left, as a region difference would.
Remainder::Remainder(Rect target) {
  if (!emptyLtrb(target)) rest_.push_back(target);
}

void Remainder::Cut(Rect c) {
  if (emptyLtrb(c) || rest_.empty()) return;
  next_.clear();
  for (const Rect& r : rest_) {
    ++ops_;
    if (c.X >= r.W || c.W <= r.X || c.Y >= r.H || c.H <= r.Y) {
      next_.push_back(r);
      continue;
    }
    int top = std::max(r.Y, c.Y), bottom = std::min(r.H, c.H);
    if (r.Y < c.Y) next_.push_back({r.X, r.Y, r.W, c.Y});
    if (c.H < r.H) next_.push_back({r.X, c.H, r.W, r.H});
    if (r.X < c.X) next_.push_back({r.X, top, c.X, bottom});
    if (c.W < r.W) next_.push_back({c.W, top, r.W, bottom});
  }
  rest_.swap(next_);
}

bool rectsCover(Rect target, const std::vector<Rect>& covers) {
  if (emptyLtrb(target)) return false;
  Remainder rest(target);
  for (const Rect& c : covers) {
    rest.Cut(c);
    if (rest.Empty()) return true;
  }
  return false;
}

// The remainder is kept across the walk, so each window above costs the rectangles left, not a
// fresh cover of all the windows so far.
bool OccludedBy(VisSys& v, size_t* ops) {
  if (ops) *ops = 0;
  uintptr_t self = v.Self();
  if (!self) return false;
  if (v.Cloaked(self)) return true;
  Rect frame = v.FrameRect(self);
  if (emptyLtrb(frame)) return false;
  Remainder rest(frame);
  bool covered = false;
  uintptr_t h = self;
  for (int i = 0; i < kMaxWalk && !covered; ++i) {
    h = v.Above(h);
    if (!h) break;
    if (!v.Visible(h) || v.Iconic(h)) continue;
    if (v.ExStyle(h) & (kExTransparent | kExLayered)) continue;
    if (v.Cloaked(h)) continue;
    rest.Cut(v.FrameRect(h));
    covered = rest.Empty();
  }
  if (ops) *ops = rest.ops();
  return covered;
}

bool Window::Occluded() {
  VisSys* v = platform_->Vis();
  return v && OccludedBy(*v);
}

void Window::WatchPower(std::function<void(bool, bool)> cb) {
  on_power_ = std::move(cb);
  power_.display = 1;
  VisSys* v = platform_->Vis();
  if (!v) return;
  for (const auto* g : {&kGuidConsoleDisplay, &kGuidPowerSaving, &kGuidEnergySaver})
    if (uintptr_t h = v->RegisterPower(*g)) power_.handles.push_back(h);
}

void Window::unwatchPower() {
  VisSys* v = platform_->Vis();
  if (v)
    for (uintptr_t h : power_.handles) v->UnregisterPower(h);
  power_.handles.clear();
}

// POWERBROADCAST_SETTING: the GUID, the data length (uint32), the data.
void Window::powerSetting(const uint8_t* rec, size_t size) {
  if (!rec || size < 20) return;
  uint32_t len, value;
  std::memcpy(&len, rec + 16, 4);
  if (len < 4 || size < 24) return;
  std::memcpy(&value, rec + 20, 4);
  if (std::memcmp(rec, kGuidConsoleDisplay.data(), 16) == 0) power_.display = value;
  else if (std::memcmp(rec, kGuidPowerSaving.data(), 16) == 0) power_.saving = value;
  else if (std::memcmp(rec, kGuidEnergySaver.data(), 16) == 0) power_.energySaver = value;
  else return;
  if (on_power_) on_power_(power_.display != 0, power_.saving != 0 || power_.energySaver != 0);
}

}  // namespace numir::windowsui
