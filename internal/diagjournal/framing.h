// The journal file as framed lines: each event one line, "%08x " CRC-32 of its JSON, the
// JSON, LF. LineFile encodes and decodes lines, reads the file as lines from where its
// last read stopped, keeps whatever follows the last LF as the torn tail, appends over
// that tail and replaces the file whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/os.h"
#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

inline constexpr size_t kReadBuffer = 64 * 1024;

extern const base::Error ErrRecordTooLarge;  // "diagjournal: record too large"

enum class LineKind { kValid, kForeign, kCorrupt };
struct DecodedLine {
  LineKind kind = LineKind::kCorrupt;
  Event event;  // sanitized, for a valid line
};

// One complete line as read: its text without the LF (empty when too_long: longer than
// the read buffer, and not held), whether it holds more than white space, and its length
// with the LF.
struct LineRead {
  std::string_view line;
  bool too_long = false, has_text = false;
  int64_t len = 0;
};

// Not locked: its owner serialises the calls.
class LineFile {
 public:
  LineFile() = default;
  LineFile(std::string path, int64_t max_line_bytes) : path_(std::move(path)), max_line_bytes_(max_line_bytes) {}

  // The framed line of e. ErrRecordTooLarge when even the event without detail and v2
  // does not fit max_line_bytes; the encoder's error when the event cannot be encoded.
  static Result<std::string> Encode(const Event& e, int64_t max_line_bytes);
  Result<std::string> Encode(const Event& e) const { return Encode(e, max_line_bytes_); }
  // A line without its LF.
  static DecodedLine Decode(std::string_view line);

  // The bytes of the complete lines read or written so far, and whether no torn tail
  // follows them.
  int64_t Size() const { return size_; }
  bool TailOK() const { return torn_.bytes == 0; }

  // Reads what the file gained since the last read, calling on_line for each new
  // complete line. When what was read no longer holds (the file is missing, another
  // file, shorter than what was read, or a torn record already counted may now go on),
  // on_restart is called first and the file is read from its start. A failed read keeps
  // what it read and makes the next refresh start over.
  base::Status Refresh(const std::function<void()>& on_restart,
                       const std::function<void(const LineRead&)>& on_line);

  // Calls fn for each valid event of a complete line in file order; its first error ends
  // the walk and is returned. A missing file has no events.
  base::Status Each(const std::function<base::Status(const Event&)>& fn) const;

  // The torn tail's record when the file was cut just before its line feed: the line
  // feed the next append writes first completes it. Given once.
  std::optional<Event> CompletedTorn();

  // What a torn tail was once an append ended it with a line feed: nothing (no tail, or
  // the record already given by CompletedTorn), a newer-schema record, or damage.
  enum class TornEnd { kNone, kForeign, kCorrupt };
  // Appends a framed line in one write, over a torn tail on a line of its own.
  Result<TornEnd> Append(std::string_view line);

  // Writes the file anew through a temporary that replaces it in one rename; fill hands
  // its framed lines to put. A flush that fails does not stop the rewrite.
  using PutLine = std::function<base::Status(std::string_view line)>;
  base::Status Rewrite(const std::function<base::Status(const PutLine& put)>& fill);

 private:
  struct FileID {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileID&) const = default;
  };
  // The bytes after the last LF.
  struct TornTail {
    int64_t bytes = 0;
    bool has_text = false;  // more than white space
    std::string text;       // its bytes, when it is no longer than the read buffer
    bool noted = false;     // it held a whole record, already given by CompletedTorn
  };
  void Restart();

  std::string path_;
  int64_t max_line_bytes_ = 0;
  std::optional<FileID> file_;  // the file read, when its identity is known
  int64_t size_ = 0;
  TornTail torn_;
};

}  // namespace numir::diagjournal
