// Place return: while the connection sits on a node away from the place the user chose, the
// chosen place's doors are checked in the background on a jittered, backed-off schedule, and
// the caller is told to move back once they answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/serverdir/serverdir.h"

namespace numir::mobile {

inline constexpr std::string_view kPlaceAvailable = "available";
inline constexpr std::string_view kPlaceFailed = "failed";
inline constexpr std::string_view kSelectionMigratedFile = "servers.selection.migrated";
inline constexpr std::string_view kSelectionDebugFile = "servers.selection.debug";

struct placeReturnView {
  std::string state = "auto";
  std::string placeId, placeCountry;
  int64_t placeN = 0;
  std::string liveCountry;
  int64_t liveN = 0;
  int64_t checkInS = 0;
  bool checking = false;
  bool return_ = false;
};

std::string encodeJSON(const placeReturnView& v);

struct placeReturnState {
  std::mutex mu;  // guards what follows
  std::string live, key;
  base::MonoTime since, lastCheck;  // monotonic, as every instant here
  bool checking = false;
  std::string verdict;
  base::MonoTime backoffUntil;
  int64_t n = 0;
  std::string place;
  base::MonoTime returnedAt;
  int64_t gen = 0;
  int64_t returns = 0;

  // Clears every field and raises gen, so that a check started before is not heard.
  void reset();
};

// One per state directory, for the life of the process.
std::shared_ptr<placeReturnState> placeReturnStateOf(std::string_view dir);

// The situation of one call: the live node, the path-plan network key of the context, the
// chosen place's id, and whether the context was blank.
struct placeSituation {
  std::string live, key, place;
  bool blank = false;
};

struct placeReturnHooks {
  std::string jitterKey;                                   // held recovery salt + "|place-return"
  std::function<int()> forgive;                            // forgives the place's holds, stores the memory
  std::function<void(const std::string&)> log;             // may be empty
  std::function<std::string()> check;                      // one background check: its verdict
  std::function<void(std::function<void()>)> background;  // runs a task off the caller's thread
};

// The rung ids issued to this device at the doors of the constraint's location, door by door.
std::vector<std::string> placeRungIDs(std::string_view dir, const serverdir::Constraint& c);

// The hold after the k-th return in a row (k from 1): 900 s doubled per further return, at most 3600 s.
base::Duration placeHold(int64_t k);

// The door-check request of one background check of the chosen place: {"ctx","ids","reason",
// "budgetMs"}; an empty context is null. An error when the context is not one JSON value.
base::Result<std::string> placeReturnCheckRequest(std::string_view place_id, std::string_view ctx_json);

// The locked part of PlaceReturnJSON: v already holds the decided state and the place fields.
void placeReturnStep(const std::shared_ptr<placeReturnState>& st, placeReturnView& v, const placeSituation& s,
                     base::MonoTime now, const placeReturnHooks& h);

}  // namespace numir::mobile
