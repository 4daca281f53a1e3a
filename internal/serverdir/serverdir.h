// The signed server catalogue, the user's location choice, places and public ids, and the
// catalogue the device derives from its fleet document.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/fleet/document.h"
#include "internal/signing/signing.h"

namespace numir::serverdir {

// Refusals of a catalogue; each carries its own fixed text and wraps one of these.
inline const base::Error ErrNoTrustStore = base::NewError("serverdir: no trust store");
inline const base::Error ErrTooLarge = base::NewError("serverdir: the catalogue is larger than any catalogue can be");
inline const base::Error ErrNotBase64 = base::NewError("serverdir: catalogue is not base64");
inline const base::Error ErrSignatureNotBase64 = base::NewError("serverdir: signature is not base64");
inline const base::Error ErrDoesNotVerify = base::NewError("serverdir: the catalogue does not verify");
inline const base::Error ErrDoesNotParse = base::NewError("serverdir: the catalogue does not parse");
inline const base::Error ErrTrailingData = base::NewError("serverdir: trailing data after the catalogue");
inline const base::Error ErrFuture = base::NewError("serverdir: the catalogue is issued in the future");
inline const base::Error ErrInvalid = base::NewError("serverdir: invalid catalogue");
inline const base::Error ErrAnswerTooLarge =
    base::NewError("serverdir: the catalogue answer is larger than any catalogue can be");
inline const base::Error ErrAnswerDoesNotParse = base::NewError("serverdir: the catalogue answer does not parse");
inline const base::Error ErrExpired = base::NewError("serverdir: this catalogue has already expired");
inline const base::Error ErrOlder = base::NewError("serverdir: this catalogue is older than the one already held");
inline const base::Error ErrNoDirectory = base::NewError("serverdir: no directory");
inline const base::Error ErrBadSelection = base::NewError("serverdir: malformed choice");
inline const base::Error ErrNoCatalogueKey =
    base::NewError("serverdir: no catalogue key; public ids would not be stable");
// The four reasons a choice cannot be honoured.
inline const base::Error ErrNoUsableCatalogue =
    base::NewError("serverdir: no usable catalogue to honour the chosen location");
inline const base::Error ErrNoSuchLocation = base::NewError("serverdir: no such location");
inline const base::Error ErrLocationUnavailable = base::NewError("serverdir: that location is not available right now");
inline const base::Error ErrNoPath = base::NewError("serverdir: this device holds no path to that location");

inline constexpr int64_t kSchemaVersion = 2;
inline constexpr std::string_view kKind = "numir.servers";
inline constexpr size_t kMaxAnswer = 196608;
inline constexpr size_t kMaxCatalogueText = 131072;
inline constexpr size_t kMaxSignatureText = 65536;
inline constexpr base::Duration kMaxClockLead = 10 * base::Minute;
inline constexpr base::Duration kUsableAfterExpiry = 7 * 24 * base::Hour;
inline constexpr std::string_view kCatalogueFile = "servers.catalogue.json";
inline constexpr std::string_view kSelectionFile = "servers.selection.json";

struct Location {
  std::string ID;                  // "id"
  std::string Country;             // "country"
  std::string City;                // "city", omitted when empty
  std::vector<std::string> Nodes;  // "nodes"
  bool Available = false;          // "available"
  int64_t N = 0;                   // "n", omitted when 0

  bool operator==(const Location&) const = default;
  static constexpr std::string_view kJsonName = "Location";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &Location::ID),           Field("country", &Location::Country),
                      Field("city", &Location::City, OmitEmpty), Field("nodes", &Location::Nodes),
                      Field("available", &Location::Available), Field("n", &Location::N, OmitEmpty)};
  }
};

struct Catalogue {
  int64_t SchemaVersion = 0;         // "schemaVersion"
  std::string Kind;                  // "kind"
  uint64_t Revision = 0;             // "revision"
  base::Time IssuedAt;               // "issuedAt"
  base::Time ExpiresAt;              // "expiresAt"
  std::vector<Location> Locations;   // "locations"

  base::Status Valid() const;
  bool Fresh(base::Time now) const { return !now.After(ExpiresAt); }
  bool Usable(base::Time now) const { return !now.After(ExpiresAt.Add(kUsableAfterExpiry)); }
  std::pair<Location, bool> ByID(std::string_view id) const;
  std::pair<Location, bool> ByPlace(std::string_view country, std::string_view city) const;
  std::pair<Location, bool> LocationOf(std::string_view node) const;
  std::pair<std::vector<std::string>, bool> NodesOf(std::string_view id) const;

  bool operator==(const Catalogue&) const = default;
  static constexpr std::string_view kJsonName = "Catalogue";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("schemaVersion", &Catalogue::SchemaVersion), Field("kind", &Catalogue::Kind),
                      Field("revision", &Catalogue::Revision),           Field("issuedAt", &Catalogue::IssuedAt),
                      Field("expiresAt", &Catalogue::ExpiresAt),         Field("locations", &Catalogue::Locations)};
  }
};

// Valid of a catalogue that may be absent.
base::Status Valid(const Catalogue* c);

