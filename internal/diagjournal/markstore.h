// The marks file: the last committed and the last proven-carry path, read and replaced
// whole. Not locked: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/diagjournal/event.h"
#include "internal/diagjournal/marks.h"

namespace numir::diagjournal {

inline constexpr std::string_view kMarksName = "marks.json";

class MarksStore {
 public:
  MarksStore() = default;
  explicit MarksStore(std::string path) : path_(std::move(path)) {}

  struct Read {
    Marks marks;
    bool failed = false;  // an I/O error other than a missing file
  };
  // The marks as stored, sanitized; none when the file is missing, too long or not JSON.
  Read read() const;
  base::Status write(const std::optional<PathMark>& committed, const std::optional<PathMark>& proven);

  // The configuration an attempt ran under, as the journal's index knows it.
  struct ConfigRef {
    uint64_t revision = 0;
    std::string doc_digest;
  };
  // After e is appended: a connection or an operational carry proof becomes the
  // matching mark, the other mark kept.
  void note(const Event& e, const std::optional<ConfigRef>& config);

 private:
  std::string path_;
};

}  // namespace numir::diagjournal
