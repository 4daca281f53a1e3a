// The wizard's record and its page layout: each page is turned into the window's flat
// list of areas (side panel, title, body, the content of its kind, foot line, consent line,
// buttons and link), with the focus the layout places and the click guard of a new page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-setup/paint.h"
#include "cmd/numir-setup/text.h"
#include "internal/base/time.h"
#include "internal/windowsui/window.h"

namespace numir::setup {

using windowsui::Area;
using windowsui::AreaPtr;

// What the layout calls outside itself: the state machine's actions, the panel's mode,
// the pointer and the text measures. Empty members take the defaults noted.
struct wizardHooks {
  std::function<void()> onPrimary, onSecondary, onThird, onLink, togglePurge;  // none: nothing
  std::function<std::pair<int, double>()> mode;    // the panel's mode and progress; none: wizard::mode
  std::function<bool(Rect)> cursorIn;              // the pointer is inside; none: false
  std::function<void(std::string_view)> openURL;   // none: the shell's
  // Height of a text wrapped at a width, and the one-line width; none: the toolkit's.
  std::function<int(int, std::string_view, const TextStyle&)> measureText;
  std::function<double(std::string_view, const TextStyle&)> measureWidth;
};

// The wizard, one per process. The layout's fields are touched on the window thread only.
struct wizard {
  wizard(windowsui::Window* w, base::Clock& clock, wizardHooks hooks = {});

  windowsui::Window* win;
  uintptr_t icon = 0;
  int h = 452;  // the client height in use: 452, or 400 when the screen is small

  std::mutex mu;  // guards page to laidKind below (not laid, laidScale, focusSet, shownAt, kbd, qa)
  Page page;
  Page from;
  Facts facts;
  bool removing = false;
  bool upgrade = false;
  std::vector<Step> steps;
  std::map<std::string, int> state;
  bool busy = false;
  bool cancel = false;
  bool autostart = true;
  bool openNow = true;
  base::Time started;
  std::vector<std::string> detail;
  std::vector<std::function<void()>> posted;
  bool wroteRetry = false;
  std::string retry;
  Facts fromFacts;
  int laidKind = 0;

  bool qa = false;
  std::vector<AreaPtr> laid;
  double laidScale = 0;
  bool kbd = false;
  std::string focusSet;
  base::MonoTime shownAt;

  // The page on screen, copied under the lock.
  Page current();
  // The side panel's mode and progress for the page on screen.
  std::pair<int, double> mode();
  // Rebuilds the area list from the current page and hands it to the window.
  void layout();

  // Builders; each appends to the list being laid.
  AreaPtr addArea(Area a);
  std::function<void()> guardClick(std::function<void()> action);
  std::pair<int, int> boxHeight(std::string_view head, std::string_view text);
  int addBox(int top, std::string_view head, std::string_view text, bool warn, int minimum = 0);
  int addCheckbox(int top, std::string_view label, std::string_view hint, std::function<bool()> isOn,
                  std::function<void()> toggle);
  int addStepList(int top, bool words, bool removal);
  AreaPtr addRow(int top, int height, std::string_view label, int state, std::string_view word);
  AreaPtr addButton(std::string_view label, int kind, std::function<void()> action);
  int buttonWidth(std::string_view label, int kind, int pad);
  // Sets the buttons' padding so that the row (labels and kinds, right to left) fits the
  // content column beside a page link of the given width (0: none).
  void fitButtons(const std::vector<std::pair<std::string_view, int>>& row, int link);
  void consentLine(int top);

 private:
  // The content of the page's kind from y0; the y below it.
  int content(const Page& p, int y0);
  int measureText(int width, std::string_view text, const TextStyle& st);
  double measureWidth(std::string_view text, const TextStyle& st);
  // Hot as the pointer's, not the focus's: a focused area is hovered only with the pointer inside.
  bool hovered(const std::weak_ptr<Area>& self, bool hot);
  bool keyFocused(const std::weak_ptr<Area>& self);
  // The step's state under the lock.
  int stateOf(const std::string& key);

  base::Clock& clock_;
  wizardHooks hooks_;
  std::vector<AreaPtr> building_;  // the list being laid
  int right_ = 648;                // the button row's current right edge
  int pad_ = 41;                   // a button's width beyond its label's (less when the row is tight)
  int row_ = 38;                   // the row height of the page being laid
  bool compact_ = false;
};

// Paints the product mark in a muted ink.
void trayGlyph(Canvas& c, int x, int y, int size);

}  // namespace numir::setup
