#include "internal/pathplan/planner.h"

#include <algorithm>

namespace numir::pathplan {
namespace {

constexpr int64_t kDefaultWindowMs = 12000;
constexpr int64_t kFreshMs = 60000;
constexpr int64_t kStageGapMs = 500;
constexpr int64_t kStagedExtraMs = 3000;
constexpr size_t kShortNetBytes = 40;
constexpr int64_t kReserveBoundMs = 12000;
constexpr int64_t kRecentRank10Ms = 60000;
constexpr int64_t kRecentOtherMs = 300000;
constexpr int64_t kBehindPlaceMs = 300000;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string JoinSorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return Join(items, ",");
}

std::string JoinSet(const std::set<std::string>& items) {
  return Join(std::vector<std::string>(items.begin(), items.end()), ",");
}

int64_t MsBetween(base::Time from, base::Time to) { return to.Sub(from).Milliseconds(); }

}  // namespace

Planner::Planner(std::shared_ptr<Memory> mem, ClockFunc clock, WriteHook commit, Budget budget)
    : mem_(mem ? std::move(mem) : NewMemory("")),
      now_(clock ? std::move(clock) : ClockFunc([] { return base::SystemClock().Now(); })),
      commit_(std::move(commit)),
      budget_(budget) {}

// ---- shared helpers ---------------------------------------------------------------------

void Planner::AddEntry(const std::string& text) {
  base::Duration d = now_().Sub(began_);
  int64_t ms = d.Milliseconds();
  tl_.push_back(base::Sprintf("+%d.%01ds ", ms / 1000, (ms % 1000) / 100) + text);
}

std::string Planner::Timeline() const { return Join(tl_, " | "); }

bool Planner::Write(std::string_view name, const std::function<void()>& write) {
  if (commit_) return commit_(name, write);
  write();
  return true;
}

int64_t Planner::LeftMs(base::Time now) const { return MsBetween(now, deadline_); }

std::string Planner::DoorOf(int i) const {
  const Rung& r = req_.Rungs[i];
  return r.Node.empty() ? r.Key : r.Node;
}

Planner::DoorSet Planner::DomainsOf(const DoorSet& doors) const {
  DoorSet out;
  for (const std::string& d : doors) {
    auto it = domain_.find(d);
    out.insert(it != domain_.end() && !it->second.empty() ? it->second : "door:" + d);
  }
  return out;
}

Planner::DoorSet Planner::DoorsFor(const std::string& key) const {
  DoorSet out;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    if (key.starts_with("p:") && prof_[i].Name == std::string_view(key).substr(2)) {
      out.insert(DoorOf(static_cast<int>(i)));
    } else if (key.starts_with("u:") && !req_.Rungs[i].Outer &&
               prof_[i].Underlay == std::string_view(key).substr(2)) {
      out.insert(DoorOf(static_cast<int>(i)));
    }
  }
  return out;
}

size_t Planner::UDPNodes() const {
  DoorSet doors;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    if (!req_.Rungs[i].Outer && prof_[i].Underlay == "udp") doors.insert(DoorOf(static_cast<int>(i)));
  }
  return doors.size();
}

bool Planner::IsDead(int i) const {
  return dead_.count(ProfileKey(prof_[i].Name)) || dead_.count(UnderlayKey(prof_[i].Underlay));
}

bool Planner::Demoted(int i) const {
  return view_.Dead.count(ProfileKey(prof_[i].Name)) || view_.Dead.count(UnderlayKey(prof_[i].Underlay));
}

const HoldView* Planner::HoldOf(int i) const {
  auto it = view_.Holds.find(req_.Rungs[i].ID());
  return it == view_.Holds.end() ? nullptr : &it->second;
}

bool Planner::Held(int i, int64_t now_ms) const {
  const HoldView* h = HoldOf(i);
  return h && h->Until > now_ms;
}

bool Planner::FreshHold(int i) const {
  const HoldView* h = HoldOf(i);
  return h && h->LastFail > 0 && BeganMs() - h->LastFail < kFreshMs && !req_.Epoch.empty() &&
         h->Epoch == req_.Epoch;
}

