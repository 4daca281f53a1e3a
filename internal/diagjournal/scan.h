// The privacy scanner: the last gate before anything of the journal leaves the machine.
// It reports every reason why a JSON document, or one string under a JSON key, might
// identify the user, the network or a server, and never changes what it scans. Pure
// functions over tables built at start; any thread may call them at any time.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

inline constexpr std::string_view kScannerID = "diagjournal-privacyscan-1";

// The keys an export may hold outside its facts.
const std::set<std::string, std::less<>>& KnownJSONKeys();

// Findings sorted by path; {"$", "not_json"} when data is no JSON.
std::vector<Finding> ScanJSON(std::string_view data);

// The rules value trips under key (the JSON key it stands under; "" for a free value).
std::vector<std::string> ScanString(std::string_view key, std::string_view value);

bool looksIPv6(std::string_view text);

}  // namespace numir::diagjournal
