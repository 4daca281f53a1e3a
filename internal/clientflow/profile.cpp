// The transport ladder of an accepted configuration and the tunnel profile of one rung.
#include "internal/clientflow/profile.h"

#include <algorithm>

#include "internal/awgopaque/awgopaque.h"
#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/servers.h"
#include "internal/clientflow/xray_order.h"
#include "internal/logx/logx.h"
#include "internal/xrayrung/xrayrung.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;
using clientgen::TransportRef;

namespace {

constexpr base::Duration kPeerWindow = 240 * base::Second;

// Whole seconds of d, truncated, plus one.
int64_t secondsUp(base::Duration d) { return d.ns / base::Second.ns + 1; }

bool listsNode(const serverdir::Location& loc, std::string_view node) {
  return std::find(loc.Nodes.begin(), loc.Nodes.end(), node) != loc.Nodes.end();
}

capabilitySet buildCaps(const carrier::Registry& reg) {
  std::vector<std::string> caps = BuildCapabilities(reg);
  return capabilitySet(caps.begin(), caps.end());
}

}  // namespace

Error makeNoTransportError(int64_t which, int64_t of) {
  return Error::WithPayload<noTransportError>(
      base::Sprintf("no transport %d: this configuration offers %d", which, of), noTransportError{which, of});
}

base::Result<std::vector<uint8_t>> b64(std::string_view text) { return base::Base64Std.Decode(base::TrimSpace(text)); }

base::Result<std::string> Profile::JSON() const { return base::json::Marshal(*this); }

void applyOpaque(TunnelConfig& t, const awgopaque::Params& p) {
  t.Jc = p.Jc;
  t.Jmin = p.Jmin;
  t.Jmax = p.Jmax;
  t.S1 = p.S1;
  t.S2 = p.S2;
  t.S3 = p.S3;
  t.S4 = p.S4;
  t.H1 = p.H1;
  t.H2 = p.H2;
  t.H3 = p.H3;
  t.H4 = p.H4;
  t.HWidth = p.HWidth;
  t.I1 = p.I1;
  t.I2 = p.I2;
  t.I3 = p.I3;
  t.I4 = p.I4;
  t.I5 = p.I5;
  t.HeaderProtectionKey = p.HeaderProtectionKey;
  t.ContentPaddingAddition = p.ContentPaddingAddition;
  t.RekeyAfterSeconds = p.RekeyAfterSeconds;
  t.KeepaliveTimeoutSeconds = p.KeepaliveTimeoutSeconds;
  t.RejectAfterSeconds = p.RejectAfterSeconds;
  t.MaxHandshakeAttempts = p.MaxHandshakeAttempts;
}

namespace {

void applyPayload(Profile& p, const awgopaque::Config& c) {
  applyOpaque(p.Tunnel, c.Params);
  p.EngineProfileID = !c.ProfileID.empty() ? c.ProfileID : base::Sprintf("opaque.v%d", c.Version);
}

}  // namespace

void markPeerReadinessAt(Profile& p, const Identity& id, base::Time t) {
  if (!id.EnrolledAt.IsZero() && t.Before(id.EnrolledAt)) return;
  const bool home = id.NodeID.empty() || p.NodeID.empty() || id.NodeID == p.NodeID;
  if (home) {
    if (id.PeerReadyAt.IsZero()) return;
    base::Time r = id.PeerReadyAt;
    if (!id.EnrolledAt.IsZero() && r.After(id.EnrolledAt.Add(kPeerWindow))) r = id.EnrolledAt.Add(kPeerWindow);
    const base::Duration left = r.Sub(t);
    if (left > base::Duration(0)) {
      p.PeerPending = true;
      p.PeerReadyInSec = secondsUp(std::min(left, kPeerWindow));
    }
    return;
  }
  if (id.EnrolledAt.IsZero()) return;
  const base::Duration left = std::min(id.EnrolledAt.Add(kPeerWindow).Sub(t), kPeerWindow);
  if (left > base::Duration(0)) {
    p.PeerSettling = true;
    p.PeerSettleInSec = secondsUp(left);
  }
}

void Client::markPeerReadiness(clientflow::Profile& p, const Identity& id) {
  const base::Time t = now();
  markPeerReadinessAt(p, id, t);
  markReadmissionAt(p, t);
}

serverdir::Constraint Client::placeConstraint(base::Time at) { return ServerConstraintIn(dir(), at); }

base::Result<clientflow::Profile> Client::Profile(const Accepted* acc, int64_t index) {
  NUMIR_TRY(Identity id, LoadIdentity());
  return profileFor(acc, index, id);
}

