#include <optional>
#include <tuple>

#include "internal/carrier/carrier.h"
#include "internal/nhello/nhello.h"
#include "internal/pathpub/pathpub.h"
#include "internal/pathv2/policy.h"
#include "internal/rupolicy/rupolicy.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/stamp.h"

namespace numir::mobile {

namespace {

struct noticeAnswer {
  std::string etag;
  std::optional<int64_t> expiresMs;
  std::optional<int64_t> issuedAtMs;
  std::optional<std::vector<notice::NoticeView>> notices;
  std::string status;
  std::optional<std::map<std::string, notice::Update>> update;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using N = noticeAnswer;
    return std::tuple{Field("etag", &N::etag, OmitEmpty),         Field("expiresMs", &N::expiresMs, OmitEmpty),
                      Field("issuedAtMs", &N::issuedAtMs, OmitEmpty), Field("notices", &N::notices, OmitEmpty),
                      Field("status", &N::status),                   Field("update", &N::update, OmitEmpty)};
  }
};

struct noticeError {
  std::string error;
  std::string status = "error";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("error", &noticeError::error), Field("status", &noticeError::status)};
  }
};

std::string noticeErrorOf(const base::Error& err) {
  auto r = base::json::Marshal(noticeError{err.message()});
  return r ? *r : "{\"error\":\"notice: internal error\",\"status\":\"error\"}";
}

struct overlayUnchanged {
  bool ok = false;
  std::string rev;
  bool unchanged = true;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ok", &overlayUnchanged::ok), Field("rev", &overlayUnchanged::rev),
                      Field("unchanged", &overlayUnchanged::unchanged)};
  }
};

struct overlayFailed {
  std::string error;
  bool ok = false;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("error", &overlayFailed::error), Field("ok", &overlayFailed::ok)};
  }
};

struct overlayAnswer {
  std::string body;
  std::string expires;
  std::string generated;
  std::string keyId;
  bool ok = true;
  std::string rev;
  int64_t rollout = 100;
  int64_t schema = 1;
  std::string sig;  // the detached signature, so a holder can verify the body again
  std::string signedAt;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using O = overlayAnswer;
    return std::tuple{Field("body", &O::body),         Field("expires", &O::expires, OmitEmpty),
                      Field("generated", &O::generated, OmitEmpty), Field("keyId", &O::keyId),
                      Field("ok", &O::ok),             Field("rev", &O::rev),
                      Field("rollout", &O::rollout),   Field("schema", &O::schema),
                      Field("sig", &O::sig, OmitEmpty), Field("signedAt", &O::signedAt)};
  }
};

std::string timeText(base::Time t) { return t.UTC().FormatRFC3339Nano(); }

struct provenance {
  std::string appVersion;
  std::string coreRevision;
  std::string coreTreeHash;
  std::string coreBuiltAt;
  std::string buildChannel;
  bool stamped = false;
  std::vector<int64_t> transportGenerations;
  std::vector<std::string> pathsAccept;
  std::vector<std::string> helloProfiles;
  std::string defaultHello;
  std::string camoSchema;
  bool fleetCredential = false;
  std::vector<std::string> pathsAuthoritySources;
  std::vector<std::string> carriers;
  std::string xrayCore;
  std::vector<std::string> capabilities;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using P = provenance;
    return std::tuple{Field("appVersion", &P::appVersion),
                      Field("coreRevision", &P::coreRevision),
                      Field("coreTreeHash", &P::coreTreeHash),
                      Field("coreBuiltAt", &P::coreBuiltAt),
                      Field("buildChannel", &P::buildChannel),
                      Field("stamped", &P::stamped),
                      Field("transportGenerations", &P::transportGenerations),
                      Field("pathsAccept", &P::pathsAccept, OmitEmpty),
                      Field("helloProfiles", &P::helloProfiles),
                      Field("defaultHello", &P::defaultHello),
                      Field("camoSchema", &P::camoSchema),
                      Field("fleetCredential", &P::fleetCredential),
                      Field("pathsAuthoritySources", &P::pathsAuthoritySources),
                      Field("carriers", &P::carriers),
                      Field("xrayCore", &P::xrayCore, OmitEmpty),
                      Field("capabilities", &P::capabilities)};
  }
};

}  // namespace

