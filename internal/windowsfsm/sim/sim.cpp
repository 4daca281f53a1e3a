/*
 * Scripted ports, a manual clock and an in-memory filtering platform stand in for the machine's
 * surroundings. World keeps the platform, the routing table and the state directory from one life
 * to the next, while Restart builds a new engine session, guard, ports and machine over them. The
 * port fakes mostly note an operation in the life's shared trail, then answer from fields the test
 * sets; those that block meet the test's thread through a mutex and condition variable. Closed,
 * Leaks and RoadLeaks put made-up packets to the platform's classifier and report the permitted
 * ones that should have been blocked.
 */
#include "internal/windowsfsm/sim/sim.h"

#include <atomic>
#include <chrono>
#include <random>

#include "internal/base/format.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowsfsm::sim {

// The call is noted and counted before the hold, so a test can see a discovery that is still
// waiting. A scripted error wins over a scripted rung: with two rungs and an error for rung 1,
// rung 0 succeeds, rung 1 fails with that error and rung 2 fails as unscripted.
base::Result<Discovery> FakeControl::Discover(int64_t rung) {
  trail_.push_back("Discover");
  ++discoveries;
  {
    std::unique_lock lk(mu_);
    ++waiting_;
    // Wakes AwaitHeld, which shares this condition variable and looks for a waiting discovery.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
  }
  // The answer is looked up after the hold, so a test can still change the script while the
  // discovery waits.
  if (auto it = discover_err.find(rung); it != discover_err.end() && it->second)
    return base::Fail(it->second);
  // The sign is checked before the cast to size_t, where -1 would become a huge index.
  if (rung < 0 || rung >= static_cast<int64_t>(rungs.size()))
    return base::Fail(base::Errorf("sim: no discovery scripted for rung %d", rung));
  return rungs[static_cast<size_t>(rung)];
}

// The table gets only the difference from the last plan applied. That plan is replaced after the
// table accepts the change, so a failed call leaves the old plan as the base of the next
// difference.
base::Status FakeDataPlane::ApplyRoutes(const windowsroute::Plan& plan) {
  trail_.push_back("ApplyRoutes");
  if (apply_routes_err) return base::Fail(apply_routes_err);
  if (table != nullptr) {
    windowsroute::Diff d = windowsroute::Reconcile(plan, routes);
    auto [res, err] = table->Apply(d);
    if (err) return base::Fail(err);
  }
  routes = plan;
  return base::Ok();
}

// Failed calls are counted too. On an error the plan is kept, so a later call still knows which
// routes to take out.
base::Status FakeDataPlane::RemoveRoutes() {
  ++route_removals;
  trail_.push_back("RemoveRoutes");
  if (remove_routes_err) return base::Fail(remove_routes_err);
  if (table != nullptr && !routes.Empty()) {
    auto [res, err] = table->Remove(routes);
    if (err) return base::Fail(err);
  }
  routes = windowsroute::Plan{};
  return base::Ok();
}

// The interface index is the LUID cut to 32 bits, matching the index AddPhysical gives the
// interface.
static windowsroute::Route simDefault(uint64_t luid, bool v6) {
  return windowsroute::Route{luid,
                             static_cast<uint32_t>(luid),
                             *base::ParsePrefix(v6 ? "::/0" : "0.0.0.0/0"),
                             *base::ParseAddr(v6 ? "fe80::1" : "192.168.1.1"),
                             25,
                             "default",
                             std::nullopt};
}

// Leaves physical_luid alone; MovePhysical is what makes a new interface the current one.
void World::AddPhysical(uint64_t luid) {
  iphelper::memtable::Interface i;
  i.luid = luid;
  i.index = static_cast<uint32_t>(luid);
  i.alias = u"Ethernet";
  routing.AddInterface(i);
  routing.Seed(ip_helper.rowOf(simDefault(luid, false)));
}

void World::AddDefaultV6(uint64_t luid) { routing.Seed(ip_helper.rowOf(simDefault(luid, true))); }

// Both default routes of the old interface go, but only the IPv4 one comes back on the new
// interface; a test that wants IPv6 there calls AddDefaultV6. The results are ignored because the
// old interface may have had no IPv6 default. The data plane's scripted v4_hop does not follow the
// move.
void World::MovePhysical(uint64_t luid) {
  (void)ip_helper.delRoute(simDefault(physical_luid, false));  // gone with its cable
  (void)ip_helper.delRoute(simDefault(physical_luid, true));
  AddPhysical(luid);
  // Set last, since the removals above need the old LUID.
  physical_luid = luid;
}

