// What the machine reaches outside itself through: the firewall, the control plane and the
// data plane, and the records that cross them. The service implements them; tests fake them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/splitcore/plan.h"
#include "internal/wincarry/wincarry.h"
#include "internal/windowsroute/plan.h"
#include "internal/windowswfp/engine.h"
#include "internal/windowswfp/guard.h"
#include "internal/windowswfp/intent.h"

namespace numir::windowsfsm {

inline const base::Error ErrNoApprovedTransport =
    base::NewError("windowsfsm: no approved working transport");

struct Bootstrap {
  std::vector<windowswfp::Endpoint> Doors;
  windowswfp::PolicyView Policy;
  splitcore::Plan Split;
  std::vector<std::string> Provenance;
};

struct DocIdentity {
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  uint64_t Publication = 0;
  std::string Digest;
  friend bool operator==(const DocIdentity&, const DocIdentity&) = default;
};

struct Discovery {
  windowswfp::Endpoint Node;
  bool PolicyOwed = false;
  std::string NodeID;
  std::string TransportID;
  int64_t Rungs = 0;
  std::vector<windowswfp::Endpoint> Extra;
  std::string OuterJSON;
  std::string OuterKind;
  std::vector<base::IPPrefix> Inner;
  std::vector<base::IPAddr> DNS;
  bool AllowLAN = false;
  DocIdentity Doc;
  int64_t Skipped = 0;
  int64_t MTU = 0;
  std::string ConfigJSON;  // carries the private key: never logged
  int64_t KeepaliveSec = 0;
  bool PeerPending = false;
  base::Duration HandshakeBudget;
  windowswfp::PolicyView Policy;
  splitcore::Plan Split;
  std::string Fault;
  std::vector<std::string> Provenance;
};

struct Sample {
  bool Running = false;
  int64_t LastHandshakeUnixMs = 0;
  int64_t Rx = 0;
  int64_t Tx = 0;
  base::Time At;
  std::string OuterDoomed;
};

struct ProbeResult {
  bool TLSOK = false;
  int64_t TLSMs = 0;
  std::string LocalAddr;
  bool DNSOK = false;
  std::string DNSHost;
  int64_t DNSMs = 0;
  bool Supported = false;
  std::string Why;
};

struct ProofInput {
  int64_t HandshakeUnixMs = 0;
  int64_t Rx = 0;
  int64_t Tx = 0;
  int64_t RxAtApply = 0;
  ProbeResult Probe;
};

struct Adapter {
  std::string Name;
  uint64_t LUID = 0;
  uint32_t Index = 0;
};

// The fail-closed layer. Protected reads whether the filters the engine lists hold the machine
// closed, whatever this life of the service recorded; a firewall that protects nothing by
// design answers false.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual windowswfp::Applied Apply(const windowswfp::Intent& intent) = 0;
  virtual windowswfp::Applied Disarm() = 0;
  virtual windowswfp::Applied Repair() = 0;
  virtual windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& eps) = 0;
  virtual windowswfp::Applied SetTunnel(uint64_t luid) = 0;
  virtual windowswfp::Status Status() = 0;
  virtual windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& policy) = 0;
  virtual base::Result<bool> Protected() = 0;
};

// Offered by a firewall that can change its LAN permit alone, or together with the node
// permit in one commit.
class LANPolicy {
 public:
  virtual ~LANPolicy() = default;
  virtual windowswfp::Applied SetAllowLAN(bool allow) = 0;
  virtual windowswfp::Applied SetNodeEndpointsAllowingLAN(const std::vector<windowswfp::Endpoint>& e,
                                                          bool allow) = 0;
};

class Control {
 public:
  virtual ~Control() = default;
  virtual base::Status Applied() = 0;
  virtual base::Result<bool> AttemptFailed(const std::string& reason) = 0;
  virtual base::Result<windowsfsm::Bootstrap> Bootstrap() = 0;
  virtual base::Result<Discovery> Discover(int64_t rung) = 0;
  virtual base::Status Settle(const ProofInput& proof) = 0;
};

// Offered by a control port that can synchronise its configuration under a context the machine
// cancels (a command that makes the result moot cuts the sync short).
class ContextSync {
 public:
  virtual ~ContextSync() = default;
  virtual base::Status SyncContext(const base::Context& ctx) = 0;
};

// Offered by a control port that can discover fresh with the last known good split policy and
// leave the doors' policy owed (the discovery says so through PolicyOwed).
class PolicyLater {
 public:
  virtual ~PolicyLater() = default;
  virtual base::Result<Discovery> DiscoverPolicyLater(int64_t rung) = 0;
};

