// The journal store: the events of one directory as checksummed JSON lines appended to
// attempts.jsonl, an index of the attempts kept in step with the file, retention that
// rewrites the file through a temporary, and the marks file beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/diagjournal/clock.h"
#include "internal/diagjournal/event.h"
#include "internal/diagjournal/framing.h"
#include "internal/diagjournal/markstore.h"

namespace numir::diagjournal {

struct Bundle;
struct BuildInfo;

inline constexpr std::string_view kJournalName = "attempts.jsonl";

struct Limits {
  int64_t max_attempts = 50;
  base::Duration max_age = 7 * 24 * base::Hour;
  int64_t max_events_per_attempt = 200;
  int64_t max_file_bytes = 2 * 1024 * 1024;
  int64_t max_line_bytes = 2048;
  base::Duration min_keep_age = 72 * base::Hour;
  int64_t max_bundle_bytes = 2 * 1024 * 1024;
};

struct Meta {
  std::string platform, app_version;
  int64_t build_number = 0;
  std::string os_version;
};

// What the export reads: each attempt's events in sequence order, the attempts oldest
// first, and the damaged and newer-schema line counts.
struct AttemptsRead {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Event>> events;
  int64_t corrupt = 0, foreign = 0;
};

class Journal {
 public:
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  base::Status Begin(std::string_view attemptId, std::string_view origin, const Header& header);
  base::Status Add(std::string_view attemptId, const Event& event);
  const Meta& meta() const { return meta_; }
  const Limits& limits() const { return limits_; }
  const std::string& Dir() const { return dir_; }
  const std::string& FilePath() const { return path_; }

  // Readers, each under the lock.
  Result<AttemptsRead> attempts();
  // Calls fn, under the lock, for each valid event of a complete line in file order; its
  // first error ends the walk and is returned.
  base::Status eachRecord(const std::function<base::Status(const Event&)>& fn);
  Result<std::vector<Event>> readAll();
  // The last committed and the last proven-carry mark.
  Result<Marks> marks();

  // The export bundle before facts, build, fitting and the final scan.
  Result<diagjournal::Bundle> Bundle();
  // The export's text, fitted to max_bundle_bytes and scanned whole. facts may be null.
  Result<std::string> BundleJSONWith(const std::map<std::string, std::string>* facts,
                                     const std::optional<BuildInfo>& build);

  // The index as tests look at it.
  struct IndexView {
    int64_t size = 0;
    bool tail_ok = true;
    int64_t corrupt = 0, foreign = 0;
    std::vector<std::string> order;
    int64_t events(std::string_view id) const;
    int64_t dropped(std::string_view id) const;
    std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> counts;  // events, dropped
  };
  IndexView indexForTesting();

 private:
  friend Result<std::unique_ptr<Journal>> OpenWithClocks(std::string_view, std::string_view, std::string_view,
                                                         int64_t, std::string_view, Limits,
                                                         JournalClocks);
  Journal() = default;

  struct AttemptIdx {
    std::string id;
    int64_t start_ms = 0, start_mono = 0, last_seq = 0, events = 0, dropped = 0;
    bool ended = false;
    uint64_t rev = 0;
    std::string digest;
    // For retention: the bytes of its lines, whether an automatic attempt, whether it
    // connected.
    int64_t bytes = 0;
    bool churn = false, connected = false;
  };
  // What the lines read so far say: the attempts in order of their first ATTEMPT_START
  // and the damaged and newer-schema line counts. The bytes read and the torn tail are
  // the line file's.
  struct Index {
    std::map<std::string, AttemptIdx, std::less<>> by_id;
    std::vector<std::string> order;
    int64_t corrupt = 0, foreign = 0;
    // Notes a valid event read or written, its line lineBytes long with the LF.
    void note(const Event& e, int64_t lineBytes);
  };

  template <class F>
  auto locked(F&& body) -> decltype(body());

  base::Status refreshLocked();
  Result<AttemptsRead> attemptsLocked();
  // What an export reads, all under one hold of the lock so the marks match the attempts.
  struct Snapshot {
    AttemptsRead read;
    Marks marks;
    int64_t wall_ms = 0;
  };
  Result<Snapshot> snapshot();
  // The bytes retention counts for a line read from the file: the event's line as this
  // build would write it, 0 for one it would not write.
  int64_t countedBytes(const Event& e) const;
  std::map<std::string, int64_t> inFlightDropped() const;
  void restoreDropped(const std::map<std::string, int64_t>& saved);
  // What an append does when its line takes the journal past max_file_bytes: rewrite and
  // return the rewrite's error, rewrite and report success (the line is written), or
  // leave the rewrite to the next operation (one just failed).
  enum class SizeRewrite { kReport, kQuiet, kSkip };
  base::Status appendLocked(Event e, SizeRewrite sizeRewrite);
  base::Status retryRetentionLocked();

  // Retention.
  base::Status enforce(int64_t reserve, bool opening);
  base::Status compact(int64_t keep, int64_t ageCut, int64_t keepCut);

  std::string dir_, path_;
  Meta meta_;
  Limits limits_;
  JournalClocks clocks_;
  std::mutex mu_;  // guards what follows
  LineFile file_;
  Index index_;
  MarksStore marks_;
  bool retention_owed_ = false;
};

// Opens (and creates, mode 0700) the journal in dir. Missing clocks are the system's.
Result<std::unique_ptr<Journal>> OpenWithClocks(std::string_view dir, std::string_view platform,
                                                std::string_view appVersion, int64_t buildNumber,
                                                std::string_view osVersion, Limits limits, JournalClocks clocks);
Result<std::unique_ptr<Journal>> Open(std::string_view dir, std::string_view platform, std::string_view appVersion,
                                      int64_t buildNumber, std::string_view osVersion);

}  // namespace numir::diagjournal
