#include <map>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_dups.h"
#include "internal/base/trim_space.h"
#include "internal/serverdir/serverdir.h"

namespace numir::serverdir {

namespace {

base::Error invalid(std::string text) { return base::Error(std::move(text), {ErrInvalid}); }

}  // namespace

base::Status Valid(const Catalogue* c) {
  if (c == nullptr) return base::Fail(invalid("serverdir: no catalogue"));
  return c->Valid();
}

base::Status Catalogue::Valid() const {
  using base::Sprintf;
  if (SchemaVersion != kSchemaVersion) {
    return base::Fail(invalid(Sprintf("serverdir: schema version %d, want %d", SchemaVersion, kSchemaVersion)));
  }
  if (Kind != kKind) return base::Fail(invalid(Sprintf("serverdir: kind %q, want %q", Kind, kKind)));
  if (ExpiresAt.Before(IssuedAt)) return base::Fail(invalid("serverdir: the catalogue expires before it was issued"));

  // Countries in the order they first appear, so that the first failure does not depend
  // on how a map happens to order them.
  std::vector<std::string> countries;
  std::map<std::string, std::set<int64_t>> seen;
  std::map<std::string, int64_t> count;
  for (const Location& l : Locations) {
    if (!count.contains(l.Country)) countries.push_back(l.Country);
    count[l.Country]++;
    if (l.N < 0 || !seen[l.Country].insert(l.N).second) {
      return base::Fail(
          invalid(Sprintf("serverdir: location %s repeats or misnumbers %s's door %d", l.ID, l.Country, l.N)));
    }
  }
  for (const std::string& country : countries) {
    const int64_t k = count[country];
    const std::set<int64_t>& nums = seen[country];
    if (k == 1) {
      if (!nums.contains(0)) return base::Fail(invalid(Sprintf("serverdir: %s has one door and numbers it", country)));
      continue;
    }
    for (int64_t j = 1; j <= k; ++j) {
      if (!nums.contains(j)) {
        return base::Fail(invalid(Sprintf("serverdir: %s has %d doors and no door %d", country, k, j)));
      }
    }
  }

  std::set<std::string> ids;
  std::map<std::string, std::string> node_owner;
  for (const Location& l : Locations) {
    if (base::TrimSpace(l.ID).empty()) return base::Fail(invalid("serverdir: a location with no id"));
    if (l.ID == "auto") {
      return base::Fail(invalid("serverdir: a location may not be called auto; that word is the absence of a choice"));
    }
    if (l.Country.size() != 2) {
      return base::Fail(
          invalid(Sprintf("serverdir: location %s has country %q, want ISO 3166-1 alpha-2", l.ID, l.Country)));
    }
    if (!ids.insert(l.ID).second) return base::Fail(invalid(Sprintf("serverdir: location %s appears twice", l.ID)));
    for (const std::string& node : l.Nodes) {
      auto [it, fresh] = node_owner.emplace(node, l.ID);
      if (!fresh) {
        return base::Fail(invalid(Sprintf("serverdir: node %s is in both %s and %s", node, it->second, l.ID)));
      }
    }
  }
  return base::Ok();
}

base::Result<Catalogue> parseStrict(std::string_view data) {
  base::json::ParseOptions po;
  po.allow_trailing = true;
  auto parsed = base::json::ParseDocument(data, po);
  if (!parsed) return base::Fail(base::Errorf("%w: %w", ErrDoesNotParse, parsed.error()));
  // The reader lets the last of repeated members win; a signed document that says two
  // things under one name is refused instead.
  if (auto st = base::json::RefuseDuplicateMembers(parsed->value); !st) {
    return base::Fail(base::Errorf("%w: %w", ErrDoesNotParse, st.error()));
  }
  Catalogue c;
  if (auto st = base::json::DecodeValue(parsed->value, data, c, /*strict=*/true); !st) {
    return base::Fail(base::Errorf("%w: %w", ErrDoesNotParse, st.error()));
  }
  if (base::json::HasTrailingData(data, parsed->end)) return base::Fail(ErrTrailingData);
  NUMIR_TRY_STATUS(c.Valid());
  return c;
}

base::Result<Catalogue> Open(std::string_view catalogue_b64, std::string_view signature_b64,
                             const signing::TrustStore* trust, base::Time now) {
  if (trust == nullptr) return base::Fail(ErrNoTrustStore);
  if (catalogue_b64.size() > kMaxCatalogueText || signature_b64.size() > kMaxSignatureText) {
    return base::Fail(ErrTooLarge);
  }
  auto body = base::Base64Std.Decode(catalogue_b64);
  if (!body) return base::Fail(base::Errorf("%w: %w", ErrNotBase64, body.error()));
  auto sig = base::Base64Std.Decode(signature_b64);
  if (!sig) return base::Fail(base::Errorf("%w: %w", ErrSignatureNotBase64, sig.error()));
  const std::string body_text(body->begin(), body->end());
  const std::string sig_text(sig->begin(), sig->end());
  if (auto v = signing::Verify(body_text, sig_text, *trust, now); !v) {
    return base::Fail(base::Errorf("%w: %w", ErrDoesNotVerify, v.error()));
  }
  NUMIR_TRY(Catalogue c, parseStrict(body_text));
  if (c.IssuedAt.After(now.Add(kMaxClockLead))) {
    return base::Fail(base::Error(
        base::Sprintf("serverdir: the catalogue claims to be issued at %s, in the future", c.IssuedAt.FormatRFC3339()),
        {ErrFuture}));
  }
  return c;
}

std::pair<Location, bool> Catalogue::ByID(std::string_view id) const {
  for (const Location& l : Locations) {
    if (l.ID == id) return {l, true};
  }
  return {Location{}, false};
}

std::pair<Location, bool> Catalogue::ByPlace(std::string_view country, std::string_view city) const {
  if (country.empty()) return {Location{}, false};
  const Location* found = nullptr;
  for (const Location& l : Locations) {
    if (l.Country != country || l.City != city) continue;
    if (found != nullptr) return {Location{}, false};
    found = &l;
  }
  if (found == nullptr) return {Location{}, false};
  return {*found, true};
}

std::pair<Location, bool> Catalogue::LocationOf(std::string_view node) const {
  for (const Location& l : Locations) {
    for (const std::string& n : l.Nodes) {
      if (n == node) return {l, true};
    }
  }
  return {Location{}, false};
}

std::pair<std::vector<std::string>, bool> Catalogue::NodesOf(std::string_view id) const {
  auto [l, ok] = ByID(id);
  if (!ok || !l.Available) return {{}, false};
  return {l.Nodes, true};
}

}  // namespace numir::serverdir