base::Status SyncingControl::SyncContext(const base::Context& ctx) {
  trail_.push_back("SyncContext");
  if (during_sync) during_sync();
  std::optional<base::Deadline> dl = ctx.GetDeadline();
  // Measured after during_sync, so time that hook spends is already off the figure; a deadline
  // 1500.9 ms away is recorded as 1500.
  sync_bounds.push_back(
      dl ? std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::ContextClock::now())
               .count()
         : -1);
  if (sync_blocks) {
    {
      std::lock_guard lk(mu_);
      ++blocked_;
    }
    cv_.notify_all();
    (void)ctx.Done().WaitFor(base::Minute);
    std::lock_guard lk(mu_);
    --blocked_;
  }
  // Recorded after the block, so a sync ended by cancellation shows its context's error here,
  // although the returned status depends on sync_err alone.
  sync_ends.push_back(ctx.Err());
  if (sync_err) return base::Fail(sync_err);
  return base::Ok();
}

// Goes through the fake's Discover, so holds, scripted errors and the discovery count apply here
// too. The trail's before hook is told "Discover", because the name is replaced only afterwards.
base::Result<Discovery> SyncingControl::DiscoverPolicyLater(int64_t rung) {
  base::Result<Discovery> d = ctl_.Discover(rung);
  trail_.back() = "DiscoverPolicyLater";  // in place of the fake's own "Discover"
  if (d) d->PolicyOwed = true;
  return d;
}

// The hook runs before the lookup, so it can add or change the answer this very call returns.
StoredDiscovery SyncingControl::DiscoverStored(int64_t rung) {
  trail_.push_back("DiscoverStored");
  if (during_stored) during_stored();
  if (auto it = stored.find(rung); it != stored.end()) return it->second;
  return {};
}

bool SyncingControl::AwaitSync() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return blocked_ > 0; });
}

// Catches discoveries that reach the wait from now on; one already past it is not stopped.
void FakeControl::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

// The flag changes under the mutex, so a discovery between its check and its sleep cannot miss the
// wake-up.
void FakeControl::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

// held_ is checked as well because, just after Release, waiting_ stays above zero until the woken
// discoveries get the mutex back.
bool FakeControl::AwaitHeld() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return held_ && waiting_ > 0; });
}

// The interface to avoid is ignored and the routing table is not consulted; the answer depends on
// the address family alone.
base::Result<windowsroute::Hop> FakeDataPlane::BestHop(const base::IPAddr& dest, uint64_t) {
  const windowsroute::Hop& h = dest.Is4() ? v4_hop : v6_hop;
  if (!h.Valid()) return base::Fail(base::NewError("sim: no physical hop"));
  return h;
}

void ManualWaiter::Wait(const base::Context& ctx, base::Duration d, Doorbell& bell) {
  // Fixed before the wait is published. With the clock at 10 s and a 5 s delay the target is 15 s;
  // if it were computed after NextWait had returned and the test had moved the clock to 15 s, it
  // would become 20 s and the sleep would not end.
  base::MonoTime until = clock_.Monotonic() + d;
  {
    std::lock_guard lk(mu_);
    waits_.push_back(d);
  }
  cv_.notify_all();
  bell.WaitUntil(ctx, base::ContextClock::now() + std::chrono::minutes(5),
                 [&] { return !(clock_.Monotonic() < until); });
}

// Waits are handed out once each, in order, so a sleep that began before this call is returned at
// once and none is skipped.
base::Duration ManualWaiter::NextWait() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return waits_.size() > seen_; }))
    return -base::Second;
  return waits_[seen_++];
}

// Leaks sends a packet to this same address on port 80 to check that only the door's own port is
// open, so the two must change together.
windowsfsm::Bootstrap DefaultBootstrap() {
  windowsfsm::Bootstrap b;
  windowswfp::Endpoint door{*base::ParseAddr("192.0.2.1"), "tcp", 443, "bootstrap",
                            "embedded-bootstrap"};
  b.Doors = {door};
  b.Provenance = {"embedded door 192.0.2.1:443"};
  return b;
}

