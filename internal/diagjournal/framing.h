// The journal file's framing: each event one line, "%08x " CRC-32 of its JSON, the JSON,
// LF; and reading a file as such lines, with whatever follows the last LF as its torn tail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/os.h"
#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

inline constexpr size_t kReadBuffer = 64 * 1024;

// The framed line of e. ErrRecordTooLarge when even the event without detail and v2 does
// not fit maxLineBytes; the encoder's error when the event cannot be encoded.
extern const base::Error ErrRecordTooLarge;  // "diagjournal: record too large"
Result<std::string> encodeLine(const Event& e, int64_t maxLineBytes);

enum class LineKind { kValid, kForeign, kCorrupt };
struct DecodedLine {
  LineKind kind = LineKind::kCorrupt;
  Event event;  // sanitized, for a valid line
};
// A line without its LF.
DecodedLine decodeLine(std::string_view line);

// One complete line as read: its text without the LF (empty when tooLong: longer than the
// read buffer, and not held), whether it holds more than white space, and its length
// with the LF.
struct LineRead {
  std::string_view line;
  bool tooLong = false, hasText = false;
  int64_t len = 0;
};
// The bytes after the last LF.
struct TornTail {
  int64_t bytes = 0;
  bool hasText = false;
  std::string text;  // empty when longer than the read buffer
};
// Reads f from offset to its end, calling fn for each complete line; fn's first error
// ends the read and is returned. tail, when given, is set even when the read fails.
base::Status readLines(base::File& f, int64_t offset, TornTail* tail,
                       const std::function<base::Status(const LineRead&)>& fn);

}  // namespace numir::diagjournal
