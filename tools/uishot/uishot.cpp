// Opens a toolkit window at a fixed place, paints the fixed scene, prints its client
// rectangle and which branch drew, and waits to be photographed (it closes itself after a
// while in case nobody ends it). "--gdi" paints without Direct2D. "--loop" checks the real
// message loop instead: closures posted from eight threads, a refused close, Run off its thread.
// "--uia" checks a real window's automation tree. "--chrome" checks a real chrome window: input sent and posted, hit codes, the frame clock's
// order on real timers, occlusion by stacked windows and power notices. "--caption hot" and
// "--caption pressed" show a chrome window with a caption button in that state for a shot.
#include <windows.h>
#include <ole2.h>
#include <oleacc.h>
#include <uiautomationcore.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/time.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/d2d.h"
#include "internal/windowsui/tray.h"
#include "internal/windowsui/visibility.h"
#include "internal/windowsui/scene_testing.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/theme.h"

using namespace numir::windowsui;

namespace {

// Three checks on one window: Run called from a foreign thread has to refuse, closures posted by
// eight threads have to arrive complete and in each thread's order, and the first close has to be
// refused while the second ends the loop. Failures are counted and printed instead of ending the
// check, so one run reports them all.
int CheckLoop() {
  auto win = NewPlainWindow("NumirLoopWindow", 0, 0, 100, 100);
  if (!win) {
    std::printf("loop: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("loop: %s\n", what.c_str());
    ++failures;
  };
  std::string off_thread;
  // The thread is joined at once, so off_thread is written before it is read and needs no lock. A
  // Run that succeeds leaves it empty, which fails the search below.
  std::thread([&] {
    auto st = w.Run();
    off_thread = st ? "" : st.error().message();
  }).join();
  // Matches part of the error's wording, so rewording that message in Run breaks this check.
  if (off_thread.find("Run was called on") == std::string::npos) fail("Run off its thread did not refuse: " + off_thread);

  constexpr int kThreads = 8, kEach = 1000;
  // One list per posting thread, sized in advance. The closures run on the loop's thread, not on
  // the posters', so they append without a lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> closes{0};
  // The answer is whether the window may close: the first call counts 1 and 1 > 1 refuses, the
  // second counts 2 and agrees.
  w.OnClose = [&] { return ++closes > 1; };
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) w.Post([&, t, i] { seen[t].push_back(i); });
    });
  // Every poster has finished before Run starts, so 8 x 1000 closures are already waiting and the
  // loop has to work off work posted before it ran.
  for (auto& p : posters) p.join();
  // The first close is refused and the loop keeps running; the second ends it.
  w.Post([&] {
    int64_t r;
    w.HandleMessage(msg::kClose, 0, 0, &r);
    // The second close is posted from inside the first one's closure, so it comes on a later turn
    // of the loop. Reaching it shows that the loop went on after the refusal.
    w.Post([&w] {
      int64_t r2;
      w.HandleMessage(msg::kClose, 0, 0, &r2);
    });
  });
  auto st = w.Run();
  if (!st) fail(st.error().message());
  for (int t = 0; t < kThreads; ++t) {
    if (seen[t].size() != size_t(kEach)) fail("thread " + std::to_string(t) + " lost closures");
    // Order is promised within a thread only; how the threads mix is not checked. The loop stops
    // at the first wrong number, so a thread reports its disorder once.
    for (size_t i = 0; i < seen[t].size(); ++i)
      if (seen[t][i] != int(i)) {
        fail("thread " + std::to_string(t) + " out of order");
        break;
      }
  }
  if (closes != 2) fail("closes asked: " + std::to_string(closes.load()));
  std::printf("loop %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}

// Real input: the cursor moved to a screen point, and optionally the left button.
void SendMouse(int x, int y, DWORD buttons) {
  // A button event carries no position of its own here and acts where the pointer stands, so the
  // move has to come first. With buttons 0 the pointer just moves. A press sent without a later
  // release leaves the button held.
  SetCursorPos(x, y);
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = buttons;
  if (buttons) SendInput(1, &in, sizeof in);
}

// Runs the window's loop through the steps, one per tick: a timer message comes only when
// no input or posted message is waiting, so each step sees what the previous one sent.
void Steps(Window& w, std::vector<std::function<void()>> steps) {
  // The tick closure refers to i and steps of this call, so both have to live until Run returns.
  size_t i = 0;
  w.OnTick = [&] {
    // The close comes one tick after the last step, so what that step sent is handled too: six
    // steps take seven ticks.
    if (i == steps.size()) {
      w.Tick(0);
      w.Close();
      return;
    }
    // The index moves on before the step is called, so a tick that arrived while a step runs a
    // message loop of its own would not start the same step twice.
    steps[i++]();
  };
  w.Tick(100);
  auto st = w.Run();
  (void)st;  // the caller checks what the steps recorded
}

// Areas and callbacks write what reached them into lists, which are compared with the expected
// sequence once the loop has ended. The parts after the input steps use windows of their own. A
// failed expectation is counted and the check goes on; a window that cannot be made ends it with
// 1.
int CheckChrome() {
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("chrome: %s\n", what.c_str());
    ++failures;
  };
  auto made = NewAppWindow("NumirChromeCheck", "NUMIR", 400, 300, 200, 150, 0);
  if (!made) {
    std::printf("chrome: %s\n", made.error().message().c_str());
    return 1;
  }
  Window& w = **made;
  std::vector<std::string> got;
  auto area = std::make_shared<Area>();
  area->rect = {20, 80, 100, 40};
  area->Click = [&] { got.push_back("click"); };
  auto hook = std::make_shared<Area>();
  hook->rect = {200, 80, 100, 40};
  // A negative x is taken as the pointer having left. Repeats are dropped, since the number of
  // move messages for one hover is not fixed; the list keeps just the changes between in and out.
  hook->Move = [&](int x, int) {
    std::string what = x < 0 ? "move out" : "move in";
    if (got.empty() || got.back() != what) got.push_back(what);
  };
  auto band = std::make_shared<Area>();
  band->rect = {20, 10, 60, 30};
  // No step clicks this area. It is there for the hit codes, where a clickable area inside the
  // caption band has to answer as client and not as caption.
  band->Click = [&] { got.push_back("band"); };
  w.SetContent({area, hook, band}, 0);
  w.Show();
  HWND h = reinterpret_cast<HWND>(WindowHandle(w));
  double s = w.Scale();
  std::printf("chrome scale %g size %dx%d\n", s, w.Size().first, w.Size().second);
  // The layout's units are scaled and rounded to pixels, then moved to the screen: at scale 1.5
  // the point 50, 100 becomes client pixel 75, 150. Hit tests and the pointer take screen points,
  // while posted mouse messages take client points, hence the second helper below.
  auto screen = [&](int lx, int ly) {
    POINT p = {LONG(std::lround(lx * s)), LONG(std::lround(ly * s))};
    ClientToScreen(h, &p);
    return p;
  };
  auto client = [&](int lx, int ly) { return MAKELPARAM(std::lround(lx * s), std::lround(ly * s)); };
  auto hit = [&](int lx, int ly) {
    POINT p = screen(lx, ly);
    // Sent, not posted: on the window's own thread this calls the window procedure directly and
    // returns its hit code.
    return int(SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)));
  };
  // The caption buttons are placed from the right edge, so the points are worked out from the
  // width: at 400 the close button is tried at 380, maximise at 330 and minimise at 280.
  int width = w.Size().first;
  bool minimised_early = false;
  Steps(w, {
               [&] {
                 // Of the three buttons maximise alone is expected to answer with its own code,
                 // the one by which Windows 11 offers its snap layouts. Minimise and close count
                 // as client area, so their presses come as ordinary client mouse messages.
                 struct {
                   const char* name;
                   int x, y, want;
                 } cases[] = {{"caption band", 200, 40, HTCAPTION},
                              {"clickable area in the band", 30, 20, HTCLIENT},
                              {"maximise", width - 70, 16, HTMAXBUTTON},
                              {"minimise", width - 120, 16, HTCLIENT},
                              {"close", width - 20, 16, HTCLIENT},
                              {"top strip", 200, 1, HTTOP},
                              {"content", 200, 200, HTCLIENT}};
                 for (auto& c : cases)
                   if (int got_hit = hit(c.x, c.y); got_hit != c.want)
                     fail(std::string("hit code of the ") + c.name + ": " + std::to_string(got_hit));
               },
               [&] {
                 // The point 50, 100 lies in the first area, which spans 20 to 120 across and 80
                 // to 120 down. The release waits for the next step, so the press has been handled
                 // by then.
                 POINT p = screen(50, 100);
                 SendMouse(p.x, p.y, 0);
                 SendMouse(p.x, p.y, MOUSEEVENTF_LEFTDOWN);
               },
               [&] {
                 POINT p = screen(50, 100);
                 SendMouse(p.x, p.y, MOUSEEVENTF_LEFTUP);
               },
               [&] {
                 // Inside the second area, 200 to 300 across, which records "move in".
                 POINT p = screen(250, 100);
                 SendMouse(p.x, p.y, 0);
               },
               [&] {
                 // Same column, but below the area's lower edge at 120, so the area has to be told
                 // that the pointer left.
                 POINT p = screen(250, 200);
                 SendMouse(p.x, p.y, 0);
               },
               [&] {
                 // Posted input: a click, then a press on minimise released on close.
                 PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, client(60, 90));
                 PostMessageW(h, WM_LBUTTONUP, 0, client(60, 90));
                 // The release falls on another button than the press, so neither button may act.
                 // The next step looks for both effects: a minimised window and one that is gone.
                 PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, client(width - 120, 16));
                 PostMessageW(h, WM_LBUTTONUP, 0, client(width - 20, 16));
               },
               [&] { minimised_early = IsIconic(h) || !IsWindow(h); },
           });
  // The first click is the real one, the second the posted one; both have to be seen alike. A
  // "band" entry or a doubled click fails as well, because the whole list is compared.
  std::vector<std::string> want = {"click", "move in", "move out", "click"};
  if (got != want) {
    std::string line;
    for (auto& g : got) line += " [" + g + "]";
    fail("input seen:" + line);
  }
  if (minimised_early) fail("a press on minimise released on close acted");

  // The frame clock on real timers: a posted closure and frames in order, and frames that
  // overrun their period still let the queue through.
  {
    auto again = NewPlainWindow("NumirClockCheck", 0, 0, 50, 50);
    if (!again) return 1;
    Window& c = **again;
    std::vector<std::string> order;
    int frames = 0;
    auto& clock = numir::base::SystemClock();
    c.OnFrame = [&] {
      // Records whether the window says it is inside a frame while its frame callback runs. The
      // check on order[1] below fails if the first frame comes without the flag.
      order.push_back(c.inFrame() ? "frame" : "frame without the flag");
      // The first frame sets a posted closure against a frame that is already 1 ms late. A clock
      // that went straight from one late frame to the next would keep the closure waiting.
      if (++frames == 1) {
        c.Post([&] { order.push_back("posted"); });
        c.FrameAt(clock.Monotonic() - numir::base::Millisecond);  // overdue at once
      } else if (frames < 40 && std::find(order.begin(), order.end(), "posted") == order.end()) {
        // Late frames are asked for until the closure has run. The limit of 40 ends the loop even
        // if it never does, so a starved queue shows as a failure and not as a hang.
        c.FrameAt(clock.Monotonic() - numir::base::Millisecond);
      } else {
        c.FrameAt({});
        c.Close();
      }
    };
    // The frame is due in 20 ms while the closure is posted at once, so "first" has to come ahead
    // of it.
    c.FrameAt(clock.Monotonic() + 20 * numir::base::Millisecond);
    c.Post([&] { order.push_back("first"); });
    auto st = c.Run();
    if (!st) fail(st.error().message());
    std::string line;
    for (auto& o : order) line += " " + o;
    std::printf("chrome: frame clock order:%s\n", line.c_str());
    // The closure may stand at index 4 at the latest: "first", three frames, "posted" passes, and
    // one frame more puts it at 5 and fails.
    if (order.size() < 3 || order[0] != "first" || order[1] != "frame" ||
        std::find(order.begin(), order.end(), "posted") == order.end() ||
        std::find(order.begin(), order.end(), "posted") - order.begin() > 4)
      fail("frame clock order:" + line);
  }

  // Occlusion: two plain windows on top that together cover the chrome window exactly.
  {
    auto made2 = NewAppWindow("NumirOccludeCheck", "NUMIR", 300, 200, 0, 0, 0);
    if (!made2) return 1;
    Window& o = **made2;
    o.Show();
    HWND oh = reinterpret_cast<HWND>(WindowHandle(o));
    RECT r;
    GetWindowRect(oh, &r);
    // Asked before the covers exist, so that a window that reports itself covered from the start
    // is caught.
    bool alone = o.Occluded();
    // The two covers share the edge at mid, so their widths add up to the whole even when it is
    // odd: from 100 to 401, mid is 250 and the widths are 150 and 151. Neither hides the window
    // alone, so the answer has to come from both together.
    int mid = (r.left + r.right) / 2;
    auto left = NewPlainWindow("NumirCoverLeft", r.left, r.top, mid - r.left, r.bottom - r.top);
    auto right = NewPlainWindow("NumirCoverRight", mid, r.top, r.right - mid, r.bottom - r.top);
    if (!left || !right) return 1;
    ShowNative(**left);
    ShowNative(**right);
    bool covered = o.Occluded();
    // With the right cover minimised its half lies open again, while the left one still covers the
    // other half.
    ShowWindow(reinterpret_cast<HWND>(WindowHandle(**right)), SW_MINIMIZE);
    bool half = o.Occluded();
    std::printf("chrome: occluded alone %d, covered by two %d, one minimised %d\n", alone, covered, half);
    if (alone || !covered || half) fail("occlusion answers");

    // A power notice the window procedure receives.
    std::vector<std::string> power;
    // Each call brings both states, so the list also shows that a notice about one keeps the last
    // value of the other.
    o.WatchPower([&](bool display, bool saver) {
      power.push_back(std::string(display ? "on" : "off") + (saver ? " saving" : ""));
    });
    std::printf("chrome: power settings registered: %zu of 3\n", o.power().handles.size());
    // Laid out by hand as the system's power setting record: 16 bytes of GUID, 4 of data length
    // and 4 of data, 24 in all.
    alignas(8) uint8_t rec[24] = {};
    std::memcpy(rec, kGuidConsoleDisplay.data(), 16);
    uint32_t len = 4, value = 0;
    std::memcpy(rec + 16, &len, 4);
    std::memcpy(rec + 20, &value, 4);
    // Sending runs the window procedure before the call returns, so the notice has been handled
    // when power is compared below.
    LRESULT lr = SendMessageW(oh, WM_POWERBROADCAST, 0x8013, LPARAM(rec));
    std::memcpy(rec, kGuidEnergySaver.data(), 16);
    value = 1;
    // The length written before still holds; just the GUID and the value change. The display was
    // reported off and stays so, hence "off" first and "off saving" after this notice.
    std::memcpy(rec + 20, &value, 4);
    SendMessageW(oh, WM_POWERBROADCAST, 0x8013, LPARAM(rec));
    if (lr != TRUE || power != std::vector<std::string>{"off", "off saving"}) fail("power notices");
  }
  // What DirectWrite answers here for line and ink boxes (reported, not judged).
  {
    TextStyle st;
    st.Size = 14;
    auto boxes = LineBoxes("ab\ncd", st, 1, kAlignWrap, {0, 0, 200, 100});
    auto [ink, ok] = InkBox("ab", st, 1, kAlignWrap, {0, 0, 200, 100});
    std::printf("chrome: line boxes of \"ab\\ncd\": %zu; ink box %s\n", boxes.size(), ok ? "measured" : "not measured");
    // Judged only when two boxes came back, one for each line of the text; any other count is
    // printed and let pass. The second line has to lie below the first.
    if (boxes.size() == 2 && (boxes[0].W <= 0 || boxes[1].Y <= boxes[0].Y)) fail("line boxes misplaced");
    (void)ink;
  }
  std::printf("chrome %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}

// A chrome window with a caption button hot (close) or pressed (minimise), and a label drawn
// in the width MeasureWidth gives.
int CaptionShot(const std::string& state) {
  SetThemeMode("dark");
  auto made = NewAppWindow("NumirCaptionShot", "NUMIR", 360, 120, 0, 0, 0);
  if (!made) {
    std::fprintf(stderr, "uishot: %s\n", made.error().message().c_str());
    return 1;
  }
  Window& w = **made;
  TextStyle st;
  st.Size = 14;
  auto label = std::make_shared<Area>();
  label->Paint = [&w, st](Canvas& c, bool, bool) {
    const char* text = "Connection settings";
    // Measured at the canvas's scale, the one the text is drawn at. The width is a fraction and
    // the box takes whole units, so it is rounded up: 120.3 gives 121, where 120 would be too
    // narrow.
    double width = MeasureWidth(text, st, c.Scale());
    c.Text({16, 60, int(std::ceil(width)), 24}, text, Pal()->TextPrimary, kAlignLeft, st);
    // The same text with 30 units less than it needs, so the shot also shows how text that does
    // not fit is drawn.
    c.Text({16, 88, int(std::ceil(width)) - 30, 24}, text, Pal()->TextPrimary, kAlignLeft, st);
  };
  label->rect = {0, 56, 360, 64};
  w.SetContent({label}, 0);
  w.Show();
  HWND h = reinterpret_cast<HWND>(WindowHandle(w));
  w.OnTick = [&w] { w.Close(); };
  w.Tick(60000);
  double s = w.Scale();
  int width = w.Size().first;
  // Counted from the right edge: 23 in is the close button, 115 in the minimise button. Any state
  // other than "hot" goes to minimise, but only "pressed" presses it.
  int lx = state == "hot" ? width - 23 : width - 115;
  POINT p = {LONG(std::lround(lx * s)), LONG(std::lround(16 * s))};
  ClientToScreen(h, &p);
  // Posted so that the input is sent once the loop runs and can handle it.
  w.Post([&w, p, state, h] {
    SendMouse(p.x, p.y, 0);
    // No release follows, so the button stays down while the picture is taken.
    if (state == "pressed") SendMouse(p.x, p.y, MOUSEEVENTF_LEFTDOWN);
    // Reported after the input and its repaint were handled.
    SetTimer(h, 7, 300, [](HWND hw, UINT, UINT_PTR id, DWORD) {
      // A window timer repeats until it is killed; ending it here prints the rectangle once.
      KillTimer(hw, id);
      RECT rc;
      GetClientRect(hw, &rc);
      // The client rectangle starts at 0, 0, so its right and bottom are already width and height.
      // Its place on the screen has to be asked for separately.
      POINT o = {0, 0};
      ClientToScreen(hw, &o);
      std::printf("client %ld %ld %ld %ld\nbranch caption\n", o.x, o.y, rc.right, rc.bottom);
      std::fflush(stdout);
    });
    (void)w;
  });
  // Printed before the loop starts, so this line comes ahead of the "client" line although the
  // closure that leads to that one is set up above.
  std::printf("caption scale %g icon font \"%s\" label width %g\n", s, IconFont().c_str(),
              MeasureWidth("Connection settings", st, s));
  auto st2 = w.Run();
  return st2 ? 0 : 1;
}

// Paths, dashes, clips, fades, nested alpha, translation, gradients and cached layers in one
// plain window. Before the shot the window's target is lost once (EndDraw made to report it)
// and the next paint draws on a new one.
void LayersScene(Canvas& c) {
  const Palette* p = Pal();
  // The shapes are static, so the repeated paints of the shot draw the same objects without
  // parsing them again.
  static auto icon = ParsePath("M10,2 L18,18 L2,18 Z M10,7 L14,15 L6,15 Z");
  static auto ring = [] {
    auto r = ParsePath("M0,0 L20,0 L20,20 L0,20 Z M5,5 L15,5 L15,15 L5,15 Z");
    // Both squares run the same way round, so counting turns would fill the inner one too. By the
    // even-odd rule the part from 5 to 15 is crossed twice and stays a hole.
    r->EvenOdd = true;
    return r;
  }();
  static auto arc = NewPolyline({{20, 250}, {80, 200}, {140, 240}, {200, 190}, {260, 230}});
  c.FillPath(icon.get(), 20, 20, 2, p->Accent, 1);
  c.FillPath(ring.get(), 80, 20, 2, p->TextPrimary, 0.8);
  c.StrokePath(icon.get(), 140, 20, 2, p->TextSecondary, 1, 1.5);
  c.Stroke({{200, 30}, {260, 60}, {320, 30}}, p->Accent, 3, 6, 4);
  c.StrokeA({{200, 70}, {320, 70}}, p->TextPrimary, 0.5, 2, 0, 0);
  c.StrokeACaps({{200, 90}, {320, 90}}, p->TextPrimary, 1, 6, true, false);
  c.StrokeLine(arc.get(), p->Accent, 0.9, 2, 5, 3);
  c.PushClip(20, 100, 60, 40);
  c.Circle(80, 140, 40, p->Accent, 1);
  c.PopClip();
  // A push that answers false is not popped, here and for the fade and the alphas below, or the
  // pops would no longer match the pushes. PushClip gives no answer and is popped unconditionally.
  if (c.PushCircle(130, 120, 20)) {
    c.Fill(100, 90, 60, 60, p->TextPrimary);
    c.PopCircle();
  }
  if (c.PushFade(170, 110, 200, 24, 250, 360)) {
    TextStyle st;
    st.Size = 14;
    c.Text({170, 110, 200, 24}, "A row that fades out at its edge", p->TextPrimary, kAlignLeft, st);
    c.PopFade();
  }
  // Nested opacities multiply: 0.8 x 0.6 x 0.5 leaves the box at 0.24.
  if (c.PushAlpha(0.8)) {
    if (c.PushAlpha(0.6)) {
      if (c.PushAlpha(0.5)) {
        c.RRect(20, 150, 80, 30, 6, p->Accent, 1);
        c.PopAlpha();
      }
      c.PopAlpha();
    }
    c.PopAlpha();
  }
  // Until the returned function is called, drawing is moved 100 to the right, so this box, given
  // at 20, appears at 120 beside the faded one of the same size. Without the undo the gradients
  // below would be shifted too.
  auto undo = c.Translate(100, 0);
  c.RRect(20, 150, 80, 30, 6, p->TextSecondary, 1);
  undo();
  // The last stop has no opacity, so each gradient runs out into the surface behind it.
  std::vector<GradientStop> stops = {{0, p->Accent, 1}, {0.5, 0x00C0FF, 0.8}, {1, p->Surface, 0}};
  c.RRectLinear(220, 150, 160, 30, 8, 220, 0, 380, 0, stops);
  c.RRectStrokeLinear(220, 190, 160, 30, 8, 2, 220, 0, 380, 0, stops);
  c.Radial(300, 230, 80, 60, 340, 260, 40, stops);
  // The closure draws in the scene's coordinates, not from the corner of its box: the rectangle
  // starts at 20, 190 just as the box does.
  c.CachedLayer("badge", {20, 190, 60, 40}, [&](Canvas& pc) {
    pc.RRect(20, 190, 60, 40, 10, p->Accent, 0.7);
    pc.Dot(50, 210, 8, p->TextPrimary);
  });
  // The badge leaves its corners undrawn and is partly see-through; the tile fills its whole box
  // first, so nothing behind it has to show through.
  c.Cached("tile", {100, 190, 60, 40}, [&](Canvas& pc) {
    pc.Fill(100, 190, 60, 40, p->Surface);
    pc.CircleStroke(130, 210, 14, p->Accent, 1, 2, 3, 2);
  });
}

int LayersShot() {
  // Keeps the pointer out of the picture: a window of 400 by 300 at 40, 40 ends at 440, 340.
  SetCursorPos(639, 479);
  SetThemeMode("dark");
  auto win = NewPlainWindow("NumirLayersShot", 40, 40, 400, 300);
  if (!win) {
    std::fprintf(stderr, "uishot: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  auto a = std::make_shared<Area>();
  a->rect = {0, 0, 400, 300};
  a->Paint = [](Canvas& c, bool, bool) {
    // The scene has gaps and translucent parts, so the whole window gets a known ground first.
    c.Fill(0, 0, 400, 300, Pal()->Surface);
    LayersScene(c);
  };
  w.SetContent({a}, 0);
  w.OnTick = [&w] { w.Close(); };
  w.Tick(60000);
  ShowNative(w);
  w.Post([&w] {
    bool before = SharedD2D().hasTarget();
    SharedD2D().FailNextEndDrawForTesting();
    w.Repaint();
    // UpdateWindow has the pending paint done before it returns. Without it hasTarget would be
    // read before the paint whose end is made to fail.
    UpdateWindow(reinterpret_cast<HWND>(WindowHandle(w)));
    bool lost = !SharedD2D().hasTarget();
    w.Repaint();
    UpdateWindow(reinterpret_cast<HWND>(WindowHandle(w)));
    // With Direct2D drawing, a lost and regained target reads 1, 1, 1. The values are printed for
    // the caller and do not change the exit code.
    std::printf("target before %d, lost %d, again %d\n", before, lost, SharedD2D().hasTarget());
    Rect r = ClientRectOnScreen(w);
    std::printf("client %d %d %d %d\nbranch %s\n", r.X, r.Y, r.W, r.H, LastRenderUsedD2D(w) ? "d2d" : "gdi");
    std::fflush(stdout);
  });
  auto st = w.Run();
  return st ? 0 : 1;
}

// The drawn tray icons: per state and size, a digest of the straight pixels and what a few
// pixels must be (the corner transparent, the badge's centre opaque).
int TrayCheck() {
  int failures = 0;
  for (int size : {16, 24, 32})
    for (int state = 0; state < 4; ++state) {
      auto px = trayStatePixels(size, true, false, 0, state);
      if (px.empty()) {
        std::printf("tray %d %d none\n", size, state);
        // Without pixels the lookups below would read outside the buffer, so this picture counts
        // as failed and is skipped.
        ++failures;
        continue;
      }
      uint64_t h = 1469598103934665603ull;
      // Each byte is mixed in by turn, so the order of the pixels counts as well as their values.
      // The unsigned product wraps at 64 bits, which the language defines. The digest is printed
      // for comparison, not judged here.
      for (uint8_t b : px) h = (h ^ b) * 1099511628211ull;
      // Four bytes a pixel, row by row, with the opacity at offset 3: in a 16-pixel icon the pixel
      // 12, 12 starts at 4 x (12 x 16 + 12) = 816.
      auto at = [&](int x, int y) { return px.data() + 4 * (size_t(y) * size + x); };
      // The badge touches the lower right corner, so its centre lies half its size in from there:
      // size 16 with a badge of 7 gives 12.5, read at pixel 12; 24 with 9 gives 19; 32 with 12
      // gives 26.
      double v = size < 24 ? 7 : size < 32 ? 9 : 12, B = size - v / 2;
      int bx = int(B), by = int(B);
      bool corner_clear = at(0, 0)[3] == 0;
      // State 2 is the one whose badge is tested; the others print "ok" without a look at the
      // pixel.
      bool badge = state == 2 ? at(bx, by)[3] == 255 : true;
      std::printf("tray %d %d %016llx corner %s badge %s\n", size, state, (unsigned long long)h,
                  corner_clear ? "clear" : "drawn", badge ? "ok" : "missing");
      if (!corner_clear || !badge) ++failures;
      uintptr_t icon = iconFromStraightBGRA(size, px);
      if (!icon) ++failures;
      DestroyIcon(icon);
    }
  uintptr_t gdi = StateIcon(16, 0xFF948F, true);
  std::printf("tray gdi icon %s\n", gdi ? "made" : "failed");
  if (!gdi) ++failures;
  DestroyIcon(gdi);
  std::printf("tray %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}

// Real areas: hovering between two of them after both pictures exist changes the screen
// without a render; a popup menu chosen with the keys; the notification-area icon.
int HoverMenuCheck() {
  // Every step runs on the window's thread, one per tick, and leaves its findings in locals that
  // are printed after the loop has ended.
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("hover: %s\n", what.c_str());
    ++failures;
  };
  auto made = NewAppWindow("NumirHoverCheck", "NUMIR", 400, 300, 0, 0, 0);
  if (!made) return 1;
  Window& w = **made;
  int renders = 0;
  auto area = [&](Rect r, Colorref cold, Colorref hot) {
    auto a = std::make_shared<Area>();
    a->rect = r;
    a->Click = [] {};
    // The closure outlives the helper that builds it, so the rectangle and colours are copied in.
    // The count is shared by both areas.
    a->Paint = [&renders, r, cold, hot](Canvas& c, bool is_hot, bool) {
      ++renders;
      c.Fill(r.X, r.Y, r.W, r.H, is_hot ? hot : cold);
    };
    return a;
  };
  auto a = area({20, 80, 100, 40}, 0x303030, 0x00C000);
  auto b = area({200, 80, 100, 40}, 0x303030, 0x0000C0);
  w.SetContent({a, b}, 0);
  w.Show();
  HWND h = reinterpret_cast<HWND>(WindowHandle(w));
  double s = w.Scale();
  auto screen = [&](int lx, int ly) {
    POINT p = {LONG(std::lround(lx * s)), LONG(std::lround(ly * s))};
    ClientToScreen(h, &p);
    return p;
  };
  auto pixel = [&](int lx, int ly) {
    HDC dc = GetDC(h);
    COLORREF c = GetPixel(dc, int(std::lround(lx * s)), int(std::lround(ly * s)));
    ReleaseDC(h, dc);
    return c;
  };
  auto go = [&](int lx, int ly) {
    POINT p = screen(lx, ly);
    SendMouse(p.x, p.y, 0);
  };
  int before = 0;
  COLORREF seen_a = 0, seen_b = 0;
  int menu_choice = -1, menu_ms = 0;
  DWORD menu_start = 0;
  std::string tray;
  Steps(w, {
               [&] { go(70, 100); },
               [&] { go(250, 100); },
               [&] { go(70, 100); },
               [&] { go(250, 100); },
               [&] {
                 // The four moves before this have shown each area both hot and at rest, so their
                 // pictures can exist by now. From here on the count must stand still.
                 before = renders;
                 go(70, 100);
               },
               [&] {
                 seen_a = pixel(70, 100);
                 seen_b = pixel(250, 100);
                 // Two things are needed together: the count has not moved, and the pixels read
                 // from the window have. Either alone would also fit a window that did nothing or
                 // one that drew anew.
                 if (renders != before) fail("hovering between pictured areas rendered " + std::to_string(renders - before));
                 if (seen_a != 0x00C000 || seen_b != 0x303030) {
                   char buf[80];
                   std::snprintf(buf, sizeof buf, "pixels after the hover: %06lx %06lx", seen_a, seen_b);
                   fail(buf);
                 }
               },
               [&] {
                 // Real input while the menu tracks: the keys Down and Return, and should they
                 // not reach it, a click on the first item (the menu opens at the pointer).
                 SetTimer(h, 9, 300, [](HWND hw, UINT, UINT_PTR id, DWORD) {
                   // PopupMenu does not return while the menu is open, so the input has to come
                   // from timers, which the menu's own message loop still dispatches.
                   KillTimer(hw, id);
                   for (WORD vk : {WORD(VK_DOWN), WORD(VK_RETURN)}) {
                     // Each key is sent as a press and its release in one call. Down marks the
                     // first item and Return chooses it, so the answer is 1, "Open".
                     INPUT in[2] = {};
                     in[0].type = in[1].type = INPUT_KEYBOARD;
                     in[0].ki.wVk = in[1].ki.wVk = vk;
                     in[1].ki.dwFlags = KEYEVENTF_KEYUP;
                     SendInput(2, in, sizeof(INPUT));
                   }
                 });
                 SetTimer(h, 11, 1200, [](HWND hw, UINT, UINT_PTR id, DWORD) {
                   KillTimer(hw, id);
                   POINT p;
                   GetCursorPos(&p);
                   SendMouse(p.x + 20, p.y + 8, 0);
                   SendMouse(p.x + 20, p.y + 8, MOUSEEVENTF_LEFTDOWN);
                   SendMouse(p.x + 20, p.y + 8, MOUSEEVENTF_LEFTUP);
                 });
                 // Should the keys not reach it, the menu is ended so that the check goes on.
                 SetTimer(h, 10, 3000, [](HWND hw, UINT, UINT_PTR id, DWORD) {
                   KillTimer(hw, id);
                   // EndMenu works on the menu of the calling thread; the timer's callback runs on
                   // that same thread.
                   EndMenu();
                 });
                 menu_start = GetTickCount();
                 menu_choice = w.PopupMenu({{1, "Open", false, false, true},
                                            {2, "Connect", false, true, false},
                                            {0, "", true},
                                            {3, "Quit", false, false, false}});
                 // When the menu ends early, the later timers are still set. Left alone, the click
                 // at 1200 ms would land on whatever lies under the pointer by then.
                 KillTimer(h, 9);
                 KillTimer(h, 10);
                 KillTimer(h, 11);
                 menu_ms = int(GetTickCount() - menu_start);
               },
               [&] {
                 auto st = w.AddTrayIcon("NUMIR");
                 tray = st ? "added" : st.error().message();
                 if (st) {
                   uintptr_t icon = TrayStateIcon(2);
                   w.SetTrayIcon(icon);
                   w.SetTrayTip("NUMIR: protected");
                   w.TrayNotice("NUMIR", "Protected", true);
                   // The entry is taken away before its icon is destroyed, so the tray is not left
                   // with a handle that no longer exists. A tray that cannot be added is reported
                   // in the output and not counted as a failure.
                   w.RemoveTrayIcon();
                   DestroyIcon(icon);
                 }
               },
           });
  std::printf("hover: renders %d, menu chose %d after %d ms, tray icon %s\n", renders, menu_choice, menu_ms,
              tray.c_str());
  std::printf("hover: zone offset %d known %d\n", ZoneOffsetMinutes().first, ZoneOffsetMinutes().second);
  // Under Wine on Xvfb without a window manager neither keys nor clicks reach the menu, which
  // is then ended: its answer is 0. The menu must have stayed open until then.
  if (menu_choice != 1 && menu_choice != 0) fail("menu answer " + std::to_string(menu_choice));
  // The first key comes at 300 ms, so a menu that is gone before 250 ended without any input from
  // here. The 50 ms between allow for the coarse steps of GetTickCount.
  if (menu_ms < 250) fail("the menu did not stay open: " + std::to_string(menu_ms) + " ms");
  std::printf("hover %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}


// The automation tree of a real window. WM_GETOBJECT for the root must be answered; then a
// client reads the tree through Wine's own automation calls (UiaNodeFromHandle and
// UiaGetPropertyValue) and through the provider the answer carries (ObjectFromLresult).
// A call Wine lacks or stubs is printed as a gap, not a failure.
int CheckAutomation() {
  auto win = NewPlainWindow("NumirUiaWindow", 20, 20, 300, 200);
  if (!win) {
    std::printf("uia: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  int failures = 0, presses = 0;
  auto fail = [&](const std::string& what) {
    std::printf("uia: %s\n", what.c_str());
    ++failures;
  };
  auto gap = [](const std::string& what) { std::printf("uia: gap: %s\n", what.c_str()); };
  auto ok = std::make_shared<Area>();
  ok->Name = "ok";
  ok->rect = {10, 10, 100, 30};
  ok->Click = [&] { ++presses; };
  // The copy has the same name and adds to the same count of presses, so the two buttons can be
  // told apart only by the number in their ids.
  auto ok2 = std::make_shared<Area>(*ok);
  ok2->rect = {10, 50, 100, 30};
  auto label = std::make_shared<Area>();
  label->Name = "ok";
  label->Says = "Ready";
  label->rect = {10, 90, 200, 20};
  w.SetContent({ok, ok2, label}, 200);
  ShowNative(w);
  HWND h = reinterpret_cast<HWND>(WindowHandle(w));
  // This check does not call Run, so messages are handled only where pump is called. It empties
  // the queue and returns.
  auto pump = [] {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  };
  pump();

  LRESULT answer = SendMessageW(h, WM_GETOBJECT, 0, LPARAM(LONG(-25)));
  std::printf("uia: WM_GETOBJECT for the root answered %lld\n", (long long)answer);
  if (answer == 0) fail("WM_GETOBJECT for the root was not answered");
  // The answer to this one is printed and not judged.
  LRESULT other = SendMessageW(h, WM_GETOBJECT, 0, LPARAM(LONG(OBJID_CLIENT)));
  std::printf("uia: WM_GETOBJECT for the client object took the default path (%lld)\n", (long long)other);

  HMODULE core = LoadLibraryW(L"uiautomationcore.dll");
  using NodeFromHandleFn = HRESULT WINAPI(HWND, void**);
  using GetPropertyFn = HRESULT WINAPI(void*, int, VARIANT*);
  using NodeReleaseFn = BOOL WINAPI(void*);
  // Looked up by name at run time, so the program still starts where one of these calls does not
  // exist, and its absence can be reported as a gap.
  auto node_from = reinterpret_cast<NodeFromHandleFn*>(GetProcAddress(core, "UiaNodeFromHandle"));
  auto get_prop = reinterpret_cast<GetPropertyFn*>(GetProcAddress(core, "UiaGetPropertyValue"));
  auto node_release = reinterpret_cast<NodeReleaseFn*>(GetProcAddress(core, "UiaNodeRelease"));
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (node_from && get_prop && node_release) {
    void* node = nullptr;
    HRESULT hr = node_from(h, &node);
    if (FAILED(hr) || !node) {
      gap("UiaNodeFromHandle answered " + std::to_string(hr));
    } else {
      VARIANT v;
      VariantInit(&v);
      hr = get_prop(node, 30024, &v);
      if (SUCCEEDED(hr) && v.vt == VT_BSTR) {
        std::string fw = numir::base::WideToUTF8(v.bstrVal);
        std::printf("uia: the client reads the root's framework id \"%s\"\n", fw.c_str());
        // An unreadable property is a gap, but one that is read and has the wrong value is a
        // failure, since the text comes from the window itself.
        if (fw != "NUMIR") fail("framework id " + fw);
      } else {
        gap("UiaGetPropertyValue of the framework id answered " + std::to_string(hr) + " type " +
            std::to_string(v.vt));
      }
      // Frees the string, which has been copied to UTF-8 by now.
      VariantClear(&v);
      node_release(node);
    }
  } else {
    gap("the node calls are missing");
  }

  // The provider itself, as a client in this process gets it from the answer.
  HMODULE oleacc = LoadLibraryW(L"oleacc.dll");
  using FromLresultFn = HRESULT WINAPI(LRESULT, REFIID, WPARAM, void**);
  auto from_lresult = reinterpret_cast<FromLresultFn*>(GetProcAddress(oleacc, "ObjectFromLresult"));
  IRawElementProviderSimple* root = nullptr;
  if (from_lresult) {
    // An answer can be turned into an object once, so a fresh one is asked for here; the first was
    // just looked at for not being zero.
    LRESULT again = SendMessageW(h, WM_GETOBJECT, 0, LPARAM(LONG(-25)));
    HRESULT hr = from_lresult(again, __uuidof(IRawElementProviderSimple), 0, reinterpret_cast<void**>(&root));
    if (FAILED(hr) || !root) gap("ObjectFromLresult answered " + std::to_string(hr));
  } else {
    gap("ObjectFromLresult is missing");
  }
  if (!root) {
    std::printf("uia: the provider is read through the pointer handed to the system\n");
    root = static_cast<IRawElementProviderSimple*>(w.uiaRoot());
    if (!root) fail("no root after the answer");
  }
  if (root) {
    IRawElementProviderFragment* frag = nullptr;
    if (FAILED(root->QueryInterface(__uuidof(IRawElementProviderFragment), reinterpret_cast<void**>(&frag))) ||
        !frag) {
      fail("the root has no fragment interface");
    } else {
      std::vector<std::string> ids;
      IRawElementProviderFragment* kid = nullptr;
      frag->Navigate(NavigateDirection_FirstChild, &kid);
      while (kid) {
        IRawElementProviderSimple* simple = nullptr;
        kid->QueryInterface(__uuidof(IRawElementProviderSimple), reinterpret_cast<void**>(&simple));
        VARIANT v;
        VariantInit(&v);
        if (simple && SUCCEEDED(simple->GetPropertyValue(30011, &v)) && v.vt == VT_BSTR)
          ids.push_back(numir::base::WideToUTF8(v.bstrVal));
        VariantClear(&v);
        // Presses the first child alone, while the list holds a single id, so that exactly one
        // press is expected at the end.
        if (simple && ids.size() == 1) {
          IUnknown* pattern = nullptr;
          if (SUCCEEDED(simple->GetPatternProvider(10000, &pattern)) && pattern) {
            // IInvokeProvider: its fourth method is Invoke.
            using InvokeFn = HRESULT STDMETHODCALLTYPE(IUnknown*);
            // A COM object starts with a pointer to its method table. Entries 0 to 2 are those of
            // IUnknown, so index 3 is the first one the interface adds.
            auto invoke = reinterpret_cast<InvokeFn* const*>(*reinterpret_cast<void***>(pattern))[3];
            if (FAILED(invoke(pattern))) fail("Invoke failed");
            pattern->Release();
          }
        }
        if (simple) simple->Release();
        IRawElementProviderFragment* next = nullptr;
        // The next sibling is asked for before this child is released, because afterwards the
        // pointer may no longer be used.
        kid->Navigate(NavigateDirection_NextSibling, &next);
        kid->Release();
        kid = next;
      }
      std::string joined;
      for (const auto& id : ids) joined += (joined.empty() ? "" : " ") + id;
      std::printf("uia: the provider's children: %s\n", joined.c_str());
      // Children come in the order of the content. Clickable areas have the prefix b and the label
      // t, and each kind numbers its equal names from 0, so the label is "ok#0" again.
      if (joined != "b:ok#0 b:ok#1 t:ok#0") fail("children " + joined);
      frag->Release();
    }
    // The press may still be waiting in the window's queue when Invoke returns, so the queue is
    // emptied before the count is read.
    pump();
    std::printf("uia: presses through Invoke %d\n", presses);
    if (presses != 1) fail("the press did not run on the window thread");
    root->Release();
  }
  w.Close();
  pump();
  std::printf("uia %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode is read from the first argument alone and its result becomes the exit code. Anything
  // not matched here, such as "--caption" without a state, goes on to the fixed scene below.
  if (argc > 1 && std::string(argv[1]) == "--uia") return CheckAutomation();
  if (argc > 1 && std::string(argv[1]) == "--layers") return LayersShot();
  if (argc > 1 && std::string(argv[1]) == "--tray") return TrayCheck();
  if (argc > 1 && std::string(argv[1]) == "--hover") return HoverMenuCheck();
  if (argc > 1 && std::string(argv[1]) == "--loop") return CheckLoop();
  if (argc > 1 && std::string(argv[1]) == "--chrome") return CheckChrome();
  if (argc > 2 && std::string(argv[1]) == "--caption") return CaptionShot(argv[2]);
  bool gdi = argc > 1 && std::string(argv[1]) == "--gdi";
  // The pointer stays off the scene, whose hover and focus are fixed.
  SetCursorPos(639, 479);
  // Has to come before the window is shown, or the first paint could still go through Direct2D.
  if (gdi) DisableDirect2D();
  SetThemeMode("dark");
  auto win = NewPlainWindow("NumirShotWindow", 40, 40, testing::kSceneW, testing::kSceneH);
  if (!win) {
    std::fprintf(stderr, "uishot: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  testing::InstallScene(w);
  w.OnTick = [&w] { w.Close(); };
  w.Tick(60000);
  ShowNative(w);
  // Runs after the first paint, which showing the window sent.
  w.Post([&w] {
    Rect r = ClientRectOnScreen(w);
    AdapterIdentity a = AdapterInfo();
    std::printf("adapter %s vendor %04x device %04x flags %x\n", a.available ? "available" : "unavailable", a.vendor,
                a.device, a.flags);
    // The branch is that of the last render, so it has a meaning only after a paint. It can read
    // "gdi" without the option too, when Direct2D was not used.
    std::printf("client %d %d %d %d\nbranch %s\n", r.X, r.Y, r.W, r.H, LastRenderUsedD2D(w) ? "d2d" : "gdi");
    // The program stays open for the photograph, and output to a pipe is buffered; without the
    // flush the caller would not see the rectangle until the program ends.
    std::fflush(stdout);
  });
  auto st = w.Run();
  if (!st) {
    std::fprintf(stderr, "uishot: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
