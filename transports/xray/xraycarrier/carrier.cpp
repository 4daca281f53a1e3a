#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/clientladder/memory.h"
#include "internal/localpeer/localpeer.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::xraycarrier {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// The engine's hello hook is ours from process start.
const bool kHookSet = (xengine::SetHelloSpecHook(ownHello), true);

base::Clock& ClockOr(base::Clock* c) { return c ? *c : base::SystemClock(); }

// Only the engine's own loopback socket may send to a carrier.
bool acceptLocal(const base::AddrPort& from, const std::function<uint16_t()>& port_of) {
  if (!port_of) return true;
  uint16_t port = port_of();
  if (port == 0) return false;
  return from.Port() == port && from.Addr().Unmap().IsLoopback();
}

// ---- the instance table ----

struct instEntry {
  std::shared_ptr<xengine::Instance> inst;
  int64_t refs = 0;
  base::MonoTime used;
};

std::mutex g_inst_mu;
std::map<std::string, instEntry> g_instances;

void evictLocked() {
  while (g_instances.size() >= 7) {
    auto victim = g_instances.end();
    for (auto it = g_instances.begin(); it != g_instances.end(); ++it)
      if (it->second.refs == 0 && (victim == g_instances.end() || it->second.used < victim->second.used)) victim = it;
    if (victim == g_instances.end()) return;
    victim->second.inst->Close();
    g_instances.erase(victim);
  }
}

Result<std::shared_ptr<xengine::Instance>> acquireInstance(const std::string& key, std::string_view family,
                                                          std::string_view endpoint, const params& p,
                                                          base::Clock& clock) {
  {
    std::lock_guard lk(g_inst_mu);
    if (auto it = g_instances.find(key); it != g_instances.end()) {
      it->second.refs++;
      it->second.used = clock.Monotonic();
      return it->second.inst;
    }
  }
  NUMIR_TRY(xengine::Config cfg, buildConfig(family, endpoint, p));
  NUMIR_TRY(std::shared_ptr<xengine::Instance> inst, xengine::Instance::New(std::move(cfg)));
  if (auto st = inst->Start(); !st) {
    inst->Close();
    return Fail(st.error());
  }
  std::lock_guard lk(g_inst_mu);
  if (auto it = g_instances.find(key); it != g_instances.end()) {
    inst->Close();
    it->second.refs++;
    it->second.used = clock.Monotonic();
    return it->second.inst;
  }
  g_instances[key] = instEntry{inst, 1, clock.Monotonic()};
  evictLocked();
  return inst;
}

void releaseInstance(const std::string& key, base::Clock& clock) {
  std::lock_guard lk(g_inst_mu);
  auto it = g_instances.find(key);
  if (it == g_instances.end()) return;
  it->second.refs = std::max<int64_t>(0, it->second.refs - 1);
  it->second.used = clock.Monotonic();
  evictLocked();
}

class xrayCarrier;

