// The service's plain-text log: lines stamped with UTC milliseconds, rotated into numbered
// older files before a write would take the file past its bound.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/os.h"
#include "internal/base/time.h"

namespace numir::boundedlog {

inline constexpr int64_t kDefaultMaxSize = 2097152;
inline constexpr int kDefaultKeep = 3;
// Longest text of one line, after cleaning.
inline constexpr size_t kMaxLineText = 4096;

inline const base::Error ErrNoPath = base::NewError("boundedlog: no path");
// A line dropped because the file could not be rotated and already holds twice its bound.
inline const base::Error ErrFull =
    base::NewError("boundedlog: the log could not be rotated and is full");

// The text made fit for one line: invalid UTF-8 becomes U+FFFD, and every control character,
// DEL, U+2028 and U+2029 becomes "?", so that no text can forge a line of its own.
std::string logSafe(std::string_view text);
// The text of one line as Line writes it: cleaned by logSafe and cut at kMaxLineText bytes.
std::string lineText(std::string_view text);

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Appends the bytes as they are, rotating first when they would pass the bound.
  base::Result<size_t> Write(std::string_view bytes);
  // A stamped line of the cleaned text, cut at kMaxLineText bytes; errors are dropped.
  void Line(std::string_view text);
  base::Status Close();
  // The current file, then each older file that exists, newest first.
  std::vector<std::string> Files() const;
  // Lines dropped since the last successful rotation.
  int64_t Dropped() const;

 private:
  friend base::Result<std::unique_ptr<Writer>> Open(std::string_view path, int64_t max_size, int keep,
                                                    base::Clock* clock);
  Writer(std::string path, int64_t max_size, int keep, base::Clock& clock)
      : path_(std::move(path)), max_size_(max_size), keep_(keep), now_(clock) {}
  base::Status openLocked();
  base::Status rotateLocked();
  // The file set aside becomes .1, the older ones shifting up; on failure they are put back.
  base::Status shiftInLocked(const std::string& aside);
  std::string Stamp(std::string_view text);

  mutable std::mutex mu_;
  const std::string path_;
  const int64_t max_size_;
  const int keep_;
  std::optional<base::File> f_;  // guarded by mu_
  int64_t size_ = 0;             // guarded by mu_
  int64_t dropped_ = 0;          // guarded by mu_
  base::Clock& now_;
};

// Opens (creating the directory with 0700 and the file with 0600; on Windows the file's access
// list lets only the system and the administrators in). A size of 0 or less, or a keep of 0 or
// less, takes the default; no clock takes the system's.
base::Result<std::unique_ptr<Writer>> Open(std::string_view path, int64_t max_size = 0, int keep = 0,
                                           base::Clock* clock = nullptr);

}  // namespace numir::boundedlog
