#include "cmd/numir-windows-service/policy.h"

#include <array>

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/splitcore/overlay.h"
#include "internal/windowsscm/scm.h"

namespace numir::service {

namespace {

// The infrastructure list built into the service, as base64 (lists/ru-direct.txt, written by
// tools/rulists/gen.py).
constexpr std::string_view kBuiltInInfra =
#include "cmd/numir-windows-service/lists/ru_direct_builtin.inc"
    ;

// Three public resolvers no direct prefix may cover, so a lookup through them always rides the
// tunnel.
const std::vector<std::string>& aliveTargets() {
  static const std::vector<std::string> v{"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  return v;
}

constexpr std::string_view kNoPolicyLine =
    "NO POLICY AT ALL — this compiles to a full tunnel with zero direct permits, which is the honest answer and "
    "not an excuse to open anything";

splitcore::PlanInput planInput(std::string infra, std::string base, std::string overlay) {
  splitcore::PlanInput in;
  in.Infra = std::move(infra);
  in.Base = std::move(base);
  in.Overlay = std::move(overlay);
  in.Alive = aliveTargets();
  in.Lockdown = false;
  in.V6Direct = true;
  in.ExcludeRoutes = false;
  in.RouteBudget = 8192;
  return in;
}

BuiltPolicy fallbackPolicy(std::string line) {
  BuiltPolicy b;
  b.view.Source = "none";
  b.plan.Mode = "full-tunnel-lockdown";
  b.plan.Add = {*splitcore::ParsePrefix("0.0.0.0/0"), *splitcore::ParsePrefix("::/0")};
  b.lines.push_back(std::move(line));
  return b;
}

std::string exeDir() {
  auto exe = windowsscm::SystemPlatform().executable();
  if (!exe) return "";
  return base::Dir(*exe);
}

std::string readOrEmpty(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

// Address bytes as a 128-bit or 32-bit big-endian number held in 16 bytes; IPv4 in the last 4.
struct wide {
  std::array<uint8_t, 16> b{};
  int len = 0;  // 4 or 16
};

wide wideOf(const base::IPAddr& a) {
  wide w;
  auto s = a.AsSlice();
  w.len = static_cast<int>(s.size());
  for (size_t i = 0; i < s.size(); ++i) w.b[i] = s[i];
  return w;
}

base::IPAddr addrOf(const wide& w) { return base::IPAddr::FromSlice(std::span<const uint8_t>(w.b.data(), w.len)); }

void setBitsFrom(wide& w, int from) {
  for (int i = from; i < w.len * 8; ++i) w.b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
}

void addOne(wide& w) {
  for (int i = w.len - 1; i >= 0; --i) {
    if (++w.b[i] != 0) return;
  }
}

}  // namespace

base::IPAddr lastOf(const base::IPPrefix& p) {
  wide w = wideOf(p.Masked().Addr());
  setBitsFrom(w, p.Bits());
  return addrOf(w);
}

std::vector<base::IPPrefix> splitAround(const base::IPPrefix& p, const base::IPAddr& a) {
  std::vector<base::IPPrefix> out;
  base::IPPrefix cur = p.Masked();
  const int width = a.BitLen();
  while (cur.Bits() < width) {
    base::IPPrefix lower = base::IPPrefix(cur.Addr(), cur.Bits() + 1).Masked();
    wide next = wideOf(lastOf(lower));
    addOne(next);
    base::IPPrefix upper(addrOf(next), cur.Bits() + 1);
    if (lower.Contains(a)) {
      out.push_back(upper);
      cur = lower;
    } else {
      out.push_back(lower);
      cur = upper;
    }
  }
  return out;
}

std::pair<std::vector<base::IPPrefix>, int> carveHosts(const splitcore::Policy& direct,
                                                        const std::vector<base::IPAddr>& addrs) {
  std::vector<base::IPPrefix> list;
  for (const auto& d : direct) {
    auto p = base::ParsePrefix(d.String());
    if (!p) continue;
    list.push_back(p->Masked());
  }
  int cut = 0;
  for (base::IPAddr a : addrs) {
    a = a.Unmap().WithZone("");
    if (!a.IsGlobalUnicast()) continue;
    std::vector<base::IPPrefix> next;
    bool hit = false;
    for (const auto& p : list) {
      if (p.Contains(a)) {
        hit = true;
        for (auto& piece : splitAround(p, a)) next.push_back(piece);
      } else {
        next.push_back(p);
      }
    }
    if (hit) {
      list = std::move(next);
      ++cut;
    }
  }
  return {std::move(list), cut};
}

std::string shortDigest(std::string_view text) {
  auto d = base::Sha256(text);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 6));
}

std::string overlayRevision(std::string_view overlay) {
  size_t start = 0;
  while (start <= overlay.size()) {
    size_t nl = overlay.find('\n', start);
    std::string_view line = overlay.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() == '#') {
      // White-space separated tokens: the first beginning with "rev=" decides.
      for (std::string_view rest = base::TrimLeft(t, base::kASCIISpace); !rest.empty();) {
        const size_t end = std::min(rest.find_first_of(base::kASCIISpace), rest.size());
        if (rest.starts_with("rev=")) return std::string(rest.substr(4, end - 4));
        rest = base::TrimLeft(rest.substr(end), base::kASCIISpace);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "unknown";
}

BuiltPolicy buildPolicy(std::string_view infra, std::string_view services, std::string_view overlay,
                        const std::vector<base::IPAddr>& resolvers) {
  std::string source, revision;
  if (!overlay.empty()) {
    source = "signed-overlay";
    revision = overlayRevision(overlay);
  } else if (!infra.empty()) {
    source = "embedded-infra";
    revision = "embedded";
    if (!base::TrimSpace(services).empty()) revision += "+svc:" + shortDigest(services);
  } else {
    source = "none";
  }
  if (source == "none") return fallbackPolicy(std::string(kNoPolicyLine));

  auto first = splitcore::BuildPlan(planInput(std::string(infra), std::string(services), std::string(overlay)));
  if (!first) {
    return fallbackPolicy("BuildPlan failed (" + first.error().message() + "); falling back to a full tunnel");
  }
  BuiltPolicy b;
  splitcore::Plan plan = std::move(*first);
  auto [carved, cut] = carveHosts(plan.Direct, resolvers);
  if (cut > 0) {
    std::string lines, joined;
    for (const auto& p : carved) {
      if (!lines.empty()) {
        lines += "\n";
        joined += ",";
      }
      lines += p.String();
      joined += p.String();
    }
    auto second = splitcore::BuildPlan(planInput(lines, "", ""));
    if (!second) {
      b.lines.push_back("carving the machine's resolvers out failed (" + second.error().message() +
                        "); the plan is unchanged");
    } else {
      second->OverlayUsed = plan.OverlayUsed;
      second->Refused = plan.Refused;
      second->Unregistered = plan.Unregistered;
      plan = std::move(*second);
      b.lines.push_back(base::Sprintf("the machine's own resolvers are not direct: %d hole(s) carved", cut));
      revision += "+own:" + shortDigest(joined);
    }
  }
  b.lines.push_back(base::Sprintf("plan: mode=%s direct=%d routes=%d refused=%d overlayUsed=%v", plan.Mode,
                                  plan.Direct.size(), plan.Add.size(), plan.Refused.size(), plan.OverlayUsed));
  b.view = windowswfp::PolicyFromPlan(source, revision, plan);
  b.plan = std::move(plan);
  return b;
}

std::string embeddedInfraFrom(std::string_view built_in_b64, std::string_view dir) {
  if (!built_in_b64.empty()) {
    auto d = base::Base64Std.Decode(built_in_b64);
    if (d) return std::string(base::AsText(*d));
  }
  if (dir.empty()) return "";
  return readOrEmpty(base::Join(dir, "ru-direct.txt"));
}

std::string embeddedInfra() { return embeddedInfraFrom(kBuiltInInfra, exeDir()); }

std::string embeddedServicesFrom(std::string_view dir) {
  if (dir.empty()) return "";
  return readOrEmpty(base::Join(dir, "ru-direct-services.txt"));
}

std::string embeddedServices() { return embeddedServicesFrom(exeDir()); }

std::vector<base::IPAddr> systemResolversUsing(const wincarry::AdapterCall& call) {
  auto r = wincarry::systemResolvers(0, call);
  if (!r) return {};
  return std::move(*r);
}

std::vector<base::IPAddr> systemResolvers() { return systemResolversUsing(wincarry::platformAdapters()); }

}  // namespace numir::service
