// What the connection is from the user's point of view: the home model (title, body, main
// button) and the home kind that selects the page layout, the poll plan and the map scene.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/text/strings.h"
#include "internal/base/duration.h"
#include "internal/winart/winart.h"
#include "internal/windowsipc/proto.h"

namespace numir::app {

struct homeView {
  int state = 0;  // 0 off, 1 building, 2 flowing, 3 relaying, 4 stalled, 6 no service
  std::string titleKey;
  std::string body;
  bool notTested = false;
  std::string buttonKey;
  int action = 0;  // 1 connect, 2 disconnect, 3 ask again
  friend bool operator==(const homeView&, const homeView&) = default;
};

using bKind = int;
inline constexpr bKind kKindOff = 0;
inline constexpr bKind kKindConnected = 1;
inline constexpr bKind kKindConnecting = 2;
inline constexpr bKind kKindHeld = 3;
inline constexpr bKind kKindNoService = 10;
inline constexpr bKind kKindUpdate = 11;

homeView homeViewFor(bool reachable, const lang& l, base::Duration elapsed, const windowsipc::Status& st);
bKind bKindFor(bool reachable, const windowsipc::Status& st);
// The kind with the updater's override: "must" turns kinds 0..3 into 11.
bKind kindWithUpdate(bKind k, std::string_view updater_phase);

// ---- countries and places of the server list ----

// One country of the server list: its lower-case code, the id of its first available location
// (else of its first one), and whether any of its locations is available.
struct bCountry {
  std::string iso;
  std::string id;
  bool issue = false;
  friend bool operator==(const bCountry&, const bCountry&) = default;
};

std::vector<bCountry> countriesOf(const windowsipc::Status& st);
// The available countries: the ones the map shows.
std::vector<bCountry> doorsOf(const windowsipc::Status& st);
std::string selectedCountry(const windowsipc::Status& st);
std::string goneCountry(const windowsipc::Status& st);
// The id that replaces a selected place that has gone; false for none.
std::pair<std::string, bool> placeFollowID(const windowsipc::Status& st);
std::string clickPlaceID(std::string_view iso, std::string_view fallback, const windowsipc::Status& st);
std::string placeIDOf(std::string_view iso, std::string_view id, bool issue, const windowsipc::Status& st);
std::string sceneCountry(bKind kind, const windowsipc::Status& st);
winart::View viewFor(const std::vector<bCountry>& cs);
// Whether the service lists a location of this id.
bool placesListed(const windowsipc::ServersStatus& sv, std::string_view id);

}  // namespace numir::app
