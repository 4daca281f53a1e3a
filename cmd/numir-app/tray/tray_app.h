// The app's notification-area icon: the tip and picture of a status, the status balloons and
// the memory that decides them, and the last balloon, which a click on one refers to.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/tray/tray_model.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowsui/tray.h"

namespace numir::app {

// What the tray asks of the system: the shell's notification-area calls.
class trayShell {
 public:
  virtual ~trayShell() = default;
  virtual base::Status addTrayIcon(std::string_view tip) = 0;
  // A balloon from the notification-area icon.
  virtual void notify(std::string_view title, std::string_view text) = 0;
  virtual void setTrayTip(std::string_view tip) = 0;
  // The drawn icon of a tray state; the shell keeps the icons it made until dropTrayIcons.
  virtual void setTrayIcon(int state) = 0;
  virtual void dropTrayIcons() = 0;
  virtual bool taskbarDark() = 0;
  // The menu at the cursor; the chosen id, 0 for none.
  virtual int popupMenu(const std::vector<windowsui::MenuItem>& items) = 0;
};

class appTray {
 public:
  // now is the app's clock, in the zone it keeps.
  appTray(trayShell& shell, std::function<base::Time()> now) : shell_(shell), now_(std::move(now)) {}

  // The tip, and the icon when its state or the taskbar's colour changed.
  void updateTray(const view& v);
  // The status balloons; every balloon goes through notify.
  void trayNotices(const view& v, bool window_visible);
  void notify(int kind, std::string_view title, std::string_view body);
  void dropTrayIcons();
  // The taskbar's colour is read again at the next updateTray.
  void forgetTaskbar() { taskbar_known_ = false; }
  // A balloon was clicked: whether it opens Settings. An update balloon of the last 2 minutes
  // does, another balloon of them does not; an older click follows the updater's phase.
  bool noticeOpensSettings(std::string_view upd_phase);
  // The status's menu at the cursor; the chosen id, 0 for none.
  int menu(const view& v);

 private:
  trayShell& shell_;
  std::function<base::Time()> now_;
  noticeMemo notice_memo_;
  int last_notice_kind_ = 0;
  std::optional<base::Time> last_notice_at_;
  int tray_state_ = 0;
  bool tray_dark_ = false, tray_ready_ = false;
  bool taskbar_known_ = false, taskbar_dark_ = false;
};

}  // namespace numir::app
