// Durable whole-file replacement: a reader sees the old content or the new, never a mix,
// and the caller learns exactly how far a write got.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::durable {

// Which content is live after a write.
class Outcome {
 public:
  constexpr Outcome() = default;
  constexpr explicit Outcome(int v) : v_(v) {}
  constexpr int value() const { return v_; }
  bool Replaced() const { return v_ == 2 || v_ == 3; }
  bool Durable() const { return v_ == 3; }
  bool Trustworthy() const { return v_ == 3; }
  // "" for a value outside the table.
  std::string_view String() const;
  constexpr bool operator==(const Outcome&) const = default;

 private:
  int v_ = 0;
};

inline constexpr Outcome OutcomeUnknown{0};
inline constexpr Outcome OutcomeNotReplaced{1};
inline constexpr Outcome OutcomeReplacedNotDurable{2};
inline constexpr Outcome OutcomeDurable{3};

// The step that failed.
using Step = std::string_view;
inline constexpr Step StepCreateTemp = "create-temp";
inline constexpr Step StepWrite = "write";
inline constexpr Step StepFchmod = "fchmod";
inline constexpr Step StepFsyncData = "fsync-data";
inline constexpr Step StepCloseData = "close-data";
inline constexpr Step StepRename = "rename";
// After the rename: the directory entry flushed (POSIX). A failure gives
// replaced-not-durable: the new content is live but may not survive a crash.
inline constexpr Step StepFsyncDir = "fsync-dir";

struct Ownership {
  int64_t UID = 0;
  int64_t GID = 0;
  std::string String() const;
};

struct Result {
  durable::Outcome Outcome = OutcomeNotReplaced;
  std::string FailedAt;  // empty on success and for an empty path
  base::Error Err;
  int64_t Errno = 0;  // the OS error code anywhere in Err's chain
  base::Error CleanupErr;
  std::string Path;
  std::string Temp;
  int64_t Bytes = 0;

  // No error when durable; otherwise says which content is live and why.
  base::Error Error() const;
  std::string String() const;
};

// Permission bits as on POSIX; on Windows only the owner-write bit matters.
using Mode = uint32_t;

// The clock dates the path's stale temporaries, which a write clears away.
Result WriteWith(std::string_view path, std::string_view data, Mode mode, std::optional<Ownership> owner,
                 base::Clock& clock = base::SystemClock());
base::Status WriteFile(std::string_view path, std::string_view data, Mode mode,
                       base::Clock& clock = base::SystemClock());

// Puts a file the caller has written and flushed to disk itself in place of path: one
// rename under the path's lock (write-through on Windows), then the directory flushed.
// The temporary is removed when the rename fails. Steps: rename, fsync-dir.
Result ReplaceWith(std::string_view temp, std::string_view path);

// Runs fn while holding the lock that serialises this package's writers of path, so that
// a read-compare-remove of that path cannot interleave with a write of it. fn must not
// write path through this package: the lock is not recursive.
void WithPathLock(std::string_view path, const std::function<void()>& fn);

// Creates the directory and its parents (that error is returned), then flushes the
// parent directory, ignoring any error of the flush.
base::Status MkdirAllSync(std::string_view dir, Mode mode);

struct OwnerInfo {
  Ownership owner;
  bool known = false;
  base::Error err;
};
OwnerInfo OwnerOf(std::string_view path);

}  // namespace numir::durable
