// The one notice of the home screen: which one it is (the clock, the service's cards, the
// place of the server choice, an update), its fades and hand-overs, the dismissed keys, the
// card's actions, and following a server location that the service has replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/motion/scene.h"
#include "cmd/numir-app/status/model.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"
#include "internal/windowsui/shared.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/window.h"

namespace numir::app {

struct noticeView {
  std::string key, tone, title, shortTitle, tiny, body, action, link;
  bool closable = false;
  const std::string& rowTitle() const { return shortTitle.empty() ? title : shortTitle; }
  bool unfolds() const { return !body.empty() || (!shortTitle.empty() && shortTitle != title); }
  friend bool operator==(const noticeView&, const noticeView&) = default;
};
using noticeOpt = std::optional<noticeView>;

std::string sig(const noticeOpt& n);
std::string keyOf(const noticeOpt& n);

// The updater as the choice reads it.
struct updSnap {
  std::string phase, version;
  int64_t build = 0;
};

noticeOpt placeNoticeFor(const lang& l, const windowsipc::Status& st);
noticeOpt noticeFor(const lang& l, const std::set<std::string, std::less<>>& dismissed, const updSnap& upd, bool off,
                    const windowsipc::Status& st);
// The identity of what the map shows: the kind and the scene's country ("1de").
std::string sceneKey(bKind kind, const windowsipc::Status& st);

// ---- the card's layout ----

struct noticeLay {
  int w = 0, h = 0, tw = 0, titleH = 0, bodyH = 0, linkW = 0;
  std::string body;
};
struct noticeSize {
  int w = 0, h = 0;
  friend bool operator==(const noticeSize&, const noticeSize&) = default;
};
struct noticeKeep {
  std::vector<windowsui::Rect> boxes;
  int gap = 0;
};
struct noticeSpot {
  windowsui::Rect rect;
  bool flip = false, compact = false;
  friend bool operator==(const noticeSpot&, const noticeSpot&) = default;
};

windowsui::TextStyle noticeTitleStyle();
windowsui::TextStyle noticeBodyStyle();
windowsui::TextStyle noticeLinkStyle();

// The text measures the card is laid out with.
struct noticeMeasure {
  std::function<int(int width, std::string_view, const windowsui::TextStyle&)> textH;
  std::function<double(std::string_view, const windowsui::TextStyle&)> width;
};

// Texts of any size are shortened by halving the word count, so a body of a megabyte takes
// a few dozen measures rather than one per word.
std::string clampLines(const noticeMeasure& m, int width, std::string_view text, const windowsui::TextStyle& st,
                       int lines);
noticeLay noticeLayout(const noticeMeasure& m, const noticeView& n, int width);
std::string rowHead(std::string_view text);
std::string fitWords(const noticeMeasure& m, std::string_view text, double room, const windowsui::TextStyle& st);
std::string fitRow(const noticeMeasure& m, std::string_view text, std::string_view tiny, double room,
                   const windowsui::TextStyle& st);
// The card sizes at w1 and at 440, and the row widths, for a column whose texts end at
// `left` and whose right edge is `right`.
std::vector<noticeLay> noticeCardLays(const noticeMeasure& m, const noticeView& n, int right, int left);
std::vector<int> noticeRowWidths(const noticeMeasure& m, const noticeView& n, const noticeLay& first, int rowW);
// The arc boxes every 8 px along each arc, and the 120 x 120 box around the main door.
std::pair<std::vector<windowsui::Rect>, windowsui::Rect> noticeArcKeeps(
    const std::vector<std::vector<windowsui::PointF>>& arcs, std::optional<windowsui::PointF> door);
std::pair<noticeSpot, bool> noticeFits(windowsui::Rect r, const std::vector<noticeKeep>& keeps,
                                       const std::vector<windowsui::Rect>& labels,
                                       const std::vector<windowsui::Rect>& flipped);
noticeSpot noticePlace(int right, const std::vector<noticeSize>& sizes, const std::vector<int>& rows, int top,
                       const std::vector<noticeKeep>& card_keeps, const std::vector<noticeKeep>& row_keeps,
                       const std::vector<windowsui::Rect>& labels, const std::vector<windowsui::Rect>& flipped);

// The unfolded card: first the slide above the card row, then over the tiles, else the first
// card size at the top (or just over the row's bottom when that would cover the door).
noticeSpot noticeUnfoldPlace(int right, const std::vector<noticeSize>& cards, const std::vector<noticeSize>& overlays,
                             int top, int slide, int upper_bottom, int lower, const std::vector<noticeKeep>& card_keeps,
                             const std::vector<noticeKeep>& row_keeps, const std::vector<windowsui::Rect>& labels,
                             const std::vector<windowsui::Rect>& flipped, windowsui::Rect door);
std::pair<noticeSpot, bool> noticeOver(int right, noticeSize sz, int upper_bottom, int lower_bottom,
                                       const std::vector<noticeKeep>& keeps, const std::vector<windowsui::Rect>& labels,
                                       const std::vector<windowsui::Rect>& flipped);
// Moves the scene's labels to their usual side (false) or the other one, to be placed again.
void relabel(sceneSpec& s, bool flip);

inline constexpr size_t kDismissedMax = 50;
inline constexpr base::Duration kNoticeIn = 200 * base::Millisecond;
inline constexpr base::Duration kNoticeOut = 150 * base::Millisecond;
inline constexpr base::Duration kNoticeFading = 250 * base::Millisecond;
inline constexpr std::string_view kFollowReason = "выбранный сервер страны сменился";

// What the card's layout leaves for the rest of the page; every build starts it afresh.
struct noticeCardOut {
  windowsui::Rect rect, fold;
  bool overlay = false;
  std::vector<windowsui::AreaPtr> areas;
  windowsui::AreaPtr titleBtn, linkBtn, closeBtn;
};

// The home page's parts the card is laid out against.
struct noticeCardIn {
  int W = 0, H = 0;
  bKind kind = kKindOff;
  sceneSpec* scene = nullptr;
  // The home column's state title, state text, main button and chip.
  std::vector<windowsui::Rect> column;
  // The column's painted boxes, which the unfolded card keeps clear too.
  std::vector<windowsui::Rect> colPaint;
  int left = 0;
  homeGeo g;
  view v;
  bool splash = false;
};

// What the notice slot asks of the app; an empty function does nothing (or answers false).
struct noticePorts {
  std::function<updSnap()> updater;
  std::function<std::vector<std::string>()> loadDismissed;
  std::function<void(const std::vector<std::string>&)> saveDismissed;
  std::function<bool()> reduceMotion;
  // The home screen is current and the window is visible and not minimised.
  std::function<bool()> homeShown;
  std::function<void()> refreshLayout;
  std::function<void()> focusMain;
  // A blocking pipe exchange, on the follow task.
  std::function<windowsipc::Response(const base::Context&, const windowsipc::Request&)> call;
  // Runs a closure on the window thread; false when the window is gone.
  std::function<bool(std::function<void()>)> post;
  std::function<void()> postStatus;
  std::function<void()> autoClick;
  std::function<void(int tab)> goTab;
  std::function<void(std::string_view url)> openURL;
  std::function<void()> startUpdate;
  std::function<void(const std::string& iso)> focusDoor;
  // The scene key of a fresh view snapshot.
  std::function<std::string()> sceneKeyNow;
  // Focus to the card's link (else its close button), or to its title button.
  std::function<void()> focusCardAction, focusCardTitle;
};

// The notice slot. Window thread only, but for the follow task it owns. Fades are timed on
// the monotonic clock: the clock card asks users to set their wall clock, which must not
// stall or skip a fade.
class noticeSlot {
 public:
  noticeSlot(base::Clock& clock, noticePorts ports);
  ~noticeSlot();
  noticeSlot(const noticeSlot&) = delete;
  noticeSlot& operator=(const noticeSlot&) = delete;