int64_t Planner::BaseWindow(int i) const {
  int64_t w = req_.WindowMs;
  if (prof_[i].Underlay == "udp" && req_.UDPWindowMs > 0 && req_.UDPWindowMs < w) w = req_.UDPWindowMs;
  int64_t b = req_.Rungs[i].BudgetMs;
  if (b > 0 && b < w) w = b;
  return w;
}

int64_t Planner::VerdictMs(int i) const {
  const Profile& p = prof_[i];
  if (p.StageMs > 0) {
    int64_t addrs = std::max<int64_t>(req_.Rungs[i].Addrs, 1);
    return (p.StageMs + kStageGapMs) * addrs - kStageGapMs;
  }
  return BaseWindow(i);
}

int64_t Planner::WindowMs(int i) const {
  int64_t w = BaseWindow(i);
  if (prof_[i].StageMs > 0) {
    int64_t staged = VerdictMs(i) + (req_.Rungs[i].Addrs > 1 ? kStagedExtraMs : 0);
    w = std::max(w, staged);
  }
  return w;
}

std::pair<int64_t, int64_t> Planner::EvidenceNeed() const {
  DoorSet doors;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    if (!req_.Rungs[i].Carrier.empty()) doors.insert(DoorOf(static_cast<int>(i)));
  }
  int64_t need_doors = std::max<int64_t>(static_cast<int64_t>(doors.size()), req_.DocDoors);
  int64_t need_hostings = std::max<int64_t>(static_cast<int64_t>(DomainsOf(doors).size()), req_.DocHostings);
  return {std::clamp<int64_t>(need_doors, 1, 2), std::clamp<int64_t>(need_hostings, 1, 2)};
}

bool Planner::ContentEvidence() const {
  if (reached_.empty()) return false;
  auto [doors, hostings] = EvidenceNeed();
  return static_cast<int64_t>(reached_.size()) >= doors &&
         static_cast<int64_t>(DomainsOf(reached_).size()) >= hostings;
}

bool Planner::DoorsRefute(const std::string& key, const DoorSet& failed, size_t need) {
  if (failed.size() < need) return false;
  if (failed.size() > need) return true;
  if (DomainsOf(failed).size() >= 2) return true;
  if (failed.size() >= DoorsFor(key).size()) return true;
  if (domain_noted_.insert(key).second) {
    Mark("%s: %d door(s) failed, all of one hosting (%s); another hosting is asked before the verdict",
         key, failed.size(), JoinSet(failed));
  }
  return false;
}

bool Planner::Refuted(const std::string& key, const std::string& underlay, const DoorSet& failed) {
  if (underlay != "udp") return DoorsRefute(key, failed, 2);
  const bool blanket = tcp_no_answer_.size() >= 2 && tcp_answered_.empty();
  DoorSet clean, suspect;
  for (const std::string& d : failed) {
    if (!suspect_.count(d) || blanket) {
      clean.insert(d);
    } else {
      suspect.insert(d);
    }
  }
  if (DoorsRefute(key, clean, 2)) return true;
  const size_t total = clean.size() + suspect.size();
  if (total >= 3) return true;
  if (total == 2) {
    if (UDPNodes() < 3) return true;
    if (key.starts_with("u:")) {
      Mark("%s: %d silent node(s), %d on door(s) that also failed over TCP (%s) \xe2\x80\x94 the machine may "
           "be what failed; not yet the network's answer",
           key, 2, suspect.size(), JoinSet(suspect));
    }
  }
  return false;
}

std::string Planner::ViewNote() const {
  std::vector<std::string> dead;
  for (const auto& [k, this_epoch] : view_.Dead) dead.push_back(k + " dead" + (this_epoch ? "" : "(other epoch)"));
  std::sort(dead.begin(), dead.end());
  std::vector<std::string> entries = dead;
  if (!view_.LKG.empty()) entries.push_back("lkg=" + view_.LKG);
  int held = 0, no_data = 0;
  for (const auto& [id, h] : view_.Holds) {
    if (h.Until > BeganMs()) {
      held++;
      if (NoData(h.Why)) no_data++;
    }
  }
  if (held > 0) entries.push_back(base::Sprintf("held=%d", held));
  if (no_data > 0) entries.push_back(base::Sprintf("no-data=%d", no_data));
  if (entries.empty()) return "";
  return " memory: " + Join(entries, ", ");
}

