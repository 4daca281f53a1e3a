#include "internal/pathpub/pathpub.h"

#include <map>

#include "internal/base/format.h"

namespace numir::pathpub {

base::Result<Cohorts> ParseCohorts(std::string_view data) {
  Cohorts c;
  if (auto st = Strict(data, c); !st) return base::Fail(base::Errorf("pathpub: cohorts: %w", st.error()));
  if (c.Kill && c.List.empty() && c.Revision <= 0 && (c.Schema.empty() || c.Schema == kCohortsSchema)) {
    c.Schema = std::string(kCohortsSchema);
    c.Revision = 1;
  }
  if (c.Schema != kCohortsSchema || c.Revision < 1) {
    return base::Fail(base::Errorf("pathpub: cohorts header (schema %q revision %d)", c.Schema, c.Revision));
  }
  std::map<std::string, std::string> seen;  // client id -> the cohort it was first seen in
  for (const Cohort& co : c.List) {
    if (co.Mode != "v2" && co.Mode != "legacy") {
      return base::Fail(base::Errorf("pathpub: cohort %s mode %q", co.Name, co.Mode));
    }
    for (const std::string& id : co.Clients) {
      auto [it, fresh] = seen.emplace(id, co.Name);
      if (!fresh) {
        return base::Fail(base::Errorf("pathpub: client %s is in cohorts %s and %s", id, it->second, co.Name));
      }
    }
  }
  return c;
}

base::Result<std::pair<base::Bytes, base::Bytes>> Signed::DecodeUnverified() const {
  if (Mode != "v2") return std::pair<base::Bytes, base::Bytes>{};
  auto policy = base::Base64Std.Decode(Policy);
  if (!policy) return base::Fail(base::Errorf("pathpub: policy encoding: %w", policy.error()));
  auto sig = base::Base64Std.Decode(Signature);
  if (!sig) return base::Fail(base::Errorf("pathpub: signature encoding: %w", sig.error()));
  return std::pair{std::move(*policy), std::move(*sig)};
}

}  // namespace numir::pathpub
