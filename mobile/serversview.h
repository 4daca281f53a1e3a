// The servers view: the catalogue's locations with one status word each, the user's choice
// and whether it can be honoured, and the door-check summary; and where a live node stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "mobile/board.h"

namespace numir::mobile {

// Nodes taken out of service: never listed, selectable or reported as known.
extern const std::vector<std::string_view> retiredNodeIDs;
bool retiredNode(std::string_view node);
// Whether a location id is the public id of a retired node.
bool retiredLocationID(std::string_view id);

// The default value is the automatic choice: id auto with the other members empty. assembleView
// relies on this when it resets a selection with viewSelection{}.
struct viewSelection {
  std::string id = "auto", country, city;
  int64_t n = 0;
  static constexpr std::string_view kJsonName = "viewSelection";
  // Ties JSON keys to members. The keys are what callers of the JSON methods see, so a member may
  // be renamed freely but a key may not.
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &viewSelection::id), Field("country", &viewSelection::country, OmitEmpty),
                      Field("city", &viewSelection::city, OmitEmpty), Field("n", &viewSelection::n, OmitEmpty)};
  }
};

// With held false, assembleView sets nothing here but missing; with held true it sets the others
// and leaves missing empty.
struct viewCatalogue {
  // fresh describes the catalogue's age and does not decide whether rows are listed, so held and
  // not fresh is a normal state to display.
  bool held = false, fresh = false;
  uint64_t revision = 0;
  // Written without OmitEmpty, so the key is there even when no catalogue is held. Read held
  // before relying on the date.
  base::Time expiresAt;
  std::string missing;
  static constexpr std::string_view kJsonName = "viewCatalogue";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("held", &viewCatalogue::held), Field("fresh", &viewCatalogue::fresh),
                      Field("revision", &viewCatalogue::revision, OmitEmpty),
                      Field("expiresAt", &viewCatalogue::expiresAt),
                      Field("missing", &viewCatalogue::missing, OmitEmpty)};
  }
};

// assembleView fills this by position, so a field added, removed or moved here must be matched
// there.
struct serverRow {
  std::string id, country, city;
  int64_t n = 0;
  bool available = false;
  std::string status;
  // noPath is set as the opposite of available. The other three come from the board's facts for
  // the location, as do status and ageSec.
  bool noPath = false, stale = false, earlier = false, inFlight = false;
  int64_t ageSec = 0;
  static constexpr std::string_view kJsonName = "serverRow";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &serverRow::id),
                      Field("country", &serverRow::country),
                      Field("city", &serverRow::city, OmitEmpty),
                      Field("n", &serverRow::n, OmitEmpty),
                      Field("available", &serverRow::available),
                      Field("status", &serverRow::status),
                      Field("noPath", &serverRow::noPath, OmitEmpty),
                      Field("stale", &serverRow::stale, OmitEmpty),
                      Field("earlier", &serverRow::earlier, OmitEmpty),
                      Field("inFlight", &serverRow::inFlight, OmitEmpty),
                      Field("ageSec", &serverRow::ageSec, OmitEmpty)};
  }
};

// The defaults describe an automatic choice, which has nothing to fail. ok and reason are set
// separately: for an automatic choice whose constraint has an error, ok stays true and reason is
// filled.
struct viewStatus {
  bool manual = false, ok = true;
  std::string reason;
  static constexpr std::string_view kJsonName = "viewStatus";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("manual", &viewStatus::manual), Field("ok", &viewStatus::ok),
                      Field("reason", &viewStatus::reason, OmitEmpty)};
  }
};

// reason is a fixed word for programs, taken from refreshReason; message is the error's own text.
struct refreshError {
  std::string reason, message;
  static constexpr std::string_view kJsonName = "refreshError";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("reason", &refreshError::reason), Field("message", &refreshError::message)};
  }
};

struct serversView {
  viewSelection selection;
  viewCatalogue catalogue;
  // No OmitEmpty, so the key is present even for an empty list. Rows are sorted by country and
  // then by number.
  std::vector<serverRow> locations;
  viewStatus status;
  // Holds server-location-retired when the store reports a retired choice. It is set from the
  // store alone, before the catalogue is read, so it can appear without a list.
  std::string notice;
  // Empty after assembleView; RefreshServersJSON adds it afterwards when a fetch failed. The
  // member is called refreshErr, but its JSON key is refreshError.
  std::optional<mobile::refreshError> refreshErr;
  serversChecks checks;
  static constexpr std::string_view kJsonName = "serversView";
  // The same table serves reading as well as writing: the test fixture decodes a view back into
  // this type.
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("selection", &serversView::selection), Field("catalogue", &serversView::catalogue),
                      Field("locations", &serversView::locations), Field("status", &serversView::status),
                      Field("notice", &serversView::notice, OmitEmpty),
                      Field("refreshError", &serversView::refreshErr, OmitEmpty),
                      Field("checks", &serversView::checks)};
  }
};

// The first group places the live node in the catalogue and stays empty while known is false. The
// second group describes the user's choice and is filled for a manual one.
struct liveView {
  bool known = false;
  std::string id, country, city;
  int64_t n = 0;
  // honoured starts false but is computed for each answer: true for an automatic choice or when
  // placeState is home.
  bool manual = false, honoured = false;
  // placeState is home, fallback or unavailable for a manual choice and empty, so left out of the
  // JSON, for an automatic one. The place members name the chosen location, which may differ from
  // the one the node is in.
  std::string placeState, placeId, placeCountry;
  int64_t placeN = 0;
  static constexpr std::string_view kJsonName = "liveView";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("known", &liveView::known),
                      Field("id", &liveView::id, OmitEmpty),
                      Field("country", &liveView::country, OmitEmpty),
                      Field("city", &liveView::city, OmitEmpty),
                      Field("n", &liveView::n, OmitEmpty),
                      Field("manual", &liveView::manual),
                      Field("honoured", &liveView::honoured),
                      Field("placeState", &liveView::placeState, OmitEmpty),
                      Field("placeId", &liveView::placeId, OmitEmpty),
                      Field("placeCountry", &liveView::placeCountry, OmitEmpty),
                      Field("placeN", &liveView::placeN, OmitEmpty)};
  }
};

// Assembles the view for a board built at now.
serversView assembleView(const std::string& dir, const serversSeam& seam, base::Time now, const serversBoard& b);
// Produces the JSON text handed to the caller; refresh and selection use it too, so their
// successful answers have the same shape as a plain view.
std::string encodeView(const serversView& v);
// Gives not-registered when the error is or wraps that one, and servers-refresh-failed for
// whatever else went wrong.
std::string refreshReason(const base::Error& err);

}  // namespace numir::mobile
