#include "internal/clientflow/fullcarry_accept.h"

#include <chrono>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/authority.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/docdoor.h"
#include "internal/clientflow/walk.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;
using base::json::Value;

namespace {

const std::chrono::steady_clock::time_point kStarted = std::chrono::steady_clock::now();

std::mutex componentMu;
std::optional<acceptanceComponent> installed;

acceptanceComponent builtIn() {
  acceptanceComponent c;
  c.verify = [](std::string_view doc, std::string_view sig, const signing::TrustStore& trust, std::string_view client_id,
                std::string_view nonce, const TunnelRef& ref,
                base::Time now) -> std::pair<std::shared_ptr<acceptanceDocument>, std::string> {
    auto [d, why] = carryaccept::Verify(doc, sig, &trust, client_id, nonce, ref, now);
    if (!d) return {nullptr, why.OK() ? std::string("acceptance_invalid") : why.Reason};
    auto out = std::make_shared<carryDocument>();
    out->doc = std::move(*d);
    return {out, ""};
  };
  c.open = [](std::shared_ptr<acceptanceDocument> doc, base::Time now, base::Duration mono,
              std::function<base::Duration()> clock,
              std::function<std::optional<TunnelRef>()> active) -> std::pair<std::shared_ptr<acceptanceSession>, std::string> {
    const auto* d = dynamic_cast<const carryDocument*>(doc.get());
    auto [s, why] = carryaccept::NewSession(d != nullptr ? &d->doc : nullptr, now, mono, std::move(clock), std::move(active));
    if (!s) return {nullptr, why.OK() ? std::string("acceptance_invalid") : why.Reason};
    auto out = std::make_shared<carrySession>();
    out->session = std::move(s);
    return {out, ""};
  };
  return c;
}

acceptanceComponent component() {
  std::lock_guard<std::mutex> g(componentMu);
  return installed ? *installed : builtIn();
}

struct acceptanceAnswer {
  std::string Document;
  std::string Signature;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("document", &acceptanceAnswer::Document),
                      Field("signature", &acceptanceAnswer::Signature)};
  }
};
struct refOfBody {
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("generation", &refOfBody::Generation), Field("revision", &refOfBody::Revision)};
  }
};

}  // namespace

void installAcceptanceComponent(std::optional<acceptanceComponent> c) {
  std::lock_guard<std::mutex> g(componentMu);
  installed = std::move(c);
}

std::pair<std::string, std::string> acceptanceOutcome(std::string_view reason) {
  carryaccept::Outcome o = carryaccept::OutcomeOf(reason);
  return {std::move(o.Verdict), std::move(o.Reason)};
}

std::optional<TunnelRef> tunnelRefOf(const Adopted* rec) {
  if (rec == nullptr || rec->Body.empty()) return std::nullopt;
  std::string_view body(reinterpret_cast<const char*>(rec->Body.data()), rec->Body.size());
  const std::string digest = signing::Digest(body);
  if (digest != rec->Digest) return std::nullopt;
  refOfBody b;
  if (!base::json::Unmarshal(body, b)) return std::nullopt;
  if (b.Generation != rec->Generation || b.Revision != rec->Revision) return std::nullopt;
  TunnelRef ref{rec->Generation, rec->Revision, digest};
  if (!ref.Validate()) return std::nullopt;
  return ref;
}

base::Duration monoNow() {
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStarted)
                            .count());
}

std::optional<TunnelRef> Client::ActiveTunnelRef() {
  auto held = cfgSync.holdState(base::Background());
  auto [rec, staged] = activeAdopted();
  return tunnelRefOf(&rec);
}

// The issuer doors in the order the configuration sync asks them (without recording a
// placement: this only reads).
static std::vector<door::Door> rankedIssuers(Client& c, const door::State& doors, const fleet::ClientState& fl,
                                             const std::optional<fleet::FleetDocument>& fd, const Identity& id) {
  fleet::ClientState scratch = fl;
  return c.issuerDoorsRanked(doors, scratch, fd ? &*fd : nullptr, id, c.now(), false);
}

std::optional<door::Door> Client::provenMinter(const Identity& id) {
  auto doors = door::Store{dir()}.Load();
  auto fl = fleet::Store{dir()}.Load();
  if (!doors || !fl) return std::nullopt;
  const authorityState auth = access_.loadAuthority();
  const std::optional<fleet::FleetDocument> fd = fleet::Store{dir()}.LoadDocument();
  for (door::Door& d : rankedIssuers(*this, *doors, *fl, fd, id)) {
    if (auth.mints(d.ID)) return std::move(d);
  }
  return std::nullopt;
}

