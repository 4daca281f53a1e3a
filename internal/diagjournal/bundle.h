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
  std::string wallTimeCoarse, attemptId;
  uint64_t generation = 0, revision = 0, publicationRevision = 0;
  std::string docDigest, verification, docAge, trialState, source;
  static constexpr std::string_view kJsonName = "DocumentMark";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using D = DocumentMark;
    return std::tuple{Field("wallTimeCoarse", &D::wallTimeCoarse, OmitEmpty), Field("attemptId", &D::attemptId, OmitEmpty),
                      Field("generation", &D::generation, OmitEmpty), Field("revision", &D::revision, OmitEmpty),
                      Field("publicationRevision", &D::publicationRevision, OmitEmpty),
                      Field("docDigest", &D::docDigest, OmitEmpty), Field("verification", &D::verification, OmitEmpty),
                      Field("docAge", &D::docAge, OmitEmpty), Field("trialState", &D::trialState, OmitEmpty),
                      Field("source", &D::source, OmitEmpty)};
  }
  friend bool operator==(const DocumentMark&, const DocumentMark&) = default;
};

struct RetentionNote {
  int64_t maxAttempts = 0, maxAgeDays = 0, keepDays = 0, maxBundleBytes = 0;
  static constexpr std::string_view kJsonName = "Retention";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("maxAttempts", &RetentionNote::maxAttempts), Field("maxAgeDays", &RetentionNote::maxAgeDays),
                      Field("keepDays", &RetentionNote::keepDays, OmitEmpty),
                      Field("maxBundleBytes", &RetentionNote::maxBundleBytes, OmitEmpty)};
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
  std::string CreatedCoarse, Platform, AppVersion;
  int64_t BuildNumber = 0;
  std::string OSVersion;
  int64_t AttemptCount = 0, EventCount = 0, CorruptRecordsSkipped = 0, NewerRecordsSkipped = 0,
          WithheldAttempts = 0, EventsOmittedAttempts = 0, OmittedAttempts = 0;
  bool Reli1Withheld = false;
  RetentionNote Retention;
  PrivacyNote Privacy;
  std::string ElapsedClock;
  static constexpr std::string_view kJsonName = "Manifest";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using M = Manifest;
    return std::tuple{Field("createdCoarse", &M::CreatedCoarse), Field("platform", &M::Platform),
                      Field("appVersion", &M::AppVersion), Field("buildNumber", &M::BuildNumber),
                      Field("osVersion", &M::OSVersion), Field("attemptCount", &M::AttemptCount),
                      Field("eventCount", &M::EventCount), Field("corruptRecordsSkipped", &M::CorruptRecordsSkipped),
                      Field("newerSchemaRecordsSkipped", &M::NewerRecordsSkipped),
                      Field("withheldAttempts", &M::WithheldAttempts),
                      Field("eventsOmittedAttempts", &M::EventsOmittedAttempts, OmitEmpty),
                      Field("omittedAttempts", &M::OmittedAttempts, OmitEmpty),
                      Field("reli1Withheld", &M::Reli1Withheld, OmitEmpty), Field("retention", &M::Retention),
                      Field("privacy", &M::Privacy), Field("elapsedClock", &M::ElapsedClock, OmitEmpty)};
  }
};

struct Bundle {
  std::map<std::string, std::string> Reli1;
  std::optional<BuildInfo> Build;
  std::optional<DocumentMark> Document;
  std::optional<PathMark> LastCommitted, LastProvenCarry;
  diagjournal::Manifest Manifest;
  std::vector<std::string> Summary;
  std::vector<AttemptRecord> Attempts;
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
