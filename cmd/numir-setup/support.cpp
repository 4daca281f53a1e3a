/*
 * Works out the facts the installer decides by or shows: its language, whether this Windows will
 * do, the space needed and the code of an error. The language is sought in the switch, then the
 * application's settings, then the system, and the first usable answer wins. setupLanguage only
 * returns its choice; it takes effect through SetLanguage, which has to come before the Windows
 * names are built, as their wording follows the current language. Beyond that one setting and a
 * constant table, results depend on the arguments alone.
 */
#include "cmd/numir-setup/support.h"

#include <atomic>
#include <map>

#include "cmd/numir-setup/text.h"
#include "cmd/numir-setup/text_internal.h"
#include "cmd/numir-setup/version.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"

namespace numir::setup {

using detail::LowerAscii;

namespace {

// Atomic, so any thread may read it without a lock; Russian until SetLanguage is called.
std::atomic<Lang> g_lang{Lang::kRussian};


// Matches lower case only. langFlag lowers its value first and appPrefsLang does not, so "EN"
// works as a switch but not in the settings file.
std::optional<Lang> LangOf(std::string_view code) {
  if (code == "en") return Lang::kEnglish;
  if (code == "ru") return Lang::kRussian;
  return std::nullopt;
}

const std::map<uint32_t, std::string_view>& Win10Releases() {
  static const std::map<uint32_t, std::string_view> table = {
      {10240, "1507"}, {10586, "1511"}, {14393, "1607"}, {15063, "1703"}, {16299, "1709"},
      {17134, "1803"}, {17763, "1809"}, {18362, "1903"}, {18363, "1909"}, {19041, "2004"},
      {19042, "20H2"}, {19043, "21H1"}, {19044, "21H2"}, {19045, "22H2"},
  };
  return table;
}

}  // namespace

void SetLanguage(Lang lang) { g_lang.store(lang); }
Lang Language() { return g_lang.load(); }

std::optional<Lang> langFlag(const std::vector<std::string>& args) {
  // Read as every other switch is: in any case, the value without its quotes.
  std::string value = argValue(args, "--lang", "");
  // No value and an unknown one such as "de" both end as no answer, which sends setupLanguage on
  // to its next source.
  if (value.empty()) return std::nullopt;
  return LangOf(LowerAscii(value));
}

std::optional<Lang> appPrefsLang(const std::optional<std::string>& app_json) {
  if (!app_json) return std::nullopt;
  auto doc = base::json::Parse(*app_json);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Member names match without regard to case, an exact match preferred.
  const base::json::Value* lang = doc->Find("lang");
  if (!lang) {
    // Runs to the end without stopping, so of several spellings such as "Lang" and "LANG" the last
    // in members() is taken.
    for (const auto& m : doc->members()) {
      if (LowerAscii(m.key) == "lang") lang = &m.value;
    }
  }
  if (!lang || !lang->is_string()) return std::nullopt;
  return LangOf(lang->text());
}

// The low 10 bits of 0x0419 are 0x19, Russian; those of 0x0409 are 0x09, English.
bool systemIsRussian(uint16_t ui_language) { return (ui_language & 0x3FF) == 0x19; }

Lang setupLanguage(const std::vector<std::string>& args, const std::optional<std::string>& app_json,
                   uint16_t ui_language) {
  if (auto l = langFlag(args)) return *l;
  if (auto l = appPrefsLang(app_json)) return *l;
  return systemIsRussian(ui_language) ? Lang::kRussian : Lang::kEnglish;
}

std::string win10Name(uint32_t build) {
  const auto& table = Win10Releases();
  auto it = table.find(build);
  // A build outside the table is named by its number alone, the same in both languages.
  if (it == table.end()) return base::Sprintf("Windows 10 (%d)", build);
  return base::Sprintf(typeset(English() ? "Windows 10 version %s (%d)" : "Windows 10 версии %s (%d)"),
                       it->second, build);
}

std::string windowsName(const WindowsVersion& v) {
  if (v.major == 6 && v.minor == 3) return "Windows 8.1";
  if (v.major == 6 && v.minor == 2) return "Windows 8";
  if (v.major == 6 && v.minor == 1) return "Windows 7";
  // Windows 11 also reports major version 10, so only the build tells it apart, and this test must
  // precede the plain Windows 10 one.
  if (v.major == 10 && v.build >= 22000) return base::Sprintf("Windows 11 (%d)", v.build);
  if (v.major == 10) return win10Name(v.build);
  return base::Sprintf("Windows %d.%d (%d)", v.major, v.minor, v.build);
}

// The version is judged before the processor, so an old Windows on ARM64 is reported as too old (1
// or 4), not as ARM. An unknown machine, 0, passes.
WindowsCheck checkWindows(const WindowsVersion& v, uint16_t native_machine) {
  if (v.major < 10) return {1, windowsName(v)};
  if (v.major == 10 && v.build < 19041) return {4, windowsName(v)};
  if (native_machine == kMachineArm64) {
    return {3, typeset(English() ? "Windows on ARM" : "Windows на ARM")};
  }
  return {0, ""};
}

int64_t needMB(int64_t payload_bytes, int64_t installer_bytes) {
  int64_t sum = payload_bytes + installer_bytes;
  // Below 20 MiB the answer is a flat 40. From there it is the whole mebibytes plus 20, so exactly
  // 20 MiB also gives 40 and there is no jump.
  if (sum < 20971520) return 40;
  return sum / 1048576 + 20;
}

std::string errorCode(const base::Error& err) {
  // Depth first through every cause, as Is walks them.
  std::vector<base::Error> stack{err};
  while (!stack.empty()) {
    base::Error e = stack.back();
    stack.pop_back();
    if (!e) continue;
    // A zero code does not end the search: the causes beneath that error are still looked at.
    if (auto code = e.os_code(); code && *code != 0) {
      // Builds a Win32 HRESULT from the low 16 bits: 32 becomes 0x80070020, and a code already in
      // that form comes out unchanged.
      uint32_t hr = 0x80070000u | (static_cast<uint32_t>(*code) & 0xFFFFu);
      return base::Sprintf("0x%08X", hr);
    }
    const auto& causes = e.causes();
    // Pushed in reverse so that the first cause is popped, and followed to its end, before the
    // second.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(*it);
  }
  return "-";
}

base::Error WinError(int64_t code) { return base::OSError(code); }

ElevateResult elevationRefused(uint32_t code) {
  // Nothing started and no error: a caller can tell a declined prompt from a failure only by the
  // empty err.
  if (code == 1223) return {};
  // The text as "%v" gives it; the system error stays the cause, so that the failure page
  // and the report still show its code.
  base::Error cause = WinError(code);
  return {false, 0, base::Error("не удалось запросить права администратора: " + cause.message(), {cause})};
}

std::optional<std::u16string> utf16p(std::string_view s) {
  // A Windows call would stop reading at an inner zero and act on a shortened text, so such text
  // is refused.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return base::UTF8ToUTF16(s);
}

}  // namespace numir::setup