  noticeOpt wantNotice(const view& v, bKind kind);
  void followPlace(const view& v);
  void noticeSync(const view& v, bKind kind);
  bool noticeShown() const;
  double noticeAlpha();
  bool noticeFading();
  // moving: the scene's motion test reports one of its flags (true without a scene).
  std::vector<windowsui::Rect> noticeFrame(std::vector<windowsui::Rect> rects, bool moving);
  void dismissNotice(const std::string& key);
  void noticeAct(std::string_view action);
  std::vector<std::string> dismissedList();

  // The card's title button unfolds it; its collapse button, Esc and a press beside it fold it.
  void unfoldNotice(const std::string& key);
  // False when nothing was unfolded.
  bool foldNotice();

  noticeCardOut& card() { return card_; }
  // Part of the card's layout.
  void setRect(windowsui::Rect r) { rect_ = r; }
  windowsui::Rect rect() const { return rect_; }
  void unfold(std::string key, std::string scene_key) {
    unfolded_ = std::move(key);
    unfold_scene_ = std::move(scene_key);
  }
  const std::string& unfolded() const { return unfolded_; }
  const noticeOpt& current() const { return cur_; }
  bool fadingOut() const { return out_at_.has_value(); }
  const std::string& followedFrom() const { return followed_from_; }

  // Cancels the follow task and waits for it; the app calls it on close.
  void stop();

 private:
  void readDismissed();
  base::Clock& clock_;
  noticePorts p_;
  noticeOpt cur_;
  base::MonoTime in_at_{};
  std::optional<base::MonoTime> out_at_;
  windowsui::Rect rect_;
  noticeCardOut card_;
  std::vector<std::string> dismissed_;
  bool dismissed_known_ = false;
  std::string unfolded_, unfold_scene_;
  bool focus_main_ = false;
  std::string followed_from_;
  std::shared_ptr<int> alive_;
  base::CancelableContext task_ctx_;
  std::thread task_;
};

class pageKit;
// The card for the current notice, laid out and placed; the areas to add to the home page,
// none when no card is shown.
std::vector<windowsui::AreaPtr> noticeCard(noticeSlot& slot, pageKit& kit, const noticeCardIn& in);

}  // namespace numir::app
