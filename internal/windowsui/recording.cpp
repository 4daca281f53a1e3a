/*
 * Implements the drawing, resource and platform interfaces in memory, logging calls as lines of
 * text so that a test can compare them. The platform's methods work on one shared RecordingState:
 * a test sets its switches and failure counters beforehand and reads the calls and flags
 * afterwards. Posted messages go into a queue under the state's mutex, and leave it through the
 * loop's own fetches or through PumpAll, which hands them to the window. With pixel tracking on,
 * EnsureBuffer sizes a back buffer, BeginD2D clears the render area, PaintPixels writes values and
 * Blit copies them to the simulated screen.
 */
#include "internal/windowsui/recording.h"

#include "internal/windowsui/canvas.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace numir::windowsui {

namespace {
// Fixed handles for objects that were not created through the sink. Created objects count up from
// 1, so the two ranges stay apart while fewer than a million objects exist.
constexpr uintptr_t kHollow = 1000000, kDefaultBrush = 1000001, kDefaultPen = 1000002, kDefaultFont = 1000003;
std::string Ltrb(int l, int t, int r, int b) {
  return std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " + std::to_string(b);
}
}  // namespace

std::string RecordingGdiSink::name(uintptr_t h) const {
  if (h == 0) return "null";
  if (h == kHollow) return "hollow";
  if (h == kDefaultBrush) return "default-brush";
  if (h == kDefaultPen) return "default-pen";
  if (h == kDefaultFont) return "default-font";
  // A handle is the object's index plus one. Zero has returned above, so h - 1 cannot wrap round
  // here. Deleted objects keep their entry and can still be named.
  if (h - 1 < objs_.size()) return objs_[h - 1].text;
  return "?";
}

uintptr_t RecordingGdiSink::CreateSolidBrush(Colorref c) {
  // The number is worked out before the push and equals the handle returned after it: the first
  // object is "brush#1" with handle 1. All the Create methods and MakeFont share this one
  // sequence.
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

void RecordingGdiSink::Polyline(const std::vector<std::pair<int, int>>& pts) {
  std::string line = "Polyline";
  for (auto [x, y] : pts) line += " " + std::to_string(x) + "," + std::to_string(y);
  calls.push_back(line);
}

uintptr_t RecordingGdiSink::CreateDashedPen(int width, Colorref c, int dash, int gap) {
  // With no positive dash the suffix is left out, and the text is the same as that of a geometric
  // pen of that width and colour.
  std::string style = dash > 0 ? " dash " + std::to_string(dash) + " " + std::to_string(gap) : "";
  objs_.push_back({"gpen#" + std::to_string(objs_.size() + 1) + " " + std::to_string(width) + " " + Hex(c) + style});
  ++live;
  return objs_.size();
}

void RecordingGdiSink::FillPathPoly(bool even_odd,
                                    const std::vector<std::pair<char, std::vector<std::pair<int, int>>>>& cmds) {
  std::string line = even_odd ? "FillPath alternate" : "FillPath winding";
  for (const auto& [op, pts] : cmds) {
    line += std::string(" ") + op;
    // Points follow their letter directly and are split by ';', so C with three points reads "
    // C1,2;3,4;5,6". A command without points leaves just its letter.
    for (size_t i = 0; i < pts.size(); ++i) line += (i ? ";" : "") + std::to_string(pts[i].first) + "," + std::to_string(pts[i].second);
  }
  calls.push_back(line);
}

uintptr_t RecordingGdiSink::MakeFont(const GdiFont& f) {
  objs_.push_back({"font#" + std::to_string(objs_.size() + 1) + " " + std::to_string(f.height) + " " +
                   std::to_string(f.weight) + " " + f.face});
  ++live;
  return objs_.size();
}

void RecordingGdiSink::SetClip(const std::optional<Rect>& r) {
  // The old clip is removed first, because intersecting alone could only narrow it. An empty r
  // therefore means no clipping at all.
  calls.push_back("SelectClipRgn none");
  if (r) calls.push_back("IntersectClipRect " + Ltrb(r->X, r->Y, r->W, r->H));
}

void RecordingGdiSink::SetTextColour(Colorref c) { calls.push_back("SetTextColour " + Hex(c)); }

void RecordingGdiSink::SetTextCharacterExtra(int extra) { calls.push_back("SetTextCharacterExtra " + std::to_string(extra)); }

int RecordingGdiSink::DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) {
  std::string utf8;
  // Each UTF-16 unit outside ASCII becomes one '?', so a character stored as a surrogate pair
  // shows as two.
  for (char16_t u : text) utf8 += u < 0x80 ? char(u) : '?';
  calls.push_back("DrawText " + utf8 + " " + Ltrb(ltrb->X, ltrb->Y, ltrb->W, ltrb->H) + " " + std::to_string(flags));
  // Height depends on newlines only; width never wraps a line. "a\nb" with line_px 16 measures 32.
  int lines = 1;
  for (char16_t u : text) lines += u == u'\n';
  int h = lines * line_px;
  // This flag asks for the bottom edge to be rewritten from the measured height. The log line
  // above was built earlier and keeps the rectangle as it came in.
  if (flags & 0x400) ltrb->H = ltrb->Y + h;
  return h;
}

