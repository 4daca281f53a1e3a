/*
 * Tests the tray icon from two sides: a window on a recording platform shows which records and
 * calls it sends, and the plain functions are held against worked values. Sent records collect in
 * the shared state's notified list as an operation and its 976 bytes, which small little-endian
 * readers take apart by offset. Painter tests draw on a recording canvas that keeps each call as a
 * line of text, checked singly or against a golden file.
 */
#include "internal/windowsui/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "internal/base/testing.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/window.h"

namespace tray_test {
using namespace numir::windowsui;

// The window owns the platform, while the state is shared with the rig so that a test can read and
// steer it. The state is declared first and so outlives the window, which is destroyed before it.
struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  std::unique_ptr<Window> w;
  Rig() {
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s), "NumirTestWindow");
    s->window = w.get();
    // This icon stands in the tray record until a test sets another picture.
    w->setIcon(0x99);
  }
};

// Each byte is widened before its shift; a plain int would overflow when a high byte moves up by
// 24.
uint32_t U32(const std::array<uint8_t, 976>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t U64(const std::array<uint8_t, 976>& b, size_t at) { return U32(b, at) | uint64_t(U32(b, at + 4)) << 32; }
// The zero-terminated text of a field of max units (its terminator included).
std::u16string Units(const std::array<uint8_t, 976>& b, size_t at, size_t max) {
  // A field without a zero unit is reported as a failure, so a text that fills its field
  // completely cannot pass.
  std::u16string out;
  for (size_t i = 0; i < max; ++i) {
    char16_t u = char16_t(b[at + 2 * i] | b[at + 2 * i + 1] << 8);
    if (!u) return out;
    out += u;
  }
  ADD_FAILURE() << "field at " << at << " is not terminated";
  return out;
}

TEST(TrayTest, TheRecordAndItsTexts) {
  Rig r;
  // Three characters over the limit of 127, so the cut shows in the record.
  std::string tip(130, 't');
  ASSERT_THAT(r.w->AddTrayIcon(tip), numir::base::testing::IsOk());
  ASSERT_EQ(r.s->notified.size(), 1u);
  // Copies the record, so it stays valid while later notifications make the list grow.
  auto [nim, b] = r.s->notified[0];
  EXPECT_EQ(nim, kNimAdd);
  EXPECT_EQ(U32(b, 0), 976u);
  EXPECT_EQ(U64(b, 8), 0x1234u);
  EXPECT_EQ(U32(b, 16), 1u);
  EXPECT_EQ(U32(b, 20), kNifMessage | kNifIcon | kNifTip);
  EXPECT_EQ(U32(b, 24), msg::kApp + 1);
  EXPECT_EQ(U64(b, 32), 0x99u);
  EXPECT_EQ(Units(b, 40, 128), std::u16string(127, u't'));
  // Unchanged tips send nothing; a new one only the tip.
  r.w->SetTrayTip(tip);
  EXPECT_EQ(r.s->notified.size(), 1u);
  // The two UTF-8 bytes C3 A9 must arrive as the single unit 00E9.
  r.w->SetTrayTip("NUMIR \xC3\xA9");
  ASSERT_EQ(r.s->notified.size(), 2u);
  EXPECT_EQ(r.s->notified[1].first, kNimModify);
  EXPECT_EQ(U32(r.s->notified[1].second, 20), kNifTip);
  EXPECT_EQ(Units(r.s->notified[1].second, 40, 128), u"NUMIR \u00e9");
  // Balloons: cut title and text, sound only when not quiet, the notice icon.
  r.w->SetNoticeIcon(0x55);
  for (bool quiet : {false, true}) {
    // Title and text are each longer than their fields, 70 against 63 and 300 against 255.
    r.w->TrayNotice(std::string(70, 'a'), std::string(300, 'b'), quiet);
    // This reference is good only until the next notification, so each round takes it again.
    const auto& nb = r.s->notified.back().second;
    EXPECT_EQ(U32(nb, 20), kNifInfo);
    EXPECT_EQ(Units(nb, 820, 64), std::u16string(63, u'a'));
    EXPECT_EQ(Units(nb, 304, 256), std::u16string(255, u'b'));
    EXPECT_EQ(U32(nb, 948), kNiifUser | kNiifLargeIcon | (quiet ? kNiifNoSound : 0));
    EXPECT_EQ(U64(nb, 968), 0x55u);
    // The tip travels in the balloon's record as well, though the flags name only the balloon.
    EXPECT_EQ(Units(nb, 40, 128), u"NUMIR \u00e9") << "the current tip";
  }
  // A new picture: only the icon.
  r.w->SetTrayIcon(0);
  // Counted after the zero icon; the sums below start from here.
  size_t sent = r.s->notified.size();
  r.w->SetTrayIcon(0x77);
  ASSERT_EQ(r.s->notified.size(), sent + 1);
  EXPECT_EQ(U32(r.s->notified.back().second, 20), kNifIcon);
  EXPECT_EQ(U64(r.s->notified.back().second, 32), 0x77u);
  // Destroying the window removes the icon, once.
  int64_t res = 0;
  r.w->HandleMessage(msg::kDestroy, 0, 0, &res);
  EXPECT_EQ(r.s->notified.back().first, kNimDelete);
  // The delete record carries an empty tip.
  EXPECT_EQ(Units(r.s->notified.back().second, 40, 128), u"");
  r.w->RemoveTrayIcon();
  r.w->TrayNotice("t", "x", false);
  EXPECT_EQ(r.s->notified.back().first, kNimDelete);
  // One new picture and one delete since the count: the second removal and the late balloon sent
  // nothing.
  EXPECT_EQ(r.s->notified.size(), sent + 2);
}

TEST(TrayTest, WithoutTheIconNothingIsSent) {
  Rig r;
  // No icon has been asked for yet, so each of these four calls returns before it reaches the
  // platform.
  r.w->TrayNotice("title", "text", false);
  r.w->SetTrayTip("tip");
  r.w->SetTrayIcon(0x77);
  r.w->RemoveTrayIcon();
  EXPECT_TRUE(r.s->notified.empty());
  r.s->tray_ok = false;
  auto st = r.w->AddTrayIcon("NUMIR");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(std::string(st.error().String()).starts_with("windowsui: Shell_NotifyIcon(ADD): ")) << st.error().String();
  EXPECT_FALSE(r.w->hasTray());
  r.w->TrayNotice("title", "text", false);
  // The one entry is the failed add, which did reach the platform; the balloon after it did not.
  EXPECT_EQ(r.s->notified.size(), 1u);
  // Texts with a NUL go as empty texts.
  EXPECT_EQ(utf16(std::string("a\0b", 3)), u"");
  // A code point above FFFF becomes two units, a surrogate pair.
  EXPECT_EQ(utf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

// Explorer's restart takes every icon with it and announces the new taskbar with
// "TaskbarCreated": the icon comes back with the current tip and picture, also when the first
// add failed because the taskbar was not there yet.
TEST(TrayTest, TheIconIsAddedAgainWhenTheTaskbarIsCreated) {
  // Plays the broadcast and returns whether the window took the message as its own.
  auto created = [](Rig& r) {
    int64_t res = 0;
    return r.w->HandleMessage(kTaskbarCreatedForTesting, 0, 0, &res);
  };
  {
    Rig r;
    EXPECT_FALSE(created(r)) << "not registered before an icon is asked for";
    ASSERT_THAT(r.w->AddTrayIcon("NUMIR"), numir::base::testing::IsOk());
    EXPECT_EQ(std::count(r.s->calls.begin(), r.s->calls.end(), "RegisterWindowMessageW TaskbarCreated"), 1);
    r.w->SetTrayTip("NUMIR: protected");
    r.w->SetTrayIcon(0x77);
    // Emptied so that the first entry below is the new add and not an earlier change.
    r.s->notified.clear();
    EXPECT_TRUE(created(r));
    ASSERT_EQ(r.s->notified.size(), 1u);
    auto [nim, b] = r.s->notified[0];
    EXPECT_EQ(nim, kNimAdd);
    // The add must name callback, picture and tip again, not just what changed last, since the new
    // taskbar knows none of them.
    EXPECT_EQ(U32(b, 20), kNifMessage | kNifIcon | kNifTip);
    EXPECT_EQ(U64(b, 32), 0x77u);
    EXPECT_EQ(Units(b, 40, 128), u"NUMIR: protected");
    EXPECT_TRUE(r.w->hasTray());
    // Still one registration: adding again reuses the message number kept from the first time.
    EXPECT_EQ(std::count(r.s->calls.begin(), r.s->calls.end(), "RegisterWindowMessageW TaskbarCreated"), 1);
    // Removed on purpose: it stays away.
    r.w->RemoveTrayIcon();
    r.s->notified.clear();
    // The message is still recognised, as its number stays registered, but with the icon no longer
    // wanted nothing is sent.
    EXPECT_TRUE(created(r));
    EXPECT_TRUE(r.s->notified.empty());
    EXPECT_FALSE(r.w->hasTray());
  }
  {
    Rig r;
    r.s->tray_ok = false;
    EXPECT_FALSE(r.w->AddTrayIcon("NUMIR").has_value());
    // The failed add still marked the icon as wanted, so this tip is remembered for the next
    // attempt.
    r.w->SetTrayTip("later tip");
    EXPECT_EQ(r.s->notified.size(), 1u) << "nothing is modified without the icon";
    r.s->tray_ok = true;
    EXPECT_TRUE(created(r));
    // The failed add and the one that worked.
    ASSERT_EQ(r.s->notified.size(), 2u);
    EXPECT_EQ(r.s->notified[1].first, kNimAdd);
    EXPECT_EQ(Units(r.s->notified[1].second, 40, 128), u"later tip");
    EXPECT_TRUE(r.w->hasTray());
  }
}

TEST(TrayTest, PopupMenu) {
  Rig r;
  std::vector<MenuItem> items = {{1, "Open", false, false, true},
                                 {0, "", true},
                                 {2, "Connect", false, true, false},
                                 {3, "Quit", false, false, false}};
  struct Case {
    int pick, want;
  };
  // The pick is an index into the items and the result an ID: 0 gives "Open" with ID 1, 3 gives
  // "Quit" with ID 3. The separator at 1, the disabled item at 2 and -1 for no choice all give 0.
  for (auto [pick, want] : {Case{0, 1}, Case{2, 0}, Case{3, 3}, Case{1, 0}, Case{-1, 0}}) {
    r.s->calls.clear();
    r.s->menu_pick = pick;
    EXPECT_EQ(r.w->PopupMenu(items), want) << pick;
    // The numbers are the Win32 flags in decimal: 2048 is the separator's 0x800, 1 is greyed, and
    // 258 is 0x100 | 0x2, followed by the cursor position. The order counts too, with the
    // foreground call before the menu is shown and the null message after it.
    EXPECT_EQ(r.s->calls, (std::vector<std::string>{"CreatePopupMenu", "AppendMenuW 0 1", "SetMenuDefaultItem 0",
                                                     "AppendMenuW 2048 0", "AppendMenuW 1 2", "AppendMenuW 0 3",
                                                     "SetForegroundWindow", "TrackPopupMenu 258 300 400",
                                                     "PostMessage WM_NULL", "DestroyMenu 77"}));
  }
  r.s->menu_ok = false;
  r.s->calls.clear();
  EXPECT_EQ(r.w->PopupMenu(items), 0);
  // Without a menu handle nothing is shown, and there is nothing to destroy.
  EXPECT_EQ(r.s->calls, (std::vector<std::string>{"CreatePopupMenu"}));
}

TEST(TrayTest, ZoneOffset) {
  struct Case {
    uint32_t result;
    int32_t bias, std_bias, dl_bias;
    std::pair<int, bool> want;
  };
  // The fourth row has a standard bias that is not zero: -60 + 10 = -50 minutes west, so 50 east.
  // The last is the failure code, whose 0 must not pass for UTC because the flag is false.
  const Case cases[] = {
      {0, -180, 0, 0, {180, true}},   // UTC+3 without daylight saving
      {1, 300, 0, -60, {-300, true}},  // standard time
      {2, 300, 0, -60, {-240, true}},  // daylight time
      {1, -60, 10, 0, {50, true}},
      {0xFFFFFFFF, -180, 0, 0, {0, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zoneOffsetFrom(c.result, c.bias, c.std_bias, c.dl_bias), c.want) << c.result << " " << c.bias;
}

TEST(TrayStateTest, InksShrinkAndAlpha) {
  EXPECT_EQ(trayInks(true, false, 0), (TrayInks{0xD2BDB7, 0xFF948F, 0x5CA8E0}));
  EXPECT_EQ(trayInks(false, false, 0), (TrayInks{0x604B45, 0xBF3F3A, 0x005B9A}));
  EXPECT_EQ(trayInks(false, true, 0x123456), (TrayInks{0x123456, 0x123456, 0x123456}));
  EXPECT_EQ(traySizeFrom(12), 16);
  EXPECT_EQ(traySizeFrom(24), 24);
  // A triangle around the centroid (0, 0): each corner moves 1 towards it.
  auto s = shrink({{3, 0}, {0, 4}, {-3, -4}, {3, 0}}, 1);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_NEAR(s[0].X, 2, 1e-12);
  EXPECT_NEAR(s[1].Y, 3, 1e-12);
  // This corner is 5 from the centroid, so moving it by 1 scales it by 4/5.
  EXPECT_NEAR(s[2].X, -3 * 4.0 / 5, 1e-12);
  // The closing point moves exactly as the first does, so the outline stays closed.
  EXPECT_EQ(s[3], s[0]);
  EXPECT_EQ(shrink({{1, 1}, {1, 1}}, 0.5), (std::vector<PointF>{{1, 1}, {1, 1}})) << "a point on the centroid stays";
  // Straight alpha: black on black and white on white is transparent; equal pixels are opaque.
  std::vector<uint8_t> black = {0, 0, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0};
  std::vector<uint8_t> white = {255, 255, 255, 0, 10, 20, 30, 0, 128, 128, 128, 0};
  // In the third pixel each channel differs by 128, which leaves 255 - 128 = 127 as alpha over
  // pure black. The inputs' fourth bytes are not read.
  EXPECT_EQ(straightFromTwo(black, white), (std::vector<uint8_t>{0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 127}));
  // Half-covered red: 128 on black, 255 on white -> pure red at alpha 128.
  EXPECT_EQ(straightFromTwo({0, 0, 128, 0}, {127, 127, 255, 0}), (std::vector<uint8_t>{0, 0, 255, 128}));
  // The GDI badge.
  TrayInks inks{1, 2, 3};
  EXPECT_EQ(gdiBadge(0, inks).second, false);
  EXPECT_EQ(gdiBadge(1, inks), std::make_pair(Colorref(1), true));
  EXPECT_EQ(gdiBadge(2, inks), std::make_pair(Colorref(2), true));
  EXPECT_EQ(gdiBadge(3, inks), std::make_pair(Colorref(3), true));
}

TEST(TrayStateTest, BadgeSizes) {
  struct Case {
    int l;
    std::string ring_inner;  // the ring's inner disc
    bool exclamation;
  };
  // One size from each badge step. At 16 the badge is 7 wide, so its half is 3.5, its centre 12.5
  // and the inner radius 1.8; at 24 and 32 the badge is 9 and 12 wide and the ring 2 thick.
  const Case cases[] = {
      {16, "Dot 12.5 12.5 " + Num(3.5 - 0.5 - 1.2) + " 000000", false},
      {24, "Dot 19.5 19.5 " + Num(4.5 - 0.5 - 2) + " 000000", true},
      {32, "Dot 26 26 " + Num(6 - 0.5 - 2) + " 000000", true},
  };
  for (const auto& c : cases) {
    RecordingCanvas ring, warn;
    trayStatePaint(ring, c.l, true, false, 0, kTrayRing, 0);
    // The inner disc has to be the last call, as it cuts the hole into the accent disc.
    EXPECT_EQ(ring.Calls().back(), c.ring_inner) << c.l;
    trayStatePaint(warn, c.l, true, false, 0, kTrayWarning, 0);
    // The exclamation mark ends with its dot. Below 24 it is left out, and the last call is the
    // triangle's stroke.
    EXPECT_EQ(warn.Calls().back().starts_with("Dot"), c.exclamation) << c.l;
  }
  // High contrast draws everything in the window text colour, the off state too.
  RecordingCanvas hc;
  // The taskbar is passed as dark and the state as off, so the theme's inks or the off state's
  // grey would show if high contrast did not win.
  trayStatePaint(hc, 16, true, true, 0x00FF00, kTrayOff, 0xFFFFFF);
  for (const auto& line : hc.Calls()) {
    // The fill carries the background colour, not an ink.
    if (line.starts_with("Fill")) continue;
    EXPECT_NE(line.find("00FF00"), std::string::npos) << line;
  }
}

// The painter's display lists against the committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it.
TEST(TrayStateTest, PainterGolden) {
  std::string got;
  for (const char* theme : {"dark", "light", "contrast"})
    for (int l : {16, 24, 32})
      for (int state = 0; state < 4; ++state) {
        // A fresh canvas for each of the 36 combinations, three themes by three sizes by four
        // states, so each list starts empty.
        RecordingCanvas c;
        bool dark = std::string(theme) == "dark", hc = std::string(theme) == "contrast";
        trayStatePaint(c, l, dark, hc, 0x00FFFF, state, 0xFFFFFF);
        // The heading before each list tells which picture a difference belongs to.
        got += std::string("# ") + theme + " " + std::to_string(l) + " state " + std::to_string(state) + "\n" + c.Text();
      }
  const char* name = "tray-icons.txt";
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    // Binary mode keeps the line ends as they are on Windows too. The run then returns without
    // comparing, so it says nothing about the picture.
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, numir::base::testing::ReadTestdata(name));
}

}  // namespace tray_test