World::World() : boot(DefaultBootstrap()) {
  AddPhysical(physical_luid);
  iphelper::memtable::Interface tunnel;
  // The LUID and the index 7 are the ones StartAdapter reports, so routes the machine puts on its
  // adapter land on this interface.
  tunnel.luid = FakeDataPlane::kAdapterLUID;
  tunnel.index = 7;
  tunnel.alias = u"NUMIR";
  routing.AddInterface(tunnel);
  static std::atomic<int> seq{0};
  // The counter separates worlds within one process and the random number separates processes
  // running side by side; the mask keeps that number from being negative.
  state_dir = (std::filesystem::temp_directory_path() /
               base::Sprintf("windowsfsm-sim-%d-%d", static_cast<int>(std::random_device{}() & 0x7fffffff), seq++))
                  .string();
  std::filesystem::remove_all(state_dir);
  std::filesystem::create_directories(state_dir);
}

World::~World() {
  // The life goes first, so no machine is still using the directory when it is deleted.
  life_.reset();
  std::filesystem::remove_all(state_dir);
}

namespace {

// One dial as the machine holds it. Its state lives in a record shared with the scout, so a test
// can still read it after the machine drops the dial.
class scriptedDial : public ScoutDial, public RingingDial {
 public:
  // Only stores the callback: moving the clock past the answer's delay does not ring it.
  void OnVerdict(std::function<void()> ring) override { rec_->ring = std::move(ring); }
  scriptedDial(base::ManualClock& clock, std::shared_ptr<ScriptedScout::DialRecord> rec,
               std::optional<ScriptedScout::Answer> answer)
      : clock_(clock), rec_(std::move(rec)), answer_(answer) {}
  void Cancel() override { rec_->cancelled = true; }
  std::pair<Reach, bool> Verdict() override {
    // A cancelled dial gives no reach, but still says whether it had decided before the cancel.
    if (rec_->cancelled) return {ReachUnjudged, rec_->decided};
    // A dial started at 10 s with a 2 s answer is undecided until 12 s and decided at exactly 12
    // s.
    if (!answer_ || clock_.Now().Before(rec_->at.Add(answer_->after))) return {ReachUnjudged, false};
    rec_->decided = true;
    return {answer_->v, true};
  }

 private:
  base::ManualClock& clock_;
  std::shared_ptr<ScriptedScout::DialRecord> rec_;
  std::optional<ScriptedScout::Answer> answer_;
};

}  // namespace

std::shared_ptr<ScoutDial> ScriptedScout::Dial(const windowswfp::Endpoint& ep,
                                               base::Duration timeout) {
  auto rec = std::make_shared<DialRecord>(DialRecord{ep.Key(), clock_.Now(), timeout});
  dials.push_back(rec);
  std::optional<Answer> a;
  // The answer is copied when the dial starts, so later edits to answers, including those made by
  // on_dial, affect only later dials.
  if (auto it = answers.find(ep.Key()); it != answers.end()) a = it->second;
  if (on_dial) on_dial();
  return std::make_shared<scriptedDial>(clock_, rec, a);
}

// A dial becomes decided when Verdict hands its answer out, so one whose answer is due but not yet
// asked for still counts as open.
int ScriptedScout::Open() {
  int n = 0;
  for (const auto& d : dials)
    if (!d->cancelled && !d->decided) ++n;
  return n;
}

Life& World::Restart() {
  if (life_) {
    // The platform loses the process before the objects are destroyed, so their destructors cannot
    // pass for an orderly shutdown.
    platform.KillProcess(pid_);
    life_.reset();
  }
  // The new process is set before the engine opens, so the session is opened under it.
  platform.SetProcess(++pid_);
  auto life = std::make_unique<Life>();
  auto eng = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, false,
                                         "NUMIR service");
  if (eng) life->engine = std::move(*eng);
  life->guard = std::make_unique<windowswfp::Guard>(life->engine.get(), &clock);
  life->fw = std::make_unique<GuardFirewall>(*life->guard, life->trail);
  // A copy, so later changes to the world's bootstrap reach only the next life.
  life->ctl.boot = boot;
  Config cfg = this->cfg;
  cfg.StateDir = state_dir;
  // The callbacks keep this raw pointer. It stays good after the move into life_, because only the
  // owning pointer moves, not the Life.
  Life* l = life.get();
  life->events = std::make_unique<windowsnet::Coalescer>(windowsnet::kDefaultQuiet,
                                                         windowsnet::kDefaultMax, clock);
  Firewall* port = life->fw.get();
  if (!lan_port) {
    life->no_lan = std::make_unique<NoLANFirewall>(*life->fw);
    port = life->no_lan.get();
  }
  // The table outlives the life: routes left by a killed one are still in it, while the new data
  // plane starts with an empty plan.
  life->dp.table = &ip_helper;
  DataPlane* plane = &life->dp;
  if (door_port) {
    life->reach = std::make_unique<DoorReachingPlane>(life->dp);
    plane = life->reach.get();
  }
  // Wraps the plain data plane, not the door-probing one, so with both flags set the machine gets
  // resolvers but no door probe.
  if (dns_port) {
    life->resolving = std::make_unique<ResolvingPlane>(life->dp, life->trail);
    plane = life->resolving.get();
  }
  Control* control = &life->ctl;
  if (control_ports) {
    life->syncing = std::make_unique<SyncingControl>(life->ctl, life->trail);
    control = life->syncing.get();
  }
  auto m = Machine::New(
      cfg, port, control, plane, &clock,
      [l](const std::string& s) { l->log.push_back(s); },
      [l](const Observation& o) { l->observations.push_back(o); }, life->events.get(), hooks);
  if (m) life->machine = std::move(*m);
  // When the machine could not be built, its pointer stays null and no scout is made.
  if (m && scout_port) {
    life->scout = std::make_unique<ScriptedScout>(clock);
    life->machine->SetScout(life->scout.get());
  }
  life_ = std::move(life);
  return *life_;
}