std::string NoticeIfNewerJSONOf(Client* c, std::string_view etag, int64_t issued_at_ms) {
  if (!c) return noticeErrorOf(base::NewError("notice: no client"));
  return c->NoticeIfNewerJSON(etag, issued_at_ms);
}

std::string Client::NoticeIfNewerJSON(std::string_view etag, int64_t issued_at_ms) {
  try {
    if (!core::NoticeTrustUsable()) return "{\"status\":\"off\"}";
    std::optional<base::Time> floor;
    if (issued_at_ms > 0) floor = base::Time::FromUnixMilli(issued_at_ms);
    auto ctx = base::WithTimeout(base::Background(), 30 * base::Second);
    auto r = core::FetchNotices(*c_, ctx.ctx, etag, floor);
    ctx.cancel();
    if (!r) return noticeErrorOf(r.error());
    noticeAnswer a;
    a.status = r->status;
    a.etag = r->etag;
    if (r->view) {
      a.issuedAtMs = r->view->IssuedAtMs;
      a.expiresMs = r->view->ExpiresMs;
      a.notices = r->view->Notices;
      a.update = r->view->Update;
    }
    auto text = base::json::Marshal(a);
    if (!text) return noticeErrorOf(text.error());
    return *text;
  } catch (...) {
    return noticeErrorOf(base::NewError("notice: internal error"));
  }
}

std::string Client::PolicyOverlayIfNewerJSON(std::string_view rev) {
  auto ctx = base::WithTimeout(base::Background(), 30 * base::Second);
  auto r = core::FetchOverlay(*c_, ctx.ctx, rev);
  ctx.cancel();
  if (!r) {
    if (base::Is(r.error(), core::ErrOverlayNotPublished())) return "{\"ok\":false,\"notPublished\":true}";
    if (base::Is(r.error(), core::ErrOverlayCurrent())) return boundaryJSON(overlayUnchanged{false, std::string(rev)});
    return boundaryJSON(overlayFailed{r.error().message()});
  }
  rupolicy::OverlayMeta meta = rupolicy::ParseMeta(r->body);
  overlayAnswer a;
  a.body = r->body;
  if (!meta.Expires.IsZero()) a.expires = timeText(meta.Expires);
  if (!meta.Generated.IsZero()) a.generated = timeText(meta.Generated);
  a.keyId = meta.Key;
  a.rev = r->rev;
  a.rollout = meta.Rollout;
  a.schema = meta.Schema;
  a.sig = r->sig;
  a.signedAt = timeText(r->signed_at);
  return boundaryJSON(a);
}

std::string Client::PolicyOverlayJSON() { return PolicyOverlayIfNewerJSON(""); }

std::vector<int64_t> transportGenerations() {
  std::vector<int64_t> out{1};
  if (!pathpub::ParseCohorts("") && pathv2::Parse("", pathv2::Capabilities{}, base::SystemClock().Now()).err) {
    out.push_back(2);
  }
  return out;
}

std::string ProvenanceJSON() {
  provenance p;
  p.appVersion = std::string(stamp::AppVersion());
  p.coreRevision = std::string(stamp::CoreRevision());
  p.coreTreeHash = std::string(stamp::CoreTreeHash());
  p.coreBuiltAt = std::string(stamp::CoreBuiltAt());
  p.buildChannel = std::string(stamp::BuildChannel());
  p.stamped = !p.appVersion.empty() && p.appVersion != "0.0.0-dev" && !p.coreRevision.empty();
  p.transportGenerations = transportGenerations();
  p.pathsAccept = {"numir.paths/2", "numir.paths/2+ingress-rollout"};
  p.helloProfiles = nhello::Names();
  std::sort(p.helloProfiles.begin(), p.helloProfiles.end());
  p.defaultHello = "chrome_2609";
  p.camoSchema = "numir.camo/2026.09-ncf1";
  p.fleetCredential = core::FleetCredentialHeld();
  p.pathsAuthoritySources = {"build", "doorset", "carried"};
  p.carriers = carrier::Families();
  p.xrayCore = carrier::UpstreamOf("vision");
  p.capabilities = core::BuildCapabilities();
  auto r = base::json::Marshal(p);
  if (!r) return "{\"stamped\":false,\"error\":" + base::json::Quote(r.error().message()) + "}";
  return *r;
}

}  // namespace numir::mobile
