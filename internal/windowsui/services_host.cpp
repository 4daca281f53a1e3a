#include "internal/windowsui/services.h"

namespace numir::windowsui {

// No shell, clipboard, settings or graphics adapters here: every call fails as a missing one
// does.
ServicesApi PlatformServices() {
  ServicesApi api;
  api.shell_open = [](const std::u16string&) {};
  api.open_clipboard = [](uintptr_t) { return false; };
  api.empty_clipboard = [] {};
  api.close_clipboard = [] {};
  api.global_alloc = [](size_t) { return uintptr_t(0); };
  api.global_lock = [](uintptr_t) -> void* { return nullptr; };
  api.global_unlock = [](uintptr_t) {};
  api.set_clipboard_text = [](uintptr_t) { return false; };
  api.global_free = [](uintptr_t) {};
  api.client_area_animation = []() -> std::optional<uint32_t> { return std::nullopt; };
  api.query_adapter = [] { return AdapterIdentity{}; };
  return api;
}

}  // namespace numir::windowsui
