/*
 * Finds, reads and writes the preferences file. Reading is lenient: loadPrefs and readFirstRun
 * both go through decodePrefs and fall back to defaults. Writing is strict about the folder and
 * the replacement, and writePrefs doesn't consult prefsSavable, so that question is the caller's
 * to ask first.
 */
#include "cmd/numir-app/core/prefs.h"

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::app {

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

}  // namespace

std::string prefsDir(std::string_view roaming) {
  if (roaming.empty()) return {};
  std::string dir(roaming);
  // Avoids a doubled separator: on Windows both "C:\R" and "C:\R\" give "C:\R\NUMIR".
  if (dir.back() != kSep && dir.back() != '/') dir.push_back(kSep);
  dir += "NUMIR";
  return dir;
}

std::string prefsPath(std::string_view roaming) {
  std::string dir = prefsDir(roaming);
  if (dir.empty()) return {};
  return dir + kSep + "app.json";
}

std::string encodePrefs(const prefs& p) {
  auto text = base::json::Marshal(p);
  // Strings and integers always encode.
  return text ? *text : std::string();
}

prefs decodePrefs(std::string_view text) {
  prefs out;
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return out;
  // Member by member, so that one of the wrong type costs only its own field.
  for (const base::json::Member& m : parsed->members()) {
    // Decoding goes into a copy, so a member that fails can't leave out half changed; of repeated
    // members the last good one wins.
    prefs next = out;
    base::json::Value one = base::json::Value::Object({m});
    if (base::json::DecodeValue(one, text, next)) out = std::move(next);
  }
  return out;
}

prefs loadPrefs(std::string_view path) {
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  return decodePrefs(*text);
}

bool prefsSavable(std::string_view path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Is(text.error(), base::ErrNotExist);
  auto parsed = base::json::Parse(*text);
  return parsed && parsed->is_object();
}

firstRunFacts readFirstRun(std::string_view path) {
  firstRunFacts f;
  if (path.empty()) return f;
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a file known to be absent counts as not found; a failed read leaves both other facts at
    // false.
    f.prefsFound = !base::Is(text.error(), base::ErrNotExist);
    return f;
  }
  prefs p = decodePrefs(*text);
  f.firstRunSeenAtStart = p.first_run_seen;
  f.soundOffAtStart = p.sound_off;
  return f;
}

base::Status writePrefs(std::string_view path, const prefs& p) {
  if (path.empty()) return base::Ok();
  size_t cut = path.find_last_of("/\\");
  // A bare file name, or a file directly under the root, has no folder to create.
  if (cut != std::string_view::npos && cut > 0) NUMIR_TRY_STATUS(base::MkdirAll(path.substr(0, cut), 0700));
  return durable::WriteFile(path, encodePrefs(p), 0600);
}

}  // namespace numir::app
