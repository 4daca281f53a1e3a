/*
 * Connects the report to Windows: the profile folder from the shell, the tg handler from the
 * registry, and addresses opened through windowsui.
 */
#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <string>

#include "cmd/numir-app/pages/support.h"
#include "internal/base/encoding.h"
#include "internal/windowsui/services.h"

namespace numir::app {

namespace {

std::string profileFolder() {
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path) == S_OK && path) out = base::WideToUTF8(path);
  // Runs on failure too; freeing a null pointer does nothing.
  CoTaskMemFree(path);
  return out;
}

std::optional<std::string> readDefault(bool per_user, std::string_view subkey) {
  HKEY root = per_user ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
  std::wstring path = base::UTF8ToWide(subkey);
  HKEY key;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  wchar_t buf[2048];
  // Leaves room for one more character. A longer value makes the query fail and reads as none.
  DWORD type = 0, size = sizeof(buf) - sizeof(wchar_t);
  LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Bytes to characters. Stored strings may or may not end in a zero, so trailing ones are cut:
  // "tg.exe" with its terminator is 14 bytes, 7 characters, then 6.
  size_t n = size / sizeof(wchar_t);
  while (n > 0 && buf[n - 1] == 0) --n;
  return base::WideToUTF8(std::wstring_view(buf, n));
}

}  // namespace

supportSystem windowsSupportSystem() {
  supportSystem s;
  s.homeFolder = profileFolder;
  s.telegramInstalled = [] { return telegramInstalledIn(readDefault); };
  s.openURL = [](std::string_view url) { windowsui::OpenURL(url); };
  return s;
}

}  // namespace numir::app
