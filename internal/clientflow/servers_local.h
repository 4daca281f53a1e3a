// The server list the device can choose from: the local catalogue derived from the fleet
// document and the held configuration, the device issuance (the rungs this build can climb
// per node, and the nodes that serve the control plane), and the fitting of any catalogue
// to this device. Everything here only reads files of the state directory and locks nothing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/xray_order.h"
#include "internal/clientgen/clientgen.h"
#include "internal/fleet/document.h"
#include "internal/fleet/floor.h"
#include "internal/serverdir/serverdir.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

inline const base::Error ErrNoFleetDocument = base::NewError("clientflow: this device holds no fleet document yet");
inline const base::Error ErrNoFleetTrust =
    base::NewError("clientflow: this build carries no fleet trust; no local server list");
inline constexpr base::Duration kLocalCatalogueLifetime = 24 * base::Hour;

// The build's capabilities as a set.
capabilitySet buildCapabilitySet();

// The ladder's climbability rules as the server list uses them: why a rung cannot be
// climbed (empty: it can), and the climb order of rungs already sorted by "order".
std::string issuanceWhyNot(const capabilitySet& caps, const typedRung& rung);
std::vector<clientgen::TransportRef> issuanceClimbOrder(const clientgen::Document* doc,
                                                        const std::vector<typedRung>& rungs);

// A rung's node: its own, else the document's server node.
std::string effectiveNode(const clientgen::Document& doc, const clientgen::TransportRef& rung);

struct heldDocument {
  clientgen::Document doc;
  Adopted record;
};
// The staged configuration, else the durable one; a body that does not decode ends the
// search (the durable file is then not tried).
std::optional<heldDocument> localDocument(std::string_view dir);
// The effective nodes of the held document's rungs in document order, each once.
std::pair<std::vector<std::string>, bool> localLadderNodes(std::string_view dir);

base::Status verifyHeldFleet(const fleet::FleetDocument& doc, const signing::TrustStore& trust,
                             const fleet::Store& store, base::Time now);
base::Result<fleet::FleetDocument> heldFleet(std::string_view dir, const signing::TrustStore& trust, base::Time now);

// The nodes of the held document's vision rungs this build can climb; none without any.
std::optional<std::set<std::string>> derivedXrayDoors(const clientgen::Document& doc, const capabilitySet& caps);

struct localCatalogue {
  serverdir::Catalogue catalogue;
  fleet::FleetDocument fleet;
};
base::Result<localCatalogue> localCatalogueIn(std::string_view dir, base::Time now);
std::optional<localCatalogue> usableLocal(std::string_view dir, base::Time now);
// "no-config", "unverified", "too-old", or empty when the local list is usable.
std::string LocalListMissing(std::string_view dir, base::Time now);

// What the held configuration issues to this device.
struct deviceIssuance {
  std::optional<clientgen::Document> doc;
  std::map<std::string, std::vector<clientgen::TransportRef>> issued;
  std::set<std::string> service;

  bool serviceNode(std::string_view node) const;
  bool isServiceRow(std::string_view id, const std::vector<std::string>& nodes) const;
  std::string issuedOn(const serverdir::Location& loc) const;
  std::optional<serverdir::Catalogue> project(const std::optional<serverdir::Catalogue>& c) const;
  bool holds(const serverdir::Catalogue* c, const serverdir::Selection& sel) const;
};
deviceIssuance readIssuance(std::string_view dir);

// Numbers the locations of each country 1, 2, ... (a country's only location gets 0).
void renumber(std::vector<serverdir::Location>& locs);

// The better of the two projected candidates: the local one when its revision is not
// below the signed one's.
std::optional<serverdir::Catalogue> chooseCatalogue(std::optional<serverdir::Catalogue> signed_one,
                                                    std::optional<serverdir::Catalogue> local);
base::Result<std::optional<serverdir::Catalogue>> bestCatalogueWith(std::string_view dir, const deviceIssuance& iss,
                                                                    const signing::TrustStore* trust, base::Time now);
base::Result<std::optional<serverdir::Catalogue>> bestCatalogueIn(std::string_view dir, const signing::TrustStore* trust,
                                                                  base::Time now);

struct IssuedRung {
  std::string Door;
  std::string Key;
  std::string Carrier;
  bool operator==(const IssuedRung&) const = default;
};
std::map<std::string, std::vector<IssuedRung>> IssuedRungsIn(std::string_view dir);

// "ntls", "xray-<family>" (the family read from a payload of at most 8192 bytes), or "".
std::string carrierOf(const clientgen::TransportRef& rung);

}  // namespace numir::clientflow
