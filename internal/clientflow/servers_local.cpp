/*
 * Works out from what the device already holds which places it can offer and which catalogue
 * describes them best. The held config gives the rungs and the confirmed fleet document the nodes;
 * readIssuance joins them into a map from node to climbable rungs. Two candidate catalogues, one
 * stored and one built from the fleet document, are both cut down to that map before
 * chooseCatalogue picks between them. The files are read afresh on each call, so a caller whose
 * answers must agree reads one issuance and passes it along.
 */
#include "internal/clientflow/servers_local.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/deadline/deadline.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

capabilitySet buildCapabilitySet() {
  auto caps = BuildCapabilities();
  return capabilitySet(caps.begin(), caps.end());
}

// The ladder's own climbability rules and climb order.
std::string issuanceWhyNot(const capabilitySet& caps, const typedRung& rung) {
  return whyNotClimbable(caps, rung);
}

std::vector<clientgen::TransportRef> issuanceClimbOrder(const clientgen::Document* doc,
                                                        const std::vector<typedRung>& rungs) {
  return climbOrder(doc, rungs);
}

// A rung that names no node belongs to the document's own server. The result is empty when neither
// names one, so callers must check for that.
std::string effectiveNode(const clientgen::Document& doc, const clientgen::TransportRef& rung) {
  return rung.NodeID.empty() ? doc.ServerIdentity.NodeID : rung.NodeID;
}

namespace {

std::vector<clientgen::TransportRef> byOrder(const clientgen::Document& doc) {
  std::vector<clientgen::TransportRef> out = doc.Transports.value_or(std::vector<clientgen::TransportRef>{});
  // The sort is stable, so rungs with the same Order keep their place in the document.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
  return out;
}

}  // namespace

// The staged record is preferred to the adopted one. A missing, unreadable or empty record passes
// the turn to the next file.
std::optional<heldDocument> localDocument(std::string_view dir) {
  for (std::string_view name : {kStagedFile, kAdoptedFile}) {
    Adopted rec;
    if (!readJSON(base::Join(dir, name), rec) || rec.Body.empty()) continue;
    clientgen::Document doc;
    // This view points into rec.Body, so parsing has to be finished before rec is moved into the
    // result.
    std::string_view body(reinterpret_cast<const char*>(rec.Body.data()), rec.Body.size());
    // A record with a body that does not parse ends the search: the adopted file does not stand in
    // for a broken staged one.
    if (!base::json::Unmarshal(body, doc)) return std::nullopt;
    return heldDocument{std::move(doc), std::move(rec)};
  }
  return std::nullopt;
}

// The flag tells a device without a config from one whose config names no node. Nodes come in
// order of first sight without repeats: rungs on a, b, a give a, b.
std::pair<std::vector<std::string>, bool> localLadderNodes(std::string_view dir) {
  auto held = localDocument(dir);
  if (!held) return {{}, false};
  std::vector<std::string> out;
  for (const auto& rung : held->doc.Transports.value_or(std::vector<clientgen::TransportRef>{})) {
    std::string node = effectiveNode(held->doc, rung);
    if (node.empty() || std::find(out.begin(), out.end(), node) != out.end()) continue;
    out.push_back(std::move(node));
  }
  return {out, true};
}

base::Status verifyHeldFleet(const fleet::FleetDocument& doc, const signing::TrustStore& trust,
                             const fleet::Store& store, base::Time now) {
  base::Time at = now;
  if (doc.Window().At(now) == deadline::Dead) {
    // Past its survival the document still counts while its signature verifies now; the
    // rest is judged as of the last instant it survived.
    auto bytes = doc.SigningBytes();
    if (!bytes) return Fail(Errorf("clientflow: the stored fleet document does not verify: %w", bytes.error()));
    std::string_view sig(reinterpret_cast<const char*>(doc.Signature.data()), doc.Signature.size());
    // The signature is checked at the real time because the full check below runs at an earlier
    // one, which by itself would not show that the key is still accepted now.
    if (auto v = signing::Verify(*bytes, sig, trust, now); !v) {
      return Fail(Errorf("clientflow: the stored fleet document does not verify: %w", v.error()));
    }
    // One nanosecond before the end, because the end itself no longer counts as survived: for an
    // end at 12:00:00 the check runs as of 11:59:59.999999999.
    at = doc.SurvivalUntil().Add(-base::Nanosecond);
  }
  lineage::Floor floor;
  if (auto st = store.Load(); st) floor = st->Floor;
  if (auto v = fleet::Verify(&doc, &trust, at, "", floor, transitionChecker(&trust, at)); !v) {
    return Fail(Errorf("clientflow: the stored fleet document does not verify: %w", v.error()));
  }
  return {};
}

