// Phase 3 of the door layer: the raw layer of phase 1 becomes the painted and clicked one, named
// beside its doors or, at the region level's grid steps, as grid markers with lanes; with the end
// label's box, the pills and what they cover, the keys, the lifted end arc, the areas and the
// verdict that the level choice reads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/map/grid_layout.h"
#include "cmd/numir-app/map/grid_paint.h"
#include "cmd/numir-app/map/layer.h"

namespace numir::app {

class App;

// The app's one-entry memo of the last named or grid layout.
struct doorMemo {
  std::string key;
  std::vector<doorBead> beads;
  RectF shelfCap;
  bool spreadOK = true;
};

// What phase 3 keeps between page builds.
struct phase3Memos {
  doorMemo doors;
  gridKeep grid;
  pass2Keep pass2;
};

// What phase 3 reads besides the layer and the scene.
struct phase3In {
  bKind kind = kKindOff;
  int W = 0, H = 0;
  std::string lang;
  homeGeo g;
  double scale = 1;
  std::vector<RectF> column;
  // The notice: its rectangle, its folded one, and whether it lies over the map.
  Rect noticeRect, noticeFold;
  bool noticeOverlay = false;
  // Click boxes already on the page.
  std::vector<RectF> interactive;
  textMeasure measure;
  gridCtx grid;
  flagTest hasFlag;
};

bool allNamed(const mapDoors& d);
bool nearReal(const mapDoors& d);
RectF endLabelBox(const sceneSpec& s);

struct step3Parts {
  std::vector<RectF> spreadKeep, labelKeep, interactive;
  std::vector<PointF> arc;
  RectF notice, endLabel;
  labelBounds bounds;
};
std::string step3Key(const mapDoors& d, const step3Parts& k, double scale);

// Steps up to the keys: grid placement, the end frame, the layout (or the memo), the pills and
// covers, and layerFor. Returns whether the end label is clear of the group bead.
bool layDoors3Layout(mapDoors& d, sceneSpec& s, const phase3In& in, phase3Memos& memo);
// Whether the verdict's terms hold for a laid layer.
bool layDoors3Verdict(const mapDoors& d, bool groupClear);

// The whole of phase 3 for the app's home page: the layout, the scene's port, the lifted arc,
// the areas (those under an overlaid notice hidden, but for the end label's tip), and the verdict.
std::pair<std::vector<windowsui::AreaPtr>, bool> layDoors3(App& app, phase3Memos& memo,
                                                           base::Clock& clock, bKind kind, int W, int H,
                                                           sceneSpec& s,
                                                           const std::vector<windowsui::AreaPtr>& built);

}  // namespace numir::app