void Planner::ResetEvidence() {
  strikes_.clear();
  fam_strikes_.clear();
  nodes_udp_.clear();
  suspect_.clear();
  tcp_no_answer_.clear();
  tcp_answered_.clear();
  dead_.clear();
  reached_.clear();
}

bool Planner::AllRefuted() const {
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    if (!IsDead(static_cast<int>(i))) return false;
  }
  return true;
}

int64_t Planner::Pending() const {
  int64_t n = 0;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    int p = static_cast<int>(i);
    if (IsDead(p)) continue;
    if (!tried_.count(p) || unjudged_.count(p)) n++;
  }
  return n;
}

// ---- Begin --------------------------------------------------------------------------------

Decision Planner::Begin(std::string_view net_key, const Request& req) {
  req_ = req;
  net_key_ = std::string(net_key);
  began_ = now_();
  tried_.clear();
  unjudged_.clear();
  settled_.clear();
  ResetEvidence();
  cur_ = hdg_ = -1;
  reserve_no_data_ = false;

  int64_t walk_ms = budget_.TotalMs - req_.SpentMs;
  if (walk_ms < budget_.WalkMinMs) walk_ms = budget_.WalkMinMs;
  deadline_ = began_.Add(base::Duration(walk_ms * 1000000));
  if (req_.WindowMs <= 0) req_.WindowMs = kDefaultWindowMs;

  prof_.clear();
  settle_window_ = false;
  for (const Rung& r : req_.Rungs) {
    prof_.push_back(ProfileOf(r.Carrier, r.Outer));
    if (r.Settling) settle_window_ = true;
  }
  reserve_ref_ = began_;
  domain_.clear();
  domain_noted_.clear();
  fell_back_ = false;
  continues_ = false;

  int inside = 0, outside = 0;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    const Rung& r = req_.Rungs[i];
    if (!r.Domain.empty()) domain_[DoorOf(static_cast<int>(i))] = r.Domain;
    (r.Outside ? outside : inside)++;
  }
  place_lead_ = inside > 0 && outside > 0;

  std::vector<std::string> benched;
  if (settle_window_) {
    for (const Rung& r : req_.Rungs) {
      if (r.Benched && !r.Settling) benched.push_back(r.Key);
    }
  }

  view_ = mem_->View(net_key_, req_.Epoch, began_);

  if (place_lead_) {
    Mark("place: %d rung(s) of the chosen place lead, %d outside follow (NSF1)", inside, outside);
  }
  std::string short_net = net_key_.substr(0, std::min(net_key_.size(), kShortNetBytes));
  Mark("begin mode=%s net=%s rungs=%d walk=%ds spent=%dms%s", req_.Mode, short_net, req_.Rungs.size(),
       walk_ms / 1000, req_.SpentMs, ViewNote());
  if (!benched.empty()) {
    Mark("settle window: %s on the issuer's door, which the fleet does not admit new sessions on; no lead, "
         "tried in the transport and issuer order",
         Join(benched, ","));
  }
  if (req_.Rungs.empty()) return Stop("no_rungs", false);
  rechecked_ = false;
  recheck_rung_ = -1;

  const bool retry = req_.Mode == "retry";
  if (retry && view_.RestrictedRecent) {
    if (!req_.Scheduled) {
      Mark("every profile was refuted on this network %ds ago; nothing to dial", 30);
      continues_ = true;
      return Stop("restricted_recent", true);
    }
    if (OtherSet() > 0) return Next();
    Mark("every profile was refuted on this network under %ds ago and every rung was asked under %ds ago; "
         "nothing to dial",
         30, 60);
    return Stop("restricted_recent", true);
  }
  if (retry) {
    SkipFresh();
    if (req_.Scheduled) {
      bool any_candidate = false, any_untouched = false;
      for (size_t i = 0; i < req_.Rungs.size(); i++) {
        int p = static_cast<int>(i);
        if (tried_.count(p)) continue;
        any_untouched = true;
        if (!IsDead(p)) any_candidate = true;
      }
      if (!any_candidate && any_untouched) OtherSet();
    }
  }
  return Next();
}

