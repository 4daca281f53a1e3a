/*
 * Drives a Window over a recording platform and judges it by three things: the state its accessors
 * report, the callbacks it ran, and the system calls the recording kept as strings. Messages enter
 * either through Rig::Send, which calls HandleMessage directly, or through the recorded queue,
 * which PumpAll or Run works off, so a posted closure stays pending until a test takes one of
 * these steps. Tests build fresh rigs, so calls, queue and input state do not carry over between
 * them. The system reader and the theme are set through free functions instead, and the test that
 * changes them has to put them back.
 */
#include "internal/windowsui/window.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace window_test {
using namespace numir::windowsui;

// A window of 400 x 500 unless told otherwise, together with the record of what it asked of the
// system. The scroll figures in the tests rest on that height: content of 2000 can scroll by at
// most 2000 - 500 = 1500.
struct Rig {
  // Shared with the platform the window owns, so a test can still read and steer the recording
  // after the platform has moved into the window. Being declared before w, it is also destroyed
  // after it.
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  std::unique_ptr<Window> w;
  explicit Rig(int width = 400, int height = 500) {
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s), "NumirTestWindow");
    s->window = w.get();
    w->SetSize(width, height);
  }
  // Counts whole-string matches only, so "PostMessage msgRunPosted failed" does not count as
  // "PostMessage msgRunPosted".
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : s->calls) n += c == call;
    return n;
  }
  // Bypasses the queue and returns the message's result. Whether the window answered the message
  // is left in handled, which the next Send overwrites.
  int64_t Send(uint32_t m, uint64_t wp = 0, int64_t lp = 0) {
    int64_t r = 0;
    handled = w->HandleMessage(m, wp, lp, &r);
    return r;
  }
  bool handled = false;
};

// The empty Click is what marks the area as one that can be clicked; nothing in these tests
// depends on it doing anything.
AreaPtr Clickable() {
  auto a = std::make_shared<Area>();
  a->Click = [] {};
  return a;
}

TEST(WindowTest, SetContentClampsTheScrollOffset) {
  struct Case {
    const char* name;
    int first_content, scroll_to, content, want;
  };
  const Case cases[] = {
      {"content at the height", 2000, 900, 500, 0},
      {"content below the height", 2000, 900, 100, 0},
      {"offset still fits", 2000, 900, 1600, 900},
      {"offset past the new end", 2000, 900, 1200, 700},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.w->SetContent({}, c.first_content);
    rig.w->ScrollTo(c.scroll_to);
    // Guards the setup: the first content must be tall enough for the offset to be taken
    // unclamped, or the final check would prove nothing. In the last case 900 is then cut to 1200
    // - 500 = 700.
    ASSERT_EQ(rig.w->scrollY(), c.scroll_to) << c.name;
    rig.w->SetContent({}, c.content);
    EXPECT_EQ(rig.w->scrollY(), c.want) << c.name;
  }
}

TEST(WindowTest, SetContentDropsHotPressedAndFocusAndRepaints) {
  Rig rig;
  auto a = Clickable();
  rig.w->SetContent({a}, 100);
  rig.w->setInputState(a, a, nullptr, 0);
  rig.s->calls.clear();
  // The same area is handed in again, so the state must go even when the new list still holds the
  // area it referred to.
  rig.w->SetContent({a}, 100);
  EXPECT_EQ(rig.w->hotArea(), nullptr);
  EXPECT_EQ(rig.w->pressedArea(), nullptr);
  EXPECT_EQ(rig.w->focusIndex(), -1);
  // Comparing the whole list also shows that no closure was posted: setInputState named no
  // move-over area, so none is owed a leave notice.
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"Invalidate all"}));
}

TEST(WindowTest, ScrollToClampsAndRepaintsOnlyOnChange) {
  Rig rig;
  rig.w->SetContent({}, 2000);
  struct Step {
    int y, want;
    bool repaint;
  };
  // The steps build on each other, each starting from the offset the last one left. -50 clamps to
  // 0, where the window already is, and 1600 clamps to 1500, already reached by 99999, so neither
  // may repaint.
  const Step steps[] = {{-50, 0, false}, {300, 300, true}, {300, 300, false}, {99999, 1500, true},
                        {1600, 1500, false}, {INT32_MIN, 0, true}};
  for (const auto& st : steps) {
    rig.s->calls.clear();
    rig.w->ScrollTo(st.y);
    EXPECT_EQ(rig.w->scrollY(), st.want) << st.y;
    EXPECT_EQ(rig.Count("Invalidate all"), st.repaint ? 1 : 0) << st.y;
  }
  rig.w->scrollBy(INT32_MAX);  // saturates instead of overflowing
  EXPECT_EQ(rig.w->scrollY(), 1500);
}

