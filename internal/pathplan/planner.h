// The walk planner: one pass over a ladder of rungs on one network. Begin starts a walk
// from a request and the network's memory and returns the first decision: which rung to
// dial within which window (with an optional standby beside it), or that the walk stops.
// A planner belongs to one task and has no lock; it works on a copy of the memory taken
// at the walk's start and changes the memory only through its write hook.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/pathplan/memory.h"
#include "internal/pathplan/profile.h"

namespace numir::pathplan {

struct Budget {
  int64_t TotalMs = 0;    // all the time allowed for reaching the fleet
  int64_t WalkMinMs = 0;  // the least time a walk is given
  int64_t FloorMs = 0;    // the walk stops when less than this is left
};
inline constexpr Budget kDefaultBudget{40000, 30000, 2500};

struct Rung {
  int64_t Index = 0;
  std::string Key;
  std::string Node;
  std::string Carrier;
  bool Outer = false;
  std::string RaceKey;
  int64_t BudgetMs = 0;
  int64_t Addrs = 0;
  bool Settling = false;
  bool Benched = false;
  bool Outside = false;
  std::string Domain;

  // The rung's name in the memory's holds: Node "/" Key.
  std::string ID() const { return Node + "/" + Key; }

  static constexpr std::string_view kJsonName = "Rung";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("i", &Rung::Index), Field("key", &Rung::Key), Field("node", &Rung::Node),
                      Field("carrier", &Rung::Carrier, OmitEmpty), Field("outer", &Rung::Outer, OmitEmpty),
                      Field("raceKey", &Rung::RaceKey, OmitEmpty),
                      Field("budgetMs", &Rung::BudgetMs, OmitEmpty), Field("addrs", &Rung::Addrs, OmitEmpty),
                      Field("settling", &Rung::Settling, OmitEmpty),
                      Field("benched", &Rung::Benched, OmitEmpty),
                      Field("outside", &Rung::Outside, OmitEmpty), Field("domain", &Rung::Domain, OmitEmpty)};
  }
};

struct Request {
  std::string Platform;
  std::string Mode;  // "retry" after an earlier walk here; anything else is a plain walk
  std::string Epoch;
  int64_t SpentMs = 0;
  int64_t WindowMs = 0;
  int64_t UDPWindowMs = 0;
  bool Hedge = false;
  std::vector<Rung> Rungs;
  std::optional<int64_t> First;
  std::string FirstWhy;
  bool Scheduled = false;
  int64_t DocDoors = 0;
  int64_t DocHostings = 0;

  static constexpr std::string_view kJsonName = "Request";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("platform", &Request::Platform), Field("mode", &Request::Mode),
                      Field("epoch", &Request::Epoch, OmitEmpty),
                      Field("spentMs", &Request::SpentMs, OmitEmpty),
                      Field("windowMs", &Request::WindowMs, OmitEmpty),
                      Field("udpWindowMs", &Request::UDPWindowMs, OmitEmpty),
                      Field("hedge", &Request::Hedge, OmitEmpty), Field("rungs", &Request::Rungs),
                      Field("first", &Request::First, OmitEmpty),
                      Field("firstWhy", &Request::FirstWhy, OmitEmpty),
                      Field("scheduled", &Request::Scheduled, OmitEmpty),
                      Field("docDoors", &Request::DocDoors, OmitEmpty),
                      Field("docHostings", &Request::DocHostings, OmitEmpty)};
  }
};

struct Decision {
  std::string Action;  // "try" or "stop"
  int64_t Rung = -1;
  int64_t Hedge = -1;
  int64_t WaitMs = 0;
  int64_t LeftMs = 0;
  std::string Why;
  std::string Stop;
  bool Strong = false;
  bool Continues = false;
  int64_t Pending = 0;
  int64_t Settling = 0;
  int64_t Reached = 0;
  bool ContentEvidence = false;
  bool Outside = false;
  bool Fallback = false;
  std::string Timeline;
  std::string Error;

  static constexpr std::string_view kJsonName = "Decision";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("action", &Decision::Action), Field("rung", &Decision::Rung),
                      Field("hedge", &Decision::Hedge), Field("waitMs", &Decision::WaitMs, OmitEmpty),
                      Field("leftMs", &Decision::LeftMs), Field("why", &Decision::Why, OmitEmpty),
                      Field("stop", &Decision::Stop, OmitEmpty), Field("strong", &Decision::Strong, OmitEmpty),
                      Field("continues", &Decision::Continues, OmitEmpty),
                      Field("pending", &Decision::Pending, OmitEmpty),
                      Field("settling", &Decision::Settling, OmitEmpty),
                      Field("reached", &Decision::Reached, OmitEmpty),
                      Field("contentEvidence", &Decision::ContentEvidence, OmitEmpty),
                      Field("outside", &Decision::Outside, OmitEmpty),
                      Field("fallback", &Decision::Fallback, OmitEmpty),
                      Field("timeline", &Decision::Timeline, OmitEmpty),
                      Field("error", &Decision::Error, OmitEmpty)};
  }
};