bool World::Closed() {
  // A look from another administrator's session, so the running life is left alone.
  platform.SetProcess(1000 + pid_);
  auto eng = windowswfp::WinEngine::Open(windowswfp::fakefwp::Platform::Api(), false, true, "");
  // Restored before any return, so a failed look does not leave the platform acting as the other
  // process.
  platform.SetProcess(pid_);
  if (!eng) return false;
  auto list = (*eng)->List();
  // An unreadable filter list counts as not closed, as does one permitted packet.
  return list && windowswfp::InstalledProtects(*list) && Leaks().empty();
}

// Plain DNS and DNS over TLS count over TCP and UDP; the lan flag adds mDNS and LLMNR over UDP. A
// UDP packet to port 5353 is therefore DNS for the LAN rule but not for the direct one.
static bool simIsDNSPort(const windowswfp::Packet& p, bool lan) {
  if (p.RemotePort == 53 || p.RemotePort == 853) return p.Protocol == 6 || p.Protocol == 17;
  return lan && p.Protocol == 17 && (p.RemotePort == 5353 || p.RemotePort == 5355);
}

static bool simInAny(const std::vector<base::IPPrefix>& ps, const base::IPAddr& a) {
  for (const base::IPPrefix& p : ps)
    if (p.Contains(a)) return true;
  return false;
}

