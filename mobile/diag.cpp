#include <memory>
#include <mutex>
#include <tuple>

#include "internal/base/regex.h"
#include "internal/diagjournal/build.h"
#include "internal/diagjournal/event.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/store.h"
#include "mobile/internal.h"

namespace numir::mobile {

namespace {

std::mutex diag_mu;  // guards the two below
std::shared_ptr<diagjournal::Journal> diag_journal;
std::string diag_origin;

std::pair<std::shared_ptr<diagjournal::Journal>, std::string> diagJournal() {
  std::lock_guard g(diag_mu);
  return {diag_journal, diag_origin};
}

struct provenanceIn {
  std::string appVersion, coreRevision, buildChannel;
  bool stamped = false;
  std::vector<int64_t> transportGenerations;
  std::vector<std::string> carriers, capabilities;
  std::string xrayCore;
  static auto JsonFields() {
    using base::json::Field;
    using P = provenanceIn;
    return std::tuple{Field("appVersion", &P::appVersion),
                      Field("coreRevision", &P::coreRevision),
                      Field("buildChannel", &P::buildChannel),
                      Field("stamped", &P::stamped),
                      Field("transportGenerations", &P::transportGenerations),
                      Field("carriers", &P::carriers),
                      Field("capabilities", &P::capabilities),
                      Field("xrayCore", &P::xrayCore)};
  }
};

bool parentShape(std::string_view id) {
  if (id.size() != 23 || !id.starts_with("at_")) return false;
  for (char ch : id.substr(3)) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7'))) return false;
  }
  return true;
}

}  // namespace

diagjournal::BuildInfo diagBuildInfo(const diagjournal::Journal& j) {
  diagjournal::BuildInfo b;
  b.platform = j.meta().platform;
  b.app_version = j.meta().app_version;
  b.build_number = j.meta().build_number;
  provenanceIn p;
  if (!base::json::Unmarshal(ProvenanceJSON(), p)) return b;
  b.core_version = p.appVersion;
  b.core_channel = p.buildChannel;
  b.stamped = p.stamped;
  diagjournal::Revision rev = diagjournal::SanitizeRevision(p.coreRevision);
  b.core_revision = rev.revision;
  b.core_dirty = rev.dirty;
  b.transport_generations = p.transportGenerations;
  b.carriers = p.carriers;
  b.capabilities = p.capabilities;
  b.xray_core = p.xrayCore;
  return b;
}

std::string DiagOpen(std::string_view dir, std::string_view platform, std::string_view origin,
                     std::string_view app_version, int64_t build_number, std::string_view os_version) {
  auto j = diagjournal::OpenWithClocks(dir, platform, app_version, build_number, os_version, diagjournal::Limits{},
                                       diagjournal::JournalClocks{});
  if (!j) return j.error().message();
  std::lock_guard g(diag_mu);
  diag_journal = std::shared_ptr<diagjournal::Journal>(std::move(*j));
  diag_origin = (origin == "app" || origin == "service" || origin == "tunnel") ? std::string(origin) : "core";
  return "";
}

std::string DiagBeginLinked(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id) {
  auto [j, origin] = diagJournal();
  if (!j) return "no journal";
  diagjournal::Header h;
  h.trigger = std::string(trigger);
  if (parentShape(parent_id)) h.parent_attempt_id = std::string(parent_id);
  auto st = j->Begin(attempt_id, origin, h);
  return st ? "" : st.error().message();
}

std::string DiagEventJSON(std::string_view attempt_id, std::string_view event_json) {
  auto [j, origin] = diagJournal();
  if (!j) return "no journal";
  auto ev = diagjournal::DecodePlatformEvent(event_json);
  if (!ev) return ev.error().message();
  if (ev->origin.empty()) ev->origin = origin;
  auto st = j->Add(attempt_id, *ev);
  return st ? "" : st.error().message();
}

std::string DiagScanString(std::string_view key, std::string_view value) {
  std::string out;
  for (const auto& rule : diagjournal::ScanString(key, value)) {
    if (!out.empty()) out += ",";
    out += rule;
  }
  return out;
}

std::string DiagExportJSON() {
  auto [j, origin] = diagJournal();
  if (!j) return boundaryError(base::NewError("diagnostics: no journal is open"));
  auto text = j->BundleJSONWith(nullptr, diagBuildInfo(*j));
  if (!text) return boundaryError(text.error());
  return *text;
}

}  // namespace numir::mobile