uintptr_t RecordingGdiSink::HollowBrush() { return kHollow; }

uintptr_t RecordingGdiSink::Select(uintptr_t obj) {
  std::string n = name(obj);
  // The slot is chosen from the recorded name, so the "brush" and "font" prefixes written at
  // creation matter here; a change to them would send the object to the pen slot.
  bool is_brush = obj == kHollow || obj == kDefaultBrush || n.starts_with("brush");
  bool is_font = obj == kDefaultFont || n.starts_with("font");
  uintptr_t& slot = is_font ? selected_font_ : is_brush ? selected_brush_ : selected_pen_;
  uintptr_t old = slot;
  slot = obj;
  if (obj != 0) calls.push_back("Select " + n);
  return old;
}

void RecordingGdiSink::DeleteObject(uintptr_t obj) {
  calls.push_back("Delete " + name(obj));
  // The entry stays in objs_, as removing it would shift the handles of later objects. Only the
  // balance in live goes down, which lets a test compare creations with deletions.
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

D2dResources::Handle RecordingResources::make(const std::string& what) {
  // Numbers come from a rising counter, so a released handle is not given out again by this
  // method. The live map keeps the description for Release to print.
  Handle h = H(next_++);
  live[h] = what;
  calls.push_back("Create " + what + " #" + std::to_string(reinterpret_cast<uintptr_t>(h)));
  return h;
}

D2dResources::Handle RecordingResources::PathGeometry(const Path& p) {
  // A test names a kind in fail to make its creation return null. The check comes first, so a
  // refused creation leaves no line and no live entry.
  if (fail.count("path")) return nullptr;
  std::string text = "path";
  for (const auto& f : pathFigures(p)) {
    // The finished text has the shape "path [x,y x,y Cx,y;x,y;x,y closed] winding": the start
    // point, the segments, then how the figure ends.
    text += " [" + Num(f.start.X) + "," + Num(f.start.Y);
    // A cubic segment's three points are one word, "C" and the points split by ';', so that
    // the figure can be drawn again from its line.
    for (const auto& seg : f.segs) {
      if (seg.size() == 3) {
        text += " C";
        for (size_t i = 0; i < 3; ++i) text += (i ? ";" : "") + Num(seg[i].X) + "," + Num(seg[i].Y);
        continue;
      }
      for (const auto& pt : seg) text += " " + Num(pt.X) + "," + Num(pt.Y);
    }
    text += f.closed ? " closed]" : " open]";
  }
  return make(text + (p.EvenOdd ? " alternate" : " winding"));
}

D2dResources::Handle RecordingResources::LineGeometry(const std::vector<PointF>& pts) {
  if (fail.count("line")) return nullptr;
  std::string text = "line";
  for (const auto& pt : pts) text += " " + Num(pt.X) + "," + Num(pt.Y);
  return make(text);
}

D2dResources::Handle RecordingResources::CreateLayer(Handle target) {
  if (fail.count("layer")) return nullptr;
  // The target's number is part of the text, so a test can tell which target the layer belongs to.
  return make("layer on #" + std::to_string(reinterpret_cast<uintptr_t>(target)));
}

D2dResources::Handle RecordingResources::GradientBrush(Handle target, bool radial, const std::array<float, 4>& g,
                                                       const std::vector<GradientStop>& stops) {
  if (fail.count("gradient")) return nullptr;
  std::string text = std::string(radial ? "radial" : "linear") + " on #" +
                     std::to_string(reinterpret_cast<uintptr_t>(target));
  for (float v : g) text += " " + Num(v);
  // Each stop is written as position:colour@alpha, with the alpha passed through ClampAlpha first,
  // so the line shows the clamped value.
  for (const auto& st : stops) text += " " + Num(st.Pos) + ":" + Hex(st.Color) + "@" + Num(ClampAlpha(st.A));
  return make(text);
}

D2dResources::Handle RecordingResources::BeginPicture(Handle, int pw, int ph, bool transparent) {
  if (fail.count("picture")) return nullptr;
  std::string what = "picture-target " + std::to_string(pw) + "x" + std::to_string(ph) + (transparent ? " clear" : "");
  // A test can choose the next target's handle, for instance to make a released one come back. It
  // is used once and cleared, after which numbering by make() resumes.
  if (next_picture_target) {
    Handle h = next_picture_target;
    next_picture_target = nullptr;
    live[h] = what;
    calls.push_back("Create " + what + " #" + std::to_string(reinterpret_cast<uintptr_t>(h)));
    return h;
  }
  return make(what);
}

D2dResources::Handle RecordingResources::EndPicture(Handle rt) {
  // The end of drawing is logged even when the bitmap then fails. The target stays in live either
  // way until it is released.
  calls.push_back("EndDraw #" + std::to_string(reinterpret_cast<uintptr_t>(rt)));
  if (fail.count("bitmap")) return nullptr;
  return make("bitmap");
}

void RecordingResources::Release(Handle h) {
  auto it = live.find(h);
  // A handle that is not live, such as one released twice, is logged as "(unknown)" and changes
  // nothing in the map.
  calls.push_back("Release #" + std::to_string(reinterpret_cast<uintptr_t>(h)) +
                  (it == live.end() ? " (unknown)" : " " + it->second));
  if (it != live.end()) live.erase(it);
}

// Matches the start of the logged lines, so "Create" counts all creations and "Create layer" only
// the layers.
int RecordingResources::Count(std::string_view prefix) const {
  int n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix);
  return n;
}

