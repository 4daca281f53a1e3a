#include "internal/windowsfsm/sim/sim.h"

#include <atomic>
#include <chrono>
#include <random>

#include "internal/base/format.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowsfsm::sim {

base::Result<Discovery> FakeControl::Discover(int64_t rung) {
  trail_.push_back("Discover");
  ++discoveries;
  {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
  }
  if (auto it = discover_err.find(rung); it != discover_err.end() && it->second)
    return base::Fail(it->second);
  if (rung < 0 || rung >= static_cast<int64_t>(rungs.size()))
    return base::Fail(base::Errorf("sim: no discovery scripted for rung %d", rung));
  return rungs[static_cast<size_t>(rung)];
}

void FakeControl::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeControl::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool FakeControl::AwaitHeld() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return held_ && waiting_ > 0; });
}

base::Result<windowsroute::Hop> FakeDataPlane::BestHop(const base::IPAddr& dest, uint64_t) {
  const windowsroute::Hop& h = dest.Is4() ? v4_hop : v6_hop;
  if (!h.Valid()) return base::Fail(base::NewError("sim: no physical hop"));
  return h;
}

void ManualWaiter::Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) {
  base::MonoTime until = clock_.Monotonic() + d;
  {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
  }
  cv_.notify_all();
  bell.WaitUntil(ctx, base::ContextClock::now() + std::chrono::minutes(5),
                 [&] { return !(clock_.Monotonic() < until); });
}

base::Duration ManualWaiter::NextWait() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return waits_.size() > seen_; }))
    return -base::Second;
  return waits_[seen_++];
}

windowsfsm::Bootstrap DefaultBootstrap() {
  windowsfsm::Bootstrap b;
  windowswfp::Endpoint door{*base::ParseAddr("192.0.2.1"), "tcp", 443, "bootstrap",
                            "embedded-bootstrap"};
  b.Doors = {door};
  b.Provenance = {"embedded door 192.0.2.1:443"};
  return b;
}

World::World() : boot(DefaultBootstrap()) {
  static std::atomic<int> seq{0};
  state_dir = (std::filesystem::temp_directory_path() /
               base::Sprintf("windowsfsm-sim-%d-%d", static_cast<int>(std::random_device{}() & 0x7fffffff), seq++))
                  .string();
  std::filesystem::remove_all(state_dir);
  std::filesystem::create_directories(state_dir);
}

World::~World() {
  life_.reset();
  std::filesystem::remove_all(state_dir);
}

Life& World::Restart() {
  if (life_) {
    platform.KillProcess(pid_);
    life_.reset();
  }
  platform.SetProcess(++pid_);
  auto life = std::make_unique<Life>();
  auto eng = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, false,
                                         "NUMIR service");
  if (eng) life->engine = std::move(*eng);
  life->guard = std::make_unique<windowswfp::Guard>(life->engine.get(), &clock);
  life->fw = std::make_unique<GuardFirewall>(*life->guard, life->trail);
  life->ctl.boot = boot;
  Config cfg = this->cfg;
  cfg.StateDir = state_dir;
  Life* l = life.get();
  life->events = std::make_unique<windowsnet::Coalescer>(windowsnet::kDefaultQuiet,
                                                         windowsnet::kDefaultMax, clock);
  Firewall* port = life->fw.get();
  if (!lan_port) {
    life->no_lan = std::make_unique<NoLANFirewall>(*life->fw);
    port = life->no_lan.get();
  }
  auto m = Machine::New(
      cfg, port, &life->ctl, &life->dp, &clock,
      [l](const std::string& s) { l->log.push_back(s); },
      [l](const Observation& o) { l->observations.push_back(o); }, life->events.get());
  if (m) life->machine = std::move(*m);
  life_ = std::move(life);
  return *life_;
}

bool World::Closed() {
  // A look from another administrator's session, so the running life is left alone.
  platform.SetProcess(1000 + pid_);
  auto eng = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, true, "");
  platform.SetProcess(pid_);
  if (!eng) return false;
  auto list = (*eng)->List();
  return list && windowswfp::InstalledProtects(*list) && Leaks().empty();
}

void World::AddForeignPermit() {
  using windowswfp::DeriveGUID;
  namespace keys = windowswfp::keys;
  const windowswfp::GUID provider = DeriveGUID("sim: other vendor");
  const windowswfp::GUID sub = DeriveGUID("sim: other vendor's sublayer");
  platform.AddForeignProvider(provider, "Other vendor", true);
  platform.AddForeignSubLayer(sub, "Other vendor", 0xFFFF, provider);
  int n = 0;
  for (const windowswfp::GUID& layer :
       {keys::kLayerAleAuthConnectV4, keys::kLayerAleAuthConnectV6,
        keys::kLayerAleAuthRecvAcceptV4, keys::kLayerAleAuthRecvAcceptV6}) {
    windowswfp::fakefwp::FakeFilter f;
    f.Key = DeriveGUID(base::Sprintf("sim: other vendor's permit %d", n++));
    f.Name = "other vendor's permit";
    f.Provider = provider;
    f.Layer = layer;
    f.SubLayer = sub;
    f.WeightType = windowswfp::abi::FWP_UINT64;
    f.Weight = 10;
    f.Action = windowswfp::abi::FWP_ACTION_PERMIT;
    platform.AddForeignFilter(f);
  }
}

std::vector<std::string> World::Leaks() const {
  auto out = [](const char* remote, uint8_t proto, uint16_t port) {
    windowswfp::Packet p;
    p.Dir = windowswfp::kOut;
    p.Remote = *base::ParseAddr(remote);
    p.Local = *base::ParseAddr(p.Remote.Is4() ? "192.168.1.20" : "2001:db8:1::20");
    p.Protocol = proto;
    p.RemotePort = port;
    p.LocalPort = 50000;
    p.Interface = 5;  // the physical interface, never the tunnel
    p.AppID = {'b', 'r', 'o', 'w', 's', 'e', 'r'};
    return p;
  };
  const windowswfp::Packet corpus[] = {
      out("8.8.8.8", 6, 443),   out("8.8.8.8", 17, 53),   out("2001:4860::8888", 6, 443),
      out("2001:4860::8888", 17, 53), out("192.0.2.1", 6, 80),  // a door's address, not its port
      out("198.51.100.7", 17, 51820),  // a node's endpoint from another application
  };
  std::vector<std::string> leaks;
  for (const windowswfp::Packet& p : corpus) {
    windowswfp::fakefwp::FakeVerdict v = platform.Classify(p);
    if (v.Permitted) leaks.push_back(p.String() + " by " + v.By);
  }
  return leaks;
}

}  // namespace numir::windowsfsm::sim
