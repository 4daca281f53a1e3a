#include "internal/door/door.h"

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace numir::door {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

std::string Stamp(base::Time t) { return t.UTC().FormatRFC3339(); }

std::string_view ManagementWord(int64_t port) {
  switch (port) {
    case 22: return "ssh";
    case 23: return "telnet";
    case 3389: return "rdp";
    case 5900: return "vnc";
    default: return "";
  }
}

void SortDoors(std::vector<Door>& doors) {
  std::stable_sort(doors.begin(), doors.end(), [](const Door& a, const Door& b) {
    if (a.ID != b.ID) return a.ID < b.ID;
    return a.Key() < b.Key();
  });
}

std::string Domain(const Door& d) { return d.NodeID.empty() ? "addr:" + d.Addr : "node:" + d.NodeID; }

int CountDomains(const std::vector<Door>& doors) {
  std::set<std::string> domains;
  for (const Door& d : doors) domains.insert(Domain(d));
  return static_cast<int>(domains.size());
}

std::string Sha256Text(std::string_view data) {
  base::Sha256Digest sum = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

std::string Labelled(std::string_view label, std::string_view hashed) {
  std::string out(label);
  out.push_back('\n');
  out += Sha256Text(hashed);
  return out;
}

std::string_view Text(const base::Bytes& b) { return base::AsText(b); }
base::Bytes ToBytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

const std::vector<Door> kNoDoors;
const std::vector<Role> kNoRoles;

// The checks a set must pass before anything is signed or verified.
base::Status Structural(const Set& s) {
  if (s.ClusterID.empty()) return Fail(Error("door set has no cluster id"));
  if (auto ok = s.Lineage.Validate(); !ok) return Fail(Errorf("door set lineage is not usable: %w", ok.error()));
  if (s.Lineage.ClusterID != s.ClusterID) {
    return Fail(Errorf("door set is for cluster %q but its lineage names %q", s.ClusterID, s.Lineage.ClusterID));
  }
  if (!s.Lineage.IsFleet()) {
    return Fail(Errorf(
        "door set is published under the line owned by %q; the bootstrap surface belongs to the fleet authority, "
        "because a node that could publish its own door could keep itself permitted after the fleet retired it",
        s.Lineage.Authority.empty() ? std::string("-") : s.Lineage.Authority));
  }
  if (s.Revision == 0) return Fail(Error("door set revision 0 is reserved for 'never issued'"));
  if (s.ExpiresAt.IsZero() || !s.ExpiresAt.After(s.IssuedAt)) {
    return Fail(Error("door set has no usable expiry; a permitted set that never expires is a permanent hole"));
  }
  const std::vector<Door>& doors = s.doors();
  if (doors.empty()) {
    return Fail(Error("door set lists no doors; a device that adopted it could never be repaired again"));
  }
  if (doors.size() > kMaxDoors) {
    return Fail(Errorf("door set lists %d doors; the bound is %d", doors.size(), kMaxDoors));
  }
  std::map<std::string, std::string> ids_seen, keys_seen;  // key -> id of the earlier door
  for (const Door& d : doors) {
    NUMIR_TRY_STATUS(d.Validate());
    if (!ids_seen.emplace(d.ID, d.ID).second) return Fail(Errorf("door %s appears twice in one set", d.ID));
    std::string key = d.Key();
    auto [it, fresh] = keys_seen.emplace(key, d.ID);
    if (!fresh) {
      return Fail(Errorf(
          "doors %s and %s name the same tuple %s; one tuple is one grant and two rules for it make the kernel's "
          "readback disagree with the intended set",
          it->second, d.ID, key));
    }
  }
  return base::Ok();
}

// Whether a detached signature over payload verifies and names the set's signer.
bool SignedBySigner(const Set& s, const base::Bytes& sig, const base::Result<std::string>& payload,
                    const signing::TrustStore& trust, base::Time now) {
  if (sig.empty() || !payload) return false;
  auto doc = signing::Verify(*payload, Text(sig), trust, now);
  return doc && doc->KeyID == s.SignerID;
}

}  // namespace

// --- Door ------------------------------------------------------------------------------

const std::vector<Role>& Door::roles() const { return Roles ? *Roles : kNoRoles; }

std::string Door::Key() const { return Sprintf("%s/%s/%s/%d", Family, Addr, Proto, Port); }

std::string Door::URL() const {
  if (Addr.find(':') != std::string::npos) return Sprintf("https://[%s]:%d", Addr, Port);
  return Sprintf("https://%s:%d", Addr, Port);
}

bool Door::Serves(std::string_view role) const {
  return std::find(roles().begin(), roles().end(), role) != roles().end();
}

std::string Door::RoleList() const {
  std::vector<Role> sorted = roles();
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out.push_back('+');
    out += sorted[i];
  }
  return out;
}

