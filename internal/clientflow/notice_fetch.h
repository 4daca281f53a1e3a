// The notices document, fetched from the document mirrors only, with an ETag, and judged
// newer or not by its issuedAt.
#pragma once

#include <optional>
#include <string>

#include "internal/notice/notice.h"

namespace numir::clientflow {

struct NoticeResult {
  std::string Status;                  // "new", "same" or "none"
  std::optional<notice::Document> Doc;  // with "new" only
  std::string ETag;
  std::string Source;                  // the mirror that answered, empty when none did
};

}  // namespace numir::clientflow