uint32_t RecordingPlatform::RegisterMessage(const std::u16string& name) {
  // Narrows each unit to a char, which keeps ASCII names intact; that is enough for the one name
  // compared below.
  std::string n(name.begin(), name.end());
  s_->calls.push_back("RegisterWindowMessageW " + n);
  return n == "TaskbarCreated" ? kTaskbarCreatedForTesting : 0;
}

bool RecordingPlatform::NotifyIcon(uint32_t nim, const std::array<uint8_t, 976>& record, int64_t* err) {
  s_->calls.push_back("Shell_NotifyIconW " + std::to_string(nim));
  // The record is kept whether or not the call is set to succeed. *err is written on failure only,
  // so a caller may read it only after a false result.
  s_->notified.push_back({nim, record});
  if (!s_->tray_ok) *err = s_->tray_err;
  return s_->tray_ok;
}

uintptr_t RecordingPlatform::CreatePopupMenu() {
  s_->calls.push_back("CreatePopupMenu");
  // A refused menu returns before the clearing, so the items of the previous menu stay readable.
  if (!s_->menu_ok) return 0;
  s_->menu.clear();
  s_->menu_default = -1;
  // One fixed handle is enough, because the menu methods ignore the handle they get and work on
  // the single list in the state.
  return 77;
}

void RecordingPlatform::AppendMenuItem(uintptr_t, uint32_t flags, int id, const std::u16string& text) {
  s_->calls.push_back("AppendMenuW " + std::to_string(flags) + " " + std::to_string(id));
  s_->menu.push_back({flags, id, text});
}

