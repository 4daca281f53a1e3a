#include "internal/windowsui/theme.h"

namespace numir::windowsui {

// No registry and no settings here: every reading fails, as an unreadable one does.
SystemReader PlatformSystemReader() {
  SystemReader r;
  r.personalize_dword = [](std::string_view) -> std::optional<uint32_t> { return std::nullopt; };
  r.high_contrast_flags = []() -> std::optional<uint32_t> { return std::nullopt; };
  return r;
}

}  // namespace numir::windowsui
