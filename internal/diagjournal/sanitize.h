// Sanitizers: every event field reduced to its closed vocabulary, a bounded number, an
// identifier of a fixed form or a word-list-filtered text; the same for free-text
// details and the facts a caller attaches to an export. None of them fails, and none
// changes what it is given (sanitizeEvent works on the caller's own copy).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/regex.h"
#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

void sanitizeEvent(Event& event);
// A sanitized copy; the argument is left as it was.
Event SanitizedEvent(const Event& event);

std::string SanitizeDetail(std::string_view text);
std::string SanitizeCarrier(std::string_view name);
std::string passesDoor(std::string_view door);
std::string ShortDoor(std::string_view door);
std::string SanitizeVersion(std::string_view version);
std::string keepRe(const base::Regex& pattern, std::string_view value);
std::optional<CarryChecks> sanitizeChecks(const std::optional<CarryChecks>& checks);
bool plannerWordsOnly(std::string_view text);
std::string SanitizeFact(std::string_view key, std::string_view value);
std::map<std::string, std::string> SanitizeFacts(const std::map<std::string, std::string>& facts);

}  // namespace numir::diagjournal
