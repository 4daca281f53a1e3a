/*
 * Fetches the server catalogue from the issuer doors and turns the user's stored choice into a
 * place constraint. FetchServers takes the doors in turn: a challenge yields a nonce, a signed
 * request carries it back, and the first body the store accepts is saved and returned. The
 * constraint side works from what the directory already holds: the choice, the device's issuance
 * and the best catalogue.
 */
#include "internal/clientflow/servers.h"

#include "internal/base/trim_space.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/servers_local.h"
#include "internal/clientflow/walk.h"
#include "internal/durable/durable.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

serverdir::Store Client::Servers() const { return serverdir::Store{dir(), nullptr, ""}; }

// Success may still carry no catalogue, when neither a stored nor a local one is usable, so
// callers must check both layers.
base::Result<std::optional<serverdir::Catalogue>> Client::ServerCatalogue(base::Time now) const {
  NUMIR_TRY(TrustStores stores, trustStores());
  return bestCatalogueIn(dir(), &stores.Config, now);
}

serverdir::Constraint Client::ServerConstraint(base::Time now) const { return ServerConstraintIn(dir(), now); }

serverdir::Constraint ServerConstraintIn(std::string_view dir, base::Time now) {
  const serverdir::Store store{std::string(dir), nullptr, ""};
  const serverdir::Selection sel = store.Selection();
  const std::string_view id = base::TrimSpace(sel.ID);
  if (id.empty() || id == "auto") return {};
  // Read once and used for both the catalogue and the holds check, so the two judge the choice by
  // the same issuance.
  const deviceIssuance iss = readIssuance(dir);
  auto bundle = Bootstrap();
  base::Result<signing::TrustStore> trust =
      bundle ? signing::ParseTrustStore((*bundle)->Trust.bytes) : base::Result<signing::TrustStore>(Fail(bundle.error()));
  // Without trust no signed catalogue can be read, so the choice is judged by the issuance and its
  // own fields. One that holds stays manual and carries an error, so it does not turn silently
  // into automatic.
  if (!trust) {
    if (!iss.holds(nullptr, sel)) return {};
    serverdir::Constraint c;
    c.Manual = true;
    c.Location.ID = sel.ID;
    c.Location.Country = sel.Country;
    c.Location.City = sel.City;
    c.Location.N = sel.N;
    c.Err = serverdir::ErrNoUsableCatalogue;
    return c;
  }
  auto best = bestCatalogueWith(dir, iss, &*trust, now);
  // A read error and an empty result both become null here, and holds then decides without a
  // catalogue.
  const serverdir::Catalogue* cat = best && *best ? &**best : nullptr;
  if (!iss.holds(cat, sel)) return {};
  // Replays the result already computed, error included, so the constraint rests on the same
  // catalogue that holds was given.
  serverdir::CatalogueLoader load = [best]() { return best; };
  return serverdir::ConstraintFor(load, now, sel);
}

base::Error locationRefusal(const base::Error& err, const serverdir::Location& loc) {
  std::string reason = serverdir::ReasonOf(err);
  if (reason.empty()) reason = "server-catalogue-unavailable";
  return NewCodeError(std::move(reason),
                      base::Sprintf("the chosen location (%s) cannot be used right now: %v", loc.Country, err), err);
}

// Asks for one byte more than the limit, which tells a full answer from one that is too long: with
// a limit of 100, a body of 100 passes and 101 is refused. Status 0 means no answer; otherwise the
// status is kept beside the error so the caller can tell the cases apart.
rawPost postRaw(const docDoor& d, std::string_view url, std::string_view body, size_t limit) {
  rawAnswer a = d.post(url, body, limit + 1);
  if (a.status == 0) return {"", 0, a.err ? a.err : base::NewError("the door gave no answer")};
  if (a.err) return {"", a.status, a.err};
  if (a.body.size() > limit) return {"", a.status, ErrCatalogueAnswerTooLarge};
  if (a.status != 200) return {"", a.status, Errorf("servers: HTTP %d", a.status)};
  return {std::move(a.body), 200, {}};
}

