// The Windows diagnostics export: one JSON document around the journal's own bundle with the
// build, the status and the last accepted document, scanned for private data before it
// leaves the service, and cut into chunks that fit the pipe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::service {

inline constexpr int64_t kDiagChunkBytes = 24576;
inline constexpr int64_t kDiagMaxChunks = 128;

struct winDiagBuild {
  std::string appVersion, channel, coreRevision;
  bool stamped = false;
  std::vector<std::string> capabilities, carriers;
  std::string xrayCore;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("appVersion", &winDiagBuild::appVersion), Field("channel", &winDiagBuild::channel),
                      Field("coreRevision", &winDiagBuild::coreRevision, OmitEmpty),
                      Field("stamped", &winDiagBuild::stamped), Field("capabilities", &winDiagBuild::capabilities),
                      Field("carriers", &winDiagBuild::carriers),
                      Field("xrayCore", &winDiagBuild::xrayCore, OmitEmpty)};
  }
};

struct winDiagStatus {
  std::string phase;
  bool desiredOn = false;
  bool protected_ = false;
  std::string liveCountry, selected, carryProven, fullCarryState;
  std::optional<windowsipc::CarryStatus> carry;
  std::string osBuild;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using S = winDiagStatus;
    return std::tuple{Field("phase", &S::phase),
                      Field("desiredOn", &S::desiredOn),
                      Field("protected", &S::protected_),
                      Field("liveCountry", &S::liveCountry, OmitEmpty),
                      Field("selected", &S::selected, OmitEmpty),
                      Field("carryProven", &S::carryProven),
                      Field("fullCarryState", &S::fullCarryState),
                      Field("carry", &S::carry, OmitEmpty),
                      Field("osBuild", &S::osBuild, OmitEmpty)};
  }
};

struct winDiagDocument {
  uint64_t generation = 0, revision = 0, publicationRevision = 0;
  std::string digestPrefix;
  bool signatureVerified = false, fresh = false, minted = false, relayed = false;
  std::map<std::string, std::vector<std::string>> skippedRungs;
  std::string acceptedAtCoarse;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using D = winDiagDocument;
    return std::tuple{Field("generation", &D::generation),
                      Field("revision", &D::revision),
                      Field("publicationRevision", &D::publicationRevision, OmitEmpty),
                      Field("digestPrefix", &D::digestPrefix, OmitEmpty),
                      Field("signatureVerified", &D::signatureVerified),
                      Field("fresh", &D::fresh),
                      Field("minted", &D::minted),
                      Field("relayed", &D::relayed),
                      Field("skippedRungs", &D::skippedRungs, OmitEmpty),
                      Field("acceptedAtCoarse", &D::acceptedAtCoarse, OmitEmpty)};
  }
};

using DiagScanner = std::function<std::vector<std::string>(std::string_view key, std::string_view value)>;

// The document's bytes: one-space indentation, "<", ">" and "&" escaped in strings.
base::Result<std::string> buildWinDiagExport(base::Time now, std::string_view summary_json,
                                             std::string_view journal, const DiagScanner& scanner,
                                             const winDiagBuild& build, const winDiagStatus& status);
// The portable interface's scan, split into its rules.
std::vector<std::string> boundaryScan(std::string_view key, std::string_view value);
winDiagBuild winDiagBuildFrom(std::string_view provenance_json);
std::optional<windowsipc::CarryStatus> coarseCarry(const std::optional<windowsipc::CarryStatus>& c);
// The status part of the export, from the status as the pipe serves it.
winDiagStatus winDiagStatusFrom(const windowsipc::Status& st, std::string os_build);
base::Result<windowsipc::DiagChunk> cutDiagChunk(std::string_view data, std::string_view sum, int64_t index);

// One timer whose every arming replaces the one before, so that no arming piles up behind
// another. The action may run on the timer's own task.
class rearmTimer {
 public:
  virtual ~rearmTimer() = default;
  virtual void arm(base::Duration d, std::function<void()> action) = 0;
};

// The system's: a one-shot timer per arming, the one before stopped; it goes with the last
// action's run finished.
std::unique_ptr<rearmTimer> systemRearmTimer();

inline constexpr base::Duration kDiagExportHeld = 121 * base::Second;

// The last export built, for the chunks of one fetch. A build is reused for every chunk within
// 120 s of it; chunk 0 builds afresh unless the held build is under 10 s old, so a caller
// that asks for chunk 0 over and over cannot keep the pipe's one task building. One timer,
// re-armed at each build, lets the export go 121 s after the latest build.
class diagExportCache {
 public:
  using Builder = std::function<base::Result<std::string>()>;
  // timer: none means the system's.
  diagExportCache(base::Clock& clock, Builder build, std::function<void(std::string_view)> log,
                  std::unique_ptr<rearmTimer> timer = nullptr)
      : clock_(clock), build_(std::move(build)), log_(std::move(log)),
        timer_(timer ? std::move(timer) : systemRearmTimer()) {}
  base::Result<windowsipc::DiagChunk> chunk(int64_t index);
  // How many builds have been made (for the reuse rule's tests and the log).
  int64_t builds();
  // Whether an export is held.
  bool held();

 private:
  void expire(base::MonoTime built);

  std::mutex mu_;  // guards data_, sum_, at_, builds_
  base::Clock& clock_;
  Builder build_;
  std::function<void(std::string_view)> log_;
  std::string data_, sum_;
  base::MonoTime at_{};
  int64_t builds_ = 0;
  // Last, so that it goes first and its action, which takes mu_, has finished by then.
  const std::unique_ptr<rearmTimer> timer_;
};

}  // namespace numir::service