// One association: its task (the dial, then the writer), its context, and, under the
// carrier's mu, its connection and what became of it.
struct assocRec {
  base::CancelableContext ctx;
  std::shared_ptr<xengine::PacketConn> conn;
  bool answered = false;  // a datagram came back over it
  bool dropped = false;   // its end has been counted
  bool ended = false;     // under the carrier's ownMu: its task is over, no more first hops
};

}  // namespace
base::Duration dialDelay(int64_t attempt, const std::string& endpoint);
namespace {

// ---- the watch table ----

std::mutex g_watch_mu;
std::map<std::string, std::vector<std::weak_ptr<xrayCarrier>>> g_watch;

std::vector<std::shared_ptr<xrayCarrier>> waiters(const std::string& endpoint) {
  std::vector<std::shared_ptr<xrayCarrier>> out;
  std::lock_guard lk(g_watch_mu);
  auto it = g_watch.find(endpoint);
  if (it == g_watch.end()) return out;
  for (auto& w : it->second)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

// ---- the dialer ----

std::mutex g_dialer_mu;
carrier::DialFunc g_installed;  // the latest non-empty Dial of a start, for dials without an owner
bool g_platform_installed = false;

// The carrier and the association a dial is made for.
struct dialTag {
  std::weak_ptr<xrayCarrier> carrier;
  std::weak_ptr<assocRec> assoc;
};
const base::ContextKey<dialTag> dialOwner{"xray-dial-owner"};

// Local datagrams kept while an association is being dialled; later ones are dropped.
constexpr size_t kHeldWhileDialling = 16;
// Each step of an association's opening when the start gives no time-out for it.
constexpr base::Duration kDefaultStepTimeout = 10 * base::Second;

class platformDialer : public xengine::SystemDialer {
 public:
  Result<base::Conn> Dial(const base::Context& ctx, const std::optional<base::AddrPort>& source,
                          const xengine::Destination& dest, const xengine::SocketSettings& sockopt) override;
  std::optional<base::IPAddr> DestIpAddress() const override { return std::nullopt; }
};

void installDialer(const carrier::Spec& spec) {
  std::lock_guard lk(g_dialer_mu);
  if (spec.Dial) g_installed = spec.Dial;
  if (!g_platform_installed) {
    xengine::UseAlternativeSystemDialer(std::make_shared<platformDialer>());
    g_platform_installed = true;
  }
}

// ---- the carrier ----

struct stages {
  std::atomic<int64_t> dialAt{0}, connAt{0}, upAt{0}, downAt{0}, lastUpAt{0};
  std::atomic<int64_t> summedRx{0};
  static void mark(std::atomic<int64_t>& t, int64_t now) {
    int64_t zero = 0;
    t.compare_exchange_strong(zero, now);
  }
};

class xrayCarrier : public carrier::Carrier, public std::enable_shared_from_this<xrayCarrier> {
 public:
  xrayCarrier(base::Clock& clock, const std::string& family, const carrier::Spec& spec, std::string key,
              std::shared_ptr<xengine::Instance> inst, base::UDPSocket local, base::AddrPort target,
              std::vector<std::string> secrets)
      : sctx(base::WithCancel(base::Background())),
        instKey(std::move(key)),
        family(family),
        inst(std::move(inst)),
        local(std::move(local)),
        target(std::move(target)),
        observe(spec.Observe),
        logf(spec.LogTo),
        dest(spec.Endpoint),
        accept(spec.AcceptFrom),
        dialFn(spec.Dial),
        limits{spec.ConnectTimeout.ns > 0 ? spec.ConnectTimeout : kDefaultStepTimeout,
               spec.TransportTimeout.ns > 0 ? spec.TransportTimeout : kDefaultStepTimeout},
        meter(&clock),
        secrets(std::move(secrets)),
        clock_(clock) {}

  ~xrayCarrier() override {
    (void)Close();
    // Left joinable only when Close ran on the association's own task, which is ending now.
    if (task_.joinable()) task_.detach();
  }

  void Run() {
    reader_ = std::thread([self = shared_from_this()] { self->fromEngine(); });
  }

  Status Close() override {
    std::vector<base::Conn> own;
    {
      std::lock_guard lk(ownMu);
      if (closed.exchange(true)) return Ok();
    }
    if (logf && st.dialAt.load() != 0) logf("carrier summary: " + summary("closed"));
    sctx.cancel();
    closeOwned();
    (void)local.Close();  // ends the reader
    std::shared_ptr<assocRec> l;
    {
      std::lock_guard lk(mu);
      l = std::move(link);
    }
    if (l) l->conn->Close();
    {
      std::lock_guard lk(g_watch_mu);
      auto it = g_watch.find(dest);
      if (it != g_watch.end()) {
        auto& v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [this](const std::weak_ptr<xrayCarrier>& w) {
                                 auto c = w.lock();
                                 return !c || c.get() == this;
                               }),
                v.end());
        if (v.empty()) g_watch.erase(it);
      }
    }
    releaseInstance(instKey, clock_);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    // The reader is gone, so no task starts after this one; each task joined the one before.
    std::thread t;
    {
      std::lock_guard lk(mu);
      t = std::move(task_);
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        std::lock_guard lk(mu);
        task_ = std::move(t);
      } else {
        t.join();
        tasksJoined++;
      }
    }
    return Ok();
  }

  std::string LocalAddr() override { return base::Sprintf("127.0.0.1:%d", local.LocalAddr().Port()); }
  carrier::Stats Stats() override {
    auto s = meter.Snapshot();
    s.foreignDropped = foreign.load();
    return s;
  }
  bool Up() override { return !closed.load() && upSeen.load(); }

  // Called by the platform dialer: an error when the hop must be closed instead.
  Error ownConn(const base::Conn& c, const std::shared_ptr<assocRec>& a) {
    std::lock_guard lk(ownMu);
    if (closed.load()) return ErrClosedWhileConnecting;
    if (!a || a->ended) return ErrAssociationEnded;
    owned.push_back({c, a.get()});
    return Error();
  }
  void connected(const Error& err) {
    if (err) {
      Error s = scrubErr(err, secrets);
      meter.Failed(s);
      if (observe) observe(std::string(carrier::kStageConnect), s);
      return;
    }
    stages::mark(st.connAt, Now());
    if (observe) observe(std::string(carrier::kStageConnect), Error());
  }

  base::CancelableContext sctx;
  const std::string instKey, family;
  std::shared_ptr<xengine::Instance> inst;
  base::UDPSocket local;
  localpeer::EngineSender toLocal;
  const base::AddrPort target;
  const carrier::Observer observe;
  const std::function<void(const std::string&)> logf;
  const std::string dest;
  const std::function<uint16_t()> accept;
  const carrier::DialFunc dialFn;
  const xengine::DialLimits limits;
  std::atomic<int64_t> foreign{0};
  carrier::Meter meter;
  std::mutex mu;
  std::shared_ptr<assocRec> link;
  base::AddrPort peer;
  std::atomic<bool> closed{false}, upSeen{false};
  bool dialing = false;
  stages st;
  const std::vector<std::string> secrets;
  std::mutex ownMu;
  struct ownedHop {
    base::Conn conn;
    const assocRec* assoc;
  };
  std::vector<ownedHop> owned;
  // Association tasks started and joined (a view for tests).
  std::atomic<int64_t> tasksStarted{0}, tasksJoined{0};

 private:
  int64_t Now() { return clock_.Now().UnixNano(); }

  void closeOwned() {
    std::vector<ownedHop> cs;
    {
      std::lock_guard lk(ownMu);
      cs.swap(owned);
    }
    for (auto& c : cs) (void)c.conn.Close();  // may already be closed by the engine
  }

  // The end of an association's task: what is still connecting for it is abandoned, and its
  // first hops are closed and forgotten.
  void finish(const std::shared_ptr<assocRec>& a) {
    a->ctx.cancel();
    std::vector<base::Conn> cs;
    {
      std::lock_guard lk(ownMu);
      a->ended = true;
      for (auto it = owned.begin(); it != owned.end();) {
        if (it->assoc == a.get()) {
          cs.push_back(std::move(it->conn));
          it = owned.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : cs) (void)c.Close();  // may already be closed by the engine
  }

  // One more failed attempt (under mu): the next dial waits the ladder's retry delay.
  void paceLocked() {
    fails_++;
    retry_at_ = clock_.Monotonic() + dialDelay(fails_ + 1, dest);
  }

  void stage(const Error& err) {
    if (observe) observe(std::string(carrier::kStageTransport), err);
  }

  void fail(const Error& err) {
    if (!err) return;
    Error s = scrubErr(err, secrets);
    stage(s);
    if (logf) logf(base::Sprintf("%s carrier %s: %v", family, dest, s));
  }

  void fromEngine() {
    // Every datagram already queued is taken per wake-up, a syscall for the lot. One byte
    // more than the largest datagram carried per slot, so that a longer one shows and is
    // dropped whole rather than sent cut.
    // Where the socket coalesces the engine's segmented runs, a slot holds a whole run (up to
    // 64 datagrams); a slot's pages are touched only as far as what lands in it.
    const bool coalesced = local.EnableOffload().receive;
    const size_t kSlot = coalesced ? 65536 : 2049;
    constexpr size_t kBatch = 32;
    std::vector<uint8_t> bufs(kSlot * kBatch);
    std::array<base::UDPMessage, kBatch> msgs;
    for (size_t i = 0; i < kBatch; i++) msgs[i].buf = std::span<uint8_t>(bufs.data() + i * kSlot, kSlot);
    // The datagrams of one wake-up bound for the same association leave in one write.
    std::vector<std::span<const uint8_t>> run;
    std::shared_ptr<assocRec> to;
    while (true) {
      auto got = local.RecvMany(msgs);
      if (!got) return;
      for (size_t i = 0; i < *got; i++) {
        // A run's datagrams are its segment's size, the last one perhaps shorter.
        if (msgs[i].segment > 2048) continue;
        base::ForEachDatagram(msgs[i], [&](std::span<const uint8_t> d) {
          std::shared_ptr<assocRec> a = fromEngineOne(msgs[i].addr, d);
          if (!a) return;
          if (a != to && !run.empty()) {
            (void)send(to, run);
            run.clear();
          }
          to = a;
          run.push_back(d);
        });
      }
      if (!run.empty()) (void)send(to, run);
      run.clear();
      to.reset();
    }
  }

  // The association a datagram from the engine goes to now, or none when it is dropped,
  // held for a dial under way or starts one.
  std::shared_ptr<assocRec> fromEngineOne(const base::AddrPort& from, std::span<const uint8_t> d) {
    if (d.empty() || d.size() > 2048) return nullptr;
    if (!acceptLocal(from, accept)) {
      foreign++;
      return nullptr;
    }
    std::lock_guard lk(mu);
    if (!peer.IsValid() || peer.Port() != from.Port()) peer = from;
    if (link) return link;
    if (dialing) {
      if (held_.size() < kHeldWhileDialling) held_.emplace_back(d.begin(), d.end());
    } else if (fails_ > 0 && clock_.Monotonic() < retry_at_) {
      // paced: the tunnel repeats what matters
    } else {
      startLocked(d);
    }
    return nullptr;
  }

  // Starts an association's task with the datagram that asked for it (under mu). The dial
  // runs there, so that the reader goes on reading while a slow node is dialled; the task
  // first joins the one before it, which has ended or is closing its first hops.
  void startLocked(std::span<const uint8_t> first) {
    dialing = true;
    held_.clear();
    held_.emplace_back(first.begin(), first.end());
    auto a = std::make_shared<assocRec>();
    a->ctx = base::WithCancel(sctx.ctx);
    tasksStarted++;
    task_ = std::thread([self = shared_from_this(), a, prev = std::move(task_)]() mutable {
      if (prev.joinable()) {
        prev.join();
        self->tasksJoined++;
      }
      self->associate(a);
      self->finish(a);
    });
  }

  bool send(const std::shared_ptr<assocRec>& a, std::span<const uint8_t> d) {
    const std::span<const uint8_t> one[] = {d};
    return send(a, one);
  }

  bool send(const std::shared_ptr<assocRec>& a, std::span<const std::span<const uint8_t>> ds) {
    if (auto w = a->conn->WriteBatch(ds); !w) {
      meter.Failed(scrubErr(w.error(), secrets));
      drop(a, w.error());
      return false;
    }
    for (auto d : ds) meter.Sent(int64_t(d.size()));
    int64_t now = Now();
    stages::mark(st.upAt, now);
    st.lastUpAt.store(now);
    return true;
  }

  // Ends a dial that gave no association (under mu).
  void unheldLocked() {
    dialing = false;
    held_.clear();
  }

  void associate(const std::shared_ptr<assocRec>& a) {
    stages::mark(st.dialAt, Now());
    base::Context ctx = base::WithValue(a->ctx.ctx, dialOwner, dialTag{weak_from_this(), a});
    auto r = inst->DialUDP(ctx, target, limits);
    if (!r) {
      {
        std::lock_guard lk(mu);
        unheldLocked();
        paceLocked();
      }
      meter.Failed(scrubErr(r.error(), secrets));
      fail(r.error());
      return;
    }
    std::shared_ptr<xengine::PacketConn> l(std::move(*r));
    bool gone;
    {
      std::lock_guard lk(mu);
      gone = closed.load();
      if (gone) {
        unheldLocked();
      } else {
        a->conn = l;
        meter.Dialed();
      }
    }
    if (gone) {
      l->Close();
      meter.Failed(scrubErr(ErrCarrierClosed, secrets));
      fail(ErrCarrierClosed);
      return;
    }
    if (!l->KeepsBoundaries()) {
      {
        std::lock_guard lk(mu);
        unheldLocked();
      }
      fail(ErrNoBoundaries);
      drop(a, Error());
      return;
    }
    // What waited for the dial goes first, in order; the reader writes to the association
    // itself once nothing is held.
    while (true) {
      std::deque<std::vector<uint8_t>> batch;
      {
        std::lock_guard lk(mu);
        if (held_.empty()) {
          dialing = false;
          link = a;
          break;
        }
        batch.swap(held_);
      }
      for (auto& d : batch) {
        if (!send(a, d)) {
          std::lock_guard lk(mu);
          unheldLocked();
          return;
        }
      }
    }
    toEngine(a);
  }

  void toEngine(const std::shared_ptr<assocRec>& a) {
    const std::shared_ptr<xengine::PacketConn>& l = a->conn;
    bool answered = false;
    xengine::Batch b;
    std::vector<base::UDPMessage> out;
    while (true) {
      if (auto r = l->ReadBatch(b); !r) {
        if (closed.load()) return;
        meter.Failed(scrubErr(r.error(), secrets));
        drop(a, r.error());
        return;
      }
      out.clear();
      base::AddrPort to;
      {
        std::lock_guard lk(mu);
        to = peer;
      }
      for (auto d : b.datagrams) {
        if (d.empty()) continue;
        if (!answered) {
          // The node answers over this association: its failures are forgotten.
          answered = true;
          std::lock_guard lk(mu);
          a->answered = true;
          fails_ = 0;
        }
        if (!upSeen.exchange(true)) {
          stages::mark(st.downAt, Now());
          stage(Error());
        }
        meter.Received(int64_t(d.size()));
        if (to.IsValid()) {
          base::UDPMessage m;
          m.buf = std::span<uint8_t>(const_cast<uint8_t*>(d.data()), d.size());
          m.addr = to;
          out.push_back(m);
        }
      }
      // The batch's datagrams in one call; a lost one is the tunnel's to repeat.
      if (!out.empty()) (void)toLocal.Send(local, out);
      b.Release();
    }
  }

  // An association that ends before the node answered over it counts as a failed attempt,
  // so that a node which takes associations and closes them is not dialled per datagram.
  void drop(const std::shared_ptr<assocRec>& a, const Error& err) {
    {
      std::lock_guard lk(mu);
      if (link == a) link.reset();
      if (!a->dropped) {
        a->dropped = true;
        if (!a->answered && !closed.load()) paceLocked();
      }
    }
    if (err && logf) {
      int64_t rx = meter.Snapshot().rxDatagrams;
      if (st.summedRx.exchange(rx) != rx) logf("carrier summary: " + summary("died"));
    }
    a->conn->Close();
    if (err) fail(err);
  }

  std::string between(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return "-";
    return base::Sprintf("%dms", (b - a) / 1000000);
  }
  std::string since(int64_t t) {
    if (t == 0) return "-";
    return base::Sprintf("%dms", (Now() - t) / 1000000);
  }

 public:
  std::string stallClass() {
    if (st.connAt.load() == 0) return "not_connected";
    if (st.downAt.load() == 0) return "no_answer";
    int64_t last = LastRx();
    int64_t from = last != 0 ? last : st.dialAt.load();
    if (Now() - from < 3 * int64_t(1000000000)) return "flowing";
    return "payload_silent";
  }

  std::string summary(const std::string& word) {
    carrier::Stats s = meter.Snapshot();
    return base::Sprintf(
        "%s assoc %s %s: dial->tcp %s, ->first up %s, ->first down %s; up %d dg, down %d dg, dials %d; last up %s "
        "ago, last down %s ago; %s; stall=%s",
        family, dest, word, between(st.dialAt.load(), st.connAt.load()), between(st.dialAt.load(), st.upAt.load()),
        between(st.dialAt.load(), st.downAt.load()), s.txDatagrams, s.rxDatagrams, s.dials, since(st.lastUpAt.load()),
        since(LastRx()), "socket=n/a", stallClass());
  }

 private:
  int64_t LastRx() {
    base::Time t = meter.Snapshot().lastRx;
    return t.IsZero() ? 0 : t.UnixNano();
  }

  base::Clock& clock_;
  std::thread reader_;
  // Under mu: the latest association's task, the datagrams waiting for its dial, and the
  // consecutive failed attempts with the time the next dial may start.
  std::thread task_;
  std::deque<std::vector<uint8_t>> held_;
  int64_t fails_ = 0;
  base::MonoTime retry_at_;
};

Result<base::Conn> platformDialer::Dial(const base::Context& ctx, const std::optional<base::AddrPort>& source,
                                        const xengine::Destination& dest, const xengine::SocketSettings& sockopt) {
  carrier::DialFunc fn;
  {
    std::lock_guard lk(g_dialer_mu);
    fn = g_installed;
  }
  std::shared_ptr<xrayCarrier> owner;
  std::shared_ptr<assocRec> assoc;
  if (const auto* t = ctx.Value(dialOwner)) {
    owner = t->carrier.lock();
    assoc = t->assoc.lock();
  }
  // A dial made for a carrier uses that carrier's own dial function (or none): another carrier
  // started later must not move this one's first hops. The latest installed one serves only
  // dials that carry no owner.
  if (owner) fn = owner->dialFn;
  base::Context dctx = ctx;
  base::CancelableContext linked;
  base::AfterFuncStop unlink;
  if (owner && !owner->sctx.ctx.IsDone()) {
    linked = base::WithCancel(ctx);
    dctx = linked.ctx;
    auto cancel = linked.cancel;
    unlink = base::AfterFunc(owner->sctx.ctx, [cancel] { cancel(); });
  }
  Result<base::Conn> r = (fn && dest.network == "tcp")
                             ? fn(dctx, "tcp", dest.HostPort())
                             : xengine::DefaultSystemDialer().Dial(dctx, source, dest, sockopt);
  if (linked.cancel) {
    unlink.StopAndWait();
    linked.cancel();
  }
  if (r && owner) {
    if (Error refused = owner->ownConn(*r, assoc)) {
      (void)r->Close();
      r = Fail(refused);
    }
  }
  std::vector<std::shared_ptr<xrayCarrier>> told;
  if (owner) told.push_back(owner);
  else told = waiters(dest.HostPort());
  for (auto& c : told) c->connected(r ? Error() : r.error());
  return r;
}

}  // namespace