TEST(WindowTest, PostBatchesIntoOneMessageAndKeepsOrder) {
  Rig rig;
  std::vector<std::string> ran;
  rig.w->Post([&] { ran.push_back("a"); });
  rig.w->Post([&] {
    ran.push_back("b");
    rig.w->Post([&] { ran.push_back("c"); });
    EXPECT_EQ(ran.size(), 2u) << "a re-post never runs inside the current batch";
  });
  EXPECT_EQ(rig.Count("PostMessage msgRunPosted"), 1);
  ASSERT_EQ(rig.s->queue.size(), 1u);
  // One message is taken by hand instead of calling PumpAll, which would run the re-posted closure
  // too and hide the boundary between the two batches.
  auto m = rig.s->queue.front();
  rig.s->queue.pop_front();
  rig.Send(m.message, m.wparam, m.lparam);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.Count("PostMessage msgRunPosted"), 2) << "the re-post starts a new queue and message";
  PumpAll(*rig.s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

// A post that the system refused (a full message queue) must not leave the closures waiting
// for a message that never comes.
TEST(WindowTest, AFailedPostIsRetriedOrDrained) {
  {
    Rig rig;
    std::vector<std::string> ran;
    // Only the first post is refused. The closure "a" stays in the list, the Post of "b" sends the
    // message for both, and "c" joins the batch without sending another.
    rig.s->post_failures = 1;
    rig.w->Post([&] { ran.push_back("a"); });
    rig.w->Post([&] { ran.push_back("b"); });
    EXPECT_EQ(rig.Count("PostMessage msgRunPosted failed"), 1);
    EXPECT_EQ(rig.Count("PostMessage msgRunPosted"), 1) << "the next Post tries again";
    rig.w->Post([&] { ran.push_back("c"); });
    EXPECT_EQ(rig.Count("PostMessage msgRunPosted"), 1) << "one message carries the batch";
    PumpAll(*rig.s);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  }
  {
    Rig rig;
    std::vector<std::string> ran;
    int ticks = 0;
    rig.w->OnTick = [&] { ++ticks; };
    rig.s->post_failures = 1;
    rig.w->Post([&] { ran.push_back("a"); });
    rig.Send(msg::kTimer, 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"a"})) << "the tick drains what no message will";
    EXPECT_EQ(ticks, 1);
    rig.w->Post([&] { ran.push_back("b"); });
    EXPECT_EQ(rig.Count("PostMessage msgRunPosted"), 1);
    // This time the message for "b" did reach the queue, so the tick must leave the closure alone,
    // unlike the tick after the refused post.
    rig.Send(msg::kTimer, 1);
    EXPECT_EQ(ran.size(), 1u) << "a closure whose message is queued waits for it";
    PumpAll(*rig.s);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(WindowTest, PostsFromEightThreadsAreAllRunInEachThreadsOrder) {
  Rig rig;
  constexpr int kThreads = 8, kEach = 1000;
  // Sized before the threads start, so no closure can move another thread's list. The lists need
  // no lock: the closures run on the loop thread alone, and the test reads them after joining it.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rig.w->Post([&, t, i] { seen[t].push_back(i); });
    });
  }
  // The window thread runs batches while the posters are still at work.
  std::thread loop([&] {
    while (!done.load()) PumpAll(*rig.s);
    // Catches closures posted after the last pass of the loop had emptied the queue. No more can
    // follow, because done is set only after every poster has been joined.
    PumpAll(*rig.s);
  });
  for (auto& p : posters) p.join();
  done.store(true);
  loop.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// The pointer rested on an area whose owner drops it with the content: the leave notice
// still reaches it after the current message, and it is still alive then.
TEST(WindowTest, TheOldAreaHearsItLostThePointerAfterTheCallerDroppedIt) {
  Rig rig;
  std::vector<std::pair<int, int>> moves;
  {
    auto a = std::make_shared<Area>();
    a->Move = [&moves](int x, int y) { moves.push_back({x, y}); };
    rig.w->SetContent({a}, 100);
    rig.w->setInputState(nullptr, nullptr, a, -1);
    // Takes the area out of the window's list, and the end of the block drops the test's own
    // reference. Whatever calls Move later must therefore own the area itself.
    rig.w->SetContent({Clickable()}, 100);
  }  // the caller's last reference is gone before the posted closure runs
  EXPECT_TRUE(moves.empty());
  PumpAll(*rig.s);
  EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{-1, -1}}));
}

