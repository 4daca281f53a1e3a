#include "internal/windowsui/recording.h"

#include "internal/windowsui/canvas.h"

namespace numir::windowsui {

namespace {
constexpr uintptr_t kHollow = 1000000, kDefaultBrush = 1000001, kDefaultPen = 1000002;
std::string Ltrb(int l, int t, int r, int b) {
  return std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " + std::to_string(b);
}
}  // namespace

std::string RecordingGdiSink::name(uintptr_t h) const {
  if (h == 0) return "null";
  if (h == kHollow) return "hollow";
  if (h == kDefaultBrush) return "default-brush";
  if (h == kDefaultPen) return "default-pen";
  if (h - 1 < objs_.size()) return objs_[h - 1].text;
  return "?";
}

uintptr_t RecordingGdiSink::CreateSolidBrush(Colorref c) {
  objs_.push_back({"brush#" + std::to_string(objs_.size() + 1) + " " + Hex(c)});
  ++live;
  return objs_.size();
}

uintptr_t RecordingGdiSink::CreatePen(int width, Colorref c) {
  objs_.push_back({"pen#" + std::to_string(objs_.size() + 1) + " " + std::to_string(width) + " " + Hex(c)});
  ++live;
  return objs_.size();
}

uintptr_t RecordingGdiSink::CreateGeometricPen(int width, Colorref c) {
  objs_.push_back({"gpen#" + std::to_string(objs_.size() + 1) + " " + std::to_string(width) + " " + Hex(c)});
  ++live;
  return objs_.size();
}

uintptr_t RecordingGdiSink::HollowBrush() { return kHollow; }

uintptr_t RecordingGdiSink::Select(uintptr_t obj) {
  std::string n = name(obj);
  bool is_brush = obj == kHollow || obj == kDefaultBrush || n.starts_with("brush");
  uintptr_t& slot = is_brush ? selected_brush_ : selected_pen_;
  uintptr_t old = slot;
  slot = obj;
  if (obj != 0) calls.push_back("Select " + n);
  return old;
}

void RecordingGdiSink::DeleteObject(uintptr_t obj) {
  calls.push_back("Delete " + name(obj));
  --live;
}

void RecordingGdiSink::FillRect(int l, int t, int r, int b, uintptr_t brush) {
  calls.push_back("FillRect " + Ltrb(l, t, r, b) + " " + name(brush));
}

void RecordingGdiSink::RoundRect(int l, int t, int r, int b, int ew, int eh) {
  calls.push_back("RoundRect " + Ltrb(l, t, r, b) + " " + std::to_string(ew) + " " + std::to_string(eh));
}

void RecordingGdiSink::Ellipse(int l, int t, int r, int b) { calls.push_back("Ellipse " + Ltrb(l, t, r, b)); }

void RecordingGdiSink::PolyBezier(const std::vector<std::pair<int, int>>& pts) {
  std::string line = "PolyBezier";
  for (auto [x, y] : pts) line += " " + std::to_string(x) + "," + std::to_string(y);
  calls.push_back(line);
}

void RecordingGdiSink::SetViewportOrg(int x, int y) {
  calls.push_back("SetViewportOrg " + std::to_string(x) + " " + std::to_string(y));
}

std::string RecordingState::LastBlit() const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->starts_with("Blit")) return *it;
  return "";
}

RecordingPlatform::RecordingPlatform(std::shared_ptr<RecordingState> state, std::unique_ptr<Canvas> canvas)
    : s_(std::move(state)), canvas_(canvas ? std::move(canvas) : std::make_unique<RecordingCanvas>()) {}

void RecordingPlatform::Invalidate(const std::optional<Rect>& r) {
  s_->calls.push_back(r ? "Invalidate " + Ltrb(r->X, r->Y, r->W, r->H) : "Invalidate all");
}

void RecordingPlatform::PostRunPosted() {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back("PostMessage msgRunPosted");
  s_->queue.push_back({msgRunPosted, 0, 0});
}

void RecordingPlatform::SetTimer(int id, int ms) {
  s_->calls.push_back("SetTimer " + std::to_string(id) + " " + std::to_string(ms));
}

void RecordingPlatform::KillTimer(int id) { s_->calls.push_back("KillTimer " + std::to_string(id)); }

void RecordingPlatform::Destroy() {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back("DestroyWindow");
  s_->queue.push_back({msg::kDestroy, 0, 0});
}

void RecordingPlatform::PostQuit() {
  s_->calls.push_back("PostQuitMessage");
  s_->quit = true;
}

bool RecordingPlatform::NextMessage(Message* m) {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty() || s_->quit) return false;
  *m = s_->queue.front();
  s_->queue.pop_front();
  return true;
}

void RecordingPlatform::Dispatch(const Message& m) {
  int64_t result = 0;
  if (s_->window) s_->window->HandleMessage(m.message, m.wparam, m.lparam, &result);
}

bool RecordingPlatform::BeginPaint(Rect* ltrb) {
  s_->calls.push_back("BeginPaint");
  *ltrb = s_->paint_rect;
  return s_->has_dc;
}

bool RecordingPlatform::EnsureBuffer(int w, int h) {
  if (s_->buf_w == w && s_->buf_h == h) return false;
  DropBuffer();
  s_->buf_w = w;
  s_->buf_h = h;
  s_->calls.push_back("CreateBuffer " + std::to_string(w) + " " + std::to_string(h));
  return true;
}

void RecordingPlatform::DropBuffer() {
  if (s_->buf_w == 0 && s_->buf_h == 0) return;
  s_->calls.push_back("DropBuffer");
  s_->buf_w = s_->buf_h = 0;
}

bool RecordingPlatform::BeginD2D(Canvas& c, int l, int t, int r, int b) {
  ++s_->renders;
  if (!s_->d2d) return false;
  s_->calls.push_back("BeginD2D " + Ltrb(l, t, r, b));
  c.BeginD2D(l, t);
  return true;
}

void RecordingPlatform::TextParams(bool chrome) {
  s_->calls.push_back(chrome ? "TextParams custom" : "TextParams default");
}

void RecordingPlatform::EndD2D(Canvas& c) {
  s_->calls.push_back("EndD2D");
  c.EndD2D();
}

void RecordingPlatform::Blit(int l, int t, int r, int b) { s_->calls.push_back("Blit " + Ltrb(l, t, r, b)); }

void PumpAll(RecordingState& s) {
  for (;;) {
    Message m;
    {
      std::lock_guard lock(s.mu);
      if (s.queue.empty() || s.quit) return;
      m = s.queue.front();
      s.queue.pop_front();
    }
    int64_t result = 0;
    if (s.window) s.window->HandleMessage(m.message, m.wparam, m.lparam, &result);
  }
}

}  // namespace numir::windowsui
