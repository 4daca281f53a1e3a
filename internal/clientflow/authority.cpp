#include "internal/clientflow/authority.h"

#include <algorithm>

#include "internal/base/os.h"
#include "internal/clientflow/client.h"

namespace numir::clientflow {

namespace {
const base::Time* find(const std::map<std::string, base::Time>& m, std::string_view id) {
  auto it = m.find(std::string(id));
  return it == m.end() ? nullptr : &it->second;
}
}  // namespace

bool authorityState::mints(std::string_view id) const {
  const base::Time* m = find(Mints, id);
  const base::Time* r = find(Relays, id);
  return m != nullptr && (r == nullptr || !r->After(*m));
}

bool authorityState::relays(std::string_view id) const {
  const base::Time* r = find(Relays, id);
  const base::Time* m = find(Mints, id);
  return r != nullptr && (m == nullptr || !m->After(*r));
}

void authorityState::markRelay(std::string_view id, base::Time now) {
  const base::Time* r = find(Relays, id);
  if (r != nullptr && !now.After(*r)) return;
  Relays[std::string(id)] = now;
  dirty = true;
}

bool authorityState::overdue(base::Time now) const { return At.IsZero() || !now.Before(At.Add(kMintOverdue)); }

std::vector<door::Door> authorityState::mintersFirst(const std::vector<door::Door>& doors) const {
  std::vector<door::Door> out = doors;
  auto rank = [&](const door::Door& d) { return mints(d.ID) ? 0 : relays(d.ID) ? 2 : 1; };
  std::stable_sort(out.begin(), out.end(), [&](const door::Door& a, const door::Door& b) { return rank(a) < rank(b); });
  return out;
}

authorityState doorAccess::loadAuthority() const {
  authorityState s;
  if (!readJSON(base::Join(dir(), kAuthorityFile), s)) return authorityState{};
  s.dirty = false;
  return s;
}

void doorAccess::saveAuthority(authorityState* s) const {
  if (s == nullptr || !s->dirty) return;
  s->dirty = false;
  if (auto r = writeJSONPrivate(base::Join(dir(), kAuthorityFile), *s); !r) {
    logf("could not persist which door carries authority: %v", r.error());
  }
}

}  // namespace numir::clientflow