std::string Door::String() const {
  return Sprintf("%s %s %s node=%s %s..%s", ID, RoleList(), Key(), NodeID.empty() ? std::string("-") : NodeID,
                 Stamp(NotBefore), Stamp(NotAfter));
}

base::Result<base::IPAddr> Door::IP() const {
  auto ip = base::ParseAddr(Addr);
  if (!ip) return Fail(Errorf("door %s address %q is not an IP address: %w", ID, Addr, ip.error()));
  return ip->Is4In6() ? ip->Unmap() : *ip;
}

base::Status Door::Validate() const {
  if (ID.empty()) return Fail(Error("door has no id; a door that cannot be named cannot be retired"));
  if (roles().empty()) {
    return Fail(Errorf(
        "door %s answers for no role; a door that says nothing about what may be asked through it is an open port "
        "with a pin on it",
        ID));
  }
  std::vector<std::string_view> seen;
  for (const Role& r : roles()) {
    if (r != RoleIssuer && r != RoleFleet && r != RoleEnrolment) {
      return Fail(Errorf("door %s carries role %q, which is not issuer, fleet or enrolment", ID, r));
    }
    if (std::find(seen.begin(), seen.end(), r) != seen.end()) {
      return Fail(Errorf("door %s lists role %q twice", ID, r));
    }
    seen.push_back(r);
  }
  NUMIR_TRY(base::IPAddr ip, IP());
  if (!ip.IsValid() || ip.IsUnspecified()) return Fail(Errorf("door %s names no host", ID));
  if (ip.IsMulticast() || ip.IsLoopback()) {
    return Fail(Errorf("door %s addresses %s, which no remote device can reach", ID, Addr));
  }
  const char* family = ip.Is4() ? "v4" : "v6";
  if (!Family.empty() && Family != family) {
    return Fail(Errorf("door %s declares family %q and its address is %s", ID, Family, family));
  }
  if (Port < 1 || Port > 65535) return Fail(Errorf("door %s carries port %d, which is not a port", ID, Port));
  if (std::string_view word = ManagementWord(Port); !word.empty()) {
    return Fail(Errorf(
        "door %s names port %d (%s); management ports are not doors and granting one would put an interactive "
        "service inside the kill switch's exceptions",
        ID, Port, word));
  }
  if (Proto != "tcp") {
    return Fail(Errorf("door %s carries protocol %q; a door is an HTTPS endpoint and is reached over tcp", ID, Proto));
  }
  if (auto ok = ValidatePin(TLSPin); !ok) return Fail(Errorf("door %s: %w", ID, ok.error()));
  if (NotAfter.IsZero()) {
    return Fail(Errorf(
        "door %s has no expiry; a door that never ends cannot be retired, and a permanent exception to the kill "
        "switch is what D-X1-2 exists to remove",
        ID));
  }
  if (!NotAfter.After(NotBefore)) {
    return Fail(Errorf("door %s expires at %s, at or before it becomes valid at %s", ID, Stamp(NotAfter),
                       Stamp(NotBefore)));
  }
  return base::Ok();
}

bool Door::Live(base::Time now) const {
  return !NotBefore.After(now.Add(kLiveMargin)) && !NotAfter.Before(now.Add(-kLiveMargin));
}

base::Result<lockdown::Grant> Door::Grant() const {
  NUMIR_TRY_STATUS(Validate());
  NUMIR_TRY(base::IPAddr ip, IP());
  lockdown::Grant g;
  g.Addr = ip;
  g.Proto = Proto;
  g.Port = Port;
  g.Role = std::string(lockdown::RoleBootstrap);
  g.Src = std::string(lockdown::SourceDocument);
  return g;
}

// --- free checks -----------------------------------------------------------------------