// A window that does not scroll: the new list holds no hot, pressed or focused area, the
// scroll offset goes back to 0 and the area under the pointer hears that it left, later.
TEST(WindowTest, SetAreasForgetsInputStateAndScroll) {
  Rig rig;
  std::vector<std::pair<int, int>> moves;
  auto a = Clickable();
  a->Move = [&moves](int x, int y) { moves.push_back({x, y}); };
  rig.w->SetContent({a, Clickable()}, 2000);
  rig.w->ScrollTo(300);
  ASSERT_EQ(rig.w->scrollY(), 300);
  rig.w->setInputState(a, a, a, 0);
  ASSERT_TRUE(rig.w->IsFocused(a));
  auto b = Clickable();
  // SetAreas passes a content height of 0, which leaves no room to scroll, so 300 falls back to 0.
  // The area a is in both lists and still loses hot, pressed and focus.
  rig.w->SetAreas({a, b});
  EXPECT_EQ(rig.w->scrollY(), 0);
  EXPECT_FALSE(rig.w->IsFocused(a));
  EXPECT_EQ(rig.w->focusIndex(), -1);
  EXPECT_EQ(rig.w->hotArea(), nullptr);
  EXPECT_EQ(rig.w->pressedArea(), nullptr);
  EXPECT_TRUE(moves.empty());
  PumpAll(*rig.s);
  EXPECT_EQ(moves, (std::vector<std::pair<int, int>>{{-1, -1}}));
}

TEST(WindowTest, RunOnAnotherThreadRefusesWithTheWholeText) {
  Rig rig;
  rig.s->thread = 77;  // the window was made on thread 1
  auto st = rig.w->Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "windowsui: the window was created on thread 1 and Run was called on 77; Win32 delivers messages to "
            "the creating thread, so this loop would never receive any");
}

TEST(WindowTest, CloseRefusedKeepsRunGoingUntilTheWindowIsDestroyed) {
  Rig rig;
  int asked = 0;
  // Refuses the first close and accepts the second. The posted closure is queued between the two,
  // so it runs only if the loop outlives the refusal.
  rig.w->OnClose = [&] { return ++asked > 1; };
  std::vector<std::string> after;
  {
    std::lock_guard lock(rig.s->mu);
    rig.s->queue.push_back({msg::kClose, 0, 0});
  }
  rig.w->Post([&] { after.push_back("still running"); });
  {
    std::lock_guard lock(rig.s->mu);
    rig.s->queue.push_back({msg::kClose, 0, 0});
  }
  ASSERT_TRUE(rig.w->Run().has_value());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(after, (std::vector<std::string>{"still running"}));
  EXPECT_EQ(rig.Count("DestroyWindow"), 1);
  EXPECT_EQ(rig.Count("PostQuitMessage"), 1);
}

TEST(WindowTest, SettingChangeRunsThemeOnlyOnAFlip) {
  std::map<std::string, uint32_t> reg;
  SystemReader r;
  r.personalize_dword = [&](std::string_view n) -> std::optional<uint32_t> {
    auto it = reg.find(std::string(n));
    if (it == reg.end()) return std::nullopt;
    return it->second;
  };
  r.high_contrast_flags = []() -> std::optional<uint32_t> { return std::nullopt; };
  // The reader's lambda refers to the local reg, so it must be replaced before this test returns.
  SetSystemReaderForTesting(r);
  ResetThemeForTesting();
  Rig rig;
  int show = 0, time = 0, theme = 0;
  rig.w->OnShowState = [&] { ++show; };
  rig.w->OnTimeChange = [&] { ++time; };
  rig.w->OnTheme = [&] { ++theme; };
  struct Step {
    std::optional<uint32_t> apps_light;
    int theme_after;
  };
  // Start dark; light, light again, dark, unreadable (light).
  const Step steps[] = {{1, 1}, {1, 1}, {0, 2}, {std::nullopt, 3}};
  int n = 0;
  for (const auto& st : steps) {
    if (st.apps_light) reg["AppsUseLightTheme"] = *st.apps_light;
    else reg.erase("AppsUseLightTheme");
    rig.s->calls.clear();
    rig.Send(msg::kSettingChange);
    ++n;
    EXPECT_EQ(show, n);
    EXPECT_EQ(time, n);
    EXPECT_EQ(theme, st.theme_after) << n;
    // Taken from the recorded calls, not from the step, to tie the frame's theme and the repaint
    // together: both happen or neither does. Which steps flip is settled by the OnTheme count.
    bool flipped = rig.Count("ApplyFrameTheme") == 1;
    EXPECT_EQ(rig.Count("Invalidate all"), flipped ? 1 : 0);
  }
  // The checks in the loop are EXPECTs, which do not leave the test, so this clean-up runs even
  // after one has failed.
  SetSystemReaderForTesting({});
  ResetThemeForTesting();
}

