#include "internal/windowsui/services.h"

#include <cstring>

#include "internal/base/encoding.h"

namespace numir::windowsui {

void OpenURLWith(const ServicesApi& api, std::string_view target) {
  if (target.empty()) return;
  api.shell_open(base::UTF8ToUTF16(target));
}

bool CopyTextWith(const ServicesApi& api, uintptr_t hwnd, std::string_view text) {
  std::u16string units = base::UTF8ToUTF16(text);
  if (units.find(u'\0') != std::u16string::npos) return false;
  units.push_back(u'\0');
  if (!api.open_clipboard(hwnd)) return false;
  api.empty_clipboard();
  bool ok = false;
  size_t bytes = units.size() * sizeof(char16_t);
  if (uintptr_t block = api.global_alloc(bytes)) {
    if (void* p = api.global_lock(block)) {
      std::memcpy(p, units.data(), bytes);
      api.global_unlock(block);
      ok = api.set_clipboard_text(block);
    }
    // Until the clipboard took it, the block is ours.
    if (!ok) api.global_free(block);
  }
  api.close_clipboard();
  return ok;
}

bool ReduceMotionWith(const ServicesApi& api) {
  auto v = api.client_area_animation();
  return v.has_value() && *v == 0;
}

// Windows lets only the foreground process bring a window forward; the second start is it
// (the user just started it), so it hands that right to the first before asking it to show.
bool ShowRunningWith(const ServicesApi& api, std::string_view cls, int64_t wait_ms) {
  std::u16string c = base::UTF8ToUTF16(cls);
  int64_t until = api.monotonic_ms() + wait_ms;
  for (;;) {
    if (uintptr_t h = api.find_window(c)) {
      if (uint32_t pid = api.window_process(h)) api.allow_foreground(pid);
      (void)api.post_show(h);  // a lost post leaves the first instance as it was
      return true;
    }
    if (api.monotonic_ms() >= until) return false;
    api.pause_ms(50);
  }
}

AdapterIdentity AdapterCache::Get(const ServicesApi& api) {
  std::call_once(once_, [&] { id_ = api.query_adapter(); });
  return id_;
}

void OpenURL(std::string_view target) { OpenURLWith(PlatformServices(), target); }
bool CopyText(uintptr_t hwnd, std::string_view text) { return CopyTextWith(PlatformServices(), hwnd, text); }
bool ReduceMotion() { return ReduceMotionWith(PlatformServices()); }
bool ShowRunning(std::string_view cls, int64_t wait_ms) { return ShowRunningWith(PlatformServices(), cls, wait_ms); }
AdapterIdentity AdapterInfo() {
  static AdapterCache cache;
  return cache.Get(PlatformServices());
}

}  // namespace numir::windowsui