void Planner::SkipFresh() {
  bool added = false;
  std::vector<std::string> dead_keys;
  for (const auto& [k, this_epoch] : view_.Dead) {
    auto at = view_.DeadAt.find(k);
    if (this_epoch && at != view_.DeadAt.end() && BeganMs() - at->second < kFreshMs) {
      dead_.insert(k);
      dead_keys.push_back(k);
      added = true;
    }
  }
  if (added) Mark("retry: not re-dialling %s (refuted in this epoch under %ds ago)", JoinSorted(dead_keys), 60);

  const int n = static_cast<int>(req_.Rungs.size());
  for (int i = 0; i < n; i++) {
    if (!FreshHold(i)) continue;
    const HoldView& h = *HoldOf(i);
    const Rung& r = req_.Rungs[i];
    if (ScopeOf(h.Why, prof_[i]).NodeSuspect && !r.Node.empty()) suspect_.insert(r.Node);
    if (prof_[i].Underlay == "tcp") {
      if (h.Why == "tls_timeout" || h.Why == "inner_silent" || h.Why == "payload_stall") {
        tcp_answered_.insert(DoorOf(i));
      } else if (h.Why == "unreachable" || h.Why == "connect_timeout") {
        tcp_no_answer_.insert(DoorOf(i));
      }
    }
  }

  std::vector<std::string> listed;
  for (int i = 0; i < n; i++) {
    if (!FreshHold(i)) continue;
    const HoldView& h = *HoldOf(i);
    const Profile& p = prof_[i];
    int recent = 0;
    for (int64_t t : h.Recent) {
      if (t >= BeganMs() - kFreshMs) recent++;
    }
    Scope sc = ScopeOf(h.Why, p);
    const std::string door = DoorOf(i);
    if (sc.Profile) {
      strikes_[p.Name].insert(door);
      fam_strikes_[p.Family].insert(door);
      std::string pk = ProfileKey(p.Name);
      if (Refuted(pk, p.Underlay, strikes_[p.Name])) dead_.insert(pk);
    }
    if (sc.Underlay) {
      nodes_udp_[p.Underlay].insert(door);
      std::string uk = UnderlayKey(p.Underlay);
      if (Refuted(uk, p.Underlay, nodes_udp_[p.Underlay])) dead_.insert(uk);
    }
    if (IsDead(i) || recent >= 2) {
      tried_.insert(i);
      listed.push_back(req_.Rungs[i].Key);
    }
  }
  if (!listed.empty()) {
    Mark("retry: %d rung(s) judged under %ds ago count as tried: %s", listed.size(), 60, JoinSorted(listed));
  }
  if (added || !listed.empty()) continues_ = true;
}

int64_t Planner::OtherSet() {
  ResetEvidence();
  cur_ = hdg_ = -1;
  reserve_no_data_ = false;
  tried_.clear();
  std::vector<std::string> listed;
  int64_t others = 0;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    const HoldView* h = HoldOf(static_cast<int>(i));
    bool judged = h && h->LastFail > 0 && h->LastFail <= BeganMs() && BeganMs() - h->LastFail < kFreshMs &&
                  !req_.Epoch.empty() && h->Epoch == req_.Epoch && !h->Why.starts_with("died_");
    if (judged) {
      tried_.insert(static_cast<int>(i));
      listed.push_back(req_.Rungs[i].Key);
    } else {
      others++;
    }
  }
  if (others > 0) {
    Mark("retry after a walk that refuted every profile here: %d rung(s) judged under %ds ago are not dialled "
         "again (%s); %d rung(s) that walk did not ask are dialled now, on their own evidence",
         listed.size(), 60, JoinSorted(listed), others);
  }
  if (!listed.empty()) continues_ = true;
  return others;
}

