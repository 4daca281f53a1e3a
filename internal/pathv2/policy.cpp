#include "internal/pathv2/policy.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/regex.h"

namespace numir::pathv2 {
namespace {

using base::Errorf;
using base::Sprintf;

// Start-up tables: built once, read only afterwards.
const base::Regex kIdentifier = base::Regex::MustCompile("^[A-Za-z0-9_.:-]{1,64}$");
const std::map<std::string, std::string, std::less<>> kFamilyProto = {
    {"awg", "udp"}, {"ntls", "tcp"}, {"web", "tcp"}, {"quic", "udp"}, {"vision", "tcp"}, {"xhttp", "tcp"}};
const std::map<std::string, std::string, std::less<>> kClassProto = {
    {"https", "tcp"}, {"tls-alt", "tcp"}, {"high", "tcp"}, {"udp-https", "udp"}, {"udp-high", "udp"}};

constexpr int64_t kMs = 1000000;

bool IsID(std::string_view s) { return kIdentifier.FullMatch(s); }

bool IsKey32(std::string_view s) {
  return s.size() == 44 && s[43] == '=' && s.find(' ') == std::string_view::npos &&
         s.find('\n') == std::string_view::npos;
}

bool IsAddr(std::string_view s) { return base::ParseAddr(s).has_value(); }
bool IsPrefix(std::string_view s) { return base::ParsePrefix(s).has_value(); }

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

base::Error Bad(const std::string& detail) { return Errorf("%w: %s", ErrBadPolicy, detail); }

base::Duration Ms(int64_t ms) { return base::Duration(ms * kMs); }

}  // namespace

// ---- records ------------------------------------------------------------------------------

std::string Endpoint::HostPort() const {
  auto a = base::ParseAddr(Addr);
  if (a && a->Is6()) return "[" + Addr + "]:" + std::to_string(Port);
  return Addr + ":" + std::to_string(Port);
}

bool Slot::ServesEgress(std::string_view egress_id) const { return Egress.empty() || Contains(Egress, egress_id); }

bool IngressRoute::ServesFamily(std::string_view family) const {
  return Families.empty() || Contains(Families, family);
}

bool Ingress::AllowsEgress(std::string_view egress_id) const {
  return AllowedEgress.empty() || Contains(AllowedEgress, egress_id);
}

std::string Ingress::FailureDomainKey() const {
  if (Domain && !Domain->Prefix.empty()) return "prefix:" + Domain->Prefix;
  if (ASN != 0) return "asn:" + std::to_string(ASN);
  if (!Provider.empty()) return "provider:" + Provider;
  return "ingress:" + ID;
}

std::map<std::string, std::vector<std::string>> Policy::IngressDomains() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& in : Ingress) {
    if (!in.Disabled()) out[in.FailureDomainKey()].push_back(in.ID);
  }
  for (auto& [k, ids] : out) std::sort(ids.begin(), ids.end());
  return out;
}

std::string Candidate::PathKey() const {
  return Family + "/" + L4 + "/" + IP + "/" + IngressMode + "/" + Endpoint.HostPort();
}

const pathv2::Endpoint& Candidate::ExitEndpoint() const {
  if (!Upstream.Addr.empty() && Upstream.Port != 0) return Upstream;
  return Endpoint;
}

std::string Candidate::LegKey() const {
  if (!Composed()) return "";
  return Via + "->" + ExitEndpoint().HostPort() + "/" + L4;
}

std::vector<std::pair<const Ingress*, const IngressRoute*>> Policy::ControlPlaneRoutes() const {
  std::vector<std::pair<const pathv2::Ingress*, const IngressRoute*>> out;
  for (const auto& in : Ingress) {
    if (in.State == "disabled") continue;
    for (const auto& r : in.Routes) {
      if (r.Egress == "control-plane") out.emplace_back(&in, &r);
    }
  }
  return out;
}

bool Policy::WantsLegacyMerge() const {
  auto it = Ext.find("numir.mergeLegacy");
  if (it == Ext.end()) return false;
  auto v = base::json::Parse(it->second.bytes);
  return v && v->is_bool() && v->boolean();
}