// A discovery from what is stored, asking no door. Available says whether the stored document
// serves the rung; Err may be set either way.
struct StoredDiscovery {
  Discovery Disc;
  bool Available = false;
  base::Error Err;
};

class StoredFirst {
 public:
  virtual ~StoredFirst() = default;
  virtual StoredDiscovery DiscoverStored(int64_t rung) = 0;
};

class DataPlane {
 public:
  virtual ~DataPlane() = default;
  virtual base::Status ApplyRoutes(const windowsroute::Plan& plan) = 0;
  virtual base::Result<windowsroute::Hop> BestHop(const base::IPAddr& dest, uint64_t avoid_luid) = 0;
  virtual base::Status Carrier(const std::string& outer_json) = 0;
  virtual base::Status Configure(const std::string& config_json) = 0;
  virtual base::Result<std::vector<windowsroute::Route>> InstalledRoutes(uint64_t luid) = 0;
  virtual ProbeResult Probe(const std::string& target, const std::vector<base::IPPrefix>& inner,
                            base::Duration timeout) = 0;
  virtual base::Status RemoveRoutes() = 0;
  virtual windowsfsm::Sample Sample(base::Time now) = 0;
  virtual base::Result<windowsfsm::Adapter> StartAdapter(const std::string& name, int64_t mtu) = 0;
  virtual base::Status StopAdapter() = 0;
};

// Offered by a data plane that can set the tunnel's resolvers on the adapter.
class TunnelDNS {
 public:
  virtual ~TunnelDNS() = default;
  virtual base::Status SetTunnelDNS(const std::vector<base::IPAddr>& servers) = 0;
};

// Proves that ordinary traffic flows through the tunnel; both block until done and honour ctx.
class CarryProber {
 public:
  virtual ~CarryProber() = default;
  virtual wincarry::FastResult Fast(const base::Context& ctx, const wincarry::Path& path,
                                    int64_t seed) = 0;
  virtual wincarry::Step Recheck(const base::Context& ctx, const wincarry::Path& path) = 0;
};

// The verdict of one first-hop dial; a value outside these counts as unjudged.
enum Reach : int {
  ReachUnjudged = 0,  // cancelled, a local error, anything that says nothing about the path
  ReachAnswered = 1,
  ReachRefused = 2,
  ReachDark = 3,  // the dial timed out
};

// The first hop of one rung, as the scout sees it.
struct RungHop {
  std::string Door;
  bool Carrier = false;
  std::string Family;
  std::vector<windowswfp::Endpoint> TCP;
  bool Lead = false;
};

struct LadderHops {
  std::vector<RungHop> Rungs;
  bool Cohort = false;
};

// One running dial; Verdict never blocks, and the first verdict recorded stays.
class ScoutDial {
 public:
  virtual ~ScoutDial() = default;
  virtual void Cancel() = 0;
  virtual std::pair<Reach, bool> Verdict() = 0;
};

// Offered by a dial whose verdict comes on a task of its own: ring is called once a verdict
// is recorded (not for a cancel), so the loop judges at once instead of at its next tick. A
// verdict recorded before OnVerdict rings at once.
class RingingDial {
 public:
  virtual ~RingingDial() = default;
  virtual void OnVerdict(std::function<void()> ring) = 0;
};

// Describes the ladder's first hops and dials one; Dial returns at once.
class Scout {
 public:
  virtual ~Scout() = default;
  virtual std::shared_ptr<ScoutDial> Dial(const windowswfp::Endpoint& ep,
                                          base::Duration timeout) = 0;
  virtual base::Result<LadderHops> Hops() = 0;
};

// Offered by a data plane that sees its engine's handshakes as they land: ring is called when
// a handshake newer than the last configuration arrives, so the gate looks at once instead of
// at its next poll. The machine sets it while it lives and clears it before it goes.
class HandshakeRing {
 public:
  virtual ~HandshakeRing() = default;
  virtual void OnHandshake(std::function<void()> ring) = 0;
};

// Offered by a data plane that can ask whether a door answers outside the tunnel.
class DoorReach {
 public:
  virtual ~DoorReach() = default;
  virtual bool ReachDoor(const base::Context& ctx, const std::vector<windowswfp::Endpoint>& eps) = 0;
};

// The status's protected flag: the listed filters hold the machine closed and the machine
// holds a route plan that carries everything.
bool statusProtected(Firewall& fw, bool have_plan, const windowsroute::Plan& plan);

// Whether an error says the control plane approved no transport, through any wrapping.
inline bool noApprovedTransport(const base::Error& err) {
  return base::Is(err, ErrNoApprovedTransport);
}

}  // namespace numir::windowsfsm
