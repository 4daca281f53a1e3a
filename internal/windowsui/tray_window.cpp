// The window's notification-area icon and popup menus.
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

namespace {
constexpr uint32_t kMfString = 0x0, kMfGrayed = 0x1, kMfSeparator = 0x800;
constexpr uint32_t kTpmRightButton = 0x2, kTpmReturnCmd = 0x100;
}  // namespace

// Fills in what the records share and leaves the flags at zero: each caller names the fields the
// shell is to take over, and the rest travel along unused.
TrayRecord Window::trayData(const std::string& tip) {
  TrayRecord r;
  r.hwnd = platform_->Hwnd();
  r.callback = msgTrayCallback;
  r.icon = tray_.icon;
  r.tip = cutUnits(utf16(tip), kTipUnits);
  return r;
}

base::Status Window::AddTrayIcon(const std::string& tip) {
  // Explorer broadcasts this when the taskbar is made again (after a restart of Explorer), with
  // every icon gone.
  if (!tray_.taskbar_created) tray_.taskbar_created = platform_->RegisterMessage(u"TaskbarCreated");
  // Set before the add, so that a failed attempt can be repeated with the latest tip when the
  // taskbar is created.
  tray_.wanted = true;
  tray_.tip = tip;
  TrayRecord r = trayData(tip);
  r.flags = kNifMessage | kNifIcon | kNifTip;
  int64_t err = 0;
  if (!platform_->NotifyIcon(kNimAdd, r.Bytes(), &err))
    return std::unexpected(base::Errorf("windowsui: Shell_NotifyIcon(ADD): %v", base::OSError(err)));
  tray_.added = true;
  return {};
}

void Window::trayRecreated() {
  if (!tray_.wanted) return;
  // The new taskbar does not have the icon. Should the add fail, this stays false and later
  // changes are stored but not sent.
  tray_.added = false;
  (void)AddTrayIcon(tray_.tip);  // a failure waits for the next broadcast
}

void Window::SetTrayTip(const std::string& tip) {
  // Both sides are the uncut tip, so a change beyond the 127th unit still sends a record.
  if (!tray_.wanted || tip == tray_.tip) return;
  tray_.tip = tip;
  if (!tray_.added) return;
  TrayRecord r = trayData(tip);
  r.flags = kNifTip;
  int64_t err = 0;
  (void)platform_->NotifyIcon(kNimModify, r.Bytes(), &err);  // the result is not looked at
}

void Window::TrayNotice(const std::string& title, const std::string& text, bool quiet) {
  if (!tray_.added) return;
  TrayRecord r = trayData(tray_.tip);
  r.flags = kNifInfo;
  r.info_title = cutUnits(utf16(title), kInfoTitleUnits);
  r.info = cutUnits(utf16(text), kInfoUnits);
  r.info_flags = kNiifUser | kNiifLargeIcon | (quiet ? kNiifNoSound : 0);
  r.balloon_icon = tray_.notice_icon;
  int64_t err = 0;
  (void)platform_->NotifyIcon(kNimModify, r.Bytes(), &err);
}

void Window::RemoveTrayIcon() {
  // Cleared even when the icon was never added; otherwise the next taskbar broadcast would bring
  // it up after all.
  tray_.wanted = false;
  if (!tray_.added) return;
  tray_.added = false;
  int64_t err = 0;
  (void)platform_->NotifyIcon(kNimDelete, trayData("").Bytes(), &err);
}

void Window::SetTrayIcon(uintptr_t icon) {
  if (!tray_.wanted || icon == 0) return;
  // Kept also while the icon is missing, so the next add shows the newest picture.
  tray_.icon = icon;
  if (!tray_.added) return;
  TrayRecord r = trayData(tray_.tip);
  r.flags = kNifIcon;
  int64_t err = 0;
  (void)platform_->NotifyIcon(kNimModify, r.Bytes(), &err);
}

// Returns the ID of the chosen item, or 0 when nothing was chosen or no menu could be made, so an
// item meant to be chosen needs an ID other than 0.
int Window::PopupMenu(const std::vector<MenuItem>& items) {
  uintptr_t menu = platform_->CreatePopupMenu();
  if (!menu) return 0;
  int pos = 0;
  for (const auto& it : items) {
    if (it.Separator) {
      platform_->AppendMenuItem(menu, kMfSeparator, 0, u"");
    } else {
      platform_->AppendMenuItem(menu, kMfString | (it.Disabled ? kMfGrayed : 0), it.ID, utf16(it.Text));
      // The default is named by position, not by ID.
      if (it.Default) platform_->SetMenuDefaultItem(menu, pos);
    }
    // Separators count as well: an item after one separator and one entry is at position 2.
    ++pos;
  }
  auto [x, y] = platform_->CursorPos();
  // Windows closes the popup on a click elsewhere only if its owner is in the foreground, so this
  // has to precede the tracking call.
  platform_->SetForeground();
  int chosen = platform_->TrackPopupMenu(menu, kTpmReturnCmd | kTpmRightButton, x, y);
  // The null message makes the window's queue turn over once after the menu, which a tray menu
  // needs to open properly the next time.
  platform_->PostNull();
  platform_->DestroyMenu(menu);
  return chosen;
}

}  // namespace numir::windowsui
