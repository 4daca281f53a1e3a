// The pass plan: where a pass starts, which rung comes next, and the scout that asks every TCP
// first hop of the ladder at once before the first rung.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

std::string doorKey(const RungHop& h, int64_t i) {
  return h.Door.empty() ? base::Sprintf("rung-%d", i) : h.Door;
}

void Machine::SetScout(Scout* s) {
  std::lock_guard lock(mu_);
  scout_ = s;
}

void Machine::notePassRungLocked(int64_t rung) {
  if (lg_lead_awg_ != rung + 1) lg_lead_awg_ = 0;
  pass_tried_.push_back(rung);
}

void Machine::scoutAbortLocked() {
  if (!pass_plan_ || !pass_plan_->running) return;
  pass_plan_->running = false;
  for (scoutTarget& t : pass_plan_->targets)
    if (t.dial && !t.done) t.dial->Cancel();
}

void Machine::clearPassPlanLocked() {
  scoutAbortLocked();
  if (scout_permitted_) {
    scout_permitted_ = false;
    std::vector<windowswfp::Endpoint> eps;
    if (disc_.Node.Addr.IsValid()) eps = rungEndpoints(disc_);
    windowswfp::Applied a = fw_->SetNodeEndpoints(eps);
    if (a.Err) say("scout: narrowing the node permit after the pass: " + clip(a.Err.message()));
  }
  pass_plan_.reset();
  silent_awg_ = 0;
}

}  // namespace numir::windowsfsm
