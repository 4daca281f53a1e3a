#include <algorithm>
#include <map>

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/serverdir/serverdir.h"

namespace numir::serverdir {

const std::vector<std::pair<std::string_view, Place>> Regions = {
    {"nl-ams", {"NL", "amsterdam"}}, {"se-sto", {"SE", "stockholm"}}, {"fi-hel", {"FI", "helsinki"}},
    {"de-nue", {"DE", "nuremberg"}}, {"pl-waw", {"PL", "warsaw"}},    {"waw", {"PL", "warsaw"}},
    {"fra", {"DE", "frankfurt"}},    {"fr-par", {"FR", "paris"}},     {"fr-rbx", {"FR", "roubaix"}},
    {"es-mad", {"ES", "madrid"}},
};

namespace {
const std::vector<std::pair<std::string_view, std::string_view>> countryAliases = {{"uk", "GB"}};
const std::vector<std::string_view> neverPlaceCountries = {"RU"};
}  // namespace

// The officially assigned ISO 3166-1 alpha-2 codes.
const std::vector<std::string_view> isoAlpha2 = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW",
    "AX", "AZ", "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN",
    "BO", "BQ", "BR", "BS", "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG",
    "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ",
    "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI",
    "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL",
    "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM", "HN", "HR",
    "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM",
    "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA",
    "LB", "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME",
    "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU",
    "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP",
    "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR",
    "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SB", "SC", "SD",
    "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS", "ST", "SV",
    "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
    "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE",
    "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW",
};

const std::vector<std::string_view> reservedSiteWords = {"lab",     "test",  "staging", "stage",  "dev",   "probe",
                                                         "vantage", "sys",   "system",  "standby", "spare", "reserve",
                                                         "backup",  "canary", "ops",    "mgmt"};

const std::vector<std::string_view> SystemRegionPrefixes = {"at-vie"};

const std::vector<std::string_view> ServiceNodeIDs = {"cp-issuer-vie-1", "cp-fleet-vie-1"};

const std::vector<RetiredPlace> retiredSystemPlaces = {{"cp-issuer-vie-1", "AT", "vienna"}};

// Shared with the control plane that issues catalogue ids.
const std::string_view PublicIDKey = "numir.serverdir.public-id.v1";

