// The map scene in the program: the home page paints it through the scene painter, and the
// animation state asks the painter what moves.
#pragma once

#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/scene/painter.h"

namespace numir::app {

// Sets into h the home page's scene painter, its device chip and each new scene's measures and
// keep-out boxes, and gives the app the scene's answers to the animation state. Before start.
void wireScene(App& app, homeParts& h);

// The boxes the scene keeps clear on the app's home page: the recorded text boxes and the
// clickable areas grown by 12 px (not the chip or the door layer's own areas), and at the
// region level in grid mode the doors' names.
std::vector<RectF> sceneKeepOut(App& app);

// One paint of a home scene at the app's phase, with its clip already set: under a level fade
// the previous level's scene still, then this one at the fade's opacity.
void paintHomeScene(App& app, Canvas& c, sceneSpec& s);

}  // namespace numir::app