base::Status ValidatePin(std::string_view pin) {
  constexpr std::string_view kPrefix = "sha256/";
  if (!pin.starts_with(kPrefix)) {
    return Fail(Errorf(
        "TLS pin %q must be of the form sha256/<base64>; a door with no pin is an address with no way to tell who "
        "answers at it",
        pin));
  }
  auto raw = base::Base64Std.Decode(pin.substr(kPrefix.size()));
  if (!raw) return Fail(Errorf("TLS pin %q is not base64: %w", pin, raw.error()));
  if (raw->size() != 32) return Fail(Errorf("TLS pin %q decodes to %d bytes, want %d", pin, raw->size(), 32));
  return base::Ok();
}

base::Status ValidateServerName(std::string_view name) {
  if (name.empty()) return base::Ok();
  if (name.size() > 253) return Fail(Errorf("serverName %q is longer than a DNS name may be", name));
  if (name.find_first_of(":/\\ \t") != std::string_view::npos) {
    return Fail(Errorf("serverName %q carries a scheme, a port or a path; it must be a host name", name));
  }
  if (base::ParseAddr(name)) {
    return Fail(Errorf(
        "serverName %q is an IP address; RFC 6066 forbids an address in server_name, and a door that sent one would "
        "be easier to find than one that sends none",
        name));
  }
  // Only ASCII letters are folded here; a non-ASCII letter is refused by the character
  // check below instead.
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      return Fail(Errorf("serverName %q is not lowercase; a name is compared byte for byte on the wire", name));
    }
  }
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  std::vector<std::string_view> labels;
  for (;;) {
    size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return Fail(Errorf("serverName %q is a single label and cannot resolve publicly", name));
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63) return Fail(Errorf("serverName %q has an empty or over-long label", name));
    for (size_t i = 0; i < label.size();) {
      base::DecodedRune r = base::DecodeRune(label.substr(i));
      char32_t c = r.rune;
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) {
        return Fail(Errorf("serverName %q contains %s, which is not a host-name character", name,
                           base::QuoteRune(c)));
      }
      i += r.size;
    }
  }
  static const std::set<std::string_view> kReservedTop = {"test", "example", "invalid", "localhost", "local", "onion"};
  static const std::set<std::string_view> kReservedSecond = {"example.com", "example.net", "example.org"};
  std::string_view last = labels.back();
  if (kReservedTop.contains(last)) {
    return Fail(Errorf(
        "serverName %q ends in a reserved suffix and can never resolve; that is the defect R-NATIVE-CAMO-2 removed "
        "from the carrier, not a fix for it",
        name));
  }
  std::string second = std::string(labels[labels.size() - 2]) + "." + std::string(last);
  if (kReservedSecond.contains(second)) {
    return Fail(Errorf(
        "serverName %q is under a reserved second-level name and can never resolve; that is the defect "
        "R-NATIVE-CAMO-2 removed from the carrier, not a fix for it",
        name));
  }
  return base::Ok();
}

base::Status ValidatePathsAuthority(std::string_view addr, int64_t port, std::string_view pin, uint64_t) {
  if (addr.empty()) return Fail(Error("paths authority has no address"));
  if (addr.find_first_of(" \t\r\n/?#") != std::string_view::npos) {
    return Fail(Errorf("paths authority address %q is not a bare host", addr));
  }
  if (port < 1 || port > 65535) return Fail(Errorf("paths authority port %d is out of range", port));
  if (!pin.starts_with("sha256/") || pin.size() < 16) {
    return Fail(Errorf("paths authority pin %q is not an SPKI pin", pin));
  }
  return base::Ok();
}

// --- Set -------------------------------------------------------------------------------

const std::vector<Door>& Set::doors() const { return Doors ? *Doors : kNoDoors; }

base::Result<std::string> Set::SigningBytes() const {
  Set c = *this;
  c.Signature.clear();
  c.NameSignature.clear();
  c.PathsAuthority.clear();
  c.PathsTrust.clear();
  c.PathsSignature.clear();
  c.SchemaVersion = 1;
  c.Kind = std::string(kSetKind);
  if (c.Doors && c.Doors->empty()) c.Doors.reset();
  if (c.Doors) {
    SortDoors(*c.Doors);
    for (Door& d : *c.Doors) d.ServerName.clear();
  }
  NUMIR_TRY(std::string canonical, signing::CanonicalJSON(c));
  return Labelled(kBaseDomain, canonical);
}