TEST(WindowTest, MessageTable) {
  Rig rig;
  std::vector<std::string> got;
  rig.w->OnTick = [&] { got.push_back("tick"); };
  rig.w->OnFrame = [&] { got.push_back("frame"); };
  rig.w->OnMenu = [&](int id) { got.push_back("menu " + std::to_string(id)); };
  rig.w->OnTray = [&](bool right) { got.push_back(right ? "tray right" : "tray left"); };
  rig.w->OnTrayNotice = [&] { got.push_back("notice"); };
  rig.w->OnActivate = [&] { got.push_back("activate"); };
  struct Case {
    uint32_t m;
    uint64_t wp;
    int64_t lp;
    std::vector<std::string> want;
    bool handled;
    int64_t result;
  };
  // Timer 2 is the frame clock and the other ids tick. Commands and tray callbacks go by the low
  // word alone: 0x50007 gives menu 7, and 0x10000 over the button code is still a left click.
  const Case cases[] = {
      {msg::kTimer, 1, 0, {"tick"}, true, 0},
      {msg::kTimer, 2, 0, {"frame"}, true, 0},
      {msg::kTimer, 3, 0, {"tick"}, true, 0},
      {msg::kTimer, 0x1234, 0, {"tick"}, true, 0},
      {msg::kCommand, 0x50007, 0, {"menu 7"}, true, 0},
      {msgTrayCallback, 0, 0x10000 | msg::kLButtonUp, {"tray left"}, true, 0},
      {msgTrayCallback, 0, msg::kRButtonUp, {"tray right"}, true, 0},
      {msgTrayCallback, 0, msg::kUser + 5, {"notice"}, true, 0},
      {msgTrayCallback, 0, 0x0201, {}, true, 0},
      {msg::kActivateApp, 1, 0, {"activate"}, true, 0},
      {msg::kActivateApp, 0, 0, {}, true, 0},
      {msgShowWindow, 0, 0, {}, true, 0},
      {msg::kEraseBkgnd, 0, 0, {}, true, 1},
      {msg::kSetCursor, 0, 0, {}, false, 0},  // nothing hot: the system's cursor
      {0x0999, 0, 0, {}, false, 0},
  };
  for (const auto& c : cases) {
    got.clear();
    int64_t r = rig.Send(c.m, c.wp, c.lp);
    EXPECT_EQ(got, c.want) << std::hex << c.m << " " << c.wp;
    EXPECT_EQ(rig.handled, c.handled) << std::hex << c.m;
    EXPECT_EQ(r, c.result) << std::hex << c.m;
  }
  // The calls are not cleared inside the loop above, so this count covers the whole table.
  EXPECT_EQ(rig.Count("ShowWindow 5"), 1);  // msgShowWindow runs Show
  // With an area hot, only the client hit-test code gets the hand (the low word; the high one
  // is the mouse message).
  rig.w->setInputState(Clickable(), nullptr, nullptr, -1);
  const std::pair<int64_t, bool> codes[] = {
      {ht::kClient, true},           {0x02000000 | ht::kClient, true}, {ht::kCaption, false},
      {ht::kTop, false},             {ht::kTopLeft, false},            {17 /* bottom-right */, false},
      {0, false /* nowhere */},      {0xFFFE /* error */, false},
  };
  for (auto [lp, hand] : codes) {
    rig.s->calls.clear();
    int64_t r = rig.Send(msg::kSetCursor, 0x1234, lp);
    EXPECT_EQ(rig.handled, hand) << std::hex << lp;
    EXPECT_EQ(r, hand ? 1 : 0) << std::hex << lp;
    EXPECT_EQ(rig.Count("SetCursor hand"), hand ? 1 : 0) << std::hex << lp;
  }
}

TEST(WindowTest, TickArmsAndKillsTimerOne) {
  Rig rig;
  rig.w->Tick(100);
  rig.w->Tick(0);
  rig.w->Tick(-5);
  // Nothing is cleared first, so building and sizing the window must record no call. Zero and
  // negative intervals both kill the timer, even when it is already stopped.
  EXPECT_EQ(rig.s->calls, (std::vector<std::string>{"SetTimer 1 100", "KillTimer 1", "KillTimer 1"}));
}

}  // namespace window_test
