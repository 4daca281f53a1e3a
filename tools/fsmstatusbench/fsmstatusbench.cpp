// Time of a status read and of the acceptance path of a connected machine whose platform holds
// other vendors' filters, which every listing of ours walks. Build without sanitizers for
// meaningful figures, e.g.
//   cmake -S . -B out/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUMIR_TESTS=OFF
//   ninja -C out/rel tools/fsmstatusbench/fsmstatusbench && out/rel/tools/fsmstatusbench/fsmstatusbench [N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/splitcore/plan.h"
#include "internal/splitcore/prefix.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/sim.h"
#include "internal/windowswfp/wfp_guids.h"

namespace {

using namespace numir;
namespace fsm = numir::windowsfsm;

// Returns the mean wall time of one op in nanoseconds. The loop tests the time after the call, so
// iters is at least 1 and the division holds even when a single op outlasts min_ms. An op of 3000
// ns runs about 500000 times in the default 1500 ms.
double NsPerOp(const std::function<void()>& op, int min_ms = 1500) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; i++) op();  // warm up
  long iters = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    op();
    ++iters;
    // The clock is read after every op, so the cost of that read is part of the mean.
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(min_ms));
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(iters);
}

// n permits of another vendor in a sublayer of its own, spread over the connect layers.
void AddForeign(fsm::sim::World& w, int n) {
  namespace keys = windowswfp::keys;
  const windowswfp::GUID provider = windowswfp::DeriveGUID("bench: other vendor");
  const windowswfp::GUID sub = windowswfp::DeriveGUID("bench: other vendor's sublayer");
  w.platform.AddForeignProvider(provider, "Other vendor", true);
  w.platform.AddForeignSubLayer(sub, "Other vendor", 0x10, provider);
  const windowswfp::GUID layers[] = {keys::kLayerAleAuthConnectV4, keys::kLayerAleAuthConnectV6,
                                     keys::kLayerAleAuthRecvAcceptV4,
                                     keys::kLayerAleAuthRecvAcceptV6};
  // Round robin over the four layers: n = 5000 puts 1250 filters in each, n = 6 gives 2, 2, 1, 1.
  // The modulus has to follow the length of layers. With n zero or negative no filter is added,
  // only the provider and the sublayer.
  for (int i = 0; i < n; ++i) {
    windowswfp::fakefwp::FakeFilter f;
    // The index goes into the name so that each filter's key is derived from a different string.
    f.Key = windowswfp::DeriveGUID(base::Sprintf("bench: other vendor's permit %d", i));
    f.Name = "other vendor's permit";
    f.Provider = provider;
    f.Layer = layers[i % 4];
    f.SubLayer = sub;
    f.WeightType = windowswfp::abi::FWP_UINT64;
    f.Weight = 10;
    f.Action = windowswfp::abi::FWP_ACTION_PERMIT;
    w.platform.AddForeignFilter(f);
  }
}

// A store to a volatile is a side effect the compiler must keep, so the measured results count as
// used.
volatile bool sink;

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which measures the machine without foreign filters.
  const int foreign = argc > 1 ? std::atoi(argv[1]) : 5000;
  fsm::sim::World w;
  splitcore::PlanInput split;
  split.Base = "77.88.8.0/24";
  w.boot.Split = *splitcore::BuildPlan(split);
  w.boot.Policy = {"embedded-infra", "A", "complement", {*splitcore::ParsePrefix("77.88.8.0/24")}};
  (void)base::WriteFile(w.state_dir + "/desired.json",
                        "{\"version\":1,\"protection\":\"on\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}",
                        0644);
  fsm::sim::Life& l = w.Restart();
  fsm::Discovery d;
  d.Node = {*base::ParseAddr("198.51.100.10"), "udp", 51820, "node", "signed-document"};
  d.NodeID = "node-1";
  d.TransportID = "awg-0";
  d.Rungs = 1;
  d.MTU = 1380;
  d.ConfigJSON = "{}";
  d.Split = w.boot.Split;
  d.Policy = w.boot.Policy;
  d.Inner = {*base::ParsePrefix("10.8.0.2/32")};
  l.ctl.rungs = {d};
  if (!l.machine->Startup()) return 1;
  // At most 20 steps, so a machine that never connects ends in the check below instead of hanging.
  // A handshake is fed before a step only while the state is CONNECTING, stamped with the
  // simulated clock.
  for (int i = 0; i < 20 && l.machine->state() != fsm::CONNECTED; ++i) {
    if (l.machine->state() == fsm::CONNECTING) l.dp.Handshake(w.clock.Now(), 1000);
    (void)l.machine->Advance(base::Background());
  }
  if (l.machine->state() != fsm::CONNECTED || !l.machine->Status().protected_) {
    std::fprintf(stderr, "the machine did not connect protected: %s\n",
                 l.machine->state().c_str());
    for (const std::string& line : l.log) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  // Added only once the machine is connected: the connect runs without these filters, both
  // measurements with them.
  AddForeign(w, foreign);
  std::printf("%d foreign filters, %lld of ours\n", foreign,
              static_cast<long long>(l.fw->Status().Installed));
  // Nanoseconds over 1000 print as microseconds: 2500 becomes 2.5.
  std::printf("Status          %10.1f us/op\n",
              NsPerOp([&] { sink = l.machine->Status().protected_; }) / 1000);
  std::printf("AcceptancePath  %10.1f us/op\n",
              NsPerOp([&] { sink = l.machine->AcceptancePath().first.FailClosed; }) / 1000);
  return 0;
}