namespace {

bool contains(const std::vector<std::string_view>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

const Place* region(std::string_view label) {
  for (const auto& [name, place] : Regions) {
    if (name == label) return &place;
  }
  return nullptr;
}

std::string alias(std::string_view cc) {
  for (const auto& [from, to] : countryAliases) {
    if (from == cc) return std::string(to);
  }
  std::string up(cc);
  for (char& ch : up) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return up;
}

// ^([a-z]{2})-([a-z0-9][a-z0-9-]{0,29}[a-z0-9])$
bool matchSite(std::string_view label, std::string_view& cc, std::string_view& site) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto alnum = [&](char c) { return lower(c) || (c >= '0' && c <= '9'); };
  if (label.size() < 5 || !lower(label[0]) || !lower(label[1]) || label[2] != '-') return false;
  std::string_view s = label.substr(3);
  if (s.size() < 2 || s.size() > 31 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  cc = label.substr(0, 2);
  site = s;
  return true;
}

std::string publicID(std::string_view key, std::string_view message) {
  const base::Sha256Digest mac = base::HmacSha256(base::AsBytes(key), base::AsBytes(message));
  return "loc_" + base::LowerASCII(base::Base32RawStd.Encode(std::span<const uint8_t>(mac.data(), 8)));
}

}  // namespace

bool SystemRegion(std::string_view label) {
  for (std::string_view p : SystemRegionPrefixes) {
    if (label.starts_with(p)) return true;
  }
  return false;
}

PlaceResult PlaceOf(std::string_view label) {
  if (SystemRegion(label)) return {};
  if (const Place* p = region(label)) return {std::string(p->Country), std::string(p->City), true};
  std::string_view cc, site;
  if (!matchSite(label, cc, site)) return {};
  const std::string country = alias(cc);
  if (!contains(isoAlpha2, country) || contains(neverPlaceCountries, country)) return {};
  size_t start = 0;
  while (start <= site.size()) {
    size_t dash = site.find('-', start);
    if (dash == std::string_view::npos) dash = site.size();
    if (contains(reservedSiteWords, site.substr(start, dash - start))) return {};
    start = dash + 1;
  }
  return {country, std::string(site), true};
}

bool NeverPlaceRegion(std::string_view raw) {
  const std::string label = base::LowerASCII(base::TrimSpace(raw));
  if (label.empty()) return false;
  if (const Place* p = region(label)) return contains(neverPlaceCountries, alias(p->Country));
  std::string_view head = label;
  if (size_t dash = head.find('-'); dash != std::string_view::npos) head = head.substr(0, dash);
  if (head.size() == 2) return contains(neverPlaceCountries, alias(head));
  return false;
}

std::string DoorID(std::string_view key, std::string_view name) {
  std::string msg("numir.serverdir.door.v1");
  msg.push_back('\0');
  msg.append(name);
  return publicID(key, msg);
}

std::string PublicID(std::string_view key, std::string_view country, std::string_view city) {
  std::string msg("numir.serverdir.v1");
  msg.push_back('\0');
  msg.append(country);
  msg.push_back('\0');
  msg.append(city);
  return publicID(key, msg);
}

bool IsServiceNodeID(std::string_view id) { return contains(ServiceNodeIDs, id); }

bool IsServiceNode(const fleet::Node& node) {
  if (node.Endpoints) {
    for (const fleet::Endpoint& e : *node.Endpoints) {
      if (e.Kind == "issuer") return true;
    }
  }
  return IsServiceNodeID(node.NodeID);
}

bool IsServiceRowID(std::string_view id) {
  for (std::string_view s : ServiceNodeIDs) {
    if (id == DoorID(PublicIDKey, s)) return true;
  }
  return false;
}

bool Admitted(const fleet::Node& node) {
  return node.Weight > 0 && (node.State == fleet::StateActive || node.State == fleet::StateDegraded) &&
         node.Capacity.AdmissionOpen && !node.Capacity.Draining;
}

bool AdmittedOn(const fleet::Node& node, const std::set<std::string>& extra) {
  if (Admitted(node)) return true;
  return node.Weight == 0 && node.State == fleet::StateActive && node.Capacity.AdmissionOpen &&
         !node.Capacity.Draining && extra.contains(node.NodeID);
}

LocalCatalogue FromNodesFor(const std::vector<fleet::Node>& nodes, const std::set<std::string>& extra,
                            std::string_view key, uint64_t revision, base::Duration lifetime, base::Time now) {
  LocalCatalogue out;
  if (key.empty()) {
    out.Err = ErrNoCatalogueKey;
    return out;
  }
  std::vector<std::string> order;  // countries as they first appear
  std::map<std::string, std::vector<const fleet::Node*>> groups;
  for (const fleet::Node& n : nodes) {
    if (IsServiceNode(n)) {
      out.Explanations.push_back(n.NodeID + ": " + "a service node (an issuer endpoint or a pinned " +
                                 "serverdir.ServiceNodeIDs id), not a door");
      continue;
    }
    PlaceResult p = PlaceOf(n.Region);
    if (!p.OK) {
      const std::string r = n.Region.empty() ? "(empty)" : "\"" + n.Region + "\"";
      out.Explanations.push_back(n.NodeID + ": region " + r +
                                 " is not a place (not in serverdir.Regions, and not a <cc>-<site> label of a "
                                 "country; see serverdir.PlaceOf)");
      continue;
    }
    if (!groups.contains(p.Country)) order.push_back(p.Country);
    groups[p.Country].push_back(&n);
  }
  if (lifetime < base::Duration(1)) lifetime = 24 * base::Hour;
  Catalogue c;
  c.SchemaVersion = kSchemaVersion;
  c.Kind = std::string(kKind);
  c.Revision = revision;
  c.IssuedAt = now.UTC().Truncate(base::Second);
  c.ExpiresAt = now.UTC().Add(lifetime).Truncate(base::Second);
  for (const std::string& country : order) {
    auto& group = groups[country];
    std::stable_sort(group.begin(), group.end(), [](const fleet::Node* a, const fleet::Node* b) {
      if (a->EnrolledAtRevision != b->EnrolledAtRevision) return a->EnrolledAtRevision < b->EnrolledAtRevision;
      return a->NodeID < b->NodeID;
    });
    for (size_t j = 0; j < group.size(); ++j) {
      const fleet::Node& n = *group[j];
      Location l;
      l.ID = DoorID(key, n.NodeID);
      l.Country = country;
      l.Nodes = {n.NodeID};
      l.Available = AdmittedOn(n, extra);
      l.N = group.size() >= 2 ? static_cast<int64_t>(j + 1) : 0;
      c.Locations.push_back(std::move(l));
    }
  }
  std::stable_sort(c.Locations.begin(), c.Locations.end(),
                   [](const Location& a, const Location& b) { return a.ID < b.ID; });
  std::sort(out.Explanations.begin(), out.Explanations.end());
  if (auto st = c.Valid(); !st) {
    out.Err = st.error();
    return out;
  }
  out.Catalogue = std::move(c);
  return out;
}

std::optional<Catalogue> ForDevice(const std::optional<Catalogue>& c, const std::vector<std::string>& names) {
  if (!c) return std::nullopt;
  std::set<std::string> keep;
  for (const std::string& n : names) {
    if (!n.empty()) keep.insert(n);
  }
  Catalogue out = *c;
  for (Location& l : out.Locations) {
    std::vector<std::string> kept;
    for (const std::string& n : l.Nodes) {
      if (keep.contains(n)) kept.push_back(n);
    }
    l.Nodes = std::move(kept);
  }
  return out;
}

}  // namespace numir::serverdir
