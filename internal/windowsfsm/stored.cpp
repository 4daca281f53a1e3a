// Two memories of one pass: a stored document whose doors look dark (the pass is interrupted
// for a short synchronisation), and UDP that looks blocked on this network (TCP carriers first,
// a short AmneziaWG window).
#include <algorithm>

#include "internal/base/format.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

namespace {
constexpr base::Duration kUDPDarkFor = 24 * base::Hour;
}  // namespace

std::string Machine::currentDoorLocked() const {
  if (pass_plan_ && rung_ >= 0 && rung_ < static_cast<int64_t>(pass_plan_->hops.size()))
    return doorKey(pass_plan_->hops[static_cast<size_t>(rung_)], rung_);
  if (!disc_.NodeID.empty()) return disc_.NodeID;
  return base::Sprintf("rung-%d", rung_);
}

void Machine::noteStoredRungFailedLocked() {
  if (pass_plan_ && rung_ >= 0 && rung_ < static_cast<int64_t>(pass_plan_->hops.size())) {
    const RungHop& h = pass_plan_->hops[static_cast<size_t>(rung_)];
    if (h.Carrier) {
      if (h.Family == "xhttp") {
        ++xhttp_fails_;
        if (xhttp_fails_ >= 2 && !xhttp_back_) {
          xhttp_back_ = true;
          say(base::Sprintf("%d XHTTP rungs in a row failed: for the rest of this pass vision "
                            "rungs go before XHTTP (no rung is dropped)",
                            xhttp_fails_));
        }
      } else {
        xhttp_fails_ = 0;
      }
    }
  }
  if (sync_owed_) stored_dark_.insert(base::Sprintf("%d", rung_));
}

bool Machine::storedLooksDarkLocked(base::MonoTime now) {
  if (!sync_owed_ || rewalked_ || stored_dark_.empty()) return false;
  if (dynamic_cast<StoredFirst*>(ctl_) == nullptr) return false;
  if (stored_dark_.size() >= 2) return true;
  return stored_since_ != base::MonoTime{} && now - stored_since_ >= 20 * base::Second;
}

bool Machine::storedScoutDarkLocked(int64_t answered, int64_t dark, int64_t refused,
                                    int64_t unjudged) {
  if (!sync_owed_ || rewalked_) return false;
  if (answered != 0 || refused != 0 || unjudged != 0 || dark < 1) return false;
  say(base::Sprintf("the stored document's first hops are all dark (%d): asking for a newer "
                    "document before any rung",
                    dark));
  sync_owed_ = false;
  walk_next_ = true;
  rewalked_ = true;
  early_walk_ = true;
  stored_dark_.clear();
  stored_since_ = base::MonoTime{};
  clearPassPlanLocked();
  return true;
}

base::Status Machine::rewalkLocked() {
  base::MonoTime now = clock_->Monotonic();
  std::string text = base::Sprintf(
      "%s (%d rung(s) failed): asking for a newer document before the rest of this ladder",
      "the stored document's doors look dark", stored_dark_.size());
  if (stored_since_ != base::MonoTime{})
    text += base::Sprintf(", %s into the pass",
                          (now - stored_since_).Round(100 * base::Millisecond).String());
  tearDownDataPlaneLocked("recovering");
  rewalk_ = rewalkMemo{disc_.Doc, rungs_, pass_tried_, pass_plan_, net_epoch_};
  pass_fail_.clear();
  pass_tried_.clear();
  clearPassPlanLocked();
  sync_owed_ = false;
  walk_next_ = true;
  rewalked_ = true;
  early_walk_ = true;
  stored_dark_.clear();
  stored_since_ = base::MonoTime{};
  rung_ = 0;
  start_rung_ = 0;
  lg_lead_awg_ = 0;
  next_attempt_at_ = now;
  say(text);
  return to(RECOVERING, text);
}

bool Machine::resumeStoredPassLocked(const Discovery& d) {
  if (!rewalk_) return false;
  rewalkMemo memo = std::move(*rewalk_);
  rewalk_.reset();
  if (!(d.Doc == memo.doc) || rungs_ != memo.rungs) {
    xhttp_fails_ = 0;
    xhttp_back_ = false;
    last_good_ = 0;
    lg_lead_awg_ = 0;
    say("the walk brought a newer document: the pass starts on its ladder");
    return false;
  }
  say(base::Sprintf("the walk brought no newer document: the pass goes on past the %d rung(s) "
                    "it tried",
                    memo.tried.size()));
  pass_tried_ = memo.tried;
  if (memo.plan && !pass_plan_ && static_cast<int64_t>(memo.plan->hops.size()) == memo.rungs &&
      memo.epoch == net_epoch_)
    pass_plan_ = std::move(memo.plan);
  if (std::find(pass_tried_.begin(), pass_tried_.end(), rung_) == pass_tried_.end()) return false;
  int64_t next = nextRung(clock_->Now());
  if (next >= 0) {
    rung_ = next;
    return true;
  }
  pass_tried_.clear();  // every rung was tried: the pass starts over
  return false;
}

void Machine::endStoredPassLocked() {
  stored_dark_.clear();
  stored_since_ = base::MonoTime{};
  xhttp_fails_ = 0;
  xhttp_back_ = false;
  rewalked_ = false;
}

void Machine::noteAWGSilentLocked(base::MonoTime now) {
  if (scout_ == nullptr) return;
  if (!udp_dark_ || udp_dark_->epoch != path_epoch_ ||
      (udp_dark_->since != base::MonoTime{} && now - udp_dark_->since >= kUDPDarkFor))
    udp_dark_ = udpDarkMemo{path_epoch_, {}, {}};
  udp_dark_->doors.insert(currentDoorLocked());
  if (udp_dark_->since != base::MonoTime{} || udp_dark_->doors.size() < 2) return;
  udp_dark_->since = now;
  say(base::Sprintf("UDP looks dark on this network: AmneziaWG got no handshake from %d doors; "
                    "until the network changes (at most %s) TCP carriers go first and an "
                    "AmneziaWG rung waits %s",
                    udp_dark_->doors.size(), kUDPDarkFor.String(), (12 * base::Second).String()));
}

bool Machine::udpDarkLocked(base::MonoTime now) {
  if (scout_ == nullptr || !udp_dark_ || udp_dark_->since == base::MonoTime{}) return false;
  if (udp_dark_->epoch == path_epoch_ && now - udp_dark_->since < kUDPDarkFor) return true;
  say("the UDP-dark verdict is over (the network changed, or it is a day old); AmneziaWG gets "
      "its turn and its full window again");
  udp_dark_.reset();
  return false;
}

void Machine::clearUDPDarkLocked() {
  if (udp_dark_ && udp_dark_->since != base::MonoTime{})
    say("an AmneziaWG rung carried: the UDP-dark verdict is withdrawn");
  udp_dark_.reset();
}

void Machine::noteRungJudgedLocked() {
  noteStoredRungFailedLocked();
  if (!disc_.OuterJSON.empty()) {
    silent_awg_ = 0;
    return;
  }
  ++silent_awg_;
  noteAWGSilentLocked(clock_->Monotonic());
}

}  // namespace numir::windowsfsm
