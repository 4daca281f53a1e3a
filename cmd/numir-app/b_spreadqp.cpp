#include "cmd/numir-app/b_doors.h"

namespace numir::app {

// The quadratic strategy is not built yet: it never succeeds, and the cascade goes on.
std::pair<std::vector<PointF>, bool> spreadQP(const spreadIn& in) {
  return {std::vector<PointF>(in.pts.begin(), in.pts.end()), false};
}

}  // namespace numir::app
