// The scout of the ladder's first hops: a description of each rung's TCP first hops read from
// the portable client's Windows ladder, and one TCP dial to a first hop judged by how it ended.
// The first hops come from a rung's outer carrier, which the control port's discovery also
// permits in the firewall.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/clientflow/profile.h"
#include "internal/windowsfsm/ports.h"
#include "internal/windowswfp/intent.h"

namespace numir::service {

class realControl;

struct CarrierHops {
  windowswfp::Endpoint first;
  std::vector<windowswfp::Endpoint> further;
  std::string summary;
};

base::Result<CarrierHops> carrierEndpoints(const clientflow::OuterConfig& outer);

// The machine's records of the ladder's first hops and of one dial's verdict.
using windowsfsm::LadderHops;
using windowsfsm::Reach;
using windowsfsm::RungHop;
std::string_view reachName(Reach r);

// With an error the hops read before it are not used, so none are returned.
base::Result<LadderHops> hopsOf(const std::vector<std::string>& profiles, std::string_view min_client_version,
                                std::string_view error_json);
bool versionAtLeast(std::string_view v, std::string_view min);
Reach classifyScout(const base::Context& ctx, const base::Error& err);

// One running dial. The first verdict recorded stays.
class realScoutDial final : public windowsfsm::ScoutDial, public windowsfsm::RingingDial {
 public:
  realScoutDial();
  ~realScoutDial() override;  // cancels and joins the dial
  realScoutDial(const realScoutDial&) = delete;
  realScoutDial& operator=(const realScoutDial&) = delete;

  // Never blocks: the verdict and whether one was recorded.
  std::pair<Reach, bool> Verdict() override;
  void Cancel() override;
  void OnVerdict(std::function<void()> ring) override;

 private:
  friend class realScout;
  void record(Reach r);

  std::mutex mu_;  // guards v_, done_ and ring_
  Reach v_ = windowsfsm::ReachUnjudged;
  bool done_ = false;
  std::function<void()> ring_;
  base::CancelableContext ctx_;
  std::jthread task_;
};

class realScout final : public windowsfsm::Scout {
 public:
  // Reads the ladder through the control port's core; a ladder read that takes longer than
  // give_up is left to finish on its own task.
  explicit realScout(realControl& ctl, base::Duration give_up = 3 * base::Second);
  ~realScout() override;

  base::Result<LadderHops> Hops() override;
  // Starts a TCP dial to the endpoint (its protocol is not read) and returns at once.
  std::shared_ptr<windowsfsm::ScoutDial> Dial(const windowswfp::Endpoint& ep, base::Duration timeout) override;

 private:
  realControl& ctl_;
  const base::Duration give_up_;
  base::TaskGroup reads_;  // ladder reads, a late one finishing after Hops gave up
};

}  // namespace numir::service