// Verifies the document at every read. Having none and having one that fails are separate errors,
// and LocalListMissing relies on that difference.
base::Result<fleet::FleetDocument> heldFleet(std::string_view dir, const signing::TrustStore& trust, base::Time now) {
  fleet::Store store{std::string(dir)};
  std::optional<fleet::FleetDocument> doc = store.LoadConfirmedDocument();
  if (!doc) return Fail(ErrNoFleetDocument);
  NUMIR_TRY_STATUS(verifyHeldFleet(*doc, trust, store, now));
  return std::move(*doc);
}

// Collects the nodes with a climbable vision rung whose ID has the derived prefix. Finding none
// gives no value, not an empty set.
std::optional<std::set<std::string>> derivedXrayDoors(const clientgen::Document& doc, const capabilitySet& caps) {
  std::set<std::string> out;
  for (const auto& rung : byOrder(doc)) {
    if (rung.Kind != "xray" || !rung.ID.starts_with("t_xa_")) continue;
    const typedRung typed = typeRung(rung);
    if (typed.xray.family != "vision" || !issuanceWhyNot(caps, typed).empty()) continue;
    std::string node = effectiveNode(doc, rung);
    if (!node.empty()) out.insert(std::move(node));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Needs a fleet trust, a held config and a fleet document that verifies. A missing config returns
// the same error as a missing fleet document, so LocalListMissing reports both as no-config.
base::Result<localCatalogue> localCatalogueIn(std::string_view dir, base::Time now) {
  NUMIR_TRY(SharedBundle bundle, Bootstrap());
  if (bundle->FleetTrust.empty()) return Fail(ErrNoFleetTrust);
  auto trust = signing::ParseTrustStore(bundle->FleetTrust.bytes);
  if (!trust) return Fail(Errorf("clientflow: the fleet trust bundle does not parse: %w", trust.error()));
  auto [nodes, found] = localLadderNodes(dir);
  if (!found) return Fail(ErrNoFleetDocument);
  NUMIR_TRY(fleet::FleetDocument fd, heldFleet(dir, *trust, now));
  std::set<std::string> vision;
  if (auto held = localDocument(dir)) {
    if (auto v = derivedXrayDoors(held->doc, buildCapabilitySet())) vision = std::move(*v);
  }
  // The fleet document's own issue time is passed in, not now, so building the list again does not
  // make it any younger.
  serverdir::LocalCatalogue lc = serverdir::FromNodesFor(fd.Nodes, vision, serverdir::PublicIDKey, fd.Revision,
                                                         kLocalCatalogueLifetime, fd.IssuedAt);
  if (lc.Err) return Fail(lc.Err);
  // When nothing fits this device the result is an empty catalogue and still a success; whether it
  // can be used is left to the caller's Usable check.
  std::optional<serverdir::Catalogue> fitted = serverdir::ForDevice(lc.Catalogue, nodes);
  serverdir::Catalogue cat = fitted ? std::move(*fitted) : serverdir::Catalogue{};
  return localCatalogue{std::move(cat), std::move(fd)};
}

// Folds every failure, and a list that is no longer usable, into no value. LocalListMissing makes
// the same build and gives the reason.
std::optional<localCatalogue> usableLocal(std::string_view dir, base::Time now) {
  auto lc = localCatalogueIn(dir, now);
  if (!lc || !lc->catalogue.Usable(now)) return std::nullopt;
  return std::move(*lc);
}

std::string LocalListMissing(std::string_view dir, base::Time now) {
  auto lc = localCatalogueIn(dir, now);
  if (!lc) return base::Is(lc.error(), ErrNoFleetDocument) ? "no-config" : "unverified";
  return lc->catalogue.Usable(now) ? "" : "too-old";
}

// --- the device issuance ---------------------------------------------------------------

deviceIssuance readIssuance(std::string_view dir) {
  // Without a config this stays empty, which reads as nothing issued. Service nodes are gathered
  // before the rungs because the rung loop drops what stands on them. With server S and climbable
  // rungs on S, A and A, only A is issued, with two rungs.
  deviceIssuance iss;
  auto held = localDocument(dir);
  if (!held) return iss;
  const clientgen::Document& doc = held->doc;
  // The config's own server is a service node, so a rung that names no node drops out as well:
  // effectiveNode gives it this same server.
  if (!doc.ServerIdentity.NodeID.empty()) iss.service.insert(doc.ServerIdentity.NodeID);
  if (auto fd = fleet::Store{std::string(dir)}.LoadConfirmedDocument()) {
    for (const fleet::Node& n : fd->Nodes) {
      if (!n.Endpoints) continue;
      for (const fleet::Endpoint& e : *n.Endpoints) {
        if (e.Kind == "issuer") iss.service.insert(n.NodeID);
      }
    }
  }
  const capabilitySet caps = buildCapabilitySet();
  std::map<std::string, std::vector<typedRung>> climbable;
  for (typedRung& rung : typeRungs(byOrder(doc))) {
    // A node gets an entry only through a climbable rung, so one whose rungs are all unclimbable
    // does not appear in the map at all.
    if (!issuanceWhyNot(caps, rung).empty()) continue;
    std::string node = effectiveNode(doc, rung.ref);
    if (node.empty() || iss.service.count(node) != 0 || serverdir::IsServiceNodeID(node)) continue;
    climbable[node].push_back(std::move(rung));
  }
  // The climb order is worked out for each node from its own rungs, with the whole document as
  // context.
  for (auto& [node, rungs] : climbable) iss.issued[node] = issuanceClimbOrder(&doc, rungs);
  iss.doc = doc;
  return iss;
}

bool deviceIssuance::serviceNode(std::string_view node) const {
  return service.count(std::string(node)) != 0 || serverdir::IsServiceNodeID(node);
}

// Rows carry derived door IDs and not node IDs, so each service node is put through the same
// derivation before comparing. A single service node among the row's nodes marks the whole row.
bool deviceIssuance::isServiceRow(std::string_view id, const std::vector<std::string>& nodes) const {
  for (std::string_view s : serverdir::ServiceNodeIDs) {
    if (id == serverdir::DoorID(serverdir::PublicIDKey, s)) return true;
  }
  for (const std::string& s : service) {
    if (id == serverdir::DoorID(serverdir::PublicIDKey, s)) return true;
  }
  for (const std::string& n : nodes) {
    if (!n.empty() && serviceNode(n)) return true;
  }
  return false;
}

// Looks first for an issued node the row itself lists, in the row's order. A row that lists none
// can still match when its ID is the door ID derived from an issued node.
std::string deviceIssuance::issuedOn(const serverdir::Location& loc) const {
  for (const std::string& n : loc.Nodes) {
    auto it = issued.find(n);
    if (it != issued.end() && !it->second.empty() && !serviceNode(n)) return n;
  }
  for (const auto& [node, rungs] : issued) {
    if (!serviceNode(node) && serverdir::DoorID(serverdir::PublicIDKey, node) == loc.ID) return node;
  }
  return "";
}

// Keeps the rows this device has a climbable rung for, on a copy, and leaves the source catalogue
// as it was.
std::optional<serverdir::Catalogue> deviceIssuance::project(const std::optional<serverdir::Catalogue>& c) const {
  if (!c) return std::nullopt;
  serverdir::Catalogue out;
  out.SchemaVersion = c->SchemaVersion;
  out.Kind = c->Kind;
  out.Revision = c->Revision;
  out.IssuedAt = c->IssuedAt;
  out.ExpiresAt = c->ExpiresAt;
  for (const serverdir::Location& loc : c->Locations) {
    if (isServiceRow(loc.ID, loc.Nodes) || serverdir::RetiredSystemRow(loc)) continue;
    std::string node = issuedOn(loc);
    if (node.empty()) continue;
    serverdir::Location kept = loc;
    // Holding a rung there is what makes the place available to this device, whatever the source
    // row says.
    kept.Available = true;
    // A node matched by its door ID may be absent from the row's list. It is added so the kept row
    // leads to the node that serves it.
    if (std::find(kept.Nodes.begin(), kept.Nodes.end(), node) == kept.Nodes.end()) kept.Nodes.push_back(node);
    out.Locations.push_back(std::move(kept));
  }
  // Dropped rows leave gaps in the numbers: 1, 2, 3 without the second becomes 1, 2, and a row
  // left alone in its country gets 0.
  renumber(out.Locations);
  return out;
}

// Decides whether a stored choice still means something here. A service row never does; an issued
// node or an ID in the catalogue always does.
bool deviceIssuance::holds(const serverdir::Catalogue* c, const serverdir::Selection& sel) const {
  if (isServiceRow(sel.ID, {})) return false;
  for (const auto& [node, rungs] : issued) {
    if (serverdir::DoorID(serverdir::PublicIDKey, node) == sel.ID) return true;
  }
  if (c != nullptr && c->ByID(sel.ID).second) return true;
  // What remains can only be a place ID, which must be the one its own country and city derive.
  if (serverdir::PublicID(serverdir::PublicIDKey, sel.Country, sel.City) != sel.ID) return false;
  // With no catalogue to compare, a consistent place ID is enough. With one, the country must
  // still have a row, though the city may have gone.
  if (c == nullptr) return true;
  return std::any_of(c->Locations.begin(), c->Locations.end(),
                     [&](const serverdir::Location& l) { return l.Country == sel.Country; });
}

// Numbers the rows of each country from 1 by old number, then by ID, without moving them. Rows b
// and a with 0 and c with 5 become a 1, b 2, c 3.
void renumber(std::vector<serverdir::Location>& locs) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < locs.size(); ++i) groups[locs[i].Country].push_back(i);
  for (auto& [country, members] : groups) {
    if (members.size() == 1) {
      locs[members[0]].N = 0;
      continue;
    }
    // Positions are sorted instead of rows, and the new numbers are written only after the sort,
    // which still compares the old ones.
    std::vector<size_t> order = members;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (locs[a].N != locs[b].N) return locs[a].N < locs[b].N;
      return locs[a].ID < locs[b].ID;
    });
    for (size_t k = 0; k < order.size(); ++k) locs[order[k]].N = int64_t(k + 1);
  }
}

