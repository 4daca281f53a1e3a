// The door-set refresh: the doors themselves, then the mirrors, as channels of the
// synchroniser; the schedule file; and the door state saved after a fresh set.
#include <mutex>

#include "internal/base/format.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/transport.h"

namespace numir::clientflow {

namespace {

std::mutex& seamMu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::vector<std::shared_ptr<doorsync::Channel>>>& channelOverride() {
  static std::optional<std::vector<std::shared_ptr<doorsync::Channel>>> c;
  return c;
}

}  // namespace

std::vector<door::Door> doorChannel::Doors(const door::State& state, base::Time) {
  auto doors = c_->doorsFor(&state, "fleet");
  return doors ? std::move(*doors) : std::vector<door::Door>{};
}

// Unverified: the synchroniser verifies what the door served.
base::Result<door::Set> doorChannel::Get(const base::Context& ctx, const door::Door& d) {
  NUMIR_TRY(std::shared_ptr<DoorClient> client, doorClient(ctx, c_->dialTimeout(), c_->timeout(), "", d));
  door::Set set;
  NUMIR_TRY_STATUS(getJSON(*client, d.URL() + "/v1/fleet/doors", into(&set)));
  return set;
}

void setRefreshChannelsForTest(std::optional<std::vector<std::shared_ptr<doorsync::Channel>>> channels) {
  std::lock_guard lock(seamMu());
  channelOverride() = std::move(channels);
}

doorsync::Status doorAccess::syncDoorsCtx(const base::Context& ctx, door::State& state, const door::Store& store,
                                          const Identity& idt, const signing::TrustStore* fleet_trust, base::Time now) {
  const std::string schedule_path = base::Join(dir(), kDoorSyncFile);
  doorSyncSchedule sched;
  (void)readJSON(schedule_path, sched);  // a missing or bad file leaves the zero schedule

  doorsync::Syncer syncer;
  {
    std::lock_guard lock(seamMu());
    if (channelOverride()) syncer.Channels = *channelOverride();
  }
  if (syncer.Channels.empty()) {
    syncer.Channels.push_back(std::make_shared<doorChannel>(this, idt));
    for (auto& ch : mirrorChannels()) syncer.Channels.push_back(std::move(ch));
  }
  syncer.Trust = fleet_trust;
  if (fleet_trust) syncer.VerifyTransition = transitionChecker(fleet_trust, now);
  syncer.Emergency = emergencyDoorSet;
  syncer.JitterKey = idt.ClientID;

  const bool adopted = state.Set.has_value();
  bool due = !adopted || !now.Before(doorsync::DueAt(&state, sched.Failures, idt.ClientID, sched.LastAttempt, now));
  if (!sched.NextAttempt.IsZero() && now.Before(sched.NextAttempt) && adopted) due = false;
  if (!due) return syncer.Describe(state, sched.Failures, sched.NextAttempt, now);

  std::optional<std::string> before;
  if (adopted) before = state.Set->Digest();
  doorsync::Status st = syncer.Sync(ctx, state, now);

  if (ctx.IsDone()) {
    st.Notes.push_back("the refresh was abandoned by its owner; the schedule is unchanged");
    return st;
  }
  CommitGate* gate = commitGateOf(ctx);
  if (confirming(gate) && before && state.Set && state.Set->Digest() == *before) {
    st.Notes.push_back("a confirm-only Sync: the door set is unchanged; nothing is written");
    return st;
  }
  if (!enter(gate, base::Sprintf("the refreshed door set (revision %d)", st.Revision), st.Source == doorsync::SourceFresh)) {
    st.Notes.push_back("the connect stopped waiting; the refresh is not adopted late");
    return st;
  }
  struct Leave {
    CommitGate* gate;
    ~Leave() { leave(gate); }
  } hold{gate};

  const int count = st.Failures == 0 ? 0 : sched.Failures + 1;
  if (count > 1) {
    // The back-off doubles with every further failure.
    st.Failures = count;
    st.NextAttempt = doorsync::DueAt(&state, count, idt.ClientID, now, now);
  }
  doorSyncSchedule next;
  next.LastAttempt = now;
  next.Failures = count;
  next.NextAttempt = st.NextAttempt;
  next.Source = st.Source;
  next.Revision = st.Revision;
  if (st.Source == doorsync::SourceFresh) {
    if (auto saved = store.Save(state); !saved) {
      st.Notes.push_back("the refreshed door set could not be persisted: " + saved.error().message());
    }
  }
  (void)writeJSONPrivate(schedule_path, next);  // the schedule is advisory; a failed write only repeats a refresh
  return st;
}

doorsync::Status Client::Doors() {
  // Waits for a running sync: nothing cancels the wait.
  auto held = cfgSync.holdConfig(base::Background());
  return held->doorStatus();
}

}  // namespace numir::clientflow