std::string Policy::CanonicalForm() const {
  using base::json::AppendString;
  auto text_list = [](std::string& out, std::vector<std::string> items, bool null_when_empty) {
    if (items.empty() && null_when_empty) {
      out += "null";
      return;
    }
    std::sort(items.begin(), items.end());
    out.push_back('[');
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out.push_back(',');
      AppendString(out, items[i]);
    }
    out.push_back(']');
  };
  std::vector<const Candidate*> cands;
  for (const auto& c : Candidates) cands.push_back(&c);
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate* a, const Candidate* b) { return a->ID < b->ID; });
  std::vector<const Slot*> slots;
  for (const auto& s : Slots) slots.push_back(&s);
  std::stable_sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->ID < b->ID; });
  std::vector<std::string> ext;
  for (const auto& [name, raw] : Ext) ext.push_back(name + "=" + raw.bytes);

  std::string out = "{\"candidates\":[";
  for (size_t i = 0; i < cands.size(); i++) {
    const Candidate& c = *cands[i];
    if (i) out.push_back(',');
    out += "{\"ID\":";
    AppendString(out, c.ID);
    out += ",\"Path\":";
    AppendString(out, c.PathKey());
    out += ",\"Egress\":";
    AppendString(out, c.Egress);
    out += ",\"Profile\":";
    AppendString(out, c.Profile);
    out += ",\"Hint\":" + std::to_string(c.Hint) + "}";
  }
  out += "],\"ext\":";
  text_list(out, ext, false);
  out += ",\"kind\":";
  AppendString(out, Kind);
  out += ",\"revision\":" + std::to_string(Revision);
  out += ",\"schema\":" + std::to_string(Schema);
  out += ",\"scope\":";
  AppendString(out, Scope);
  out += ",\"slots\":[";
  for (size_t i = 0; i < slots.size(); i++) {
    const Slot& s = *slots[i];
    if (i) out.push_back(',');
    out += "{\"ID\":";
    AppendString(out, s.ID);
    out += ",\"Pub\":";
    AppendString(out, s.PublicKey);
    out += ",\"Egress\":";
    text_list(out, s.Egress, true);
    out += ",\"Addrs\":";
    text_list(out, s.Addresses, true);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string Policy::CanonicalHash() const {
  auto sum = base::Sha256(CanonicalForm());
  return base::HexEncode(base::ByteView(sum.data(), sum.size()));
}

// ---- race budget --------------------------------------------------------------------------

RaceBudget DefaultRace() {
  RaceBudget b;
  b.MaxInFlight = 6;
  b.MaxAttempts = 10;
  b.FirstWave = 4;
  b.WaveGap = Ms(400);
  b.LKGHeadStart = Ms(300);
  b.LKGPatience = Ms(0);
  b.Deadline = Ms(8000);
  b.PerDestMax = 1;
  b.Connect = Ms(2500);
  b.Transport = Ms(2000);
  b.Tunnel = Ms(1500);
  b.FirstRx = Ms(1000);
  b.Usable = Ms(1500);
  b.UDPPerMinute = 6;
  b.RacesPerMinute = 6;
  b.DestCooldownBase = Ms(4000);
  b.DestCooldownMax = Ms(300000);
  b.JitterFrac = 0.25;
  b.VerdictConnect = Ms(2500);
  b.VerdictCarrier = Ms(4000);
  b.VerdictTunnelUDP = Ms(6500);
  b.VerdictTunnelCarrier = Ms(3000);
  b.VerdictProof = Ms(6000);
  return b;
}

std::pair<RaceBudget, base::Error> Budget(const RaceConfig& race) {
  RaceBudget b = DefaultRace();
  std::string detail;
  // Checked in the fixed reporting order; only the first detail is reported.
  auto count = [&](std::string_view key, int64_t v, int64_t lo, int64_t hi, int64_t& dst) {
    if (v == 0) return;
    if (v < lo || v > hi) {
      if (detail.empty()) detail = Sprintf("%s %d outside [%d,%d]", key, v, lo, hi);
      return;
    }
    dst = v;
  };
  auto dur = [&](std::string_view key, int64_t v, int64_t lo, int64_t hi, base::Duration& dst) {
    if (v == 0) return;
    if (v < lo || v > hi) {
      if (detail.empty()) {
        detail = Sprintf("%s %s outside [%s,%s]", key, Ms(v).String(), Ms(lo).String(), Ms(hi).String());
      }
      return;
    }
    dst = Ms(v);
  };
  count("maxInFlight", race.MaxInFlight, 1, 8, b.MaxInFlight);
  count("maxAttempts", race.MaxAttempts, 1, 12, b.MaxAttempts);
  count("firstWave", race.FirstWave, 1, 8, b.FirstWave);
  count("perDestinationMax", race.PerDestMax, 1, 1, b.PerDestMax);
  count("udpPerMinute", race.UDPPerMinute, 1, 30, b.UDPPerMinute);
  count("racesPerMinute", race.RacesPerMinute, 1, 30, b.RacesPerMinute);
  dur("destCooldownBaseMs", race.DestCooldownBaseMs, 1000, 60000, b.DestCooldownBase);
  dur("destCooldownMaxMs", race.DestCooldownMaxMs, 5000, 3600000, b.DestCooldownMax);
  dur("waveGapMs", race.WaveGapMs, 50, 3000, b.WaveGap);
  dur("lkgHeadStartMs", race.LKGHeadMs, 0, 2000, b.LKGHeadStart);
  dur("lkgPatienceMs", race.LKGPatienceMs, 0, 5000, b.LKGPatience);
  dur("deadlineMs", race.DeadlineMs, 2000, 20000, b.Deadline);
  dur("connectMs", race.ConnectMs, 300, 5000, b.Connect);
  dur("transportMs", race.TransportMs, 300, 5000, b.Transport);
  dur("tunnelMs", race.TunnelMs, 300, 5000, b.Tunnel);
  dur("firstRxMs", race.FirstRxMs, 200, 5000, b.FirstRx);
  dur("usableMs", race.UsableMs, 200, 5000, b.Usable);
  if (!detail.empty()) return {RaceBudget{}, Errorf("%w: race: %s", ErrBadPolicy, detail)};
  if (b.FirstWave > b.MaxInFlight) b.FirstWave = b.MaxInFlight;
  return {b, base::Error()};
}

// ---- parse and validation -----------------------------------------------------------------

const Egress* Parsed::EgressByID(std::string_view id) const {
  auto it = egress_index_.find(id);
  return it == egress_index_.end() ? nullptr : &Policy.Egress[it->second];
}

const Ingress* Parsed::IngressByID(std::string_view id) const {
  auto it = ingress_index_.find(id);
  return it == ingress_index_.end() ? nullptr : &Policy.Ingress[it->second];
}

std::vector<Slot> AuthorisedSlots(const std::vector<Slot>& slots, std::string_view egress_id) {
  std::set<std::string, std::less<>> claimed;
  for (const Slot& s : slots) claimed.insert(s.Egress.begin(), s.Egress.end());
  std::vector<Slot> out;
  for (const Slot& s : slots) {
    bool ok = s.Egress.empty() ? !claimed.count(egress_id) : Contains(s.Egress, egress_id);
    if (ok) out.push_back(s);
  }
  return out;
}

struct ParseInternals {
  static std::map<std::string, size_t, std::less<>>& Egress(Parsed& p) { return p.egress_index_; }
  static std::map<std::string, size_t, std::less<>>& Ingress(Parsed& p) { return p.ingress_index_; }
};

namespace {

std::string CheckEndpoint(std::string_view name, std::string_view addr, int64_t port) {
  if (!IsAddr(addr)) return Sprintf("%s addr %q", name, addr);
  if (port < 1 || port > 65535) return Sprintf("%s port %d", name, port);
  return "";
}

std::string CheckRoute(const IngressRoute& r) {
  if (r.L4 != "tcp" && r.L4 != "udp") return Sprintf("l4 %q", r.L4);
  if (auto d = CheckEndpoint("listen", r.Addr, r.Port); !d.empty()) return d;
  if (auto d = CheckEndpoint("upstream", r.Upstream.Addr, r.Upstream.Port); !d.empty()) return d;
  auto cls = kClassProto.find(r.Class);
  if (cls == kClassProto.end() || cls->second != r.L4) return Sprintf("service class %q over %s", r.Class, r.L4);
  if (r.Hint < 0 || r.Hint > 100) return Sprintf("hint %d", r.Hint);
  if (r.Upstream.Addr == r.Addr && r.Upstream.Port == r.Port) return "route splices to itself";
  for (const auto& f : r.Families) {
    if (!IsID(f)) return Sprintf("family %q", f);
  }
  return "";
}

std::string CheckCandidate(const Candidate& c, const Parsed& p) {
  auto fam = kFamilyProto.find(c.Family);
  if (fam != kFamilyProto.end()) {
    if (c.L4 != fam->second) return Sprintf("family %s over %s", c.Family, fam->second);
  } else if (c.L4 != "udp" && c.L4 != "tcp") {
    return Sprintf("l4 %q", c.L4);
  }
  if (c.IP != "v4" && c.IP != "v6") return Sprintf("ip %q", c.IP);
  auto addr = base::ParseAddr(c.Endpoint.Addr);
  if (!addr) return Sprintf("endpoint addr %q", c.Endpoint.Addr);
  if ((c.IP == "v4" && !addr->Is4()) || (c.IP == "v6" && !addr->Is6())) {
    return Sprintf("endpoint %s is not %s", c.Endpoint.Addr, c.IP);
  }
  if (c.Endpoint.Port < 1 || c.Endpoint.Port > 65535) return Sprintf("port %d", c.Endpoint.Port);
  auto cls = kClassProto.find(c.Class);
  if (cls == kClassProto.end() || cls->second != c.L4) return Sprintf("service class %q over %s", c.Class, c.L4);
  if ((c.Class == "https" || c.Class == "udp-https") && c.Endpoint.Port != 443) {
    return Sprintf("class %s on port %d", c.Class, c.Endpoint.Port);
  }
  const Egress* eg = p.EgressByID(c.Egress);
  if (!eg) return Sprintf("unknown egress %q", c.Egress);
  if (!c.Profile.empty() && !eg->Profiles.count(c.Profile)) {
    return Sprintf("egress %s has no profile %q", c.Egress, c.Profile);
  }
  if (c.IngressMode == "relay") {
    if (!p.IngressByID(c.Via)) return Sprintf("relay via unknown ingress %q", c.Via);
    if (!c.Upstream.Addr.empty()) {
      if (!IsAddr(c.Upstream.Addr)) return Sprintf("upstream addr %q", c.Upstream.Addr);
      if (c.Upstream.Port < 1 || c.Upstream.Port > 65535) return Sprintf("upstream port %d", c.Upstream.Port);
      if (c.Upstream.Addr == c.Endpoint.Addr && c.Upstream.Port == c.Endpoint.Port) return "upstream is the first hop";
    }
  } else if (c.IngressMode == "direct") {
    if (!c.Via.empty()) return "direct candidate names a relay";
    if (!c.Upstream.Addr.empty()) return "direct candidate names an upstream";
  } else {
    return Sprintf("ingressMode %q", c.IngressMode);
  }
  if (c.Hint < 0 || c.Hint > 100) return Sprintf("hint %d", c.Hint);
  if (c.Params.bytes.size() > 8192) return "params too large";
  return "";
}

}  // namespace

ParseResult Parse(std::string_view data, const Capabilities& caps, base::Time now) {
  ParseResult res;
  Policy pol;
  size_t end = 0;
  if (auto st = base::json::Unmarshal(data, pol, {.strict = true, .allow_trailing = true}, &end); !st) {
    res.err = Errorf("%w: decode: %w", ErrBadPolicy, st.error());
    return res;
  }
  if (base::json::HasTrailingData(data, end)) {
    res.err = Bad("trailing data");
    return res;
  }
  auto fail = [&](const std::string& detail) {
    res.err = Bad(detail);
    return res;
  };

  if (pol.Kind != "numir.paths") return fail(Sprintf("kind %q", pol.Kind));
  if (pol.Schema != 2) return fail(Sprintf("schemaVersion %d", pol.Schema));
  if (!pol.Scope.starts_with("client:") && !pol.Scope.starts_with("lab:")) return fail(Sprintf("scope %q", pol.Scope));
  if (pol.Revision < 1) return fail(Sprintf("revision %d", pol.Revision));
  if (pol.ExpiresAt.IsZero() || !(pol.ExpiresAt > pol.NotBefore)) return fail("validity window");
  if (!pol.RefreshAfter.IsZero() && (pol.RefreshAfter < pol.NotBefore || pol.RefreshAfter > pol.ExpiresAt)) {
    return fail("refreshAfter outside the validity window");
  }
  const base::Duration slack(5 * 60 * 1000 * kMs);
  if (now.Add(slack) < pol.NotBefore || now.Add(base::Duration(-slack.ns)) > pol.ExpiresAt) {
    res.err = ErrOutsideWindow;
    return res;
  }

  std::set<std::string> seen;
  if (pol.Slots.empty() || pol.Slots.size() > 4) return fail(Sprintf("%d slots", pol.Slots.size()));
  for (const Slot& s : pol.Slots) {
    if (!IsID(s.ID) || !seen.insert("slot:" + s.ID).second) return fail(Sprintf("slot id %q", s.ID));
    if (!IsKey32(s.PublicKey)) return fail(Sprintf("slot %s public key", s.ID));
    if (s.Addresses.empty()) return fail(Sprintf("slot %s has no address", s.ID));
    for (const auto& a : s.Addresses) {
      if (!IsPrefix(a)) return fail(Sprintf("slot %s address %q", s.ID, a));
    }
  }

  auto [race, race_err] = Budget(pol.Race);
  if (race_err) {
    res.err = race_err;
    return res;
  }

  Parsed parsed;
  auto& eg_index = ParseInternals::Egress(parsed);
  auto& in_index = ParseInternals::Ingress(parsed);
  if (pol.Egress.empty() || pol.Egress.size() > 16) return fail(Sprintf("%d egress", pol.Egress.size()));
  for (size_t i = 0; i < pol.Egress.size(); i++) {
    const Egress& e = pol.Egress[i];
    if (!IsID(e.ID) || eg_index.count(e.ID)) return fail(Sprintf("egress id %q", e.ID));
    if (!IsKey32(e.PublicKey)) return fail(Sprintf("egress %s public key", e.ID));
    if (e.Profiles.empty()) return fail(Sprintf("egress %s has no profile", e.ID));
    for (const auto& [name, raw] : e.Profiles) {
      if (!IsID(name) || raw.bytes.empty() || raw.bytes.size() > 8192) {
        return fail(Sprintf("egress %s profile %q", e.ID, name));
      }
    }
    eg_index.emplace(e.ID, i);
  }

  if (pol.Ingress.size() > 32) return fail(Sprintf("%d ingress", pol.Ingress.size()));
  for (size_t i = 0; i < pol.Ingress.size(); i++) {
    const Ingress& in = pol.Ingress[i];
    if (!IsID(in.ID) || in_index.count(in.ID)) return fail(Sprintf("ingress id %q", in.ID));
    if (in.Mode != "relay") return fail(Sprintf("ingress %s mode %q", in.ID, in.Mode));
    if (!in.Class.empty() && in.Class != "relay" && in.Class != "hostile") {
      return fail(Sprintf("ingress %s class %q", in.ID, in.Class));
    }
    if (in.Routes.size() > 16) return fail(Sprintf("ingress %s has %d routes", in.ID, in.Routes.size()));
    for (size_t r = 0; r < in.Routes.size(); r++) {
      if (auto d = CheckRoute(in.Routes[r]); !d.empty()) return fail(Sprintf("ingress %s route %d: %s", in.ID, r, d));
    }
    if (!in.State.empty() && in.State != "active" && in.State != "disabled" && in.State != "draining") {
      return fail(Sprintf("ingress %s state %q", in.ID, in.State));
    }
    if (in.Domain && !in.Domain->Prefix.empty() && !IsPrefix(in.Domain->Prefix)) {
      return fail(Sprintf("ingress %s domain prefix %q", in.ID, in.Domain->Prefix));
    }
    for (const auto& a : in.AllowedEgress) {
      if (!IsID(a)) return fail(Sprintf("ingress %s allowedEgress %q", in.ID, a));
    }
    in_index.emplace(in.ID, i);
  }

  for (const Slot& s : pol.Slots) {
    for (const auto& e : s.Egress) {
      if (!eg_index.count(e)) return fail(Sprintf("slot %s names unknown egress %q", s.ID, e));
    }
  }

  if (pol.Candidates.empty() || pol.Candidates.size() > 64) return fail(Sprintf("%d candidates", pol.Candidates.size()));
  parsed.Policy = std::move(pol);
  parsed.Race = race;
  const Policy& p = parsed.Policy;
  for (const Candidate& c : p.Candidates) {
    if (!IsID(c.ID) || !seen.insert("cand:" + c.ID).second) return fail(Sprintf("candidate id %q", c.ID));
    if (auto d = CheckCandidate(c, parsed); !d.empty()) return fail(Sprintf("candidate %s: %s", c.ID, d));
    const std::string path = c.PathKey();
    if (!seen.insert("path:" + path).second) return fail(Sprintf("candidate %s duplicates path %s", c.ID, path));
    if (AuthorisedSlots(p.Slots, c.Egress).empty()) {
      return fail(Sprintf("candidate %s: no slot is authorised at egress %s", c.ID, c.Egress));
    }
    Candidate use = c;
    if (const Ingress* via = parsed.IngressByID(c.Via)) {
      if (via->State == "disabled") {
        parsed.Skipped.push_back({c.ID, "ingress_disabled:" + via->ID});
        continue;
      }
      if (via->State == "draining") use.Hint = 1;
    }
    auto cap = caps.find(c.Family);
    if (cap != caps.end() && cap->second) {
      parsed.Usable.push_back(std::move(use));
    } else {
      parsed.Skipped.push_back({c.ID, "family_unsupported:" + c.Family});
    }
  }
  const bool none = parsed.Usable.empty();
  res.parsed = std::move(parsed);
  if (none) res.err = ErrNoCandidate;
  return res;
}

}  // namespace numir::pathv2
