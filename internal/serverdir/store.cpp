#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/durable/durable.h"
#include "internal/serverdir/serverdir.h"

namespace numir::serverdir {

namespace {

// Serialises the catalogue's read-compare-write with the selection write.
std::mutex& packageLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string Store::path(std::string_view name) const { return base::Join(Dir, name); }

std::string Store::catalogueName() const {
  return CatalogueFile.empty() ? std::string(kCatalogueFile) : CatalogueFile;
}

base::Status Store::writeBytes(std::string_view name, std::string_view data) const {
  if (base::TrimSpace(Dir).empty()) return base::Fail(ErrNoDirectory);
  const std::string p = path(name);
  if (Write) return Write(p, data, 0600);
  durable::Result r = durable::WriteWith(p, data, 0600, std::nullopt);
  // A replaced file whose flush could not be confirmed still holds the new content.
  if (r.Outcome.Replaced()) return base::Ok();
  return base::Fail(r.Error());
}

base::Result<std::optional<serverdir::Catalogue>> Store::catalogue(const signing::TrustStore* trust, base::Time now,
                                                                   bool* held) const {
  if (held) *held = false;
  auto data = base::ReadFile(path(catalogueName()));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<serverdir::Catalogue>();
    return base::Fail(data.error());
  }
  if (held) *held = true;
  NUMIR_TRY(Signed env, base::json::Decode<Signed>(*data));
  NUMIR_TRY(serverdir::Catalogue c, Open(env.CatalogueB64, env.Signature, trust, now));
  return std::optional<serverdir::Catalogue>(std::move(c));
}

base::Result<serverdir::Catalogue> Store::SaveCatalogue(std::string_view answer, const signing::TrustStore* trust,
                                                        base::Time now) const {
  if (answer.size() > kMaxAnswer) return base::Fail(ErrAnswerTooLarge);
  auto env = base::json::Decode<Signed>(answer);
  if (!env) return base::Fail(base::Errorf("%w: %w", ErrAnswerDoesNotParse, env.error()));
  NUMIR_TRY(serverdir::Catalogue c, Open(env->CatalogueB64, env->Signature, trust, now));
  if (!c.Fresh(now)) return base::Fail(base::Errorf("%w (expired %s)", ErrExpired, c.ExpiresAt.FormatRFC3339()));

  std::lock_guard lock(packageLock());
  // A held file that cannot be read or verified does not stop the new one.
  if (auto held = catalogue(trust, now); held && held->has_value() && (*held)->Revision > c.Revision) {
    return base::Fail(base::Errorf("%w: revision %d, holding %d", ErrOlder, c.Revision, (*held)->Revision));
  }
  NUMIR_TRY_STATUS(write(catalogueName(), Signed{env->CatalogueB64, env->Signature}));
  return c;
}

// ---- Location choice ----

bool Selection::Manual() const {
  const std::string_view id = base::TrimSpace(ID);
  return !id.empty() && id != "auto";
}

base::Status Store::Select(serverdir::Selection sel, base::Time now) const {
  std::string id(base::TrimSpace(sel.ID));
  if (id.empty()) id = "auto";
  sel.ID = id;
  if (id == "auto" || RetiredSystemPlace(sel)) {
    sel = serverdir::Selection{};
    sel.ID = "auto";
  } else {
    if (!id.starts_with("loc_")) {
      return base::Fail(base::Error(base::Sprintf("serverdir: %q is not a location id", id), {ErrBadSelection}));
    }
    if (sel.Country.size() != 2) {
      return base::Fail(base::Error(
          base::Sprintf("serverdir: a manual choice must name its country, got %q", sel.Country), {ErrBadSelection}));
    }
  }
  sel.At = now.Truncate(base::Second);
  std::lock_guard lock(packageLock());
  return write(kSelectionFile, sel);
}

serverdir::Selection Store::Selection() const {
  auto data = base::ReadFile(path(kSelectionFile));
  if (data) {
    auto sel = base::json::Decode<serverdir::Selection>(*data);
    if (sel && sel->Manual() && !RetiredSystemPlace(*sel)) return *sel;
  }
  serverdir::Selection automatic;
  automatic.ID = "auto";
  return automatic;
}

bool Store::RetiredChoice() const {
  auto data = base::ReadFile(path(kSelectionFile));
  if (!data) return false;
  auto sel = base::json::Decode<serverdir::Selection>(*data);
  if (!sel) return false;
  const std::string_view id = base::TrimSpace(sel->ID);
  if (id.empty() || id == "auto") return false;
  return RetiredSystemPlace(*sel);
}

serverdir::Constraint Store::Constraint(const signing::TrustStore* trust, base::Time now) const {
  return ConstraintFor([&] { return Catalogue(trust, now); }, now, Selection());
}

bool RetiredSystemPlace(const Selection& sel) {
  const std::string_view id = base::TrimSpace(sel.ID);
  for (const RetiredPlace& row : retiredSystemPlaces) {
    if (sel.Country == row.Country && sel.City == row.City) return true;
    if (!id.empty() && (id == DoorID(PublicIDKey, row.NodeID) || id == PublicID(PublicIDKey, row.Country, row.City))) {
      return true;
    }
  }
  return false;
}

bool RetiredSystemRow(const Location& loc) {
  const std::string_view id = base::TrimSpace(loc.ID);
  for (const RetiredPlace& row : retiredSystemPlaces) {
    for (const std::string& n : loc.Nodes) {
      if (base::TrimSpace(n) == row.NodeID) return true;
    }
    if (!id.empty() && (id == DoorID(PublicIDKey, row.NodeID) || id == PublicID(PublicIDKey, row.Country, row.City))) {
      return true;
    }
    if (loc.Country == row.Country && loc.City == row.City) return true;
  }
  return false;
}

bool Constraint::lists(std::string_view node) const {
  for (const std::string& n : Location.Nodes) {
    if (n == node) return true;
  }
  return false;
}

bool Constraint::Leads() const { return Manual && !Err && !Location.Nodes.empty(); }
bool Constraint::Prefers(std::string_view node) const { return Leads() && !node.empty() && lists(node); }
bool Constraint::InPlace(std::string_view node) const { return Manual && !node.empty() && lists(node); }
bool Constraint::Allows(std::string_view node) const {
  if (!Manual) return true;
  if (Err || node.empty()) return false;
  return lists(node);
}

Constraint ConstraintFor(const CatalogueLoader& load, base::Time now, const Selection& sel) {
  if (!sel.Manual()) return Constraint{};
  Constraint c;
  c.Manual = true;
  c.Location.ID = sel.ID;
  c.Location.Country = sel.Country;
  c.Location.City = sel.City;
  c.Location.N = sel.N;
  auto cat = load();
  if (!cat || !cat->has_value() || !(*cat)->Usable(now)) {
    c.Err = ErrNoUsableCatalogue;
    return c;
  }
  auto [loc, found] = (*cat)->ByID(sel.ID);
  if (!found && sel.ID == PublicID(PublicIDKey, sel.Country, sel.City)) {
    std::tie(loc, found) = (*cat)->ByPlace(sel.Country, sel.City);
  }
  if (found) {
    c.Location = loc;
    if (!loc.Available) c.Err = base::Errorf("%w: %s", ErrLocationUnavailable, loc.Country);
  } else {
    c.Err = base::Errorf("%w: %s", ErrNoSuchLocation, sel.ID);
  }
  return c;
}

std::string ReasonOf(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, ErrNoUsableCatalogue)) return "server-catalogue-unavailable";
  if (base::Is(err, ErrNoSuchLocation)) return "server-location-gone";
  if (base::Is(err, ErrLocationUnavailable)) return "server-location-unavailable";
  if (base::Is(err, ErrNoPath)) return "server-no-path";
  return "";
}

}  // namespace numir::serverdir