// ---- held re-check, reserve and stop ------------------------------------------------------

std::vector<int> Planner::Stalls(int64_t now_ms) const {
  const int n = static_cast<int>(req_.Rungs.size());
  std::vector<int> level(n, 0);
  DoorSet no_data;
  std::optional<std::string> lkg_door;
  for (int i = 0; i < n; i++) {
    if (!view_.LKG.empty() && view_.LKG == req_.Rungs[i].ID()) lkg_door = DoorOf(i);
    const HoldView* h = HoldOf(i);
    if (h && h->Until > now_ms && NoData(h->Why)) {
      level[i] = 2;
      no_data.insert(DoorOf(i));
    }
  }
  for (int i = 0; i < n; i++) {
    if (level[i] == 0 && no_data.count(DoorOf(i)) && (!lkg_door || *lkg_door != DoorOf(i))) level[i] = 1;
  }
  return level;
}

int Planner::LKGEligible(const std::vector<int>& cands, const std::vector<int>& stalls) {
  if (view_.LKG.empty()) return -1;
  const int64_t now_ms = now_().UnixMilli();
  std::set<std::string> recent;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    const HoldView* h = HoldOf(static_cast<int>(i));
    int64_t span = prof_[i].Rank == 10 ? kRecentRank10Ms : kRecentOtherMs;
    if (h && h->LastFail > 0 && now_ms - h->LastFail < span) recent.insert(prof_[i].Name);
  }
  int lkg = -1;
  for (int c : cands) {
    if (req_.Rungs[c].ID() == view_.LKG) {
      lkg = c;
      break;
    }
  }
  if (lkg < 0) return -1;
  auto h = view_.Holds.find(view_.LKG);
  if (h != view_.Holds.end() && h->second.Until > now_ms) return -1;
  for (int c : cands) {
    if (prof_[c].Rank < prof_[lkg].Rank && !Demoted(c) && !recent.count(prof_[c].Name) && stalls[c] == 0) {
      return -1;
    }
  }
  return lkg;
}

int64_t Planner::ReserveBound(const std::vector<int>& cands, const std::vector<int>& stalls,
                              base::Time now) const {
  if (reserve_no_data_) return -1;
  for (size_t i = 0; i < req_.Rungs.size(); i++) {
    if (prof_[i].Reserve && stalls[i] == 2) return -1;
  }
  for (int c : cands) {
    if (prof_[c].Reserve && !Demoted(c) && stalls[c] == 0) {
      return std::max<int64_t>(0, kReserveBoundMs - MsBetween(reserve_ref_, now));
    }
  }
  return -1;
}

Planner::Place Planner::PlaceWord(int i) {
  if (!place_lead_) return {};
  const Rung& r = req_.Rungs[i];
  if (!r.Outside) return {",place", false, false};
  if (fell_back_) return {",outside", true, false};
  fell_back_ = true;
  Mark("the chosen place did not carry on this network; %s is outside it (fallback)", r.Key);
  return {",fallback", true, true};
}