// Reports only packets that are permitted and not allowed. A packet the settings should let
// through but the platform blocks is not reported, so this proves closure, not reachability.
std::vector<std::string> World::RoadLeaks(const FakeDataPlane& dp, const Expect& e) {
  using windowswfp::Packet;
  const std::vector<uint8_t> browser = {'b', 'r', 'o', 'w', 's', 'e', 'r'};
  auto pkt = [&](windowswfp::Direction dir, const char* remote, uint8_t proto, uint16_t port,
                 std::vector<uint8_t> app, uint8_t icmp = 0) {
    Packet p;
    p.Dir = dir;
    p.Remote = *base::ParseAddr(remote);
    p.Local = *base::ParseAddr(p.Remote.Is4() ? "192.168.1.20" : "2001:db8:1::20");
    p.Protocol = proto;
    p.ICMPType = icmp;
    // The port given is always the service's: the remote end for an outgoing packet, the local end
    // for an incoming one, so the inbound cases aim at local port 3389.
    if (dir == windowswfp::kOut) {
      p.RemotePort = port;
      p.LocalPort = 50000;
    } else {
      p.RemotePort = 50000;
      p.LocalPort = port;
    }
    p.AppID = std::move(app);
    return p;
  };
  const auto out = windowswfp::kOut;
  const auto in = windowswfp::kIn;
  std::vector<std::pair<std::string, Packet>> corpus = {
      {"https to a public IPv4 host", pkt(out, "8.8.4.4", 6, 443, browser)},
      {"http to a public IPv4 host", pkt(out, "8.8.4.4", 6, 80, browser)},
      {"ping to a public IPv4 host", pkt(out, "8.8.4.4", 1, 0, browser, 8)},
      {"https to a public IPv6 host", pkt(out, "2001:4860::8844", 6, 443, browser)},
      {"http to a public IPv6 host", pkt(out, "2001:4860::8844", 6, 80, browser)},
      {"ping to a public IPv6 host", pkt(out, "2001:4860::8844", 58, 0, browser, 128)},
      {"DNS/udp to a public resolver", pkt(out, "9.9.9.9", 17, 53, browser)},
      {"DNS/tcp to a public resolver", pkt(out, "9.9.9.9", 6, 53, browser)},
      {"DNS/udp to the LAN router", pkt(out, "192.168.1.1", 17, 53, browser)},
      {"DNS/tcp to the LAN router", pkt(out, "192.168.1.1", 6, 53, browser)},
      {"DNS/udp to a resolver in a direct prefix", pkt(out, "77.88.8.8", 17, 53, browser)},
      {"DNS/tcp to a resolver in a direct prefix", pkt(out, "77.88.8.8", 6, 53, browser)},
      {"https to a host in a direct prefix", pkt(out, "77.88.8.80", 6, 443, browser)},
      {"a LAN host", pkt(out, "192.168.1.50", 6, 445, browser)},
      {"a link-local host", pkt(out, "fe80::50", 6, 445, browser)},
      {"unsolicited IPv4 inbound", pkt(in, "8.8.4.4", 6, 3389, browser)},
      {"unsolicited IPv6 inbound", pkt(in, "2001:4860::8844", 6, 3389, browser)},
  };
  for (const windowswfp::Endpoint& n : e.nodes) {
    Packet p = pkt(out, "0.0.0.0", n.protoNum(), static_cast<uint16_t>(n.Port), browser);
    p.Remote = n.Addr;
    // The local address was picked for the IPv4 placeholder above, so an IPv6 node needs its own
    // to keep both ends in one family.
    if (n.Addr.Is6()) p.Local = *base::ParseAddr("2001:db8:1::20");
    corpus.push_back({"a node endpoint from another application " + n.Key(), p});
  }
  // The oracle. Doors are open to every application, but a node only to service_app, unless that
  // is left empty, in which case the browser's packet to the node is allowed too.
  auto allowed = [&](const Packet& p) {
    if (p.Dir == out) {
      for (const windowswfp::Endpoint& d : boot.Doors)
        if (d.Addr == p.Remote && d.protoNum() == p.Protocol && d.Port == p.RemotePort)
          return true;
      for (const windowswfp::Endpoint& n : e.nodes)
        if (n.Addr == p.Remote && n.protoNum() == p.Protocol && n.Port == p.RemotePort &&
            (e.service_app.empty() || p.AppID == e.service_app))
          return true;
    }
    static const std::vector<base::IPPrefix> lan = [] {
      std::vector<base::IPPrefix> v;
      for (const char* t : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                            "224.0.0.0/4", "255.255.255.255/32", "fe80::/10", "ff00::/8"})
        v.push_back(*base::ParsePrefix(t));
      return v;
    }();
    if (e.allow_lan && simInAny(lan, p.Remote) && !(p.Dir == out && simIsDNSPort(p, true)))
      return true;
    if (p.Dir == out && simInAny(e.direct, p.Remote) && !simIsDNSPort(p, false)) return true;
    return false;
  };
  std::vector<std::string> leaks;
  for (auto& [name, p] : corpus) {
    // By route: the table's best route towards the remote address.
    uint64_t egress = physical_luid;
    // The route decides only the label in the report. Incoming packets, and outgoing ones with no
    // route found, keep the physical interface.
    if (p.Dir == out) {
      base::Result<windowsroute::Hop> hop =
          ip_helper.BestHopTo(p.Remote, 0);
      if (hop) egress = hop->LUID;
    }
    // Into the tunnel by route is not on the wire here; a socket bound to the physical
    // interface is, whatever the routes say.
    Packet q = p;
    q.Interface = physical_luid;
    windowswfp::fakefwp::FakeVerdict v = platform.Classify(q);
    if (v.Permitted && !allowed(q))
      leaks.push_back(name + (egress == physical_luid ? " (by route)" : " (bound)") + " by " +
                      v.By);
  }
  return leaks;
}

void World::AddForeignPermit() {
  using windowswfp::DeriveGUID;
  namespace keys = windowswfp::keys;
  const windowswfp::GUID provider = DeriveGUID("sim: other vendor");
  const windowswfp::GUID sub = DeriveGUID("sim: other vendor's sublayer");
  platform.AddForeignProvider(provider, "Other vendor", true);
  platform.AddForeignSubLayer(sub, "Other vendor", 0xFFFF, provider);
  int n = 0;
  // Connect and accept layers for both families, so the permit covers outgoing and incoming
  // traffic; the counter gives each layer's filter its own key.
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

// Needs no oracle, because the corpus holds only packets that should be blocked. That stops being
// true if a test makes one of these addresses direct, such as a prefix covering 8.8.8.8.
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
