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
  if (pass_.pass_plan && road_.rung >= 0 && road_.rung < static_cast<int64_t>(pass_.pass_plan->hops.size()))
    return doorKey(pass_.pass_plan->hops[static_cast<size_t>(road_.rung)], road_.rung);
  if (!road_.disc.NodeID.empty()) return road_.disc.NodeID;
  return base::Sprintf("rung-%d", road_.rung);
}

void Machine::noteStoredRungFailedLocked() {
  if (pass_.pass_plan && road_.rung >= 0 && road_.rung < static_cast<int64_t>(pass_.pass_plan->hops.size())) {
    const RungHop& h = pass_.pass_plan->hops[static_cast<size_t>(road_.rung)];
    if (h.Carrier) {
      if (h.Family == "xhttp") {
        ++stored_.xhttp_fails;
        if (stored_.xhttp_fails >= 2 && !stored_.xhttp_back) {
          stored_.xhttp_back = true;
          say(base::Sprintf("%d XHTTP rungs in a row failed: for the rest of this pass vision "
                            "rungs go before XHTTP (no rung is dropped)",
                            stored_.xhttp_fails));
        }
      } else {
        stored_.xhttp_fails = 0;
      }
    }
  }
  if (stored_.sync_owed) stored_.stored_dark.insert(base::Sprintf("%d", road_.rung));
}

bool Machine::storedLooksDarkLocked(base::MonoTime now) {
  if (!stored_.sync_owed || stored_.rewalked || stored_.stored_dark.empty()) return false;
  if (dynamic_cast<StoredFirst*>(ctl_) == nullptr) return false;
  if (stored_.stored_dark.size() >= 2) return true;
  return stored_.stored_since != base::MonoTime{} && now - stored_.stored_since >= 20 * base::Second;
}

bool Machine::storedScoutDarkLocked(int64_t answered, int64_t dark, int64_t refused,
                                    int64_t unjudged) {
  if (!stored_.sync_owed || stored_.rewalked) return false;
  if (answered != 0 || refused != 0 || unjudged != 0 || dark < 1) return false;
  say(base::Sprintf("the stored document's first hops are all dark (%d): asking for a newer "
                    "document before any rung",
                    dark));
  stored_.askNewerDocument();
  clearPassPlanLocked();
  return true;
}

base::Status Machine::rewalkLocked() {
  base::MonoTime now = clock_->Monotonic();
  std::string text = base::Sprintf(
      "%s (%d rung(s) failed): asking for a newer document before the rest of this ladder",
      "the stored document's doors look dark", stored_.stored_dark.size());
  if (stored_.stored_since != base::MonoTime{})
    text += base::Sprintf(", %s into the pass",
                          (now - stored_.stored_since).Round(100 * base::Millisecond).String());
  tearDownDataPlaneLocked("recovering");
  stored_.rewalk = rewalkMemo{road_.disc.Doc, road_.rungs, road_.pass_tried, pass_.pass_plan, watch_.net_epoch};
  road_.pass_fail.clear();
  road_.pass_tried.clear();
  clearPassPlanLocked();
  stored_.askNewerDocument();
  road_.rung = 0;
  road_.start_rung = 0;
  road_.lg_lead_awg = 0;
  road_.next_attempt_at = now;
  say(text);
  return to(RECOVERING, text);
}

bool Machine::resumeStoredPassLocked(const Discovery& d) {
  if (!stored_.rewalk) return false;
  rewalkMemo memo = std::move(*stored_.rewalk);
  stored_.rewalk.reset();
  if (!(d.Doc == memo.doc) || road_.rungs != memo.rungs) {
    stored_.xhttp_fails = 0;
    stored_.xhttp_back = false;
    road_.last_good = 0;
    road_.lg_lead_awg = 0;
    say("the walk brought a newer document: the pass starts on its ladder");
    return false;
  }
  say(base::Sprintf("the walk brought no newer document: the pass goes on past the %d rung(s) "
                    "it tried",
                    memo.tried.size()));
  road_.pass_tried = memo.tried;
  if (memo.plan && !pass_.pass_plan && static_cast<int64_t>(memo.plan->hops.size()) == memo.rungs &&
      memo.epoch == watch_.net_epoch)
    pass_.pass_plan = std::move(memo.plan);
  if (std::find(road_.pass_tried.begin(), road_.pass_tried.end(), road_.rung) == road_.pass_tried.end()) return false;
  int64_t next = nextRung(clock_->Now());
  if (next >= 0) {
    road_.rung = next;
    return true;
  }
  road_.pass_tried.clear();  // every rung was tried: the pass starts over
  return false;
}

void Machine::endStoredPassLocked() {
  stored_.stored_dark.clear();
  stored_.stored_since = base::MonoTime{};
  stored_.xhttp_fails = 0;
  stored_.xhttp_back = false;
  stored_.rewalked = false;
}

void Machine::noteAWGSilentLocked(base::MonoTime now) {
  if (pass_.scout == nullptr) return;
  if (!stored_.udp_dark || stored_.udp_dark->epoch != watch_.path_epoch ||
      (stored_.udp_dark->since != base::MonoTime{} && now - stored_.udp_dark->since >= kUDPDarkFor))
    stored_.udp_dark = udpDarkMemo{watch_.path_epoch, {}, {}};
  stored_.udp_dark->doors.insert(currentDoorLocked());
  if (stored_.udp_dark->since != base::MonoTime{} || stored_.udp_dark->doors.size() < 2) return;
  stored_.udp_dark->since = now;
  say(base::Sprintf("UDP looks dark on this network: AmneziaWG got no handshake from %d doors; "
                    "until the network changes (at most %s) TCP carriers go first and an "
                    "AmneziaWG rung waits %s",
                    stored_.udp_dark->doors.size(), kUDPDarkFor.String(), (12 * base::Second).String()));
}

bool Machine::udpDarkLocked(base::MonoTime now) {
  if (pass_.scout == nullptr || !stored_.udp_dark || stored_.udp_dark->since == base::MonoTime{}) return false;
  if (stored_.udp_dark->epoch == watch_.path_epoch && now - stored_.udp_dark->since < kUDPDarkFor) return true;
  say("the UDP-dark verdict is over (the network changed, or it is a day old); AmneziaWG gets "
      "its turn and its full window again");
  stored_.udp_dark.reset();
  return false;
}

void Machine::clearUDPDarkLocked() {
  if (stored_.udp_dark && stored_.udp_dark->since != base::MonoTime{})
    say("an AmneziaWG rung carried: the UDP-dark verdict is withdrawn");
  stored_.udp_dark.reset();
}

void Machine::noteRungJudgedLocked() {
  noteStoredRungFailedLocked();
  if (!road_.disc.OuterJSON.empty()) {
    stored_.silent_awg = 0;
    return;
  }
  ++stored_.silent_awg;
  noteAWGSilentLocked(clock_->Monotonic());
}

}  // namespace numir::windowsfsm