std::optional<Decision> Planner::HeldRecheck(base::Time now, int c) {
  if (rechecked_) return std::nullopt;
  const int64_t left = LeftMs(now);
  const int64_t now_ms = now.UnixMilli();
  const int64_t room = c >= 0 ? left - VerdictMs(c) : 0;
  int best = -1;
  auto died = [&](int i) { return HoldOf(i)->Why.starts_with("died_"); };
  for (size_t k = 0; k < req_.Rungs.size(); k++) {
    int i = static_cast<int>(k);
    if (tried_.count(i) || i == c) continue;
    if (c < 0 && !IsDead(i)) continue;
    const HoldView* h = HoldOf(i);
    if (!h || now_ms < h->RecheckUntil) continue;
    bool kind = (h->Why.starts_with("died_") && h->N == 1) ||
                (req_.Mode != "retry" && h->Until > now_ms && NoData(h->Why));
    if (!kind) continue;
    int64_t need = VerdictMs(i);
    if (need > left) continue;
    if (c >= 0 && need <= room) continue;
    if (best < 0) {
      best = i;
    } else if ((died(i) && !died(best)) || (died(i) == died(best) && h->N < HoldOf(best)->N)) {
      best = i;
    }
  }
  if (best < 0) return std::nullopt;
  rechecked_ = true;
  recheck_rung_ = best;
  const HoldView& h = *HoldOf(best);
  std::string why = "held-recheck";
  if (NoData(h.Why)) why += ",no-data";
  Place place = PlaceWord(best);
  why += place.word;
  const int64_t window = WindowMs(best);
  cur_ = best;
  hdg_ = -1;
  const Rung& r = req_.Rungs[best];
  if (c < 0) {
    Mark("every other rung failed; %s is held here for %q and was skipped with its refuted profile \xe2\x80\x94 "
         "it may be the one that carries: one re-check (%s), window %dms, %dms left",
         r.Key, h.Why, why, window, left);
  } else {
    Mark("%s is held here for %q and may be the one that carries; after %s it would not fit the %dms left: "
         "its one re-check now (%s), window %dms",
         r.Key, h.Why, req_.Rungs[c].Key, left, why, window);
  }
  Decision d;
  d.Action = "try";
  d.Rung = best;
  d.Hedge = -1;
  d.WaitMs = window;
  d.LeftMs = left;
  d.Why = why;
  d.Outside = place.outside;
  d.Fallback = place.fallback;
  last_ = d;
  return d;
}

Decision Planner::Stop(std::string_view word, bool strong) {
  int64_t pending = 0;
  if (word == "restricted" || word == "exhausted" || word == "deadline") {
    pending = Pending();
    if (pending >= 1 || !settled_.empty()) strong = false;
    int64_t tried = 0;
    for (size_t i = 0; i < req_.Rungs.size(); i++) tried += tried_.count(static_cast<int>(i));
    std::string tail;
    if (strong) {
      tail = "; every profile refuted here";
    } else if (settled_.empty()) {
      if (pending > 0) {
        tail = base::Sprintf("; %d viable rung(s) not checked (not attempted, or cut before their verdict)", pending);
      }
    } else {
      tail = base::Sprintf("; %d rung(s) silent while their node may not hold this device's key yet (settling, "
                           "not evidence), %d viable rung(s) owed a check",
                           settled_.size(), pending);
    }
    Mark("stop %s after %d rung(s)%s", word, tried, tail);
    if (!reached_.empty() && !ContentEvidence()) {
      auto [doors, hostings] = EvidenceNeed();
      Mark("%d door(s) of %d hosting(s) answered and were silent inside: not evidence against the configuration "
           "(the bar is %d door(s) of %d hosting(s))",
           reached_.size(), DomainsOf(reached_).size(), doors, hostings);
    }
    if (strong) {
      (void)Write("restricted", [this] { mem_->Restricted(net_key_, req_.Epoch, now_()); });
    }
  }
  done_ = true;
  Decision d;
  d.Action = "stop";
  d.Rung = -1;
  d.Hedge = -1;
  d.LeftMs = LeftMs(now_());
  d.Stop = std::string(word);
  d.Strong = strong;
  d.Pending = pending;
  d.Settling = static_cast<int64_t>(settled_.size());
  d.Reached = static_cast<int64_t>(reached_.size());
  d.ContentEvidence = ContentEvidence();
  d.Continues = continues_;
  d.Timeline = Timeline();
  last_ = d;
  return d;
}

// ---- next decision ------------------------------------------------------------------------