// Both candidates are projected before they are compared, so each offers only places issued to
// this device. A null trust leaves the stored catalogue out and the local one stands alone.
base::Result<std::optional<serverdir::Catalogue>> bestCatalogueWith(std::string_view dir, const deviceIssuance& iss,
                                                                    const signing::TrustStore* trust,
                                                                    base::Time now) {
  std::optional<serverdir::Catalogue> signed_cand;
  base::Error read_err;
  if (trust != nullptr) {
    serverdir::Store store{std::string(dir), nullptr, ""};
    auto held = store.catalogue(trust, now);
    if (!held) {
      read_err = held.error();
    } else if (*held && (*held)->Usable(now)) {
      signed_cand = iss.project(*held);
    }
  }
  std::optional<serverdir::Catalogue> local_cand;
  if (auto lc = usableLocal(dir, now)) local_cand = iss.project(lc->catalogue);
  // An error from the stored catalogue is reported only when there is nothing to offer; a usable
  // local list hides it.
  if (!signed_cand && !local_cand) {
    if (read_err) return Fail(read_err);
    return std::optional<serverdir::Catalogue>();
  }
  return chooseCatalogue(std::move(signed_cand), std::move(local_cand));
}

// The higher revision wins: local 41 against signed 42 gives the signed one, 41 against 41 the
// local one. With one side missing the other is returned, and with both missing the result is
// empty.
std::optional<serverdir::Catalogue> chooseCatalogue(std::optional<serverdir::Catalogue> signed_one,
                                                    std::optional<serverdir::Catalogue> local) {
  if (!signed_one) return local;
  if (!local) return signed_one;
  // The local list wins a tie: it is what the device's own fleet document says now.
  return local->Revision >= signed_one->Revision ? local : signed_one;
}

// For callers that need only the catalogue. ServerConstraintIn calls bestCatalogueWith itself
// because it goes on using the same issuance.
base::Result<std::optional<serverdir::Catalogue>> bestCatalogueIn(std::string_view dir, const signing::TrustStore* trust,
                                                                  base::Time now) {
  return bestCatalogueWith(dir, readIssuance(dir), trust, now);
}

// Gives the issued rungs by node, each list in climb order. Without a held config the map is
// empty.
std::map<std::string, std::vector<IssuedRung>> IssuedRungsIn(std::string_view dir) {
  std::map<std::string, std::vector<IssuedRung>> out;
  for (const auto& [node, rungs] : readIssuance(dir).issued) {
    auto& list = out[node];
    for (const auto& r : rungs) list.push_back(IssuedRung{node, r.ID, carrierOf(r)});
  }
  return out;
}

// An xray rung is named with its family, so vision gives xray-vision. Any other kind yields an
// empty string.
std::string carrierOf(const clientgen::TransportRef& rung) {
  if (rung.Kind == "ntls") return "ntls";
  if (rung.Kind == "xray") return "xray-" + xrayrung::FamilyOf(rung.OpaqueConfig.bytes);
  return "";
}

}  // namespace numir::clientflow
