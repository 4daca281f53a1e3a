/*
 * Turns starting at sign-in on and off through a value under the current user's Run key, and
 * reports whether it is there. Nothing is cached: each call opens the key with just the access it
 * needs and closes it again, so the registry alone holds the setting.
 */
#include <windows.h>

#include <string>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/windows_entry.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::app {

namespace {

bool runKeyOpenFor(REGSAM access, HKEY* key) {
  std::wstring path = base::UTF8ToWide(kRunKey);
  return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, key) == ERROR_SUCCESS;
}

base::Error systemError(const char* what, DWORD code) {
  return base::Errorf("app: %s: system error %d", what, static_cast<int64_t>(code));
}

}  // namespace

// Only the value's presence counts; its command is not compared with this program's path. A key
// that cannot be opened reads as off.
bool autostartOn() {
  HKEY key;
  if (!runKeyOpenFor(KEY_QUERY_VALUE, &key)) return false;
  std::wstring name = base::UTF8ToWide(kRunValueName);
  LSTATUS st = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

base::Status setAutostart(bool on) {
  HKEY key;
  if (!runKeyOpenFor(KEY_SET_VALUE, &key)) return base::Fail(systemError("open the Run key", ERROR_ACCESS_DENIED));
  std::wstring name = base::UTF8ToWide(kRunValueName);
  base::Status result = base::Ok();
  if (on) {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // A path that does not fit is cut and returns the full buffer size, so that case must fail
    // too.
    if (n == 0 || n >= std::size(buf)) {
      result = base::Fail(systemError("find the program's path", GetLastError()));
    } else {
      std::wstring data = base::UTF8ToWide(runValueText(base::WideToUTF8(std::wstring_view(buf, n))));
      // The size is in bytes and includes the closing zero: 17 characters give 36.
      std::u16string size_of(data.begin(), data.end());
      LSTATUS st = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                  runValueSize(size_of));
      if (st != ERROR_SUCCESS) result = base::Fail(systemError("write the Run value", static_cast<DWORD>(st)));
    }
  } else {
    // A value already gone counts as success, so turning off twice is no error.
    LSTATUS st = RegDeleteValueW(key, name.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) {
      result = base::Fail(systemError("delete the Run value", static_cast<DWORD>(st)));
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace numir::app