Planner::OrderKey Planner::KeyOf(int i, int64_t now_ms, int lkg, int64_t r, const std::vector<int>& stalls) const {
  const Rung& rung = req_.Rungs[i];
  const Profile& p = prof_[i];
  const std::string door = DoorOf(i);
  const HoldView* h = HoldOf(i);
  const bool demoted = Demoted(i);
  const bool held = Held(i, now_ms);

  static const DoorSet kNone;
  auto get = [](const std::map<std::string, DoorSet>& m, const std::string& k) -> const DoorSet& {
    auto it = m.find(k);
    return it == m.end() ? kNone : it->second;
  };
  const DoorSet& strikes = get(strikes_, p.Name);
  const size_t n = strikes.size();
  OrderKey key;
  if (p.Rank == 10 && !demoted && n <= 1 && get(fam_strikes_, p.Family).size() < 2) {
    key.cls = 0;
  } else if (n == 0) {
    key.cls = 1;
  } else {
    const DoorSet& udp_nodes = get(nodes_udp_, p.Underlay);
    bool udp_open = !dead_.count(UnderlayKey(p.Underlay)) && udp_nodes.size() >= 2;
    bool hosting_open = !dead_.count(ProfileKey(p.Name)) && strikes.size() >= 2 && DomainsOf(strikes).size() < 2;
    bool other_hosting = !strikes.count(door);
    if (other_hosting) {
      auto dom = domain_.find(door);
      if (dom != domain_.end() && !dom->second.empty()) {
        for (const std::string& d : strikes) {
          auto sd = domain_.find(d);
          if (sd != domain_.end() && sd->second == dom->second) other_hosting = false;
        }
      }
    }
    if (p.Underlay == "udp" && !rung.Outer && udp_open && !udp_nodes.count(door)) {
      key.cls = 2;
    } else if (hosting_open && other_hosting) {
      key.cls = 2;
      key.hosting_open = true;
    } else {
      key.cls = 3;
    }
  }
  const bool behind = place_lead_ && (rung.Outside || (h && h->LastFail > 0 && now_ms - h->LastFail < kBehindPlaceMs));
  const bool past_reserve = r >= 0 && !p.Reserve && key.cls != 0 && VerdictMs(i) > r;
  key.v = {behind ? 1 : 0,
           i == lkg ? 0 : 1,
           demoted ? 1 : 0,
           stalls[i],
           settle_window_ && (rung.Settling || rung.Benched) ? 1 : 0,
           past_reserve ? 1 : 0,
           key.cls,
           p.Rank,
           suspect_.count(rung.Node) ? 1 : 0,
           held ? 1 : 0,
           held ? h->Until : 0,
           h ? h->LastFail : 0,
           place_lead_ && rung.Outside ? 1 : 0,
           i};
  return key;
}

int Planner::HedgeFor(int pick, const std::vector<int>& sorted) const {
  const Rung& r = req_.Rungs[pick];
  if (!req_.Hedge || r.Outer || r.RaceKey.empty() || prof_[pick].Underlay != "udp") return -1;
  for (int c : sorted) {
    const Rung& o = req_.Rungs[c];
    if (c == pick || o.Outer || o.RaceKey != r.RaceKey) continue;
    if (!o.Node.empty() && !r.Node.empty() && o.Node != r.Node) return c;
  }
  return -1;
}