void RecordingPlatform::SetMenuDefaultItem(uintptr_t, int pos) {
  s_->calls.push_back("SetMenuDefaultItem " + std::to_string(pos));
  s_->menu_default = pos;
}

int RecordingPlatform::TrackPopupMenu(uintptr_t, uint32_t flags, int x, int y) {
  s_->calls.push_back("TrackPopupMenu " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y));
  // menu_pick is a position in the list, while the result is that entry's id. A pick outside the
  // list stands for closing the menu without a choice and gives 0.
  if (s_->menu_pick < 0 || size_t(s_->menu_pick) >= s_->menu.size()) return 0;
  const auto& e = s_->menu[size_t(s_->menu_pick)];
  if (e.flags & (0x1 | 0x800)) return 0;  // greyed items and separators cannot be chosen
  return e.id;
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

bool RecordingPlatform::PostRunPosted() {
  std::lock_guard lock(s_->mu);
  // Each failure uses up one count: with post_failures at 2, two posts return false and queue
  // nothing, and the third goes through.
  if (s_->post_failures > 0) {
    --s_->post_failures;
    s_->calls.push_back("PostMessage msgRunPosted failed");
    return false;
  }
  s_->calls.push_back("PostMessage msgRunPosted");
  s_->queue.push_back({msgRunPosted, 0, 0});
  return true;
}

void RecordingPlatform::SetTimer(int id, int ms) {
  s_->calls.push_back("SetTimer " + std::to_string(id) + " " + std::to_string(ms));
}

void RecordingPlatform::KillTimer(int id) { s_->calls.push_back("KillTimer " + std::to_string(id)); }

void RecordingPlatform::Destroy() {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back("DestroyWindow");
  // The window gets kDestroy only when the queue is next read, whereas the real DestroyWindow
  // sends it before returning. A test has to pump before it looks for the effects.
  s_->queue.push_back({msg::kDestroy, 0, 0});
}

void RecordingPlatform::PostQuit() {
  s_->calls.push_back("PostQuitMessage");
  s_->quit = true;
}

bool RecordingPlatform::NextMessage(Message* m) {
  std::lock_guard lock(s_->mu);
  // Once quit is set the loop ends even if messages remain, and they stay in the queue.
  if (s_->queue.empty() || s_->quit) return false;
  *m = s_->queue.front();
  s_->queue.pop_front();
  // kQuit is taken out of the queue and copied to *m, but reported as false, as GetMessage does.
  return m->message != msg::kQuit;
}

void RecordingPlatform::TrackLeave(bool nonclient) {
  s_->calls.push_back(nonclient ? "TrackMouseEvent leave nonclient" : "TrackMouseEvent leave");
}

int64_t RecordingPlatform::DefProc(uint32_t m, uint64_t, int64_t) { return m == msg::kNcHitTest ? s_->def_hit : 0; }

int RecordingPlatform::SysMetric(int index, int dpi) {
  auto it = s_->metrics.find(index);
  int v = it == s_->metrics.end() ? 0 : it->second;
  // Metrics are stored for 96 dpi and scaled with integer division: 17 at 144 dpi gives 25, not
  // 25.5. An index that was not set gives 0.
  return v * dpi / 96;
}

std::pair<int, int> RecordingPlatform::ScreenToClient(int x, int y) {
  return {x - s_->client_origin.first, y - s_->client_origin.second};
}

void RecordingPlatform::ShowWindow(int cmd) {
  s_->calls.push_back("ShowWindow " + std::to_string(cmd));
  if (cmd == 3) s_->zoomed = true;
  if (cmd == 9) s_->zoomed = s_->iconic = false;
  if (cmd == 6) s_->iconic = true;
  // Every command except 0 makes the window visible, 6 included, although that one also marks it
  // iconic.
  if (cmd != 0) s_->visible = true;
  if (cmd == 0) s_->visible = false;
}

void RecordingPlatform::PostClose() {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back("PostMessage WM_CLOSE");
  s_->queue.push_back({msg::kClose, 0, 0});
}