acceptanceResult Client::FullCarryAcceptance(const base::Context& ctx) {
  auto refuse = [this](std::pair<std::string, std::string> o) {
    logf("full-carry acceptance: %s %s", o.first, o.second);
    return acceptanceResult{nullptr, std::move(o.first), std::move(o.second)};
  };
  auto by = [&](std::string_view reason) { return refuse(acceptanceOutcome(reason)); };
  if (ctx.IsDone()) return by("acceptance_unavailable");
  const std::optional<TunnelRef> ref = ActiveTunnelRef();
  if (!ref) return by("acceptance_mismatch");
  auto id = LoadIdentity();
  auto stores = trustStores();
  if (!id || !stores) return by("acceptance_unavailable");
  auto seed = decodeSeed(id->DeviceKeyPrivate);
  if (!seed) return by("acceptance_unavailable");
  struct wipe {
    std::array<uint8_t, 32>& s;
    ~wipe() { base::SecureZero(s); }
  } wiper{*seed};
  std::optional<door::Door> minter = provenMinter(*id);
  if (!minter) return by("acceptance_unavailable");
  const attempt a{dialTimeout(), timeout(), "", ctx};
  auto client = docDoorFor(a, *minter);
  if (!client) return by("acceptance_unavailable");

  challengeReply ch;
  Value ch_req = Value::Object();
  ch_req.Add("clientId", Value::String(id->ClientID));
  auto ch_text = base::json::WriteGeneric(ch_req);
  if (!ch_text) return by("acceptance_unavailable");
  postResult cr = postJSONVia(*client, minter->URL() + "/v1/clientgen/challenge", *ch_text, into(&ch));
  if (cr.status != 200) return refuse(acceptanceOutcome(HTTPOutcome(cr.status).Reason));
  if (cr.err) return by("acceptance_unavailable");

  auto fields = RequestFields(id->ClientID, ch.Nonce, kClientVersion, *ref);
  if (!fields) return by("acceptance_unavailable");
  requestMap m;
  for (const base::json::Member& mem : fields->members()) m[mem.key] = mem.value;
  auto signed_body = signedRequest(&m, base::ByteView(seed->data(), seed->size()));
  if (!signed_body || signed_body->size() > kMaxAcceptanceRequest) return by("acceptance_unavailable");

  acceptanceAnswer ans;
  postResult ar = postJSONVia(*client, minter->URL() + "/v1/fullcarry/acceptance", *signed_body, into(&ans));
  if (ar.status != 200) return refuse(acceptanceOutcome(HTTPOutcome(ar.status).Reason));
  if (ar.err) return by("acceptance_invalid");
  auto doc = base::Base64Std.Decode(base::TrimSpace(ans.Document));
  auto sig = base::Base64Std.Decode(base::TrimSpace(ans.Signature));
  if (!doc || !sig) return by("acceptance_invalid");

  const base::Duration mono = monoNow();
  const base::Time t = now();
  const acceptanceComponent comp = component();
  if (!comp.verify || !comp.open) return by("acceptance_unavailable");
  auto [verified, why] =
      comp.verify(std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()),
                   std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()), stores->Config,
                   id->ClientID, ch.Nonce, *ref, t);
  if (!why.empty() || !verified) return by(why.empty() ? "acceptance_invalid" : why);

  // A configuration promoted during the exchange is not the one the document accepts.
  const std::optional<TunnelRef> again = ActiveTunnelRef();
  if (!again || *again != *ref) return by("acceptance_mismatch");

  // The run's void checks read the active configuration without waiting behind a sync.
  auto active = carryaccept::Snapshot(again, [this]() -> std::optional<std::optional<TunnelRef>> {
    auto held = cfgSync.tryState();
    if (!held) return std::nullopt;
    const Adopted rec = activeAdopted().first;
    return tunnelRefOf(&rec);
  });
  auto [session, open_why] = comp.open(verified, t, mono, monoNow, std::move(active));
  if (!open_why.empty() || !session) return by(open_why.empty() ? "acceptance_invalid" : open_why);
  logf("full-carry acceptance: %s", "verified");
  return acceptanceResult{std::move(session), "", ""};
}

}  // namespace numir::clientflow