Decision Planner::Next() {
  const base::Time now = now_();
  const int64_t now_ms = now.UnixMilli();
  const int n = static_cast<int>(req_.Rungs.size());

  std::vector<int> cands;
  int refuted_untried = 0;
  for (int i = 0; i < n; i++) {
    if (tried_.count(i)) continue;
    if (IsDead(i)) {
      refuted_untried++;
    } else {
      cands.push_back(i);
    }
  }
  if (cands.empty()) {
    if (refuted_untried > 0) {
      if (auto d = HeldRecheck(now, -1)) return *d;
      return Stop("restricted", AllRefuted());
    }
    return Stop("exhausted", AllRefuted());
  }

  const int64_t left = LeftMs(now);
  if (left < budget_.FloorMs) {
    Mark("deadline: %dms left, under the %dms floor; %d rung(s) untried", left, budget_.FloorMs, cands.size());
    return Stop("deadline", false);
  }

  const std::vector<int> stalls = Stalls(now_ms);
  const int lkg = LKGEligible(cands, stalls);
  const int64_t r = ReserveBound(cands, stalls, now);

  std::map<int, OrderKey> keys;
  for (int c : cands) keys.emplace(c, KeyOf(c, now_ms, lkg, r, stalls));
  std::vector<int> sorted = cands;
  std::sort(sorted.begin(), sorted.end(), [&](int a, int b) { return keys.at(a).v < keys.at(b).v; });

  int pick = -1;
  std::vector<std::string> cannot_fit;
  for (int c : sorted) {
    if (VerdictMs(c) <= left) {
      pick = c;
      break;
    }
    cannot_fit.push_back(base::Sprintf("%s(needs %dms)", req_.Rungs[c].Key, VerdictMs(c)));
  }

  if (req_.First && *req_.First >= 0 && *req_.First < n) {
    const int f = static_cast<int>(*req_.First);
    if (!tried_.count(f) && !IsDead(f) && VerdictMs(f) <= left) {
      const bool pick_behind = pick >= 0 && keys.at(pick).v[0] == 1;
      if (place_lead_ && req_.Rungs[f].Outside && pick >= 0 && !pick_behind) {
        Mark("first=%s is outside the chosen place while %s is due: the place leads", req_.Rungs[f].Key,
             req_.Rungs[pick].Key);
      } else if (req_.FirstWhy == "retap" && pick >= 0 && pick != f &&
                 ((Demoted(f) && !Demoted(pick)) || stalls[pick] < stalls[f])) {
        Mark("first=%s (re-tap rotation) is on a profile this network called dead, or a door that carried "
             "nothing here; %s has neither against it and leads as planned",
             req_.Rungs[f].Key, req_.Rungs[pick].Key);
      } else {
        pick = f;
        cannot_fit.clear();
      }
    }
  }

  if (auto d = HeldRecheck(now, pick)) return *d;

  if (pick < 0) {
    Mark("deadline: %dms left; not attempted, their own verdict does not fit: %s", left, Join(cannot_fit, ","));
    return Stop("deadline", false);
  }

  const OrderKey& pk = keys.at(pick);
  std::string why;
  if (pick == lkg) {
    why = "last-good";
  } else {
    static constexpr std::array<std::string_view, 4> kWords = {"preferred", "coverage", "udp-open", "depth"};
    why = pk.hosting_open ? "hosting-open" : std::string(kWords[pk.cls]);
  }
  if (Demoted(pick)) why += ",recheck";
  if (Held(pick, now_ms)) why += ",held";
  if (stalls[pick] > 0) why += ",no-data";

  if (prof_[pick].Reserve && r >= 0) {
    std::vector<std::string> past;
    for (int c : sorted) {
      if (keys.at(c).v[5] == 1) past.push_back(req_.Rungs[c].Key);
    }
    if (!past.empty()) {
      Mark("reserve bound: %s cannot be judged within %dms of %s; the reserve's turn comes now, they come right "
           "after it",
           Join(past, ","), kReserveBoundMs, reserve_ref_ == began_ ? "the walk's start" : "the reserve's last verdict");
    }
  }
  if (req_.First && *req_.First == pick) why = req_.FirstWhy == "retap" ? "retap-first" : "debug-first";

  Place place = PlaceWord(pick);
  why += place.word;
  if (!cannot_fit.empty()) {
    why += ",fits";
    Mark("%dms left: %s cannot be judged in it (not attempted); %s can", left, Join(cannot_fit, ","),
         req_.Rungs[pick].Key);
  }
  const int64_t window = WindowMs(pick);
  const int standby = HedgeFor(pick, sorted);
  cur_ = pick;
  hdg_ = standby;
  if (standby >= 0) {
    Mark("try %s (%s, %s) + standby %s, window %dms, %dms left", req_.Rungs[pick].Key, prof_[pick].Name, why,
         req_.Rungs[standby].Key, window, left);
  } else {
    Mark("try %s (%s, %s), window %dms, %dms left", req_.Rungs[pick].Key, prof_[pick].Name, why, window, left);
  }
  Decision d;
  d.Action = "try";
  d.Rung = pick;
  d.Hedge = standby;
  d.WaitMs = window;
  d.LeftMs = left;
  d.Why = why;
  d.Outside = place.outside;
  d.Fallback = place.fallback;
  last_ = d;
  return d;
}

}  // namespace numir::pathplan
