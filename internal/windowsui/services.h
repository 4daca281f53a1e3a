// Small system services the programs call directly: opening an address with the shell, text
// on the clipboard, the reduced-motion setting and the first graphics adapter's identity.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace numir::windowsui {

struct AdapterIdentity {
  uint32_t vendor = 0, device = 0, flags = 0;  // flags bit 1: a software adapter
  bool available = false;
};

// The system calls behind the services; the process uses the real ones.
struct ServicesApi {
  std::function<void(const std::u16string& target)> shell_open;
  std::function<bool(uintptr_t hwnd)> open_clipboard;
  std::function<void()> empty_clipboard;
  std::function<void()> close_clipboard;
  // The steps of handing text to the clipboard: a movable global block (0 when it cannot be
  // made), its lock (null on failure), the unlock, the hand-over as Unicode text (the
  // clipboard owns the block only when it answers true) and the free of a block not handed over.
  std::function<uintptr_t(size_t bytes)> global_alloc;
  std::function<void*(uintptr_t block)> global_lock;
  std::function<void(uintptr_t block)> global_unlock;
  std::function<bool(uintptr_t block)> set_clipboard_text;
  std::function<void(uintptr_t block)> global_free;
  // The client-area animation setting, or empty when it cannot be read.
  std::function<std::optional<uint32_t>()> client_area_animation;
  std::function<AdapterIdentity()> query_adapter;
  // A second start: the first instance's window by class (0 when none), the process that owns
  // a window (0 unknown), AllowSetForegroundWindow for that process, posting msgShowWindow,
  // the monotonic milliseconds and a pause.
  std::function<uintptr_t(const std::u16string& cls)> find_window;
  std::function<uint32_t(uintptr_t hwnd)> window_process;
  std::function<void(uint32_t pid)> allow_foreground;
  std::function<bool(uintptr_t hwnd)> post_show;
  std::function<int64_t()> monotonic_ms;
  std::function<void(int ms)> pause_ms;
};
ServicesApi PlatformServices();

void OpenURL(std::string_view target);
bool CopyText(uintptr_t hwnd, std::string_view text);
bool ReduceMotion();
AdapterIdentity AdapterInfo();
// Waits up to wait_ms for the first instance's window of the class and asks it to show; false
// when no window came.
bool ShowRunning(std::string_view cls, int64_t wait_ms);

// The same with the calls given (tests).
void OpenURLWith(const ServicesApi& api, std::string_view target);
bool CopyTextWith(const ServicesApi& api, uintptr_t hwnd, std::string_view text);
bool ReduceMotionWith(const ServicesApi& api);
bool ShowRunningWith(const ServicesApi& api, std::string_view cls, int64_t wait_ms);
// A once-computed adapter answer.
class AdapterCache {
 public:
  AdapterIdentity Get(const ServicesApi& api);

 private:
  std::once_flag once_;
  AdapterIdentity id_;
};

}  // namespace numir::windowsui