void RecordingPlatform::NcCalcSize(int64_t, int extra) { s_->calls.push_back("NcCalcSize top+" + std::to_string(extra)); }

void RecordingPlatform::SetMinTrackSize(int64_t, int w, int h) {
  s_->calls.push_back("MinTrackSize " + std::to_string(w) + " " + std::to_string(h));
}

void RecordingPlatform::TakeSuggestedRect(int64_t) { s_->calls.push_back("SetWindowPos suggested"); }

std::optional<MonitorInfo> RecordingPlatform::MonitorOfRect(Rect r) {
  if (s_->monitors.empty()) return std::nullopt;
  // The one with the largest overlap, else the one nearest the rectangle's centre.
  const MonitorInfo* best = nullptr;
  int64_t best_area = 0;
  for (const auto& m : s_->monitors) {
    // W and H are the right and bottom edges, and the difference is taken in 64 bits so that
    // extreme rectangles cannot overflow. Both extents must be positive below, since two negative
    // ones would multiply to a positive area. On equal overlap the earlier monitor stays.
    int64_t w = int64_t(std::min(r.W, m.monitor.W)) - std::max(r.X, m.monitor.X);
    int64_t h = int64_t(std::min(r.H, m.monitor.H)) - std::max(r.Y, m.monitor.Y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = &m;
    }
  }
  if (best) return *best;
  int64_t cx = (int64_t(r.X) + r.W) / 2, cy = (int64_t(r.Y) + r.H) / 2, best_d = INT64_MAX;
  for (const auto& m : s_->monitors) {
    // Distance along one axis, zero while the centre lies between the edges. For a monitor from 0
    // to 1920 and a centre at 2000 it is max(-2000, 0, 80) = 80.
    int64_t dx = std::max<int64_t>({m.monitor.X - cx, 0, cx - m.monitor.W});
    int64_t dy = std::max<int64_t>({m.monitor.Y - cy, 0, cy - m.monitor.H});
    if (dx * dx + dy * dy < best_d) {
      best_d = dx * dx + dy * dy;
      best = &m;
    }
  }
  return *best;
}

// Workspace coordinates: the window's monitor's taskbar strip at the top or left is left out.
bool RecordingPlatform::NormalRect(Rect* ltrb) {
  // The stored rectangle is in screen coordinates, and Window::Placement adds back the offset
  // taken off here. With a strip of 48 at the top, a top edge of 148 is reported as 100 and comes
  // back as 148.
  Rect r = s_->window_rect;
  if (auto m = MonitorOfWindow()) {
    int dx = m->work.X - m->monitor.X, dy = m->work.Y - m->monitor.Y;
    r = {r.X - dx, r.Y - dy, r.W - dx, r.H - dy};
  }
  *ltrb = r;
  return true;
}

void RecordingPlatform::SetWindowPos(int x, int y, int w, int h, uint32_t flags) {
  Rect& r = s_->window_rect;
  if (!(flags & swp::kNoMove)) {
    // The size is saved before the move, because W and H are edges and have to travel with the
    // corner.
    int rw = r.W - r.X, rh = r.H - r.Y;
    r = {x, y, x + rw, y + rh};
  }
  if (!(flags & swp::kNoSize)) {
    // Resizing comes after the move, so the new edges are measured from the new corner. The log
    // line gets the arguments as passed, even those the flags tell it to ignore.
    r.W = r.X + w;
    r.H = r.Y + h;
  }
  s_->calls.push_back("SetWindowPos " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                      std::to_string(h) + " " + std::to_string(flags));
}

std::vector<uint8_t> RecordingPlatform::PowerRecord(int64_t lparam) {
  // lparam is a position counted from 1 that stands in for a real pointer, so 0 and values past
  // the end give an empty record.
  if (lparam < 1 || size_t(lparam) > s_->power_records.size()) return {};
  return s_->power_records[size_t(lparam) - 1];
}

uintptr_t RecordingPlatform::LoadIconResource(int id, int size) {
  s_->calls.push_back("LoadIcon " + std::to_string(id) + " " + std::to_string(size));
  // A failing size is logged but uses up no handle number, so the handles of the icons that do
  // load stay consecutive.
  for (int f : s_->icon_sizes_failing)
    if (f == size) return 0;
  return uintptr_t(s_->next_handle++);
}

