#include "internal/lockdown/lockdown.h"

#include <algorithm>
#include <set>

#include "internal/base/format.h"

namespace numir::lockdown {

using base::Errorf;
using base::Fail;

std::string Grant::Key() const {
  const char* family = (Addr.Is4() || Addr.Is4In6()) ? "ip" : "ip6";
  return base::Sprintf("%s/%s/%s/%d", family, Addr.String(), Proto, Port);
}

std::string Grant::String() const { return base::Sprintf("%s/%s:%d %s %s", Proto, Addr.String(), Port, Role, Src); }

base::Status Grant::Validate() const {
  if (!Addr.IsValid() || Addr.IsUnspecified()) return Fail(base::Error("lockdown: a grant names no address"));
  if (Proto != "udp" && Proto != "tcp") {
    return Fail(Errorf("lockdown: grant for %s carries protocol %q; only udp and tcp can be rendered as a tuple",
                       Addr.String(), Proto));
  }
  if (Port < 1 || Port > 65535) {
    return Fail(Errorf("lockdown: grant for %s carries port %d, which is not a port", Addr.String(), Port));
  }
  if (Role != RoleData && Role != RoleBootstrap) return Fail(Errorf("lockdown: grant %s carries role %q", Key(), Role));
  if (Src != SourceDocument && Src != SourceIdentity) {
    return Fail(Errorf("lockdown: grant %s carries source %q", Key(), Src));
  }
  return base::Ok();
}

base::Result<std::vector<Grant>> GrantsFor(const std::vector<Grant>& grants) {
  for (const Grant& g : grants) NUMIR_TRY_STATUS(g.Validate());
  std::vector<std::pair<std::string, const Grant*>> kept;
  std::set<std::string> seen;
  for (const Grant& g : grants) {
    std::string key = g.Key();
    if (seen.insert(key).second) kept.emplace_back(std::move(key), &g);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Grant> out;
  out.reserve(kept.size());
  for (const auto& [key, g] : kept) out.push_back(*g);
  return out;
}

}  // namespace numir::lockdown
