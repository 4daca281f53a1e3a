/*
 * Fills ServicesApi with inert calls, so the wrappers in services.cpp take their quiet paths:
 * OpenURL has no effect, and CopyText and ReduceMotion answer false.
 */
#include "internal/windowsui/services.h"

namespace numir::windowsui {

// No shell, clipboard, settings or graphics adapters here: every call fails as a missing one
// does.
ServicesApi PlatformServices() {
  ServicesApi api;
  api.shell_open = [](const std::u16string&) {};
  // CopyTextWith returns on this answer, before it reaches the block calls or the close.
  api.open_clipboard = [](uintptr_t) { return false; };
  api.empty_clipboard = [] {};
  api.close_clipboard = [] {};
  api.global_alloc = [](size_t) { return uintptr_t(0); };
  api.global_lock = [](uintptr_t) -> void* { return nullptr; };
  api.global_unlock = [](uintptr_t) {};
  api.set_clipboard_text = [](uintptr_t) { return false; };
  api.global_free = [](uintptr_t) {};
  api.client_area_animation = []() -> std::optional<uint32_t> { return std::nullopt; };
  // A default identity has available false, and AdapterInfo keeps that answer for the life of the
  // process.
  api.query_adapter = [] { return AdapterIdentity{}; };
  api.find_window = [](const std::u16string&) { return uintptr_t(0); };
  api.window_process = [](uintptr_t) { return uint32_t(0); };
  api.allow_foreground = [](uint32_t) {};
  api.post_show = [](uintptr_t) { return false; };
  api.monotonic_ms = [] { return int64_t(0); };
  api.pause_ms = [](int) {};
  return api;
}

}  // namespace numir::windowsui
