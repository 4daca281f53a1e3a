/*
 * Obtains a path policy by walking a list of doors with a signed request until one of them
 * answers. The doors are built from the caller's authorities for the length of one call, or taken
 * from the stored door set when that list is empty. Each door is asked twice: first for a
 * challenge nonce, then with a signed body that carries this nonce. The device identity must be
 * registered before any door is chosen. The identity and authority-door helpers also serve the
 * report upload.
 */
#include "internal/clientflow/pathfetch.h"

#include "internal/base/net.h"
#include "internal/clientflow/docdoor.h"
#include "internal/clientflow/walk.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;
using base::json::Value;

// No stored state or no set gives nullopt, while a set whose entries all fail validation gives an
// empty list. A failing entry is skipped without an error, and Generation is used for the check
// but not passed on.
std::optional<std::vector<PathsAuthority>> Client::DeliveredPathsAuthorities() const {
  auto st = door::Store{dir()}.Load();
  if (!st || !st->Set) return std::nullopt;
  std::vector<PathsAuthority> out;
  for (const door::PathsAuthority& a : st->Set->PathsAuthority) {
    if (!door::ValidatePathsAuthority(a.Addr, a.Port, a.Pin, a.Generation)) continue;
    out.push_back(PathsAuthority{a.Addr, a.Port, a.Pin});
  }
  return out;
}

std::optional<std::string> DeliveredPathsTrustIn(std::string_view dir) {
  if (dir.empty()) return std::nullopt;
  auto st = door::Store{std::string(dir)}.Load();
  if (!st || !st->Set) return std::nullopt;
  return std::string(st->Set->PathsTrust.begin(), st->Set->PathsTrust.end());
}

std::optional<std::string> Client::DeliveredPathsTrust() const { return DeliveredPathsTrustIn(dir()); }

base::Result<std::vector<door::Door>> authorityDoors(const std::vector<PathsAuthority>& authorities,
                                                     base::Time now) {
  std::vector<door::Door> out;
  for (size_t i = 0; i < authorities.size(); ++i) {
    const PathsAuthority& a = authorities[i];
    auto ip = base::ParseAddr(a.Addr);
    if (!ip) return Fail(Errorf("clientflow: paths authority %d address %q", i, a.Addr));
    door::Door d;
    d.ID = base::Sprintf("paths-authority-%d", i);
    d.Roles = std::vector<door::Role>{"issuer"};
    d.Family = ip->Unmap().Is4() ? "v4" : "v6";
    d.Addr = a.Addr;
    d.Port = a.Port;
    d.TLSPin = a.Pin;
    d.NotBefore = base::Time::FromUnix(0).UTC();
    // 36525 days are 100 years of 365.25 days, so the validity window starting in 1970 cannot run
    // out during the call.
    d.NotAfter = now.Add(36525 * 24 * base::Hour);
    out.push_back(std::move(d));
  }
  return out;
}

// A stored identity with an empty client ID is treated like a missing one. Both wrap
// ErrNotRegistered, so base::Is finds it; other load errors pass through unchanged.
base::Result<Identity> registeredIdentity(Client& c) {
  auto id = c.LoadIdentity();
  if (!id) {
    if (base::Is(id.error(), ErrNotRegistered)) return Fail(Errorf("clientflow: %w", ErrNotRegistered));
    return Fail(id.error());
  }
  if (id->ClientID.empty()) return Fail(Errorf("clientflow: %w", ErrNotRegistered));
  return std::move(*id);
}

namespace {

// An empty list becomes null, not [], and that difference is part of the signed body.
Value textList(const std::vector<std::string>& list) {
  if (list.empty()) return Value::Null();
  Value v = Value::Array();
  for (const std::string& s : list) v.Append(Value::String(s));
  return v;
}

}  // namespace

// No slots gives [], unlike textList; a slot without addresses still has "addresses":null inside
// it.
Value slotOffersJSON(const std::vector<pathpub::SlotOffer>& slots) {
  Value out = Value::Array();
  for (const pathpub::SlotOffer& s : slots) {
    Value o = Value::Object();
    o.Add("id", Value::String(s.ID));
    o.Add("publicKey", Value::String(s.PublicKey));
    o.Add("addresses", textList(s.Addresses));
    out.Append(std::move(o));
  }
  return out;
}

