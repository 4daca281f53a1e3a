// What one pass over the ladder knows: the ladder's first hops, the scout's dials and their
// verdicts. Owned by the machine and touched only under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/windowsfsm/ports.h"

namespace numir::windowsfsm {

struct scoutTarget {
  std::string door;
  bool lead = false;
  windowswfp::Endpoint ep;
  std::shared_ptr<ScoutDial> dial;
  Reach v = ReachUnjudged;
  bool done = false;
};

// No hops: the port could not describe this pass's ladder, and is not asked again.
struct passPlan {
  std::vector<RungHop> hops;
  bool lead = false;
  int64_t epoch = 0;
  bool scouted = false;
  bool running = false;
  std::vector<scoutTarget> targets;
  size_t next = 0;
  base::MonoTime nextAt;
  base::MonoTime began;
  base::MonoTime firstAt;
  base::MonoTime leadAt;
  base::MonoTime leadDone;
  std::string startDoor;
  std::string summary;
};

// Reach levels of a door or a rung, a sort key.
inline constexpr int kReached = 0;
inline constexpr int kUndecided = 1;
inline constexpr int kDarkLevel = 2;

struct rankedRung {
  int64_t i = 0;
  int part = 0, tier = 0, own = 0, cls = 0, fam = 0;
  int64_t node = 0, pos = 0;
  bool carrier = false;
};

// The whole scout's time limit for n targets: 2.5 s per round of 8 dials, 50 ms per dial and
// half a second, at most 10 s.
base::Duration scoutBound(int64_t n);
// 0 xhttp, 1 vision, 2 any other carrier family.
int familyRank(const std::string& family);
// The door name of a hop: its door, or "rung-%d".
std::string doorKey(const RungHop& h, int64_t i);
// Per hop, its door's rank: the index of the door's first hop without carrier, or the number
// of hops when only carrier hops reach that door.
std::vector<int64_t> nodeRanks(const std::vector<RungHop>& hops);
// Sorted by part, tier, carrier first, own, fam, cls, node, pos; stable.
void sortRanked(std::vector<rankedRung>& rs);

// The interrupted pass of a stored document, kept across the synchronisation.
struct rewalkMemo {
  DocIdentity doc;
  int64_t rungs = 0;
  std::vector<int64_t> tried;
  std::optional<passPlan> plan;
  int64_t epoch = 0;
};

struct udpDarkMemo {
  int64_t epoch = 0;
  std::set<std::string> doors;
  base::MonoTime since;  // zero while the verdict has not been reached
};

}  // namespace numir::windowsfsm