using ClockFunc = std::function<base::Time()>;
// Called with a write's name and the write; runs it or not and says whether it ran.
using WriteHook = std::function<bool(std::string_view name, const std::function<void()>& write)>;

class Planner {
 public:
  // Without a memory the planner uses an empty one; without a clock the system clock.
  Planner(std::shared_ptr<Memory> mem, ClockFunc clock, WriteHook commit, Budget budget);

  // Starts the walk; call once on a fresh planner.
  Decision Begin(std::string_view net_key, const Request& req);

  // The walk's timeline entries joined by " | ".
  std::string Timeline() const;
  bool Done() const { return done_; }
  const Decision& Last() const { return last_; }

 private:
  friend struct PlannerTesting;
  using DoorSet = std::set<std::string>;

  struct Place {
    std::string word;
    bool outside = false;
    bool fallback = false;
  };
  struct OrderKey {
    std::array<int64_t, 14> v{};
    int cls = 0;
    bool hosting_open = false;
  };

  template <class... Args>
  void Mark(std::string_view format, const Args&... args) {
    if (tl_.size() >= kTimelineCap) return;
    AddEntry(base::Sprintf(format, args...));
  }
  void AddEntry(const std::string& text);

  Decision Next();
  Decision Stop(std::string_view word, bool strong);
  std::optional<Decision> HeldRecheck(base::Time now, int c);
  std::vector<int> Stalls(int64_t now_ms) const;
  int LKGEligible(const std::vector<int>& cands, const std::vector<int>& stalls);
  int64_t ReserveBound(const std::vector<int>& cands, const std::vector<int>& stalls, base::Time now) const;
  Place PlaceWord(int i);
  int64_t Pending() const;
  bool Write(std::string_view name, const std::function<void()>& write);
  int64_t LeftMs(base::Time now) const;
  int64_t VerdictMs(int i) const;
  int64_t WindowMs(int i) const;
  int64_t BaseWindow(int i) const;
  bool ContentEvidence() const;
  std::pair<int64_t, int64_t> EvidenceNeed() const;
  bool Refuted(const std::string& key, const std::string& underlay, const DoorSet& failed);
  bool DoorsRefute(const std::string& key, const DoorSet& failed, size_t need);
  std::string ViewNote() const;
  void ResetEvidence();
  void SkipFresh();
  int64_t OtherSet();
  OrderKey KeyOf(int i, int64_t now_ms, int lkg, int64_t r, const std::vector<int>& stalls) const;
  int HedgeFor(int pick, const std::vector<int>& sorted) const;
  bool AllRefuted() const;

  std::string DoorOf(int i) const;
  DoorSet DomainsOf(const DoorSet& doors) const;
  DoorSet DoorsFor(const std::string& key) const;
  size_t UDPNodes() const;
  bool IsDead(int i) const;
  bool Demoted(int i) const;
  const HoldView* HoldOf(int i) const;
  bool Held(int i, int64_t now_ms) const;
  bool FreshHold(int i) const;
  int64_t BeganMs() const { return began_.UnixMilli(); }

  static constexpr size_t kTimelineCap = 60;

  std::shared_ptr<Memory> mem_;
  ClockFunc now_;
  WriteHook commit_;
  Budget budget_;

  Request req_;
  std::string net_key_;
  std::vector<Profile> prof_;
  NetView view_;
  base::Time began_;
  base::Time deadline_;
  bool settle_window_ = false;
  base::Time reserve_ref_;
  bool reserve_no_data_ = false;
  std::set<int> tried_, unjudged_, settled_;
  int cur_ = -1, hdg_ = -1;
  std::map<std::string, DoorSet> strikes_, fam_strikes_, nodes_udp_;
  DoorSet suspect_, tcp_no_answer_, tcp_answered_, dead_, reached_;
  int rekeys_ = 0;
  bool done_ = false;
  Decision last_;
  bool rechecked_ = false;
  int recheck_rung_ = -1;
  bool place_lead_ = false;
  bool fell_back_ = false;
  bool continues_ = false;
  std::map<std::string, std::string> domain_;
  std::set<std::string> domain_noted_;
  std::vector<std::string> tl_;
};

// NewPlanner as a value-returning helper.
inline Planner NewPlanner(std::shared_ptr<Memory> mem, ClockFunc clock, WriteHook commit, Budget budget) {
  return Planner(std::move(mem), std::move(clock), std::move(commit), budget);
}

}  // namespace numir::pathplan