void RecordingPlatform::SetIcon(bool big, uintptr_t icon) {
  s_->calls.push_back(std::string(big ? "WM_SETICON big " : "WM_SETICON small ") + std::to_string(icon));
}

void RecordingPlatform::DestroyIcon(uintptr_t icon) { s_->calls.push_back("DestroyIcon " + std::to_string(icon)); }

uintptr_t RecordingPlatform::CreateTimer(bool high_resolution) {
  s_->calls.push_back(high_resolution ? "CreateWaitableTimerEx high-resolution" : "CreateWaitableTimerEx");
  // The high-resolution kind can be refused alone, which lets a test drive a caller's fallback to
  // a plain timer.
  if (!s_->timers_ok || (high_resolution && !s_->high_res_timers)) return 0;
  uintptr_t h = uintptr_t(s_->next_handle++);
  s_->timers[h].high_res = high_resolution;
  return h;
}

void RecordingPlatform::ArmTimer(uintptr_t t, int64_t due) {
  s_->calls.push_back("SetWaitableTimer " + std::to_string(due));
  auto& timer = s_->timers[t];
  timer.due = due;
  // No clock runs here. A due time of -1 signals the timer at once, and any other value leaves it
  // unsignalled until something else sets the flag.
  timer.signalled = due == -1;
}

void RecordingPlatform::CancelTimer(uintptr_t t) {
  s_->calls.push_back("CancelWaitableTimer");
  s_->timers[t].signalled = false;
}

void RecordingPlatform::CloseTimer(uintptr_t t) {
  s_->calls.push_back("CloseHandle timer");
  // The entry is marked and kept, so a test can see that it was closed. WaitTimerOrInput and
  // Signalled both ignore closed timers.
  s_->timers[t].closed = true;
}

LoopSys::Wake RecordingPlatform::WaitTimerOrInput(uintptr_t t) {
  // Outcomes are tried in a fixed order: planned failures, then the timer, then input. A signalled
  // timer therefore wins over waiting messages.
  if (s_->failed_waits > 0) {
    --s_->failed_waits;
    return Wake::kFailed;
  }
  auto& timer = s_->timers[t];
  if (timer.signalled && !timer.closed) {
    // The wait consumes the signal, so the next one does not wake for the same tick.
    timer.signalled = false;
    return Wake::kTimer;
  }
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) {
    // Nothing could wake this wait: the run ends so that a test cannot hang.
    ++s_->idle_waits;
    s_->queue.push_back({msg::kQuit, 0, 0});
  }
  return Wake::kInput;
}

// Unlike NextMessage, this returns true for kQuit and does not look at the quit flag. The caller
// has to recognise the message itself, including the one an idle wait adds.
bool RecordingPlatform::PeekNext(Message* m) {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) return false;
  *m = s_->queue.front();
  s_->queue.pop_front();
  return true;
}

bool RecordingPlatform::Signalled(uintptr_t t) {
  // Uses find, so asking about an unknown handle adds no entry. A true answer clears the signal,
  // and a second call returns false until the timer is signalled again.
  auto it = s_->timers.find(t);
  if (it == s_->timers.end() || it->second.closed || !it->second.signalled) return false;
  it->second.signalled = false;
  return true;
}

namespace {
// Returns a pointer into the list, good only until the list changes, or null for an unknown
// handle. The queries below turn null into false, 0 or an empty rectangle.
const RecordingState::Win* findWin(const RecordingState& s, uintptr_t h) {
  for (const auto& w : s.z)
    if (w.h == h) return &w;
  return nullptr;
}
}  // namespace

