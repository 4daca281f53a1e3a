// Two corrections around the end door: its label moved off the region's group bead, and in grid
// mode a higher route arc toward an end door right of the home point, clear of the other edge
// markers, the level switch and the top band.
#pragma once

#include "cmd/numir-app/map/layer.h"

namespace numir::app {

// True when the end label is clear of the group bead or was moved clear of it; false (and the
// placement restored) when no side clears it.
bool clearOfGroup(mapDoors& d, sceneSpec& s);
// Sets the scene's end control point, or leaves the default curve.
void liftEndArc(const mapDoors& d, sceneSpec& s, const textMeasure& m);
// Whether the arc toward the end door under control point ctl (none: the default curve) runs
// at least 5 points outside the zone's outer box before the door's disc.
bool approachClear(sceneSpec& s, PointF p, std::optional<PointF> ctl, const RectF& outer);

}  // namespace numir::app