base::Result<serverdir::Catalogue> Client::FetchServers(const base::Context& ctx, base::Time now) {
  NUMIR_TRY(Identity id, LoadIdentity());
  if (id.ClientID.empty()) return Fail(ErrNotRegistered);
  NUMIR_TRY(TrustStores stores, trustStores());
  NUMIR_TRY(auto seed, decodeSeed(id.DeviceKeyPrivate));
  // Wipes the seed on every way out, the early returns before the walk included.
  struct wipe {
    std::array<uint8_t, 32>& s;
    ~wipe() { base::SecureZero(s); }
  } wiper{seed};

  std::vector<door::Door> doors;
  if (auto st = door::Store{dir()}.Load(); st) {
    st->ClientID = id.ClientID;
    if (auto ds = access_.doorsFor(&*st, "issuer"); ds) doors = std::move(*ds);
  }
  if (doors.empty()) return Fail(Errorf("%w (no issuer door)", ErrNoIssuerServesServers));
  // An issuer hold still in force ends the fetch before a walk is opened. It is measured on the
  // client's own clock, while the now argument is the one passed on for judging the catalogue.
  if (auto [busy, held] = access_.issuerBusyAt(this->now()); held) {
    return Fail(NewCodeError(busy.Reason, base::Sprintf("servers: not asked: %v", busy.AsError()), busy.AsError()));
  }

  auto [w, ordered] = access_.newWalkCtx(ctx, "servers", doors);
  struct ender {
    walk* w;
    ~ender() { w->done(); }
  } end{w.get()};

  // last keeps the latest failure of any kind; last_status is set only where a door gave a status
  // or its catalogue was refused.
  base::Error last, last_status;
  int64_t not_served = 0;
  for (const door::Door& d : ordered) {
    // A step that is not granted means the budget is gone, so the walk ends. One that is granted
    // but not ready concerns this door alone, and the next is tried.
    const walkStep step = stepInto(*this, *w, d);
    if (!step.granted) {
      last = Errorf("walk refused door %s (out of budget)", d.ID);
      break;
    }
    if (!step.ready()) {
      last = step.clientErr;
      continue;
    }
    challengeOutcome ch = step.challenge(id.ClientID);
    // A 429 is taken to speak for the issuer and not just this door: the hold is recorded and the
    // remaining doors are left alone.
    if (ch.r.status == 429) {
      BusyError busy = busyFrom("challenge", ch.r.err, &ch.header, this->now());
      access_.noteIssuerBusy(busy, id.ClientID, this->now());
      step.note(busy.AsError());
      return Fail(NewCodeError(busy.Reason, base::Sprintf("servers: door %s: %v", d.ID, busy.AsError()),
                               busy.AsError()));
    }
    if (ch.r.err || ch.nonce.empty()) {
      base::Error why = ch.r.err ? ch.r.err : base::NewError("challenge returned no nonce");
      last = Errorf("challenge at %s: %v", d.ID, why);
      if (ch.r.status == 404) not_served++;
      if (ch.r.status != 0) last_status = last;
      step.note(last);
      continue;
    }
    requestMap req{{"clientId", base::json::Value::String(id.ClientID)},
                   {"nonce", base::json::Value::String(ch.nonce)},
                   {"schema", base::json::Value::Int(2)}};
    // A signing failure lies with this device, so trying another door would not help.
    auto signed_body = signedRequest(&req, base::ByteView(seed.data(), seed.size()));
    if (!signed_body) return Fail(signed_body.error());
    rawPost got = postRaw(step.client, d.URL() + "/v1/servers/catalogue", *signed_body, kCatalogueAnswerLimit);
    // A door without this route is not a failing door, so it is noted without an error.
    if (got.status == 404) {
      not_served++;
      step.note({});
      continue;
    }
    if (got.err) {
      last = got.err;
      if (got.status != 0) last_status = last;
      step.note(last);
      continue;
    }
    // A body the store refuses counts against this door, and the walk goes on to the next.
    auto saved = Servers().SaveCatalogue(got.body, &stores.Config, now);
    if (!saved) {
      last = saved.error();
      last_status = last;
      step.note(last);
      continue;
    }
    step.note({});
    return std::move(*saved);
  }
  const int64_t n = int64_t(ordered.size());
  const int64_t asked = w->tried;
  // Tells doors that lack the route from doors that failed. A 404 from the catalogue route plus an
  // unreachable door gives ErrNoIssuerServesServers; the same 404 plus a door answering 500 gives
  // the HTTP error.
  if (not_served > 0 && !last_status) {
    return Fail(Errorf("%w (doors=%d asked=%d notServed=%d)", ErrNoIssuerServesServers, n, asked, not_served));
  }
  return Fail(Errorf("%w (doors=%d asked=%d)", last ? last : ErrNoIssuerServesServers, n, asked));
}

// No value means there is no fleet document that verifies. An empty map means there is one, but
// its nodes name no domain.
std::optional<std::map<std::string, std::string>> Client::ProviderDomains(base::Time now) const {
  auto stores = trustStores();
  if (!stores || !stores->Fleet) return std::nullopt;
  auto fd = heldFleet(dir(), *stores->Fleet, now);
  if (!fd) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const fleet::Node& n : fd->Nodes) {
    if (!n.ProviderDomain.empty()) out[n.NodeID] = n.ProviderDomain;
  }
  return out;
}

}  // namespace numir::clientflow
