#include "internal/clientflow/xray_order.h"

#include <algorithm>


namespace numir::clientflow {

namespace {

constexpr std::string_view kOpaqueCap = "awg.opaque.v1";

awgopaque::Legacy legacyOf(const clientgen::TransportRef& rung) {
  if (!rung.Engine) return {};
  const clientgen::EngineParams& e = *rung.Engine;
  return {e.Jc, e.Jmin, e.Jmax, e.S1, e.S2, e.H1, e.H2, e.H3, e.H4};
}

std::string projection(const clientgen::TransportRef& rung, const std::optional<awgopaque::Config>& awg) {
  if (!awg) return "";
  if (auto st = awgopaque::CheckProjection(legacyOf(rung), awg->Params); !st) return st.error().message();
  return "";
}

bool isAWG(const clientgen::TransportRef& r) { return r.Kind == "awg" || r.Kind.empty(); }

std::string joinBlank(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

}  // namespace

std::string effectiveNode(const clientgen::Document* doc, const clientgen::TransportRef& rung) {
  if (!rung.NodeID.empty()) return rung.NodeID;
  return doc != nullptr ? doc->ServerIdentity.NodeID : std::string();
}

typedRung typeRung(clientgen::TransportRef rung) {
  typedRung t;
  const std::string_view raw = rung.OpaqueConfig.bytes;
  if (rung.Kind == "ntls") {
    t.ntls = ntls::Read(raw);
  } else if (rung.Kind == "xray") {
    t.xray = xrayrung::Read(raw);
  } else if (rung.Kind == "awg" || rung.Kind.empty()) {
    t.awgPresent = awgopaque::Present(raw);
    if (t.awgPresent) t.awg = awgopaque::Parse(raw);
  }
  t.ref = std::move(rung);
  return t;
}

std::vector<typedRung> typeRungs(const std::vector<clientgen::TransportRef>& rungs) {
  std::vector<typedRung> out;
  out.reserve(rungs.size());
  for (const clientgen::TransportRef& r : rungs) out.push_back(typeRung(r));
  return out;
}

std::string whyNotClimbable(const capabilitySet& caps, const typedRung& typed, const carrier::Registry& reg) {
  const clientgen::TransportRef& rung = typed.ref;
  if (rung.Kind != "awg" && rung.Kind != "ntls" && rung.Kind != "xray") {
    return "this build raises tunnels of kind awg, ntls and xray, and the rung is kind " + rung.Kind;
  }
  for (const std::string& need : rung.RequiredCapabilities) {
    if (!caps.contains(need)) return "the rung requires the capability " + need + ", which this build does not have";
  }
  if (rung.Kind == "ntls") return whyNotClimbableNTLS(caps, typed);
  if (rung.Kind == "xray") return whyNotClimbableXray(caps, typed, reg);
  if (!typed.awgPresent) return "";
  if (!caps.contains(kOpaqueCap)) {
    return "the rung carries an AWG opaque profile and this build does not declare awg.opaque.v1";
  }
  if (rung.RequiredCapabilities.size() == 1 && rung.RequiredCapabilities[0] == kOpaqueCap) {
    if (!rung.Engine) return "the rung carries an AWG opaque profile and no engine block";
    if (!typed.awg) {
      return "the rung's AWG opaque profile is not one this build can apply: " + typed.awg.error().message();
    }
    return projection(rung, *typed.awg);
  }
  return "the rung carries an AWG opaque profile and declares [" + joinBlank(rung.RequiredCapabilities) +
         "] rather than exactly [awg.opaque.v1]; an older client would climb it with the legacy profile";
}

std::string whyNotClimbableNTLS(const capabilitySet& caps, const typedRung& typed) {
  const clientgen::TransportRef& rung = typed.ref;
  const base::Result<int64_t>& version = typed.ntls.version;
  const std::string need = version && *version >= 2 ? "ntls.v2" : "ntls.v1";
  if (!caps.contains(need)) return "the rung is kind ntls and this build does not declare " + need;
  if (auto st = ntls::CheckRung(rung.ID, rung.Kind, rung.Required, rung.Order == 0, rung.RequiredCapabilities,
                                rung.Engine.has_value(), typed.ntls);
      !st) {
    return st.error().message();
  }
  const base::Result<ntls::Config>& parsed = typed.ntls.config;
  if (!parsed) return "the rung's ntls configuration is not one this build can apply: " + parsed.error().message();
  return projection(rung, parsed->AWG);
}

std::string whyNotClimbableXray(const capabilitySet& caps, const typedRung& typed, const carrier::Registry& reg) {
  const clientgen::TransportRef& rung = typed.ref;
  const std::string need = xrayrung::CapabilityFor(typed.xray.family);
  if (!caps.contains(need)) return "the rung is kind xray and this build does not declare " + need;
  if (auto st = xrayrung::CheckRung(rung.ID, rung.Kind, rung.Required, rung.Order == 0, rung.RequiredCapabilities,
                                    rung.Engine.has_value(), rung.Ingress.Addr, rung.Ingress.Port,
                                    rung.Ingress.Proto, typed.xray);
      !st) {
    return st.error().message();
  }
  if (rung.NodeID.empty() || rung.PublicKey.empty()) return "the rung is kind xray and names no node and key";
  const base::Result<xrayrung::Config>& parsed = typed.xray.config;
  if (!parsed) return parsed.error().message();
  auto adapter = reg.Lookup(parsed->Family);
  if (!adapter) return "the rung's carrier family " + parsed->Family + " is not raisable here: " + adapter.error().message();
  if (auto st = (*adapter)->Validate(parsed->Params); !st) {
    return "the rung's " + parsed->Family + " params are not ones this build can apply: " +
           xrayrung::Redact(st.error().message());
  }
  return projection(rung, parsed->AWG);
}

int xrayRank(const typedRung& rung) { return xrayrung::FamilyRank(rung.xray.family); }

std::vector<clientgen::TransportRef> climbOrder(const clientgen::Document* doc, const std::vector<typedRung>& rungs) {
  const auto isXray = [](const typedRung& r) { return r.ref.Kind == "xray"; };
  if (std::none_of(rungs.begin(), rungs.end(), isXray)) {
    std::vector<clientgen::TransportRef> out;
    for (const typedRung& r : rungs) out.push_back(r.ref);
    return out;
  }
  // The best xray rung among those the filter admits: lowest rank, earliest on a tie.
  const auto best = [&](auto admits) {
    std::optional<size_t> pick;
    for (size_t i = 0; i < rungs.size(); ++i) {
      if (!isXray(rungs[i]) || !admits(rungs[i].ref)) continue;
      if (!pick || xrayRank(rungs[i]) < xrayRank(rungs[*pick])) pick = i;
    }
    return pick;
  };
  std::optional<size_t> lead;
  for (const typedRung& r : rungs) {
    if (!isAWG(r.ref)) continue;
    const std::string node = effectiveNode(doc, r.ref);
    lead = best([&](const clientgen::TransportRef& x) { return effectiveNode(doc, x) == node; });
    if (lead) break;
  }
  if (!lead) lead = best([](const clientgen::TransportRef&) { return true; });
  std::vector<clientgen::TransportRef> out{rungs[*lead].ref};
  std::vector<const typedRung*> xray;
  std::vector<clientgen::TransportRef> rest;
  for (size_t i = 0; i < rungs.size(); ++i) {
    if (i == *lead) continue;
    if (isAWG(rungs[i].ref)) {
      out.push_back(rungs[i].ref);
    } else if (isXray(rungs[i])) {
      xray.push_back(&rungs[i]);
    } else {
      rest.push_back(rungs[i].ref);
    }
  }
  std::stable_sort(xray.begin(), xray.end(), [](const typedRung* a, const typedRung* b) { return xrayRank(*a) < xrayRank(*b); });
  for (const typedRung* r : xray) out.push_back(r->ref);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace numir::clientflow
