#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/door/door.h"
#include "internal/durable/durable.h"

namespace numir::door {

using base::Error;
using base::Errorf;
using base::Fail;

namespace {

void SortByIDThenKey(std::vector<Door>& doors) {
  std::stable_sort(doors.begin(), doors.end(), [](const Door& a, const Door& b) {
    if (a.ID != b.ID) return a.ID < b.ID;
    return a.Key() < b.Key();
  });
}

}  // namespace

State State::New() {
  State s;
  s.SchemaVersion = 1;
  s.Kind = std::string(kStateKind);
  return s;
}

bool State::IsProven(std::string_view door_id) const { return Proven.contains(std::string(door_id)); }

void State::MarkProven(const Door& door, std::string_view what, base::Time now) {
  Proven[door.ID] = Proof{door.ID, door.Key(), now.UTC(), std::string(what)};
  if (Set && Set->ByID(door.ID)) {
    Retained.clear();
    return;
  }
  std::erase_if(Retained, [&](const Retention& r) { return r.Door.ID == door.ID; });
}

base::Status State::Adopt(const Verified* verified, base::Time now) {
  if (verified == nullptr) return Fail(Error("refusing to adopt an unverified door set"));
  const door::Set& next = verified->Set;
  if (!ClusterID.empty() && ClusterID != next.ClusterID) {
    return Fail(Errorf("this device belongs to cluster %q; the door set is for %q", ClusterID, next.ClusterID));
  }
  NUMIR_TRY(lineage::Floor floor, lineage::Apply(Floor, verified->Verdict, next.Lineage, next.Revision));

  std::set<std::string> next_ids;
  bool replacement_proven = false;
  for (const Door& d : next.doors()) {
    next_ids.insert(d.ID);
    if (d.Live(now) && IsProven(d.ID)) replacement_proven = true;
  }
  std::vector<Retention> retained;
  for (const Retention& r : Retained) {
    if (!next_ids.contains(r.Door.ID) && r.Until.After(now)) retained.push_back(r);
  }
  if (Set) {
    for (const Door& d : Set->doors()) {
      if (next_ids.contains(d.ID) || !IsProven(d.ID) || replacement_proven || !d.Live(now)) continue;
      bool held = std::any_of(retained.begin(), retained.end(), [&](const Retention& r) { return r.Door.ID == d.ID; });
      if (held) continue;
      retained.push_back(Retention{
          d, now.Add(kRetention).UTC(),
          base::Sprintf("door set revision %d retires %s and this device has proved none of its replacements",
                        next.Revision, d.ID)});
    }
  }
  std::stable_sort(retained.begin(), retained.end(),
                   [](const Retention& a, const Retention& b) { return a.Door.ID < b.Door.ID; });
  if (next.Live(now).empty() && retained.empty()) {
    return Fail(Error("door: adopting this set would leave the device with no proven way in"));
  }
  Floor = std::move(floor);
  ClusterID = next.ClusterID;
  Set = next;
  Retained = std::move(retained);
  AdoptedAt = now.UTC();
  return base::Ok();
}

std::vector<Door> State::Usable(base::Time now) const {
  std::vector<Door> out;
  std::set<std::string> ids;
  if (Set) {
    out = Set->Live(now);
    for (const Door& d : out) ids.insert(d.ID);
  }
  for (const Retention& r : Retained) {
    if (r.Until.After(now) && !ids.contains(r.Door.ID) && r.Door.Live(now)) out.push_back(r.Door);
  }
  SortByIDThenKey(out);
  return out;
}

std::vector<Door> State::UsableFor(std::string_view role, base::Time now) const {
  std::vector<Door> out;
  for (Door& d : Usable(now)) {
    if (d.Serves(role)) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Door> State::PreferOrder(std::string_view role, base::Time now) const {
  std::vector<Door> out = UsableFor(role, now);
  auto proof = [&](const Door& d) -> const Proof* {
    auto it = Proven.find(d.ID);
    return it == Proven.end() ? nullptr : &it->second;
  };
  std::stable_sort(out.begin(), out.end(), [&](const Door& a, const Door& b) {
    const Proof* pa = proof(a);
    const Proof* pb = proof(b);
    if ((pa != nullptr) != (pb != nullptr)) return pa != nullptr;
    if (pa && pb && pa->At != pb->At) return pa->At.After(pb->At);
    return a.ID < b.ID;
  });
  return out;
}

int State::Independence(base::Time now) const {
  std::set<std::string> domains;
  for (const Door& d : Usable(now)) domains.insert(d.NodeID.empty() ? "addr:" + d.Addr : "node:" + d.NodeID);
  return static_cast<int>(domains.size());
}

// --- Store -----------------------------------------------------------------------------

std::string Store::Path() const { return base::Join(Dir, kStateFile); }

base::Result<State> Store::Load() const {
  const std::string path = Path();
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return State::New();
    return Fail(text.error());
  }
  State s;
  if (auto ok = base::json::Unmarshal(*text, s); !ok) {
    return Fail(Errorf("the door state file %s is unusable: %w", path, ok.error()));
  }
  if (s.Kind != kStateKind || s.SchemaVersion != 1) {
    return Fail(Errorf("door state has kind=%q schemaVersion=%d", s.Kind, s.SchemaVersion));
  }
  return s;
}

base::Status Store::Save(State& state) const {
  state.SchemaVersion = 1;
  state.Kind = std::string(kStateKind);
  NUMIR_TRY_STATUS(durable::MkdirAllSync(Dir, 0700));
  NUMIR_TRY(std::string text, base::json::MarshalIndent(state, "", "  ", /*final_newline=*/true));
  return durable::WriteFile(Path(), text, 0600);
}

}  // namespace numir::door
