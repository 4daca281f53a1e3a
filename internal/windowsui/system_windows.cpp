/*
 * Reads the theme-related system settings, the current user's Personalize registry values and the
 * high contrast flags, through procedures bound on first use. A missing procedure or a failed call
 * gives no value, so a caller can tell an unreadable setting from a stored 0.
 */
#include <windows.h>

#include "internal/base/encoding.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/startup.h"
#include "internal/windowsui/theme.h"

namespace numir::windowsui {

namespace {

using RegGetValueFn = LONG WINAPI(HKEY, LPCWSTR, LPCWSTR, DWORD, LPDWORD, PVOID, LPDWORD);
using SystemParametersInfoFn = BOOL WINAPI(UINT, UINT, PVOID, UINT);

const windowsdll::LazyProc<RegGetValueFn>& RegGetValueProc() {
  static const windowsdll::LazyProc<RegGetValueFn> p(Library("advapi32.dll"), "RegGetValueW");
  return p;
}

const windowsdll::LazyProc<SystemParametersInfoFn>& SpiProc() {
  static const windowsdll::LazyProc<SystemParametersInfoFn> p(Library("user32.dll"), "SystemParametersInfoW");
  return p;
}

}  // namespace

SystemReader PlatformSystemReader() {
  SystemReader r;
  r.personalize_dword = [](std::string_view value) -> std::optional<uint32_t> {
    auto* fn = RegGetValueProc().Get();
    if (!fn) return std::nullopt;
    std::wstring name = base::UTF8ToWide(value);
    // RRF_RT_REG_DWORD refuses a value of another type, so success means these four bytes were
    // filled.
    DWORD data = 0, size = sizeof(data);
    LONG rc = fn(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 name.c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return uint32_t(data);
  };
  // The flags are handed on whole; testing a single bit is left to the caller.
  r.high_contrast_flags = []() -> std::optional<uint32_t> {
    auto* fn = SpiProc().Get();
    if (!fn) return std::nullopt;
    HIGHCONTRASTW hc{};
    hc.cbSize = 16;
    if (!fn(SPI_GETHIGHCONTRAST, 16, &hc, 0)) return std::nullopt;
    return uint32_t(hc.dwFlags);
  };
  return r;
}

}  // namespace numir::windowsui
