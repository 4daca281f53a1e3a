// The installer's version comparison and its reading of switch values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/text.h"

namespace numir::setup {

// The numbers of a version text: blanks trimmed, one leading "v" dropped, cut at the first
// "-", "+" or blank, split at "."; a part that is no decimal integer counts as 0.
std::vector<int64_t> versionParts(std::string_view v);
// -1, 0 or 1 as a is older than, equal to or newer than b; a missing part counts as 0.
int cmpVersion(std::string_view a, std::string_view b);

// A switch's value: the argument after one equal to the name (case folded), or the rest of
// one that begins with the name and "=", double quotes at either end stripped; the default
// when none qualifies.
std::string argValue(const std::vector<std::string>& args, std::string_view name, std::string_view def);

// Whether a work area of height physical pixels at dpi is too low for the full window: below
// 476 logical pixels in integer arithmetic (dpi 0 counts as 96).
bool tightHeight(int64_t height, unsigned dpi);

// What a normal start knows when it picks its first page.
struct firstInputs {
  bool removing = false;
  std::string retry;                     // "rules", "stuck" or empty
  std::pair<bool, std::string> payload;  // PayloadComplete's answer
  WindowsCheck windows;
  std::string installed;                 // the Uninstall record's DisplayVersion, empty when none
  Facts facts;                           // the facts so far (folder, space needed)
};
// The first page, its facts and what comes with it.
struct firstChoice {
  Page page;
  Facts facts;
  bool upgrade = false;     // a version is installed
  bool writeRetry = false;  // the RunOnce retry value is written again
  std::string detail;       // a line for the setup report, empty when none
  std::string title;        // the window's title
};
// The first rule that applies: a retried removal, the removal offer, an incomplete payload,
// an unsupported Windows, an installed version (same, older, newer), else the welcome page.
firstChoice chooseFirst(const firstInputs& in);

}  // namespace numir::setup
