// The export bundle: the one document in which the journal leaves the machine. Built on
// request from the retained attempts, fitted to a byte budget and scanned whole before
// anyone receives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/diagjournal/build.h"
#include "internal/diagjournal/marks.h"
#include "internal/diagjournal/record.h"
#include "internal/diagjournal/store.h"

namespace numir::diagjournal {

inline constexpr std::string_view kBundleKind = "numir.diagnostics";
inline constexpr std::string_view kPrivacyContents =
    "local connection attempts only, created on the person's request; no account, device, key, address, URL or "
    "browsing data";

struct DocumentMark {
  std::string wall_time_coarse, attempt_id;
  uint64_t generation = 0, revision = 0, publication_revision = 0;
  std::string doc_digest, verification, doc_age, trial_state, source;
  static constexpr std::string_view kJsonName = "DocumentMark";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using D = DocumentMark;
    return std::tuple{Field("wallTimeCoarse", &D::wall_time_coarse, OmitEmpty), Field("attemptId", &D::attempt_id, OmitEmpty),
                      Field("generation", &D::generation, OmitEmpty), Field("revision", &D::revision, OmitEmpty),
                      Field("publicationRevision", &D::publication_revision, OmitEmpty),
                      Field("docDigest", &D::doc_digest, OmitEmpty), Field("verification", &D::verification, OmitEmpty),
                      Field("docAge", &D::doc_age, OmitEmpty), Field("trialState", &D::trial_state, OmitEmpty),
                      Field("source", &D::source, OmitEmpty)};
  }
  friend bool operator==(const DocumentMark&, const DocumentMark&) = default;
};

struct RetentionNote {
  int64_t max_attempts = 0, max_age_days = 0, keep_days = 0, max_bundle_bytes = 0;
  static constexpr std::string_view kJsonName = "Retention";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("maxAttempts", &RetentionNote::max_attempts), Field("maxAgeDays", &RetentionNote::max_age_days),
                      Field("keepDays", &RetentionNote::keep_days, OmitEmpty),
                      Field("maxBundleBytes", &RetentionNote::max_bundle_bytes, OmitEmpty)};
  }
};

struct PrivacyNote {
  std::string scanner, result, contents;
  static constexpr std::string_view kJsonName = "PrivacyNote";
  static auto JsonFields() {
    using json::Field;
    return std::tuple{Field("scanner", &PrivacyNote::scanner), Field("result", &PrivacyNote::result),
                      Field("contents", &PrivacyNote::contents)};
  }
};

struct Manifest {
  std::string created_coarse, platform, app_version;
  int64_t build_number = 0;
  std::string os_version;
  int64_t attempt_count = 0, event_count = 0, corrupt_records_skipped = 0, newer_records_skipped = 0,
          withheld_attempts = 0, events_omitted_attempts = 0, omitted_attempts = 0;
  bool reli1_withheld = false;
  RetentionNote retention;
  PrivacyNote privacy;
  std::string elapsed_clock;
  static constexpr std::string_view kJsonName = "Manifest";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using M = Manifest;
    return std::tuple{Field("createdCoarse", &M::created_coarse), Field("platform", &M::platform),
                      Field("appVersion", &M::app_version), Field("buildNumber", &M::build_number),
                      Field("osVersion", &M::os_version), Field("attemptCount", &M::attempt_count),
                      Field("eventCount", &M::event_count), Field("corruptRecordsSkipped", &M::corrupt_records_skipped),
                      Field("newerSchemaRecordsSkipped", &M::newer_records_skipped),
                      Field("withheldAttempts", &M::withheld_attempts),
                      Field("eventsOmittedAttempts", &M::events_omitted_attempts, OmitEmpty),
                      Field("omittedAttempts", &M::omitted_attempts, OmitEmpty),
                      Field("reli1Withheld", &M::reli1_withheld, OmitEmpty), Field("retention", &M::retention),
                      Field("privacy", &M::privacy), Field("elapsedClock", &M::elapsed_clock, OmitEmpty)};
  }
};

struct Bundle {
  std::map<std::string, std::string> reli1;
  std::optional<BuildInfo> build;
  std::optional<DocumentMark> document;
  std::optional<PathMark> last_committed, last_proven_carry;
  Manifest manifest;
  std::vector<std::string> summary;
  std::vector<AttemptRecord> attempts;
};

// The withheld stub of an attempt.
AttemptRecord withheldStub(const std::string& id);
AttemptRecord buildRecord(const std::string& id, const std::vector<Event>& events, bool older);
// A record's compact JSON, and the privacy findings in it.
Result<std::string> encodeRecord(const AttemptRecord& r);
std::vector<Finding> scanRecord(const AttemptRecord& r);

std::optional<DocumentMark> documentMark(const std::vector<AttemptRecord>& records);
Marks lastMarks(const std::vector<AttemptRecord>& records);

// The bundle's text: one member or element per line, one space per level.
Result<std::string> marshalBundle(const Bundle& b);
void trimBundle(Bundle& b, size_t keepEvents, size_t keepRecords);
Result<std::string> fit(Bundle& b, int64_t budget);


}  // namespace numir::diagjournal
