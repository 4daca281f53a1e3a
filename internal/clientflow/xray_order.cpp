#include "internal/clientflow/xray_order.h"

#include <algorithm>

#include "internal/awgopaque/awgopaque.h"
#include "internal/ntls/ntls.h"
#include "internal/xrayrung/xrayrung.h"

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

std::string whyNotClimbable(const capabilitySet& caps, const clientgen::TransportRef& rung) {
  return whyNotClimbable(caps, rung, carrier::Default());
}

std::string whyNotClimbable(const capabilitySet& caps, const clientgen::TransportRef& rung,
                            const carrier::Registry& reg) {
  if (rung.Kind != "awg" && rung.Kind != "ntls" && rung.Kind != "xray") {
    return "this build raises tunnels of kind awg, ntls and xray, and the rung is kind " + rung.Kind;
  }
  for (const std::string& need : rung.RequiredCapabilities) {
    if (!caps.contains(need)) return "the rung requires the capability " + need + ", which this build does not have";
  }
  if (rung.Kind == "ntls") return whyNotClimbableNTLS(caps, rung);
  if (rung.Kind == "xray") return whyNotClimbableXray(caps, rung, reg);
  const std::string_view raw = rung.OpaqueConfig.bytes;
  if (!awgopaque::Present(raw)) return "";
  if (!caps.contains(kOpaqueCap)) {
    return "the rung carries an AWG opaque profile and this build does not declare awg.opaque.v1";
  }
  if (rung.RequiredCapabilities.size() == 1 && rung.RequiredCapabilities[0] == kOpaqueCap) {
    if (!rung.Engine) return "the rung carries an AWG opaque profile and no engine block";
    auto parsed = awgopaque::Parse(raw);
    if (!parsed) return "the rung's AWG opaque profile is not one this build can apply: " + parsed.error().message();
    return projection(rung, *parsed);
  }
  return "the rung carries an AWG opaque profile and declares [" + joinBlank(rung.RequiredCapabilities) +
         "] rather than exactly [awg.opaque.v1]; an older client would climb it with the legacy profile";
}

std::string whyNotClimbableNTLS(const capabilitySet& caps, const clientgen::TransportRef& rung) {
  const std::string_view raw = rung.OpaqueConfig.bytes;
  auto version = ntls::PeekVersion(raw);
  const std::string need = version && *version >= 2 ? "ntls.v2" : "ntls.v1";
  if (!caps.contains(need)) return "the rung is kind ntls and this build does not declare " + need;
  if (auto st = ntls::CheckRung(rung.ID, rung.Kind, rung.Required, rung.Order == 0, rung.RequiredCapabilities,
                                rung.Engine.has_value(), raw);
      !st) {
    return st.error().message();
  }
  auto parsed = ntls::Parse(raw);
  if (!parsed) return "the rung's ntls configuration is not one this build can apply: " + parsed.error().message();
  return projection(rung, parsed->AWG);
}

std::string whyNotClimbableXray(const capabilitySet& caps, const clientgen::TransportRef& rung,
                                const carrier::Registry& reg) {
  const std::string_view raw = rung.OpaqueConfig.bytes;
  const std::string need = xrayrung::FamilyOf(raw) == "xhttp" ? "xray.xhttp.v1" : "xray.v1";
  if (!caps.contains(need)) return "the rung is kind xray and this build does not declare " + need;
  if (auto st = xrayrung::CheckRung(rung.ID, rung.Kind, rung.Required, rung.Order == 0, rung.RequiredCapabilities,
                                    rung.Engine.has_value(), rung.Ingress.Addr, rung.Ingress.Port,
                                    rung.Ingress.Proto, raw);
      !st) {
    return st.error().message();
  }
  if (rung.NodeID.empty() || rung.PublicKey.empty()) return "the rung is kind xray and names no node and key";
  auto parsed = xrayrung::Parse(raw);
  if (!parsed) return parsed.error().message();
  auto adapter = reg.Lookup(parsed->Family);
  if (!adapter) return "the rung's carrier family " + parsed->Family + " is not raisable here: " + adapter.error().message();
  if (auto st = (*adapter)->Validate(parsed->Params); !st) {
    return "the rung's " + parsed->Family + " params are not ones this build can apply: " +
           xrayrung::Redact(st.error().message());
  }
  return projection(rung, parsed->AWG);
}

int xrayRank(const clientgen::TransportRef& rung) {
  return xrayrung::FamilyOf(rung.OpaqueConfig.bytes) == "vision" ? 0 : 1;
}

std::vector<clientgen::TransportRef> climbOrder(const clientgen::Document* doc,
                                                const std::vector<clientgen::TransportRef>& rungs) {
  const auto isXray = [](const clientgen::TransportRef& r) { return r.Kind == "xray"; };
  if (std::none_of(rungs.begin(), rungs.end(), isXray)) return rungs;
  // The best xray rung among those the filter admits: lowest rank, earliest on a tie.
  const auto best = [&](auto admits) {
    std::optional<size_t> pick;
    for (size_t i = 0; i < rungs.size(); ++i) {
      if (!isXray(rungs[i]) || !admits(rungs[i])) continue;
      if (!pick || xrayRank(rungs[i]) < xrayRank(rungs[*pick])) pick = i;
    }
    return pick;
  };
  std::optional<size_t> lead;
  for (const clientgen::TransportRef& r : rungs) {
    if (!isAWG(r)) continue;
    const std::string node = effectiveNode(doc, r);
    lead = best([&](const clientgen::TransportRef& x) { return effectiveNode(doc, x) == node; });
    if (lead) break;
  }
  if (!lead) lead = best([](const clientgen::TransportRef&) { return true; });
  std::vector<clientgen::TransportRef> out{rungs[*lead]};
  std::vector<clientgen::TransportRef> xray, rest;
  for (size_t i = 0; i < rungs.size(); ++i) {
    if (i == *lead) continue;
    if (isAWG(rungs[i])) {
      out.push_back(rungs[i]);
    } else if (isXray(rungs[i])) {
      xray.push_back(rungs[i]);
    } else {
      rest.push_back(rungs[i]);
    }
  }
  std::stable_sort(xray.begin(), xray.end(), [](const auto& a, const auto& b) { return xrayRank(a) < xrayRank(b); });
  out.insert(out.end(), xray.begin(), xray.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace numir::clientflow
