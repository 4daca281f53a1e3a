#include <memory>
#include <mutex>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/json_time.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"
#include "mobile/core.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

struct syncReached {
  base::Time at;
  uint64_t generation = 0;
  uint64_t revision = 0;
  std::string door;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("at", &syncReached::at), Field("generation", &syncReached::generation),
                      Field("revision", &syncReached::revision),
                      Field("door", &syncReached::door, base::json::OmitEmpty)};
  }
};

struct pauseMarker {
  base::Time at;
  static auto JsonFields() { return std::tuple{base::json::Field("at", &pauseMarker::at)}; }
};

struct lastDocument {
  uint64_t generation = 0;
  uint64_t revision = 0;
  uint64_t publicationRevision = 0;
  std::string digestPrefix;
  bool signatureVerified = true;
  bool fresh = false;
  bool minted = false;
  bool relayed = false;
  std::map<std::string, std::vector<std::string>> skippedRungs;
  std::string acceptedAtCoarse;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using L = lastDocument;
    return std::tuple{Field("generation", &L::generation),
                      Field("revision", &L::revision),
                      Field("publicationRevision", &L::publicationRevision, OmitEmpty),
                      Field("digestPrefix", &L::digestPrefix, OmitEmpty),
                      Field("signatureVerified", &L::signatureVerified),
                      Field("fresh", &L::fresh),
                      Field("minted", &L::minted),
                      Field("relayed", &L::relayed),
                      Field("skippedRungs", &L::skippedRungs, OmitEmpty),
                      Field("acceptedAtCoarse", &L::acceptedAtCoarse)};
  }
};

std::mutex last_doc_mu;
std::shared_ptr<const lastDocument> last_doc;

void removeQuietly(std::string_view dir, std::string_view name) {
  // A missing file or a failed removal changes nothing here.
  (void)base::Remove(base::Join(dir, name));
}

}  // namespace

std::string digestPrefix(std::string_view digest) { return clientflow::digestPrefix(digest, 12); }

// An answer without a digest holds no verified document.
bool holdsDocument(const clientflow::Accepted* acc) { return acc && !acc->Verified.Digest.empty(); }

void noteAccepted(const clientflow::Accepted* acc, base::Time at) {
  if (!holdsDocument(acc)) return;
  const auto& doc = acc->Verified.Doc;
  auto rec = std::make_shared<lastDocument>();
  rec->generation = doc.Generation;
  rec->revision = doc.Revision;
  rec->publicationRevision = doc.PublicationRevision;
  rec->digestPrefix = digestPrefix(acc->Verified.Digest);
  rec->fresh = acc->Fresh;
  rec->minted = acc->Minted;
  rec->relayed = acc->Relayed;
  if (!acc->Verified.SkippedRungs.empty()) rec->skippedRungs = acc->Verified.SkippedRungs;
  rec->acceptedAtCoarse = at.UTC().Truncate(base::Hour).FormatRFC3339();
  std::lock_guard g(last_doc_mu);
  last_doc = std::move(rec);
}

std::string lastDocumentJSON() {
  std::shared_ptr<const lastDocument> rec;
  {
    std::lock_guard g(last_doc_mu);
    rec = last_doc;
  }
  if (!rec) return "{}";
  auto r = base::json::Marshal(*rec);
  return r ? *r : "{}";
}

std::string Client::LastDocumentJSON() { return lastDocumentJSON(); }

void noteSyncReached(std::string_view dir, const clientflow::Accepted* acc, base::Time now) {
  if (dir.empty() || !holdsDocument(acc)) return;
  if (!acc->Fresh && acc->Door.empty()) return;
  syncReached rec{now.UTC(), acc->Verified.Doc.Generation, acc->Verified.Doc.Revision, acc->Door};
  if (auto text = base::json::Marshal(rec)) {
    // A record that cannot be written is simply missing.
    (void)durable::WriteFile(base::Join(dir, kSyncReachedFile), *text, 0600);
  }
  clearSyncDebtPaid(dir);
  clearSyncOwed(dir);
}

void clearSyncOwed(std::string_view dir) {
  removeQuietly(dir, "connect-sync-owed.json");
  removeQuietly(dir, "connect-sync-owed-asked.json");
}

void clearSyncDebtPaid(std::string_view dir) { removeQuietly(dir, "connect-sync-debt-paid.json"); }

void pauseCatalogue(std::string_view dir, base::Time now) {
  pauseMarker m{now.UTC()};
  if (auto text = base::json::Marshal(m)) {
    // A marker that cannot be written means the next ask goes out.
    (void)durable::WriteFile(base::Join(dir, kNotServedFile), *text, 0600);
  }
}

std::pair<std::string, bool> cataloguePaused(std::string_view dir, base::Time at) {
  auto text = base::ReadFile(base::Join(dir, kNotServedFile));
  if (!text) return {"", false};
  pauseMarker m;
  if (!base::json::Unmarshal(*text, m) || m.at.IsZero()) return {"", false};
  base::Duration elapsed = at.Sub(m.at);
  if (elapsed.ns < 0 || elapsed > kCataloguePause) return {"", false};
  return {base::Sprintf("every issuer door said the catalogue is not served %ds ago", elapsed.ns / base::Second.ns),
          true};
}

std::pair<std::string, base::Error> Client::AskCatalogue(const base::Context& ctx, base::Time now) {
  const std::string& dir = core::Dir(*c_);
  if (auto [why, paused] = cataloguePaused(dir, now); paused) return {"paused: " + why, {}};
  auto st = core::FetchServers(*c_, ctx, now);
  if (!st) {
    if (base::Is(st.error(), core::ErrNoIssuer())) {
      pauseCatalogue(dir, clock_->Now());
      return {"not served: paused for " + kCataloguePause.String(), {}};
    }
    return {"failed", st.error()};
  }
  removeQuietly(dir, kNotServedFile);
  return {"ok", {}};
}

void Client::catalogueAfterSync(base::Time now) {
  const std::string& dir = core::Dir(*c_);
  if (auto [why, paused] = cataloguePaused(dir, now); paused) {
    core::Log(*c_, "servers: the catalogue is not asked after sync: " + why);
    return;
  }
  auto st = core::FetchServers(*c_, base::Background(), now);
  if (!st) {
    if (base::Is(st.error(), core::ErrNoIssuer())) {
      pauseCatalogue(dir, clock_->Now());
    } else {
      core::Log(*c_, "servers: the catalogue could not be refreshed after sync: " + st.error().message());
    }
    return;
  }
  removeQuietly(dir, kNotServedFile);
}

}  // namespace numir::mobile
