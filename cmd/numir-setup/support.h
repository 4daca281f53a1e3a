// The installer's language, its judgement of the running Windows, the space an install
// needs and the code shown for an error. Pure: the platform supplies the facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::setup {

enum class Lang { kRussian, kEnglish };

// The process-wide language: set once at start, read by every text.
void SetLanguage(Lang lang);
Lang Language();
inline bool English() { return Language() == Lang::kEnglish; }

// "en" or "ru" from the "--lang" switch (next argument or joined with "="), in any case.
std::optional<Lang> langFlag(const std::vector<std::string>& args);
// The desktop application's choice from the text of its settings file: "lang" exactly
// "en" or "ru"; anything else, bad JSON or no file answers nothing.
std::optional<Lang> appPrefsLang(const std::optional<std::string>& app_json);
// GetUserDefaultUILanguage's primary language (its low 10 bits) is Russian.
bool systemIsRussian(uint16_t ui_language);
// The flag, then the application's choice, then the system's language.
Lang setupLanguage(const std::vector<std::string>& args, const std::optional<std::string>& app_json,
                   uint16_t ui_language);

struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};
inline constexpr uint16_t kMachineArm64 = 0xAA64;

struct WindowsCheck {
  int unsupported = 0;  // 0 supported, 1 before Windows 10, 3 ARM64, 4 Windows 10 before 2004
  std::string name;
};
// native_machine: what IsWow64Process2 reports as the native machine, 0 when unknown.
WindowsCheck checkWindows(const WindowsVersion& v, uint16_t native_machine);
std::string windowsName(const WindowsVersion& v);
std::string win10Name(uint32_t build);

// MiB an install needs for payload_bytes of payload plus the installer's own copy.
int64_t needMB(int64_t payload_bytes, int64_t installer_bytes);

// "0x%08X" of the HRESULT of the first non-zero system code in the chain, else "-".
std::string errorCode(const base::Error& err);

struct ElevateResult {
  bool started = false;
  int64_t exit_code = 0;
  base::Error err;
};
// What a failed start of the elevated half means: the user declining the prompt (1223) is
// no error; anything else is "не удалось запросить права администратора: %v".
ElevateResult elevationRefused(uint32_t code);

// UTF-16 with a terminating zero for a Windows call; none for a text holding a zero.
std::optional<std::u16string> utf16p(std::string_view s);

// The error of a Windows call that failed with code: the system's text, carrying the code.
base::Error WinError(int64_t code);

}  // namespace numir::setup
