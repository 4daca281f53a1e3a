/*
 * Checks that a requested firewall state is consistent before anything is built from it.
 * Intent::Validate drives the rest: state word, policy, tunnel, then the endpoint lists through
 * dedupeEndpoints, their roles and the direct prefixes. The first failure ends the check, so the
 * order decides which message a caller sees. Key gives an endpoint its identity for removing
 * duplicates and for sorting, and prefixOf and PolicyFromPlan convert from the splitcore types.
 */
#include "internal/windowswfp/intent.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/splitcore/ipprefix.h"

namespace numir::windowswfp {

using base::Errorf;
using base::Fail;

bool validState(const State& s) {
  return s == kStateDisabled || s == kStateProtecting || s == kStateConnected ||
         s == kStateRecovering || s == kStateUpdatingPolicy;
}

base::Status PolicyView::validate() const {
  if (Source.empty()) {
    return Fail(Errorf("windowswfp: the policy names no source; say %q if there is none", "none"));
  }
  // Mode isn't examined for "none"; only direct prefixes are refused, because they would have no
  // stated origin.
  if (Source == "none") {
    if (Direct.empty()) return base::Ok();
    return Fail(Errorf(
        "windowswfp: policy source is %q and yet it carries %d direct prefixes; a prefix with no "
        "provenance is not a prefix this package will permit",
        "none", Direct.size()));
  }
  if (Source == "embedded-infra" || Source == "signed-overlay") {
    if (!Mode.empty()) return base::Ok();
    return Fail(Errorf("windowswfp: policy from %s carries no mode", Source));
  }
  return Fail(Errorf("windowswfp: unknown policy source %q", Source));
}

std::string Endpoint::Key() const {
  // The family comes first, so in a byte-wise sort v4 keys precede v6 keys.
  return base::Sprintf("%s/%s/%s/%d", Addr.Is6() ? "v6" : "v4", Addr.String(), Proto, Port);
}

std::string Endpoint::String() const {
  return base::Sprintf("%s/%s:%d %s %s", Proto, Addr.String(), Port, Role, Src);
}

// These are the IP protocol numbers of TCP and UDP. Any other word also yields 17, so the result
// means something only after Validate has accepted Proto.
uint8_t Endpoint::protoNum() const { return Proto == "tcp" ? 6 : 17; }

base::Status Endpoint::Validate() const {
  // The address is settled first because the later messages print it.
  if (!Addr.IsValid() || Addr.IsUnspecified()) {
    return Fail(Errorf("windowswfp: an endpoint names no address"));
  }
  if (Addr.Is4In6()) {
    return Fail(Errorf(
        "windowswfp: endpoint %s is a v4-mapped v6 address; give it as one family or the other",
        Addr.String()));
  }
  // A filter's remote address carries no zone: the permit would let the address out on
  // every interface, while its ID names one. No node or door is reached by a link-local
  // address.
  if (!Addr.Zone().empty()) {
    return Fail(Errorf(
        "windowswfp: endpoint %s carries zone %q; a permit cannot be held to one interface, so a "
        "zoned address is not an endpoint this package will permit",
        Addr.String(), Addr.Zone()));
  }
  if (Proto != "udp" && Proto != "tcp") {
    return Fail(Errorf(
        "windowswfp: endpoint %s carries protocol %q; only udp and tcp can be rendered as a tuple",
        Addr.String(), Proto));
  }
  if (Port < 1 || Port > 65535) {
    return Fail(
        Errorf("windowswfp: endpoint %s carries port %d, which is not a port", Addr.String(), Port));
  }
  if (Role != "node" && Role != "bootstrap") {
    return Fail(Errorf("windowswfp: endpoint %s carries role %q", Key(), Role));
  }
  if (Src != "door-state" && Src != "signed-fleet" && Src != "signed-document" &&
      Src != "embedded-bootstrap") {
    return Fail(Errorf(
        "windowswfp: endpoint %s carries source %q; a permit whose provenance is not a signed "
        "artifact or the embedded bundle is not a permit this package will install",
        Key(), Src));
  }
  return base::Ok();
}

base::Result<std::vector<Endpoint>> dedupeEndpoints(const std::vector<Endpoint>& list) {
  // The whole list is validated before duplicates are dropped, so an invalid entry fails the call
  // even when an earlier entry has its key.
  for (const Endpoint& e : list) NUMIR_TRY_STATUS(e.Validate());
  // The pointers refer into list, which isn't modified here; endpoints are copied only once the
  // order is final.
  std::vector<std::pair<std::string, const Endpoint*>> kept;
  std::unordered_set<std::string> seen;
  for (const Endpoint& e : list) {
    std::string k = e.Key();
    // insert copies k into seen and reports true for the first occurrence only, after which k is
    // free to be moved.
    if (seen.insert(k).second) kept.emplace_back(std::move(k), &e);
  }
  // Keys are unique, so a plain sort is total; std::string compares bytes as unsigned.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Endpoint> out;
  out.reserve(kept.size());
  for (const auto& [k, e] : kept) out.push_back(*e);
  return out;
}

base::Status Intent::Validate() const {
  if (!validState(State)) return Fail(Errorf("windowswfp: unknown state %q", State));
  NUMIR_TRY_STATUS(Policy.validate());
  if (State == kStateConnected && TunnelLUID == 0) {
    return Fail(Errorf(
        "windowswfp: state is %q and no tunnel interface is named; a connected machine with no "
        "tunnel permit would block the traffic it just built a tunnel for",
        kStateConnected));
  }
  // Disabled returns before the endpoint, role and prefix checks. The lists need only be empty
  // here, and the missing-bootstrap rule below doesn't apply.
  if (State == kStateDisabled) {
    if (TunnelLUID != 0 || !NodeEndpoints.empty() || !Bootstrap.empty()) {
      return Fail(Errorf(
          "windowswfp: state is %q and the intent still carries permits; disabled means nothing "
          "is installed",
          kStateDisabled));
    }
    return base::Ok();
  }
  // Called for their errors only: the reduced lists are discarded, so duplicates aren't refused.
  // Both lists pass here before any role is compared, so a bad port in Bootstrap is reported ahead
  // of a wrong role in NodeEndpoints.
  NUMIR_TRY_STATUS(dedupeEndpoints(NodeEndpoints));
  NUMIR_TRY_STATUS(dedupeEndpoints(Bootstrap));
  // Endpoint::Validate accepts either role, so whether the role fits the list can only be checked
  // here.
  for (const Endpoint& e : NodeEndpoints) {
    if (e.Role != "node") {
      return Fail(Errorf("windowswfp: %s is listed as a node endpoint and carries role %q", e.Key(),
                         e.Role));
    }
  }
  for (const Endpoint& e : Bootstrap) {
    if (e.Role != "bootstrap") {
      return Fail(Errorf("windowswfp: %s is listed as a bootstrap endpoint and carries role %q",
                         e.Key(), e.Role));
    }
  }
  if (Bootstrap.empty()) {
    return Fail(Errorf(
        "windowswfp: state %q with no bootstrap endpoint would close the only channel that can "
        "repair this device; supply the door set",
        State));
  }
  for (const splitcore::Prefix& p : Policy.Direct) {
    // Only the address width is checked. A 4-byte address with 33 bits passes here and is refused
    // by prefixOf.
    if (p.Addr.size() != 4 && p.Addr.size() != 16) {
      return Fail(Errorf("windowswfp: direct prefix %s is neither v4 nor v6", p.String()));
    }
  }
  return base::Ok();
}

base::Result<base::IPPrefix> prefixOf(const splitcore::Prefix& p) { return splitcore::IPPrefixOf(p, "windowswfp"); }

PolicyView PolicyFromPlan(std::string source, std::string revision, const splitcore::Plan& plan) {
  // Takes just Mode and Direct from the plan and checks nothing; PolicyView::validate has to run
  // before the result is relied on.
  return PolicyView{std::move(source), std::move(revision), plan.Mode, plan.Direct};
}

}  // namespace numir::windowswfp
