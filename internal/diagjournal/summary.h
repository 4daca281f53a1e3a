// The short English account of the recent attempts that opens an export.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/diagjournal/record.h"

namespace numir::diagjournal {

// records: newest first; at most n of them are told.
std::vector<std::string> summaryLines(const std::vector<AttemptRecord>& records, size_t n);
// nextStart: the start of the next newer attempt, empty when unknown.
std::vector<std::string> attemptSummary(std::string_view nextStart, const AttemptRecord& record);
std::string skewWords(int64_t seconds);

}  // namespace numir::diagjournal
