/*
 * Lays out the setup window's current page as a list of areas and hands that list to the window.
 * layout copies the page, stacks title, body, content and foot from the top, sets the buttons from
 * the right edge, then installs the list and chooses the focus. The add functions append to
 * building_ in call order, and those that stack content return the bottom edge for the next one.
 * Paint functions run later and read step states live, so mu guards the page, steps and states,
 * and no function that locks it may be called while it is held.
 */
#include "cmd/numir-setup/wizard.h"

#include <algorithm>
#include <cmath>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/text_internal.h"
#include "internal/base/unicode.h"
#include "internal/windowsui/services.h"

namespace numir::setup {

namespace {

// The text column runs from 292 to 648, which leaves 32 px on either side of the 420 px surface
// that starts at 260. The inner column starts 32 px further in and ends at the same right edge.
constexpr int kColX = 292, kColW = 356, kInnerX = 324, kInnerW = 324;
constexpr base::Duration kGuard = 450 * base::Millisecond;

TextStyle St(double size, bool medium = false, int weight = 0) {
  TextStyle st;
  st.Size = size;
  st.Medium = medium;
  st.Weight = weight;
  return st;
}

// Words of this layout that the page texts do not hold.
std::string W(std::string_view en, std::string_view ru) { return typeset(English() ? en : ru); }

int CeilInt(double v) { return windowsui::SatInt(std::ceil(v)); }

// Nearest integer, halves away from zero.
int RoundAway(double v) { return windowsui::SatInt(std::round(v)); }

// Strips spaces, stops and commas from both ends only; a text made of nothing else comes back
// empty, which consentLine uses to spot bare punctuation.
std::string TrimSpacesStops(std::string_view s) {
  size_t b = 0, e = s.size();
  auto skip = [](char c) { return c == ' ' || c == '.' || c == ','; };
  while (b < e && skip(s[b])) ++b;
  while (e > b && skip(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

wizard::wizard(windowsui::Window* w, base::Clock& clock, wizardHooks hooks)
    : win(w), clock_(clock), hooks_(std::move(hooks)) {}

// Returns a copy, so the caller can go on using the page after the lock is released.
Page wizard::current() {
  std::lock_guard<std::mutex> lock(mu);
  return page;
}

// Gives the number that selects the side panel's picture and the progress from 0 to 1. It takes mu
// itself, so the caller must not hold it.
std::pair<int, double> wizard::mode() {
  std::lock_guard<std::mutex> lock(mu);
  auto progress = [this] {
    if (steps.empty()) return 0.0;
    double sum = 0;
    for (const auto& s : steps) {
      auto it = state.find(s.Key);
      int st = it == state.end() ? kWaiting : it->second;
      // A running step counts as half and a failed or waiting one as nothing: with four steps, one
      // done and one running, the progress is 1.5 / 4 = 0.375.
      sum += st == kRunning ? 0.5 : st == kStepDone ? 1 : 0;
    }
    return sum / double(steps.size());
  };
  switch (page.Kind) {
    case kInstalling:
      return {upgrade ? 6 : 1, progress()};
    case kDone:
    case kUpdated:
      return {facts.StartLater ? 10 : 2, 1};
    case kSame:
    case kNewer:
    case kUninstall:
      return {4, 0};
    case kUpgrade:
      return {5, 0};
    case kFailed:
      // A failed upgrade whose earlier version was restored shows the same picture as an installed
      // version, not the failure one.
      return {facts.Upgrade && facts.Restored ? 4 : 3, 0};
    case kUninstalling:
      return {7, progress()};
    case kUninstalled:
      return {8, 0};
    case kUninstallFailed:
      return {9, 0};
    default:
      return {0, 0};
  }
}

int wizard::stateOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = state.find(key);
  return it == state.end() ? kWaiting : it->second;
}

// Asks the hook first, then the window, and the shared text service only when there is no window.
// If no height comes back, it estimates two text sizes, so 14 gives 28 and the layout does not
// collapse.
int wizard::measureText(int width, std::string_view text, const TextStyle& st) {
  if (hooks_.measureText) return hooks_.measureText(width, text, st);
  if (win) {
    // The window measures without a paint, so the first layout gets real heights on GDI too.
    int h = win->TextHeight(width, text, st);
    if (h > 0) return h;
  } else if (auto h = windowsui::SharedTexts().d2dTextHeight(text, st, 1, width)) {
    return *h;
  }
  return CeilInt(st.Size * 2);
}

double wizard::measureWidth(std::string_view text, const TextStyle& st) {
  if (hooks_.measureWidth) return hooks_.measureWidth(text, st);
  return win ? win->TextWidth(text, st) : windowsui::MeasureWidth(text, st, 1);
}

// Takes a weak pointer because the area's own Paint holds it: a shared one would make the area
// keep itself alive.
bool wizard::keyFocused(const std::weak_ptr<Area>& self) {
  auto a = self.lock();
  return a && kbd && win && win->IsFocused(a);
}

// For an area without the focus the hot flag is enough. For the focused one the flag alone does
// not prove that the pointer is there, so the real cursor position decides; in qa mode it never
// counts as hovered.
bool wizard::hovered(const std::weak_ptr<Area>& self, bool hot) {
  if (!hot) return false;
  auto a = self.lock();
  if (!a || !win || !win->IsFocused(a)) return true;
  if (qa) return false;
  return hooks_.cursorIn && hooks_.cursorIn(a->rect);
}

// The returned pointer is the one in the list, so a caller can still set a Paint that needs a
// pointer to its own area.
AreaPtr wizard::addArea(Area a) {
  auto p = std::make_shared<Area>(std::move(a));
  building_.push_back(p);
  return p;
}

// Drops clicks in the first 450 ms after a page appears, so the second half of a double click
// cannot press a button of the next page. shownAt is read at the click, not when the button is
// made.
std::function<void()> wizard::guardClick(std::function<void()> action) {
  return [this, action = std::move(action)] {
    if (clock_.Monotonic() - shownAt < kGuard) return;
    if (action) action();
  };
}

// Returns the full height and the head's height. A head of 19 and a text of 34 give 19 + 34 + 26 =
// 79; with just one of them the extra is 24.
std::pair<int, int> wizard::boxHeight(std::string_view head, std::string_view text) {
  int a = head.empty() ? 0 : measureText(kInnerW, head, St(14, true));
  int b = text.empty() ? 0 : measureText(kInnerW, text, St(13));
  int height = a + b + ((!head.empty() && !text.empty()) ? 26 : 24);
  return {height, a};
}

int wizard::addBox(int top, std::string_view head, std::string_view text, bool warn, int minimum) {
  auto [height, head_h] = boxHeight(head, text);
  height = std::max(height, minimum);
  Area a;
  a.rect = {kColX, top, kColW, height};
  a.Says = detail::Trim(std::string(head) + " " + std::string(text));
  a.Paint = [r = a.rect, head = std::string(head), text = std::string(text), warn, head_h](Canvas& c, bool, bool) {
    box(c, r, head, text, warn, head_h);
  };
  addArea(std::move(a));
  return top + height;
}

int wizard::addCheckbox(int top, std::string_view label, std::string_view hint, std::function<bool()> isOn,
                        std::function<void()> toggle) {
  int hint_h = hint.empty() ? 0 : measureText(kInnerW, hint, St(13));
  int height = hint.empty() ? 22 : hint_h + 22;
  // Without a hint the area ends just after the label, so empty space to its right does not
  // toggle: a label 100 px wide gives 141. With a hint it spans the whole column.
  int width = hint.empty() ? std::min(kColW, CeilInt(measureWidth(label, St(14))) + 41) : kColW;
  Area a;
  a.rect = {kColX, top, width, height};
  a.Name = std::string(label);
  a.Click = guardClick([this, toggle = std::move(toggle)] {
    if (!qa && toggle) toggle();
  });
  auto p = addArea(std::move(a));
  std::weak_ptr<Area> self = p;
  p->Paint = [this, self, top, hint_h, label = std::string(label), hint = std::string(hint),
              isOn = std::move(isOn)](Canvas& c, bool hot, bool) {
    Palette pal = pp();
    bool lit = hovered(self, hot) || keyFocused(self);
    paintCheck(c, kColX + 1, top + 2, isOn && isOn());
    if (keyFocused(self)) paintFocus(c, {kColX + 1, top + 2, 18, 18}, 5);
    c.Text({kInnerX, top, kInnerW, 24}, label, lit ? pal.TextPrimary : pal.TextSecondary, windowsui::kAlignLeft,
           St(14));
    if (!hint.empty()) {
      c.Text({kInnerX, top + 21, kInnerW, hint_h + 4}, hint, quiet(), windowsui::kAlignWrap, St(13));
    }
  };
  return top + height;
}

int wizard::addStepList(int top, bool words, bool removal) {
  std::vector<Step> list;
  {
    // The steps are copied and the lock released at once, because the loop below locks mu again,
    // directly and through stateOf.
    std::lock_guard<std::mutex> lock(mu);
    list = steps;
  }
  if (list.empty()) list = removal ? UninstallSteps() : InstallSteps();
  const std::string later = W("after a restart", "после перезагрузки");
  int y = top;
  for (const auto& s : list) {
    Area a;
    a.rect = {kColX, y, kColW, row_};
    a.Name = s.Label;
    bool finished_page;
    {
      std::lock_guard<std::mutex> lock(mu);
      finished_page = page.Kind == kDone || page.Kind == kUpdated;
    }
    // Only the service's start comes later, at the boot; any other failed step stays failed.
    const std::string failed_word = s.Key == "start" ? later : StepWord(kStepFailed, false);
    if (finished_page && stateOf(s.Key) == kStepFailed) a.Says = s.Label + " — " + failed_word;
    // The state is looked up at each paint, so a step's progress shows on a repaint without a new
    // layout.
    a.Paint = [this, r = a.rect, s, words, removal, failed_word](Canvas& c, bool, bool) {
      int st;
      int kind;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = state.find(s.Key);
        st = it == state.end() ? kWaiting : it->second;
        kind = page.Kind;
      }
      std::string word;
      if (kind == kDone || kind == kUpdated) {
        if (st == kStepFailed) {
          word = failed_word;
        } else {
          // On a finished page a step that did not fail is drawn as done, even if its recorded
          // state is still waiting.
          st = kStepDone;
        }
      } else if (words && removal) {
        if (st == kRunning || st == kStepFailed || st == kRemoved || st == kNotStarted) word = StepWord(st, true);
      } else if (words) {
        // The range test depends on the numeric order of the step states; a new state placed
        // between these two would get a word here.
        if (st >= kRunning && st <= kNotStarted) word = StepWord(st, false);
      }
      stepLine(c, r, s.Label, st, word);
    };
    addArea(std::move(a));
    y += row_;
  }
  return y;
}

// Unlike the rows of addStepList, this one fixes its state and word when it is added, so a change
// needs a new layout.
AreaPtr wizard::addRow(int top, int height, std::string_view label, int st, std::string_view word) {
  Area a;
  a.rect = {kColX, top, kColW, height};
  a.Name = word.empty() ? std::string(label) : std::string(label) + " — " + std::string(word);
  a.Paint = [r = a.rect, label = std::string(label), st, word = std::string(word)](Canvas& c, bool, bool) {
    stepLine(c, r, label, st, word);
  };
  return addArea(std::move(a));
}

int wizard::buttonWidth(std::string_view label, int kind, int pad) {
  TextStyle st = St(15, false, kind == 0 ? 600 : 500);
  // The main button is set heavier and gets 8 px more: a label 100 px wide with a pad of 41 gives
  // 149, and 141 for the other kinds. Short labels stop at 96.
  return std::max(96, CeilInt(measureWidth(label, st)) + pad + (kind == 0 ? 8 : 0));
}

void wizard::fitButtons(const std::vector<std::pair<std::string_view, int>>& row, int link) {
  // Three long Russian labels would reach past the content column into the side panel: the
  // buttons give up some of their padding first (never below 17 px), keeping their order.
  for (pad_ = 41; pad_ > 17; --pad_) {
    int sum = 10 * (int(row.size()) - 1);
    for (const auto& [label, kind] : row) sum += buttonWidth(label, kind, pad_);
    // A link shares the row, so its width and a 16 px gap come off the 356 px: a link of 80 leaves
    // 260 for the buttons. If even 17 px of padding is too wide, the loop ends with that value.
    if (sum <= kColW - (link > 0 ? link + 16 : 0)) break;
  }
}

// Places buttons from right to left, so the first one added is rightmost. With right_ at 648, a
// 120 px button starts at 528 and the next must end at 518. fitButtons has to run first, as it
// sets pad_.
AreaPtr wizard::addButton(std::string_view label, int kind, std::function<void()> action) {
  int width = buttonWidth(label, kind, pad_);
  int x = right_ - width;
  right_ = x - 10;
  Area a;
  a.rect = {x, h - 62, width, 40};
  a.Name = std::string(label);
  a.Click = guardClick(std::move(action));
  auto p = addArea(std::move(a));
  std::weak_ptr<Area> self = p;
  p->Paint = [this, self, r = p->rect, label = std::string(label), kind](Canvas& c, bool hot, bool pressed) {
    paintButton(c, r, label, kind, hovered(self, hot), pressed, false);
    if (keyFocused(self)) paintFocus(c, r, 10);
  };
  return p;
}

void wizard::consentLine(int top) {
  auto pieces = ConsentLine();
  const TextStyle st = St(13);
  // A space is measured between two letters, since a space on its own may measure as zero.
  double space = measureWidth("a a", st) - measureWidth("aa", st);
  if (space < 2) space = 3.5;
  // x stays fractional and is rounded per piece, so rounding errors do not add up along the line.
  double x = kColX;
  auto piece = [&](const std::string& text, int y, std::string_view url) {
    double w = measureWidth(text, st);
    int X = RoundAway(x);
    Area a;
    a.Name = text;
    if (url.empty()) {
      a.rect = {X, y, CeilInt(w) + 8, 20};
      if (TrimSpacesStops(text).empty()) a.Role = 1;
      a.Paint = [r = a.rect, text](Canvas& c, bool, bool) { c.Text(r, text, quiet(), windowsui::kAlignLeft, St(13)); };
      addArea(std::move(a));
    } else {
      int Wd = RoundAway(w);
      a.rect = {X, y, Wd + 2, 20};
      a.Role = 2;
      a.Click = [this, url = std::string(url)] {
        if (qa) return;
        if (hooks_.openURL) {
          hooks_.openURL(url);
        } else {
          windowsui::OpenURL(url);
        }
      };
      auto p = addArea(std::move(a));
      std::weak_ptr<Area> self = p;
      p->Paint = [this, self, r = p->rect, text, Wd, X, y](Canvas& c, bool hot, bool) {
        Palette pal = pp();
        bool lit = hovered(self, hot) || keyFocused(self);
        // High contrast keeps the link colour whatever the hover state; otherwise a lit link turns
        // to the primary text colour.
        Colorref ink = highContrast() ? linkInk() : lit ? pal.TextPrimary : pal.TextSecondary;
        c.Text(r, text, ink, windowsui::kAlignLeft, St(13));
        c.Fill(X, y + 17, Wd, 1, ink);
        if (keyFocused(self)) paintFocus(c, {X - 3, y - 1, Wd + 6, 21}, 4);
      };
    }
    x += w;
  };
  piece(pieces[0], top, "");
  x = kColX;
  const int second = top + 18;
  piece(pieces[1], second, kTermsURL);
  x += space;
  piece(pieces[2], second, "");
  x += space;
  piece(pieces[3], second, kPrivacyURL);
  piece(".", second, "");
}

void wizard::layout() {
  Page p = current();
  laidScale = win ? win->Scale() : 1;
  std::string remembered;
  // The focused area is remembered by name, because the areas themselves are about to be replaced.
  for (const auto& a : laid) {
    if (win && win->IsFocused(a)) {
      remembered = a->Name;
      break;
    }
  }
  building_.clear();
  right_ = 648;
  compact_ = h < 452;
  const int hh = h;

  Area panel;
  panel.rect = {0, 0, 260, hh};
  panel.Paint = [this, hh](Canvas& c, bool, bool) {
    auto [m, progress] = hooks_.mode ? hooks_.mode() : mode();
    paintPanel(c, hh, m, progress);
  };
  addArea(std::move(panel));
  Area surface;
  surface.rect = {260, 0, 420, hh};
  surface.Paint = [hh](Canvas& c, bool, bool) { c.Fill(260, 0, 420, hh, pp().Surface); };
  addArea(std::move(surface));

  int top = compact_ ? 34 : 40;
  int title_h = measureText(kColW, p.Title, St(24, true));
  Area title;
  title.rect = {kColX, top, kColW, title_h + 4};
  title.Says = p.Title;
  title.Paint = [r = title.rect, t = p.Title](Canvas& c, bool, bool) {
    c.Text(r, t, pp().TextPrimary, windowsui::kAlignWrap, St(24, true));
  };
  addArea(std::move(title));
  int y = top + title_h;

  if (!p.Body.empty() && !(p.Kind == kUninstall && (p.Warn || compact_))) {
    int k = measureText(kColW, p.Body, St(14));
    Area body;
    body.rect = {kColX, y + 8, kColW, k + 4};
    body.Says = p.Body;
    body.Paint = [r = body.rect, t = p.Body](Canvas& c, bool, bool) {
      c.Text(r, t, pp().TextSecondary, windowsui::kAlignWrap, St(14));
    };
    addArea(std::move(body));
    y += k + 8;
  }

  // Has to be set before step rows are added, as addStepList takes it as their height: four steps
  // need 152 px, or 120 when compact.
  row_ = compact_ ? 30 : 38;
  int end = content(p, y + (compact_ ? 12 : 18));

  if (!p.Foot.empty()) {
    const bool welcome = p.Kind == kWelcome;
    int k = measureText(kColW, p.Foot, St(13));
    int foot_top = welcome ? hh - k - 110 : hh - k - 72;
    if (!welcome && foot_top < end + 12) foot_top = end + 12;
    // A foot that would come too near the buttons is left out. With a height of 476, a foot of 34
    // and content ending at 380, it moves from 370 to 392 and would end at 426, past the limit of
    // 408.
    if (welcome || foot_top + k <= hh - 68) {
      Area foot;
      foot.rect = {kColX, foot_top, kColW, k + 4};
      foot.Says = p.Foot;
      foot.Paint = [r = foot.rect, t = p.Foot](Canvas& c, bool, bool) {
        c.Text(r, t, quiet(), windowsui::kAlignWrap, St(13));
      };
      addArea(std::move(foot));
    }
    if (welcome) consentLine(hh - 108);
  }

  const bool removal_offer = p.Kind == kUninstall;
  AreaPtr primary, secondary;
  {
    std::vector<std::pair<std::string_view, int>> row;
    if (!p.Primary.empty()) row.emplace_back(p.Primary, removal_offer ? 2 : 0);
    if (!p.Secondary.empty()) row.emplace_back(p.Secondary, removal_offer ? 3 : 1);
    if (!p.Third.empty()) row.emplace_back(p.Third, 1);
    fitButtons(row, p.Link.empty() ? 0 : CeilInt(measureWidth(p.Link, St(13, true))));
  }
  if (!p.Primary.empty()) primary = addButton(p.Primary, removal_offer ? 2 : 0, hooks_.onPrimary);
  if (!p.Secondary.empty()) secondary = addButton(p.Secondary, removal_offer ? 3 : 1, hooks_.onSecondary);
  if (!p.Third.empty()) addButton(p.Third, 1, hooks_.onThird);

  if (!p.Link.empty()) {
    const TextStyle st = St(13, true);
    int w = CeilInt(measureWidth(p.Link, st));
    Area link;
    // The link's middle falls on that of the 40 px buttons: 53 - 11 and 62 - 20 are both 42 px
    // above the bottom.
    link.rect = {kColX, hh - 53, w + 1, 22};
    link.Name = p.Link;
    link.Role = 2;
    link.Click = guardClick(hooks_.onLink);
    auto a = addArea(std::move(link));
    std::weak_ptr<Area> self = a;
    a->Paint = [this, self, r = a->rect, text = p.Link, st](Canvas& c, bool hot, bool) {
      bool focused = keyFocused(self);
      paintLink(c, r, text, linkInk(), hovered(self, hot) || focused, st);
      if (focused) paintFocus(c, {r.X - 4, r.Y, r.W + 6, r.H}, 4);
    };
  }

  std::vector<AreaPtr> list = std::move(building_);
  building_.clear();
  if (win) win->SetAreas(list);

  bool same;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A page of the same kind laid out again, after a toggle for instance, keeps its old shownAt,
    // so the click guard does not start over.
    same = p.Kind == laidKind && !laid.empty();
    laidKind = p.Kind;
  }
  laid = list;
  if (!same) shownAt = clock_.Monotonic();

  auto give = [&](const AreaPtr& a) {
    focusSet = a ? a->Name : "";
    if (win) win->FocusArea(a);
  };
  if (same && !remembered.empty()) {
    for (const auto& a : list) {
      // Only a clickable area gets the focus back; if the name is gone, the default choice below
      // applies.
      if (a->Name == remembered && a->Click) {
        give(a);
        return;
      }
    }
  }
  if (p.Kind == kUninstalling) {
    give(nullptr);
  } else if (p.Kind == kInstalling || p.Kind == kUninstall) {
    // The removal offer focuses its second button when it has one, so a stray key press does not
    // start the removal.
    give(secondary ? secondary : primary);
  } else {
    give(primary);
  }
}

void trayGlyph(Canvas& c, int x, int y, int s) {
  Palette p = pp();
  Colorref ink = windowsui::Blend(p.Surface, p.TextSecondary, 0.7);
  // Grows the square by an eighth on each side to keep it centred: a size of 16 at x gives 20 from
  // x - 2.
  c.Mark({x - s / 8, y - s / 8, s + s / 4, s + s / 4}, ink, ink);
}

}  // namespace numir::setup
