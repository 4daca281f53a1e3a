// The user's preferences: one line of compact JSON in the roaming profile, read once at start
// and rewritten whole on every change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::app {

struct prefs {
  std::string theme;
  std::string lang;
  bool tray_hint = false;
  int64_t win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  bool win_max = false;
  bool first_run_seen = false;
  bool sound_off = false;
  std::vector<std::string> dismissed_notices;
  std::string map_level;

  static constexpr std::string_view kJsonName = "main.prefs";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("theme", &prefs::theme), Field("lang", &prefs::lang),
                      Field("trayHint", &prefs::tray_hint, OmitEmpty), Field("winX", &prefs::win_x, OmitEmpty),
                      Field("winY", &prefs::win_y, OmitEmpty), Field("winW", &prefs::win_w, OmitEmpty),
                      Field("winH", &prefs::win_h, OmitEmpty), Field("winMax", &prefs::win_max, OmitEmpty),
                      Field("firstRunSeen", &prefs::first_run_seen, OmitEmpty),
                      Field("soundOff", &prefs::sound_off, OmitEmpty),
                      Field("dismissedNotices", &prefs::dismissed_notices, OmitEmpty),
                      Field("mapLevel", &prefs::map_level, OmitEmpty)};
  }
  friend bool operator==(const prefs&, const prefs&) = default;
};

// APPDATA's folder, then "NUMIR", then "app.json"; empty without a roaming folder.
std::string prefsPath(std::string_view roaming);
std::string prefsDir(std::string_view roaming);

std::string encodePrefs(const prefs& p);
// Never fails: text that is not a JSON object gives the defaults; a member of the wrong
// type keeps its default and the others are still taken; unknown members are dropped.
prefs decodePrefs(std::string_view text);
prefs loadPrefs(std::string_view path);

// The facts the splash and the connect sound take from the file as it was at start.
struct firstRunFacts {
  bool prefsFound = true;  // also when the path is unknown or the read failed for another reason
  bool firstRunSeenAtStart = false;
  bool soundOffAtStart = false;
  friend bool operator==(const firstRunFacts&, const firstRunFacts&) = default;
};
firstRunFacts readFirstRun(std::string_view path);
// Whether a save may replace the file: it does not exist, or it reads and holds a JSON object. A
// file that could not be read (held, a passing error) or is not one is kept as it is.
bool prefsSavable(std::string_view path);
// Creates the folder (0700) and replaces the file durably (0600): a reader, or the next
// start after a power cut, finds the old file or the new one, never an empty one.
base::Status writePrefs(std::string_view path, const prefs& p);

}  // namespace numir::app