base::Result<clientflow::Profile> Client::profileFor(const Accepted* acc, int64_t index, const Identity& id) {
  if (acc == nullptr) return Fail(Error("no configuration"));
  return profileUnder(acc, index, id, false, false, placeConstraint(now()));
}

base::Result<clientflow::Profile> Client::profileUnder(const Accepted* acc, int64_t index, const Identity& id,
                                                       bool quiet, bool strict, const serverdir::Constraint& c) {
  if (acc == nullptr) return Fail(Error("no configuration"));
  const clientgen::Document& doc = acc->Verified.Doc;
  const carrier::Registry& reg = Carriers ? *Carriers : carrier::Default();
  const capabilitySet caps = buildCaps(reg);
  bool split = !strict && c.Manual && !c.Err && !c.Location.Nodes.empty();
  const std::vector<TransportRef> sorted = doc.Ladder();
  std::vector<typedRung> main, outside;
  for (typedRung& t : typeRungs(sorted)) {
    const TransportRef& r = t.ref;
    if (std::string why = whyNotClimbable(caps, t, reg); !why.empty()) {
      // Through the redacting logger: the rung's id and the reason come from the document.
      if (!quiet) logx::Info("a rung of this document is not one this build can climb", {{"rung", r.ID}, {"why", why}});
      continue;
    }
    const std::string node = effectiveNode(&doc, r);
    const bool passes = !c.Manual || (!c.Err && !node.empty() && listsNode(c.Location, node));
    if (strict) {
      if (passes) main.push_back(std::move(t));
    } else if (split && !passes) {
      outside.push_back(std::move(t));
    } else {
      main.push_back(std::move(t));
    }
  }
  if (strict && main.empty() && c.Manual) return Fail(locationRefusal(serverdir::ErrNoPath, c.Location));
  if (split && main.empty()) {
    main = std::move(outside);
    outside.clear();
    split = false;
  }
  if (main.empty()) {
    return Fail(Errorf("the configuration offers %d transport(s) and this build can climb none of them",
                       sorted.size()));
  }
  std::vector<TransportRef> ladder = climbOrder(&doc, main);
  if (split) {
    std::vector<TransportRef> tail = climbOrder(&doc, outside);
    ladder.insert(ladder.end(), tail.begin(), tail.end());
  }
  const int64_t n = static_cast<int64_t>(ladder.size());
  if (index < 0 || index >= n) return Fail(makeNoTransportError(index, n));
  const TransportRef& r = ladder[static_cast<size_t>(index)];

  if (!r.Engine) return Fail(Errorf("transport %s carries no engine parameters", r.ID));
  if (!r.NodeID.empty() && r.PublicKey.empty()) {
    return Fail(Errorf("transport %s names node %s but no key to handshake with it; a rung that changes the machine "
                       "must also change the peer identity",
                       r.ID, r.NodeID));
  }
  const std::string peer_key = !r.PublicKey.empty() ? r.PublicKey : doc.ServerIdentity.PublicKey;
  if (peer_key.empty()) return Fail(Error("the configuration names no server key to handshake with"));
  if (doc.ClientIdentity.Addresses.empty()) return Fail(Error("the configuration assigns this device no tunnel address"));

  clientflow::Profile p;
  p.Addresses = doc.ClientIdentity.Addresses;
  if (doc.DNS.Mode != "system") p.DNS = doc.DNS.Servers;
  p.MTU = doc.MTU.Value != 0 ? doc.MTU.Value : kDefaultMTU;
  p.NodeID = effectiveNode(&doc, r);
  const std::string ingress = r.Ingress.String();
  p.EndpointLabel = ingress;
  p.TransportID = r.ID;
  p.Generation = doc.Generation;
  p.Revision = doc.Revision;
  p.Alternatives = n - 1;
  p.Fresh = acc->Fresh;
  p.EngineProfileID = "legacy";
  const clientgen::EngineParams& e = *r.Engine;
  p.Tunnel.PrivateKey = id.TunnelKeyPrivate;
  p.Tunnel.Jc = e.Jc;
  p.Tunnel.Jmin = e.Jmin;
  p.Tunnel.Jmax = e.Jmax;
  p.Tunnel.S1 = e.S1;
  p.Tunnel.S2 = e.S2;
  p.Tunnel.H1 = e.H1;
  p.Tunnel.H2 = e.H2;
  p.Tunnel.H3 = e.H3;
  p.Tunnel.H4 = e.H4;
  PeerConfig peer;
  peer.PublicKey = peer_key;
  peer.AllowedIPs = {"0.0.0.0/0", "::/0"};
  peer.Endpoint = ingress;
  peer.Keepalive = e.Keepalive > 0 ? e.Keepalive : kDefaultKeepalive;

  if (!strict && c.Manual) {
    p.PlaceID = c.Location.ID;
    p.PlaceState = split ? "lead" : "unavailable";
    p.InPlace = !p.PlaceID.empty() && !p.NodeID.empty() && listsNode(c.Location, p.NodeID);
  }

  const std::string_view raw = r.OpaqueConfig.bytes;
  if (r.Kind == "ntls") {
    auto cfg = ntls::Parse(raw);
    if (!cfg) {
      return Fail(Errorf("transport %s carries a %s configuration this build accepted and then could not apply: %w",
                         r.ID, "ntls", cfg.error()));
    }
    OuterConfig o;
    o.Kind = "ntls";
    o.ProfileID = cfg->ProfileID;
    if (!cfg->Endpoints.empty()) {
      o.Label = cfg->Endpoints[0].Label();
      p.EndpointLabel = cfg->Endpoints[0].Address() + " (ntls)";
    }
    peer.Endpoint = std::string(kOuterPlaceholder);
    p.Carrier = "ntls";
    p.FirstHopAddrs = static_cast<int64_t>(cfg->Endpoints.size());
    if (cfg->AWG) applyPayload(p, *cfg->AWG);
    o.NTLS = std::move(*cfg);
    p.Outer = std::move(o);
  } else if (r.Kind == "xray") {
    auto cfg = xrayrung::Parse(raw);
    if (!cfg) {
      return Fail(Errorf("transport %s carries an %s configuration this build accepted and then could not apply: %w",
                         r.ID, "xray", cfg.error()));
    }
    OuterConfig o;
    o.Kind = cfg->Family;
    o.ProfileID = cfg->ProfileID;
    o.Label = ingress;
    o.Endpoint = ingress;
    o.Params = cfg->Params;
    p.Outer = std::move(o);
    peer.Endpoint = std::string(kOuterPlaceholder);
    p.EndpointLabel = ingress + " (xray/" + cfg->Family + ")";
    p.Carrier = "xray-" + cfg->Family;
    p.HandshakeBudgetMs = kXrayHandshakeBudgetMs;
    if (cfg->AWG) applyPayload(p, *cfg->AWG);
  } else if (awgopaque::Present(raw)) {
    auto cfg = awgopaque::Parse(raw);
    if (!cfg) {
      return Fail(Errorf("transport %s carries an opaque profile this build accepted and then could not apply: %w",
                         r.ID, cfg.error()));
    }
    applyPayload(p, *cfg);
  }
  p.Tunnel.Peers.push_back(std::move(peer));
  markPeerReadiness(p, id);
  return p;
}