// The envelope in which a catalogue travels and is stored.
struct Signed {
  std::string CatalogueB64;  // "catalogue"
  std::string Signature;     // "signature"

  static constexpr std::string_view kJsonName = "Signed";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("catalogue", &Signed::CatalogueB64), Field("signature", &Signed::Signature)};
  }
};

base::Result<Catalogue> Open(std::string_view catalogue_b64, std::string_view signature_b64,
                             const signing::TrustStore* trust, base::Time now);
// The strict parse of a catalogue's JSON bytes, validation included.
base::Result<Catalogue> parseStrict(std::string_view data);

// ---- Location choice ----

struct Selection {
  std::string ID;       // "id"
  std::string Country;  // "country", omitted when empty
  std::string City;     // "city", omitted when empty
  int64_t N = 0;        // "n", omitted when 0
  base::Time At;        // "at"

  bool Manual() const;
  bool operator==(const Selection&) const = default;
  static constexpr std::string_view kJsonName = "Selection";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &Selection::ID), Field("country", &Selection::Country, OmitEmpty),
                      Field("city", &Selection::City, OmitEmpty), Field("n", &Selection::N, OmitEmpty),
                      Field("at", &Selection::At)};
  }
};

struct RetiredPlace {
  std::string_view NodeID;
  std::string_view Country;
  std::string_view City;
};
extern const std::vector<RetiredPlace> retiredSystemPlaces;

bool RetiredSystemPlace(const Selection& sel);
bool RetiredSystemRow(const Location& loc);

struct Constraint {
  bool Manual = false;
  serverdir::Location Location;
  base::Error Err;

  bool Leads() const;
  bool Prefers(std::string_view node) const;
  bool InPlace(std::string_view node) const;
  bool Allows(std::string_view node) const;

 private:
  bool lists(std::string_view node) const;
};

// Where the server directory's files live.
struct Store {
  std::string Dir;
  std::function<base::Status(std::string_view path, std::string_view data, uint32_t mode)> Write;
  std::string CatalogueFile;  // empty: servers.catalogue.json

  std::string path(std::string_view name) const;
  std::string catalogueName() const;

  base::Result<serverdir::Catalogue> SaveCatalogue(std::string_view answer, const signing::TrustStore* trust,
                                        base::Time now) const;
  // The held catalogue; nothing (and no error) when no file exists.
  base::Result<std::optional<serverdir::Catalogue>> catalogue(const signing::TrustStore* trust, base::Time now,
                                                   bool* held = nullptr) const;
  base::Result<std::optional<serverdir::Catalogue>> Catalogue(const signing::TrustStore* trust, base::Time now) const {
    return catalogue(trust, now);
  }

  // Location choice.
  base::Status Select(serverdir::Selection sel, base::Time now) const;
  serverdir::Selection Selection() const;
  bool RetiredChoice() const;
  serverdir::Constraint Constraint(const signing::TrustStore* trust, base::Time now) const;

  template <class T>
  base::Status write(std::string_view name, const T& value) const {
    NUMIR_TRY(std::string data, base::json::Marshal(value));
    return writeBytes(name, data);
  }

 private:
  base::Status writeBytes(std::string_view name, std::string_view data) const;
};

using CatalogueLoader = std::function<base::Result<std::optional<Catalogue>>()>;
Constraint ConstraintFor(const CatalogueLoader& load, base::Time now, const Selection& sel);
std::string ReasonOf(const base::Error& err);

// ---- Places and public ids ----

struct Place {
  std::string_view Country;
  std::string_view City;
};

extern const std::vector<std::pair<std::string_view, Place>> Regions;
extern const std::vector<std::string_view> isoAlpha2;
extern const std::vector<std::string_view> reservedSiteWords;
extern const std::vector<std::string_view> SystemRegionPrefixes;
extern const std::vector<std::string_view> ServiceNodeIDs;
extern const std::string_view PublicIDKey;

struct PlaceResult {
  std::string Country;
  std::string City;
  bool OK = false;
};
PlaceResult PlaceOf(std::string_view region);
bool SystemRegion(std::string_view region);
bool NeverPlaceRegion(std::string_view region);

std::string DoorID(std::string_view key, std::string_view name);
std::string PublicID(std::string_view key, std::string_view country, std::string_view city);

bool IsServiceNodeID(std::string_view id);
bool IsServiceNode(const fleet::Node& node);
bool IsServiceRowID(std::string_view id);
bool Admitted(const fleet::Node& node);
bool AdmittedOn(const fleet::Node& node, const std::set<std::string>& extra);

struct LocalCatalogue {
  std::optional<serverdir::Catalogue> Catalogue;
  std::vector<std::string> Explanations;
  base::Error Err;
};
LocalCatalogue FromNodesFor(const std::vector<fleet::Node>& nodes, const std::set<std::string>& extra,
                            std::string_view key, uint64_t revision, base::Duration lifetime, base::Time now);
std::optional<Catalogue> ForDevice(const std::optional<Catalogue>& c, const std::vector<std::string>& names);

}  // namespace numir::serverdir