uintptr_t RecordingPlatform::Above(uintptr_t h) {
  // The list runs from the topmost window down, so the one above sits at the index before. The
  // topmost window and an unknown handle both give 0, which ends a caller's walk upwards.
  for (size_t i = 0; i < s_->z.size(); ++i)
    if (s_->z[i].h == h) return i == 0 ? 0 : s_->z[i - 1].h;
  return 0;
}
bool RecordingPlatform::Visible(uintptr_t h) {
  auto* w = findWin(*s_, h);
  return w && w->visible;
}
bool RecordingPlatform::Iconic(uintptr_t h) {
  auto* w = findWin(*s_, h);
  return w && w->iconic;
}
uint32_t RecordingPlatform::ExStyle(uintptr_t h) {
  auto* w = findWin(*s_, h);
  return w ? w->ex_style : 0;
}
bool RecordingPlatform::Cloaked(uintptr_t h) {
  auto* w = findWin(*s_, h);
  return w && w->cloaked;
}
Rect RecordingPlatform::FrameRect(uintptr_t h) {
  auto* w = findWin(*s_, h);
  return w ? w->frame : Rect{};
}

uintptr_t RecordingPlatform::RegisterPower(const std::array<uint8_t, 16>& guid) {
  // Only the first three bytes are logged, lowest first: 1, 2, 3 form the value 0x030201. GUIDs
  // that differ only later produce the same line.
  s_->calls.push_back("RegisterPowerSettingNotification " + Hex(guid[0] | guid[1] << 8 | guid[2] << 16));
  return s_->register_power_ok ? uintptr_t(s_->next_handle++) : 0;
}

void RecordingPlatform::UnregisterPower(uintptr_t h) {
  s_->calls.push_back("UnregisterPowerSettingNotification " + std::to_string(h));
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
  // False means that the buffer was kept with its contents; true tells the caller that it is new
  // and has to be painted in full.
  if (s_->buf_w == w && s_->buf_h == h) return false;
  // Must come before the new size is stored, since DropBuffer sets both dimensions to zero.
  DropBuffer();
  s_->buf_w = w;
  s_->buf_h = h;
  if (s_->pixels) {
    // -1 marks a pixel that nothing has painted yet, distinct from the 0 that BeginD2D writes. The
    // screen is reset only if its pixel count changes, so what was shown before otherwise remains.
    s_->back.assign(size_t(w) * size_t(h), -1);
    if (s_->screen.size() != s_->back.size()) s_->screen.assign(s_->back.size(), -1);
  }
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
  // Without Direct2D the whole buffer counts as the render area, whatever rectangle was passed.
  // PaintPixels later clips to this area. The render is counted and cleared in both cases, before
  // the false return.
  s_->render_rect = s_->d2d ? DevRect{l, t, r, b} : DevRect{0, 0, s_->buf_w, s_->buf_h};
  if (s_->pixels) {
    const DevRect& rr = s_->render_rect;
    for (int y = std::max(0, rr.top); y < std::min(s_->buf_h, rr.bottom); ++y)
      for (int x = std::max(0, rr.left); x < std::min(s_->buf_w, rr.right); ++x)
        s_->back[size_t(y) * size_t(s_->buf_w) + size_t(x)] = 0;  // the surface
  }
  if (!s_->d2d) return false;
  s_->calls.push_back("BeginD2D " + Ltrb(l, t, r, b));
  if (s_->caches) {
    s_->caches->beginPaint();
    c.SetCaches(s_->caches);
    c.BeginD2D(l, t);
  } else {
    c.BeginD2D(l, t);
  }
  return true;
}

void RecordingPlatform::TextParams(bool chrome) {
  s_->calls.push_back(chrome ? "TextParams custom" : "TextParams default");
}

void RecordingPlatform::EndD2D(Canvas& c) {
  s_->calls.push_back("EndD2D");
  c.EndD2D();
}

void RecordingPlatform::Blit(int l, int t, int r, int b) {
  s_->calls.push_back("Blit " + Ltrb(l, t, r, b));
  if (!s_->pixels) return;
  // Only the given rectangle reaches the screen, cut to the buffer. Pixels outside it keep their
  // older values, so a test can spot an area that was painted but not shown.
  for (int y = std::max(0, t); y < std::min(s_->buf_h, b); ++y)
    for (int x = std::max(0, l); x < std::min(s_->buf_w, r); ++x) {
      size_t i = size_t(y) * size_t(s_->buf_w) + size_t(x);
      s_->screen[i] = s_->back[i];
    }
}