base::Result<std::vector<clientflow::Profile>> Client::DoorProfiles(const Accepted* acc, std::string_view node) {
  if (acc == nullptr) return Fail(Error("no configuration"));
  if (base::TrimSpace(node).empty()) return Fail(Error("no door"));
  NUMIR_TRY(Identity id, LoadIdentity());
  serverdir::Constraint only;
  only.Manual = true;
  only.Location.Nodes = {std::string(node)};
  const size_t rungs = acc->Verified.Doc.Transports ? acc->Verified.Doc.Transports->size() : 0;
  std::vector<clientflow::Profile> out;
  Error first;
  for (size_t i = 0; i < rungs; ++i) {
    auto p = profileUnder(acc, static_cast<int64_t>(i), id, true, true, only);
    if (!p) {
      if (base::As<noTransportError>(p.error()) != nullptr) break;
      if (!first) first = p.error();
      continue;
    }
    out.push_back(std::move(*p));
  }
  if (!out.empty()) return out;
  if (first) return Fail(first);
  return Fail(makeNoTransportError(0, 0));
}

bool Client::PlaceLeads(const serverdir::Constraint& c) {
  if (!c.Manual || c.Err || c.Location.Nodes.empty()) return false;
  auto [rec, staged] = activeAdopted();
  (void)staged;
  if (rec.Body.empty()) return false;
  clientgen::Document doc;
  if (!base::json::Unmarshal(base::AsText(rec.Body), doc)) return false;
  const carrier::Registry& reg = Carriers ? *Carriers : carrier::Default();
  const capabilitySet caps = buildCaps(reg);
  for (const typedRung& t : typeRungs(doc.Ladder())) {
    const TransportRef& r = t.ref;
    if (!whyNotClimbable(caps, t, reg).empty()) continue;
    const std::string node = effectiveNode(&doc, r);
    if (!node.empty() && listsNode(c.Location, node)) return true;
  }
  return false;
}

}  // namespace numir::clientflow
