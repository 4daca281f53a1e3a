// The home page the app record owns: the title, body and power button of a kind, the map
// scene, the card row and the map's doors, laid out over the parts the program's wiring gives
// (homeParts). Its builders live with the pages (pages/home.cpp); the app asks it for a page and
// for what the last page left (its live rectangles, the areas the map keeps clear).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/motion/scene.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/time.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/window.h"
#include "internal/winart/winart.h"

namespace numir::app {

struct pageOut {
  std::vector<windowsui::AreaPtr> areas;
  int height = 0;
  // The home page's map scene.
  scenePtr scene;
};

// What the home page's cards take from the countries and places, the map, the notice and the
// updater; an empty function is a part not there.
// The laid-out door layer of the map.
struct mapDoors;
struct levelDecision {
  bool europe = false;
  int step = 0;
  bool both = false;
};
struct homeCols {
  Rect title, body, button, chip;
};

struct homeParts {
  std::function<std::string(const view&)> selectedCountry;
  // The country the scene points at for a kind.
  std::function<std::string(bKind, const view&)> sceneCountry;
  // The status's countries in order (lower-case codes), and the map view over them.
  std::function<std::vector<std::string>(const view&)> countries;
  std::function<winart::View(const std::vector<std::string>&)> viewFor;
  // The map level: region test and level trial as the home page gives them.
  std::function<levelDecision(int W, int H, const std::function<bool()>& region_test,
                              const std::function<std::pair<std::shared_ptr<mapDoors>, bool>(
                                  bKind, bool europe, int step, bool group, bool sw)>& trial,
                              const view&)>
      mapViewFor;
  std::function<std::shared_ptr<mapDoors>(bKind, int W, int H, sceneSpec&, bool europe, int step, bool group,
                                          bool sw, const view&, const homeGeo&)>
      layDoors1;
  std::function<bool(const mapDoors&)> spreadOK;
  // The door areas and whether the layout is acceptable.
  std::function<std::pair<std::vector<windowsui::AreaPtr>, bool>(
      const mapDoors&, bKind, int W, int H, sceneSpec&, const std::vector<windowsui::AreaPtr>& built)>
      layDoors3;
  std::function<std::vector<windowsui::AreaPtr>(int W, int H, bKind, sceneSpec&, const homeCols&, int right,
                                                const homeGeo&, const view&)>
      noticeCard;
  // The line boxes of a text join the boxes the map keeps clear.
  std::function<void(std::string_view text, const windowsui::TextStyle&, Rect)> noteLines;
  std::function<void(Canvas&, std::string_view text, bool active, int x, int y, double w)> deviceChip;
  std::function<void()> userStartedConnect;
  std::function<bool()> softwareRendering;
  std::function<std::string()> manifestVersion;
  std::function<void()> startUpdate;
  // The scene's own painter, with the clip already set.
  std::function<void(Canvas&, sceneSpec&)> paintScene;
  // The painter's inputs of a new scene (its measures and keep-out boxes).
  std::function<void(sceneSpec&)> sceneInputs;
  // At least one country has an available location.
  std::function<bool(const view&)> anyAvailable;
  std::function<void()> autoClick;
  // Sends the location choice ("auto" or a location id) and rebuilds the page.
  std::function<void(const std::string& id)> selectPlace;
  // Focuses the door of the country, or the map's first door for "".
  std::function<void(const std::string& iso)> focusDoor;
  // The notice card's rectangle while it is unfolded over the map and the row.
  std::function<std::optional<Rect>()> noticeOverlay;
  // The update-required row's information cards; the row adds the turn-off and contact cards.
  std::function<std::vector<cardSpec>(const view&)> updateCards;
};

class App;

class homePage {
 public:
  homePage(App& app, base::Clock& clock) : app_(app), clock_(clock) {}
  homePage(const homePage&) = delete;
  homePage& operator=(const homePage&) = delete;

  void setParts(homeParts h) { home_ = std::move(h); }
  homeParts& parts() { return home_; }

  // A page starts: the card areas and live rectangles of the last one go, and the power
  // button is forgotten.
  void startPage();
  pageOut buildHome(int W, int H, bKind kind, const view& v);
  scenePtr sceneFor(bKind kind, int W, int H, int X, int chipY, double S, double MX, double MY, double chip_w,
                    const view& v);
  void homeButton(bKind kind);
  // The home card row: its areas in order; clickable ones join the card areas, live ones the
  // live rectangles.
  std::vector<windowsui::AreaPtr> cardRow(bKind kind, int x, int y, int w, const view& v);
  std::vector<cardSpec> routeChoices(bKind kind, int row_w, const view& v);
  cardSpec routeCard(const view& v);

  const std::vector<Rect>& keepRects() const { return keep_rects_; }
  // The chip's rectangle of the last home page.
  Rect chipRect() const { return chip_rect_; }
  const std::vector<windowsui::AreaPtr>& cardAreas() const { return card_areas_; }
  const std::vector<Rect>& liveRects() const { return live_rects_; }
  // The power button as last built: a rebuild gives it the focus back.
  const windowsui::AreaPtr& mainButton() const { return main_btn_; }

 private:
  int connectingStage();
  cardSpec onlineCard(const view& v);
  cardSpec speedCard(const view& v);
  cardSpec turnOffCard(const view& v);
  cardSpec contactCard(const view& v);
  cardSpec helpCard(const view& v);

  App& app_;
  base::Clock& clock_;
  homeParts home_;
  windowsui::AreaPtr main_btn_;
  std::vector<windowsui::AreaPtr> card_areas_;
  std::vector<Rect> live_rects_;
  std::vector<Rect> keep_rects_;
  Rect chip_rect_{};
  std::optional<bool> lite_;
  // The grid's selection hand-over: the last selected country, the one before it and when it
  // changed.
  std::string sel_last_, sel_old_;
  std::optional<base::MonoTime> sel_at_;
};

}  // namespace numir::app