base::Result<std::string> Set::NameSigningBytes() const {
  NUMIR_TRY(std::string base_bytes, SigningBytes());
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const Door& d : doors()) {
    if (!d.ServerName.empty()) pairs.emplace_back(d.ID, d.ServerName);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string names = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) names.push_back(',');
    names.push_back('[');
    base::json::AppendString(names, pairs[i].first);
    names.push_back(',');
    base::json::AppendString(names, pairs[i].second);
    names.push_back(']');
  }
  names.push_back(']');
  return Labelled(kNamesDomain, base_bytes + names);
}

base::Result<std::string> Set::PathsSigningBytes() const {
  NUMIR_TRY(std::string base_bytes, SigningBytes());
  std::optional<std::vector<door::PathsAuthority>> ordered;
  if (!PathsAuthority.empty()) {
    ordered = PathsAuthority;
    std::stable_sort(ordered->begin(), ordered->end(), [](const auto& a, const auto& b) {
      if (a.Addr != b.Addr) return a.Addr < b.Addr;
      return a.Port < b.Port;
    });
  }
  NUMIR_TRY(std::string list, signing::CanonicalJSON(ordered));
  return Labelled(kPathsDomain, base_bytes + list + std::string(Text(PathsTrust)));
}

std::string Set::Digest() const {
  auto bytes = SigningBytes();
  if (!bytes) return "";
  return "sha256:" + base::HexEncode(base::Sha256(*bytes));
}

bool Set::HasNames() const {
  return std::any_of(doors().begin(), doors().end(), [](const Door& d) { return !d.ServerName.empty(); });
}

std::vector<Door> Set::Live(base::Time now) const {
  std::vector<Door> out;
  for (const Door& d : doors()) {
    if (d.Live(now)) out.push_back(d);
  }
  SortDoors(out);
  return out;
}

std::vector<Door> Set::LiveFor(std::string_view role, base::Time now) const {
  std::vector<Door> out;
  for (Door& d : Live(now)) {
    if (d.Serves(role)) out.push_back(std::move(d));
  }
  return out;
}

std::optional<Door> Set::ByID(std::string_view id) const {
  for (const Door& d : doors()) {
    if (d.ID == id) return d;
  }
  return std::nullopt;
}

int Set::Independence(base::Time now) const { return CountDomains(Live(now)); }

int Set::IndependentFor(std::string_view role, base::Time now) const { return CountDomains(LiveFor(role, now)); }

base::Status Set::Sign(const signing::Signer& signer, base::Time now) {
  SchemaVersion = 1;
  Kind = std::string(kSetKind);
  SignerID = signer.KeyID();
  if (Doors) SortDoors(*Doors);
  NUMIR_TRY_STATUS(Structural(*this));
  for (const Door& d : doors()) {
    if (auto ok = ValidateServerName(d.ServerName); !ok) {
      return Fail(Errorf("refusing to sign: door %s: %w", d.ID, ok.error()));
    }
  }
  NUMIR_TRY(std::string base_bytes, SigningBytes());
  NUMIR_TRY(std::string sig, signer.Sign(base_bytes, now));
  Signature = ToBytes(sig);
  NameSignature.clear();
  if (HasNames()) {
    NUMIR_TRY(std::string names, NameSigningBytes());
    NUMIR_TRY(std::string names_sig, signer.Sign(names, now));
    NameSignature = ToBytes(names_sig);
  }
  PathsSignature.clear();
  if (HasPathsAuthority()) {
    for (const auto& a : PathsAuthority) {
      if (auto ok = ValidatePathsAuthority(a.Addr, a.Port, a.Pin, a.Generation); !ok) {
        return Fail(Errorf("refusing to sign: %w", ok.error()));
      }
    }
    if (!PathsTrust.empty() && !base::json::Valid(Text(PathsTrust))) {
      return Fail(Error("refusing to sign: the paths trust store is not JSON"));
    }
    NUMIR_TRY(std::string paths, PathsSigningBytes());
    NUMIR_TRY(std::string paths_sig, signer.Sign(paths, now));
    PathsSignature = ToBytes(paths_sig);
  }
  return base::Ok();
}

namespace {

base::Result<std::vector<lockdown::Grant>> GrantsOf(const std::vector<Door>& doors) {
  std::vector<lockdown::Grant> grants;
  grants.reserve(doors.size());
  for (const Door& d : doors) {
    NUMIR_TRY(lockdown::Grant g, d.Grant());
    grants.push_back(std::move(g));
  }
  return lockdown::GrantsFor(grants);
}

}  // namespace