base::Result<pathpub::Signed> Client::FetchPathPolicy(const base::Context& ctx,
                                                      const std::vector<PathsAuthority>& authorities,
                                                      const pathpub::Request& req) {
  NUMIR_TRY(Identity id, registeredIdentity(*this));
  NUMIR_TRY(auto seed, decodeSeed(id.DeviceKeyPrivate));
  // Declared after seed, so it is destroyed first and clears the private key bytes on every return
  // below, early errors included.
  struct wipe {
    std::array<uint8_t, 32>& s;
    ~wipe() { base::SecureZero(s); }
  } wiper{seed};
  NUMIR_TRY(std::vector<door::Door> doors, authorityDoors(authorities, now()));
  // Only an empty authorities list gets here with no doors, because authorityDoors makes one per
  // entry or fails. Authorities that are given but fail later are therefore not followed by the
  // issuer doors. A store that cannot be loaded just leaves the list empty.
  if (doors.empty()) {
    if (auto st = door::Store{dir()}.Load(); st) {
      st->ClientID = id.ClientID;
      if (auto ds = access_.doorsFor(&*st, "issuer"); ds) doors = std::move(*ds);
    }
  }
  if (doors.empty()) return Fail(Errorf("%w (no authority and no issuer door)", ErrNoPathsDoor));
  const bool authority = !authorities.empty();

  auto [w, ordered] = access_.newWalkCtx(ctx, "paths-policy", doors);
  struct ender {
    walk* w;
    ~ender() { w->done(); }
  } end{w.get()};
  const Value slots = slotOffersJSON(req.Slots);

  base::Error last;
  int64_t not_served = 0;
  for (const door::Door& d : ordered) {
    const walkStep step = stepInto(*this, *w, d);
    if (!step.granted) {
      last = Errorf("walk refused door %s (out of budget)", d.ID);
      break;
    }
    if (!step.ready()) {
      last = step.clientErr;
      continue;
    }
    // The nonce belongs to the door that issued it, so the body is built and signed anew for each
    // door.
    challengeOutcome ch = step.challenge(id.ClientID);
    if (ch.r.err || ch.nonce.empty()) {
      base::Error why = ch.r.err ? ch.r.err : base::NewError("challenge returned no nonce");
      last = Errorf("challenge at %s: %v", d.ID, why);
      // A 404 here is counted but also sets last, so the final message reports the challenge
      // failure and not the count.
      if (ch.r.status == 404) not_served++;
      step.note(last);
      continue;
    }
    // clientId and deviceKey come from the stored identity; req.ClientID is not used.
    requestMap m{{"clientId", Value::String(id.ClientID)},
                 {"nonce", Value::String(ch.nonce)},
                 {"accepts", textList(req.Accepts)},
                 {"families", textList(req.Families)},
                 {"platform", Value::String(req.Platform)},
                 {"build", Value::String(req.Build)},
                 {"slots", slots},
                 {"deviceKey", Value::String(id.DeviceKeyPublic)}};
    auto body = signedRequest(&m, base::ByteView(seed.data(), seed.size()));
    if (!body) return Fail(body.error());
    pathpub::Signed env;
    postResult r = postJSONVia(step.client, d.URL() + "/v1/paths/policy", *body, into(&env));
    // Tested before r.err, so a 404 counts as a door that does not serve policies, leaves last
    // alone and is noted without an error.
    if (r.status == 404) {
      not_served++;
      step.note({});
      continue;
    }
    if (r.err) {
      last = r.err;
      step.note(last);
      continue;
    }
    step.note({});
    return env;
  }
  const int64_t n = int64_t(ordered.size());
  // A real failure outranks "not served": with door-a answering 404 and door-b refusing the
  // connection, the message is door-b's error with doors=2 asked=2 and no notServed.
  if (last) return Fail(Errorf("%w (doors=%d asked=%d authority=%v)", last, n, w->tried, authority));
  if (not_served > 0) {
    return Fail(
        Errorf("%w (doors=%d asked=%d notServed=%d authority=%v)", ErrNoPathsDoor, n, w->tried, not_served, authority));
  }
  return Fail(Errorf("%w (doors=%d asked=%d authority=%v)", ErrNoPathsDoor, n, w->tried, authority));
}

}  // namespace numir::clientflow