void RecordingState::PaintPixels(const Canvas& c, Rect r, int value) {
  double sc = c.Scale(), sh = c.shift();
  // Near edges round down and far edges round up, so partly covered pixels count as painted: at
  // scale 1.5, x 1 with width 1 covers pixels 1 and 2. Here W and H are sizes, not edges. The
  // shift is taken off before scaling, so it is in logical units.
  int l = SatInt(std::floor(r.X * sc)), t = SatInt(std::floor((r.Y - sh) * sc));
  int rr = SatInt(std::ceil((double(r.X) + r.W) * sc)), b = SatInt(std::ceil((double(r.Y) + r.H - sh) * sc));
  // Clipping to the render area and the buffer keeps the index below in range. A rectangle wholly
  // outside ends with l >= rr or t >= b, and the loops do nothing.
  l = std::max({l, render_rect.left, 0});
  t = std::max({t, render_rect.top, 0});
  rr = std::min({rr, render_rect.right, buf_w});
  b = std::min({b, render_rect.bottom, buf_h});
  for (int y = t; y < b; ++y)
    for (int x = l; x < rr; ++x) back[size_t(y) * size_t(buf_w) + size_t(x)] = value;
}

bool RecordingPlatform::Ready() {
  s_->calls.push_back("CreateCompatibleDC");
  return s_->snap_dc_ok;
}

uintptr_t RecordingPlatform::CreateBitmap(int w, int h) {
  if (!s_->bitmaps_ok) return 0;
  uintptr_t id = s_->next_bitmap++;
  // New bitmaps start at -1, like the back buffer, so pixels that Take did not fill can be told
  // apart.
  s_->bitmaps[id] = {w, h, std::vector<int>(size_t(w) * size_t(h), -1)};
  return id;
}

void RecordingPlatform::DeleteBitmap(uintptr_t bmp) { s_->bitmaps.erase(bmp); }

std::pair<int, int> RecordingPlatform::BitmapSize(uintptr_t bmp) {
  auto it = s_->bitmaps.find(bmp);
  return it == s_->bitmaps.end() ? std::make_pair(0, 0) : std::make_pair(it->second.w, it->second.h);
}

void RecordingPlatform::Take(uintptr_t bmp, DevRect r) {
  s_->calls.push_back("Take " + Ltrb(r.left, r.top, r.right, r.bottom));
  // at() throws for a handle that was never created or is already deleted, whereas BitmapSize
  // answers 0 by 0.
  auto& b = s_->bitmaps.at(bmp);
  // Copies the smaller of bitmap and rectangle without stretching: a 100x50 bitmap with an 80x60
  // rectangle takes 80x50.
  for (int y = 0; y < std::min(b.h, r.h()); ++y)
    for (int x = 0; x < std::min(b.w, r.w()); ++x)
      b.px[size_t(y) * size_t(b.w) + size_t(x)] = s_->Back(r.left + x, r.top + y);
}

void RecordingPlatform::Put(uintptr_t bmp, DevRect r) {
  s_->calls.push_back("Put " + Ltrb(r.left, r.top, r.right, r.bottom));
  auto& b = s_->bitmaps.at(bmp);
  for (int y = 0; y < std::min(b.h, r.h()); ++y)
    for (int x = 0; x < std::min(b.w, r.w()); ++x) {
      int X = r.left + x, Y = r.top + y;
      // Pixels that would land outside the buffer are skipped one by one, so a rectangle partly
      // off the edge still puts the rest in the right place.
      if (X < 0 || Y < 0 || X >= s_->buf_w || Y >= s_->buf_h) continue;
      s_->back[size_t(Y) * size_t(s_->buf_w) + size_t(X)] = b.px[size_t(y) * size_t(b.w) + size_t(x)];
    }
}

void PumpAll(RecordingState& s) {
  for (;;) {
    Message m;
    {
      // The lock ends with this block, before HandleMessage runs. A handler may post again, and
      // PostRunPosted, PostClose and Destroy lock the same mutex. Messages posted that way are
      // handled in the same call, which returns once the queue is empty or quit is set.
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