base::Result<std::vector<lockdown::Grant>> Set::Grants(base::Time now) const { return GrantsOf(Live(now)); }

base::Result<std::vector<lockdown::Grant>> State::Grants(base::Time now) const { return GrantsOf(Usable(now)); }

// --- Verify ----------------------------------------------------------------------------

base::Result<Verified> Verify(Set* given, const signing::TrustStore* trust, base::Time now,
                              const lineage::Floor& floor, const lineage::Verifier& verify_transition) {
  if (given == nullptr) return Fail(Error("no door set"));
  if (given->Kind != kSetKind || given->SchemaVersion != 1) {
    return Fail(Errorf("door set has kind=%q schemaVersion=%d", given->Kind, given->SchemaVersion));
  }
  if (trust == nullptr) {
    return Fail(Error(
        "no fleet trust bundle; an unverified door set is a list of addresses an attacker chose, each with a pin "
        "they also chose"));
  }
  NUMIR_TRY_STATUS(Structural(*given));
  NUMIR_TRY(std::string base_bytes, given->SigningBytes());
  auto doc = signing::Verify(base_bytes, Text(given->Signature), *trust, now);
  if (!doc) return Fail(Errorf("door set signature: %w", doc.error()));
  if (doc->KeyID != given->SignerID) {
    return Fail(Errorf("the door set names signer %q but is signed by %q", given->SignerID, doc->KeyID));
  }

  // The cleaning works on a copy: a set that a later step refuses stays as it was given.
  Set s = *given;
  Verified v;
  if (s.HasNames()) {
    v.NamesVerified = SignedBySigner(s, s.NameSignature, s.NameSigningBytes(), *trust, now);
    for (Door& d : *s.Doors) {
      if (!v.NamesVerified || !ValidateServerName(d.ServerName)) d.ServerName.clear();
    }
    if (!v.NamesVerified) s.NameSignature.clear();
  }
  if (s.HasPathsAuthority()) {
    bool signed_ok = SignedBySigner(s, s.PathsSignature, s.PathsSigningBytes(), *trust, now);
    if (signed_ok) {
      std::erase_if(s.PathsAuthority, [](const door::PathsAuthority& a) {
        return !ValidatePathsAuthority(a.Addr, a.Port, a.Pin, a.Generation);
      });
      if (!s.PathsTrust.empty() && !base::json::Valid(Text(s.PathsTrust))) s.PathsTrust.clear();
      v.PathsVerified = s.HasPathsAuthority();
    }
    if (!v.PathsVerified) {
      s.PathsAuthority.clear();
      s.PathsTrust.clear();
      s.PathsSignature.clear();
    }
  }

  deadline::State state = s.Window().At(now);
  if (state == deadline::Dead) {
    return Fail(Errorf("door set revision %d is past its survival deadline: %s", s.Revision, s.Window().Describe(now)));
  }
  if (state == deadline::NotYetValid) {
    return Fail(Errorf("door set revision %d is not valid until %s", s.Revision, Stamp(s.IssuedAt)));
  }
  lineage::Verifier check = verify_transition;
  if (!check) {
    check = [](const lineage::Transition& t) -> base::Status {
      return Fail(Errorf(
          "no lineage-transition verifier was supplied, so the succession %d \u2192 %d cannot be checked; refusing "
          "rather than assuming",
          t.FromEpoch, t.ToEpoch));
    };
  }
  lineage::Judgement j = lineage::Compare(floor, s.Lineage, s.Revision, s.LineageTransitions, check);
  if (!j.Verdict.OK()) {
    return Fail(Errorf("door set revision %d refused by the durable floor (%s): %s", s.Revision, j.Verdict.String(),
                       j.Reason));
  }
  if (s.Live(now).empty()) {
    return Fail(Errorf(
        "door set revision %d contains %d doors and none of them is valid now; adopting it would leave this device "
        "with no way to be repaired",
        s.Revision, s.doors().size()));
  }
  v.Verdict = j.Verdict;
  v.Why = j.Reason;
  v.SignerID = doc->KeyID;
  v.Digest = s.Digest();
  v.State = state;
  *given = s;
  v.Set = std::move(s);
  return v;
}

}  // namespace numir::door
