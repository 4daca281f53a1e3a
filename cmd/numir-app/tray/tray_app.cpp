/*
 * Applies the tray model to the shell: each status sets the tip, redraws the icon if needed and
 * may raise balloons. What was last drawn, the balloon memory and the last balloon's kind and time
 * are kept between calls.
 */
#include "cmd/numir-app/tray/tray_app.h"

namespace numir::app {

void appTray::dropTrayIcons() {
  shell_.dropTrayIcons();
  // Makes the next updateTray set the icon even if its state is unchanged.
  tray_ready_ = false;
}

void appTray::updateTray(const view& v) {
  numir::app::lang l(v.l);
  trayModelRec m = trayModel(v.reachable, l, now_(), v.st);
  shell_.setTrayTip(trayTip(v.reachable, l, m));
  if (!taskbar_known_) {
    taskbar_dark_ = shell_.taskbarDark();
    taskbar_known_ = true;
  }
  if (tray_ready_) {
    // The tip is already refreshed above, so only the icon call is skipped.
    if (m.icon == tray_state_ && taskbar_dark_ == tray_dark_) return;
    // Icons kept by the shell were made for the old taskbar colour, so they go before setTrayIcon.
    if (taskbar_dark_ != tray_dark_) dropTrayIcons();
  }
  tray_state_ = m.icon;
  tray_dark_ = taskbar_dark_;
  tray_ready_ = true;
  shell_.setTrayIcon(m.icon);
}

void appTray::trayNotices(const view& v, bool window_visible) {
  auto [balloons, memo] =
      decideNotices(v.reachable, window_visible, numir::app::lang(v.l), now_(), notice_memo_, v.st);
  notice_memo_ = std::move(memo);
  for (const auto& b : balloons) notify(kStatusBalloon, b.title, b.body);
}

void appTray::notify(int kind, std::string_view title, std::string_view body) {
  last_notice_kind_ = kind;
  last_notice_at_ = now_();
  shell_.notify(title, body);
}

bool appTray::noticeOpensSettings(std::string_view upd_phase) {
  base::Time t = now_();
  bool settings = upd_phase == "available" || upd_phase == "must";
  if (last_notice_kind_ != 0 && last_notice_at_) {
    base::Duration ago = t.Sub(*last_notice_at_);
    // A clock set back makes ago negative, and the updater's phase then decides.
    if (ago >= base::Duration(0) && ago <= 120 * base::Second) settings = last_notice_kind_ == kUpdateBalloon;
  }
  return settings;
}

int appTray::menu(const view& v) {
  return shell_.popupMenu(trayMenuFor(v.reachable, numir::app::lang(v.l), now_(), v.st));
}

}  // namespace numir::app
