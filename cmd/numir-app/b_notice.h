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

#include "cmd/numir-app/b_model.h"
#include "cmd/numir-app/service.h"
#include "cmd/numir-app/strings.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"
#include "internal/windowsui/shared.h"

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

inline constexpr size_t kDismissedMax = 50;
inline constexpr base::Duration kNoticeIn = 200 * base::Millisecond;
inline constexpr base::Duration kNoticeOut = 150 * base::Millisecond;
inline constexpr base::Duration kNoticeFading = 250 * base::Millisecond;
inline constexpr std::string_view kFollowReason = "выбранный сервер страны сменился";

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
  std::vector<std::string> dismissed_;
  bool dismissed_known_ = false;
  std::string unfolded_, unfold_scene_;
  bool focus_main_ = false;
  std::string followed_from_;
  std::shared_ptr<int> alive_;
  base::CancelableContext task_ctx_;
  std::thread task_;
};

}  // namespace numir::app
