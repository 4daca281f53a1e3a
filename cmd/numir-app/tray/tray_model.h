// The notification area's view of a status: the icon state, the tip, the menu and the name of
// the route; plain functions of the status, the language and the time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-app/text/strings.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"
#include "internal/windowsui/tray.h"

namespace numir::app {

enum class trayMode { off, going, on, held, noService };

struct trayModelRec {
  int icon = windowsui::kTrayOff;
  trayMode mode = trayMode::off;
  bool notTested = false;
  std::string title, sub, place;
  friend bool operator==(const trayModelRec&, const trayModelRec&) = default;
};

// Menu ids.
inline constexpr int kMenuOpen = 1, kMenuConnect = 2, kMenuDisconnect = 3, kMenuQuit = 4, kMenuReconnect = 5,
                     kMenuRoute = 8;

trayModelRec trayModel(bool reachable, const lang& l, base::Time now, const windowsipc::Status& st);
std::string trayTip(bool reachable, const lang& l, const trayModelRec& m);
std::string routeName(const lang& l, const windowsipc::Status& st);
std::vector<windowsui::MenuItem> trayMenuItems(const lang& l, const trayModelRec& m, const windowsipc::Status& st);
std::vector<windowsui::MenuItem> trayMenuFor(bool reachable, const lang& l, base::Time now,
                                             const windowsipc::Status& st);
// The balloon memory: what the last judged status showed, so that a balloon goes out once per
// change.
struct noticeMemo {
  bool seen = false;
  std::string phase;
  std::string live;  // "<country>/<n>" while connected
  std::optional<base::Time> heldSince;
  bool heldShown = false, troubled = false;
  std::optional<base::Time> pathAt;
  bool unproved = false;
  friend bool operator==(const noticeMemo&, const noticeMemo&) = default;
};

// Balloon kinds: the update balloon, and the status balloons with the first-close hint.
inline constexpr int kUpdateBalloon = 4, kStatusBalloon = 100;

struct balloon {
  std::string title, body;
  friend bool operator==(const balloon&, const balloon&) = default;
};

// The balloons a status raises (at most one) and the new memory. now is the app's clock.
std::pair<std::vector<balloon>, noticeMemo> decideNotices(bool reachable, bool visible, const lang& l,
                                                          base::Time now, const noticeMemo& memo,
                                                          const windowsipc::Status& st);

// A Russian country name put into the accusative, word by word.
std::string ruAcc(std::string_view name);

}  // namespace numir::app