base::Duration dialDelay(int64_t attempt, const std::string& endpoint) {
  return clientladder::DelayMs(attempt, "xray-dial:" + endpoint) * base::Millisecond;
}

Status adapter::Validate(const base::json::Raw& raw) {
  params p;
  NUMIR_TRY_STATUS(carrier::StrictJSON(raw, p));
  return normalise(p, family_);
}

Result<std::shared_ptr<carrier::Carrier>> adapter::Start(const base::Context&, const carrier::Spec& spec) {
  params p;
  NUMIR_TRY_STATUS(carrier::StrictJSON(spec.Params, p));
  NUMIR_TRY_STATUS(normalise(p, family_));
  installDialer(spec);
  base::Clock& clock = ClockOr(clock_);
  std::string key = instanceKey(family_, spec.Endpoint, p);
  auto inst = acquireInstance(key, family_, spec.Endpoint, p, clock);
  if (!inst) return Fail(Errorf("xray instance: %w", inst.error()));
  auto local = localpeer::Listen("127.0.0.1:0");
  if (!local) {
    releaseInstance(key, clock);
    return Fail(local.error());
  }
  auto hp = base::SplitHostPort(p.target).value();  // checked by normalise
  base::AddrPort target(base::ParseAddr(hp.host).value(), uint16_t(std::stoi(hp.port)));
  auto c = std::make_shared<xrayCarrier>(clock, family_, spec, key, std::move(*inst), std::move(*local), target,
                                         secretsOf(p));
  {
    std::lock_guard lk(g_watch_mu);
    g_watch[spec.Endpoint].push_back(c);
  }
  c->Run();
  return std::shared_ptr<carrier::Carrier>(c);
}

std::vector<std::shared_ptr<carrier::Adapter>> Adapters(base::Clock* clock) {
  (void)kHookSet;
  return {std::make_shared<adapter>("vision", clock), std::make_shared<adapter>("xhttp", clock)};
}

Held heldForTesting(carrier::Carrier& c) {
  auto& x = dynamic_cast<xrayCarrier&>(c);
  std::lock_guard lk(x.ownMu);
  int64_t started = x.tasksStarted.load();
  return Held{started, started - x.tasksJoined.load(), x.owned.size()};
}

size_t instancesForTesting() {
  std::lock_guard lk(g_inst_mu);
  return g_instances.size();
}

bool instanceHeldForTesting(const std::string& key) {
  std::lock_guard lk(g_inst_mu);
  return g_instances.count(key) > 0;
}

void resetInstancesForTesting() {
  std::lock_guard lk(g_inst_mu);
  for (auto& [k, e] : g_instances) e.inst->Close();
  g_instances.clear();
}

}  // namespace numir::xraycarrier
