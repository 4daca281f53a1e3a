#include <algorithm>
#include <map>

#include "internal/awgdevice/device.h"
#include "internal/awginproc/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::awginproc {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The process-wide table of running engines and the generation counter. Its mutex is the
// innermost lock: it is taken under an engine's mutex and never held while one is locked.
struct GenerationTable {
  std::mutex mu;
  int64_t counter = 0;
  struct Entry {
    std::weak_ptr<Engine> engine;
    const Engine* raw = nullptr;
    std::string iface;
  };
  std::map<int64_t, Entry> engines;
};

GenerationTable& Table() {
  static GenerationTable t;
  return t;
}

int64_t ClaimGeneration(Engine* e, const std::string& iface) {
  auto& t = Table();
  std::lock_guard g(t.mu);
  int64_t gen = ++t.counter;
  t.engines[gen] = {e->weak_from_this(), e, iface};
  return gen;
}

void ReleaseGeneration(int64_t gen) {
  auto& t = Table();
  std::lock_guard g(t.mu);
  t.engines.erase(gen);
}

std::vector<std::shared_ptr<Engine>> AbandonedFor(const std::string& iface, const Engine* keep) {
  auto& t = Table();
  std::vector<std::shared_ptr<Engine>> out;
  std::lock_guard g(t.mu);
  for (auto& [gen, e] : t.engines) {
    if (e.raw == keep || (!iface.empty() && e.iface != iface)) continue;
    if (auto p = e.engine.lock()) out.push_back(std::move(p));
  }
  return out;
}

Error StartFailure(std::string stage, const std::string& iface, const Error& cause) {
  std::string msg = base::Sprintf("%s: %s: %v", stage, iface, cause);
  return Error::WithPayload(std::move(msg), StartError{std::move(stage), iface, cause}, {cause});
}

// One end of an in-memory configuration connection, as the configuration client sees it.
class PipeConn : public awg::ConfigConn {
 public:
  explicit PipeConn(base::PipeEnd end) : end_(std::move(end)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return end_.Read(buf); }
  Status Write(std::string_view data) override { return end_.Write(data); }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { end_.SetDeadline(d); }
  Status Close() override { return end_.Close(); }

 private:
  base::PipeEnd end_;
};

// The peers of a get answer that have no handshake yet, in the answer's order.
std::vector<std::string> UnhandshakenPeers(std::string_view text) {
  std::vector<std::string> out;
  std::string key;
  int64_t secs = 0;
  bool have = false;
  auto flush = [&] {
    if (have && !key.empty() && secs == 0) out.push_back(key);
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      flush();
      key = std::string(v);
      secs = 0;
      have = true;
    } else if (k == "last_handshake_time_sec" && have) {
      char* end = nullptr;
      std::string s(v);
      long long n = std::strtoll(s.c_str(), &end, 10);
      secs = (end && *end == 0 && !s.empty()) ? n : 0;
    }
  }
  flush();
  return out;
}

}  // namespace

// Exposed for tests.
std::vector<std::string> UnhandshakenPeersForTest(std::string_view text) { return UnhandshakenPeers(text); }

Status EngineDone::Wait(const base::Context& ctx) const {
  NUMIR_TRY_STATUS(set_.Wait(ctx));
  if (why_) return Fail(why_);
  return base::Ok();
}

void EngineDone::Set(Error why) {
  why_ = std::move(why);
  set_.Set();
}

Result<size_t> AdoptedTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  // The device's reader ends on any error; one that our own Close did not cause ends the
  // engine too, or it would run on without a data path.
  if (!n && !closing_.load() && !reported_.exchange(true) && on_read_error_) on_read_error_(n.error());
  return n;
}

Status AdoptedTun::Close() {
  closing_.store(true);
  if (released_.load()) return base::Ok();
  return inner_->Close();
}

Engine::Engine() = default;

Engine::~Engine() {
  (void)Stop();
  {
    std::lock_guard g(mu_);
    EndConfigTasksLocked();
  }
  enders_.Wait();
}

template <class... A>
void Engine::Log(std::string_view format, const A&... args) const {
  if (LogTo) LogTo(base::Sprintf(format, args...));
}

Status Engine::Start(const base::Context& ctx) {
  std::lock_guard g(mu_);
  if (closed_) return Fail(ErrClosedForGood);
  if (dev_) return Fail(ErrAlreadyRunning);
  if (!NewTUN) return Fail(ErrNoTUN);
  if (auto e = ctx.Err()) return Fail(e);

  auto reaped = ReapAbandoned(Iface, "a new engine is starting on the same interface", this);
  if (!reaped.empty()) {
    Log("R143 %d abandoned engine(s) on %s were closed before this one bound a socket", reaped.size(), Iface);
  }

  auto made = NewTUN();
  if (!made) return Fail(StartFailure("tun-adopt", Iface, made.error()));
  TunPtr tun = *made;
  if (!tun) return Fail(ErrNoTUN);
  auto adopted = std::make_shared<AdoptedTun>(tun, [this, incarn = incarn_ + 1](const Error& err) {
    enders_.Go([this, incarn, err](const base::Context&) { EndOnReadError(incarn, err); });
  });
  tun = adopted;

  trace_.reset();
  std::shared_ptr<LoopWatch> watch;
  LogFn log = [this](const std::string& line) {
    if (LogTo) LogTo(line);
  };
  if (WireTrace) {
    trace_ = std::make_shared<awginproc::WireTrace>(log);
    watch = std::make_shared<LoopWatch>(tun, trace_);
    tun = watch;
  }
  std::shared_ptr<DnsShim> shim;
  if (dns_cfg_) {
    auto s = DnsShim::New(tun, *dns_cfg_, log);
    if (!s) {
      Log("R112 BUILDING-DNS not armed: %v", s.error());
    } else {
      shim = *s;
      tun = shim;
    }
  }

  std::unique_ptr<awgdevice::Bind> inner = NewBind ? NewBind() : awgdevice::NewStdBind();
  auto bind = std::make_shared<SealedBind>(std::move(inner), ProtectSocket, trace_);
  if (watch) watch->SetBind(bind);
  binds_.push_back(bind);
  live_.store(bind.get());

  awgdevice::DeviceOptions opts;
  if (Verbose) {
    opts.log.verbose = log;
  } else if (trace_) {
    opts.log.verbose = [t = trace_](const std::string& line) { t->Handshake(line); };
  }
  opts.log.error = log;
  auto dev = std::make_shared<awgdevice::Device>(tun, bind, std::move(opts));
  if (auto up = dev->Up(); !up) {
    // Closing the device closes the layers it read through but hands the adopted device back
    // open: the caller may start again on it (one made for this start goes with its last
    // reference).
    adopted->Release();
    bind->Seal();
    dev->Close();
    dns_shim_.reset();
    return Fail(StartFailure("device-start", Iface, up.error()));
  }

  dev_ = dev;
  bind_ = bind;
  dns_shim_ = shim;
  done_ = std::make_shared<EngineDone>();
  incarn_++;
  up_at_ = base::SystemClock().Now();
  gen_ = ClaimGeneration(this, Iface);
  Log("engine %s up (in-process, incarnation %d, generation %d, owner %q)", Iface, incarn_, gen_, Owner);
  return base::Ok();
}

Status Engine::Stop() {
  std::unique_lock g(mu_);
  closed_ = true;
  if (!dev_) return base::Ok();
  if (stopping_) {
    // Another stop is sealing without the lock; return once it has finished.
    auto done = done_;
    g.unlock();
    (void)done->Wait(base::Background());  // why it ended is the other stop's to report
    return base::Ok();
  }
  EndLocked(g, Error());
  return base::Ok();
}

void Engine::EndOnReadError(uint64_t incarn, const Error& err) {
  std::unique_lock g(mu_);
  if (!dev_ || stopping_ || incarn_ != incarn) return;  // stopped or stopping already
  closed_ = true;
  EndLocked(g, err);
}

void Engine::EndLocked(std::unique_lock<std::mutex>& g, const Error& why) {
  stopping_ = true;
  ShutdownTiming t;
  t.Generation = gen_;
  t.RequestedAt = base::SystemClock().Now();
  // The seal waits for sends still inside the bind, which may take a while; nothing that
  // changes the device or the bind gets past stopping_ meanwhile, so readers need not wait.
  std::shared_ptr<SealedBind> bind = bind_;
  g.unlock();
  bind->Seal();
  t.SealedAt = base::SystemClock().Now();
  g.lock();
  dev_->Close();
  t.ClosedAt = base::SystemClock().Now();
  auto [sends, refused, sealed_at] = bind_->Stats();
  t.Sends = sends;
  t.RefusedAfterSeal = refused;

  dev_.reset();
  dns_shim_.reset();
  ReleaseGeneration(gen_);
  stop_seq_ = t;
  EndConfigTasksLocked();
  stopping_ = false;
  std::string looped = trace_ ? std::to_string(trace_->Loops()) : "off";
  Log("engine %s down (in-process, generation %d, seal +%.1fms, closed +%.1fms, sent %d, refused-after-seal %d, "
      "own-datagrams-looped %s)",
      Iface, t.Generation, t.SealMs(), t.CloseMs(), t.Sends, t.RefusedAfterSeal, looped);
  // Last, so that whoever waits on it finds the engine down and the line written.
  done_->Set(why);
}

void Engine::EndConfigTasksLocked() {
  for (auto& t : config_tasks_) (void)t.end->Close();
  config_tasks_.clear();  // joins
}

bool Engine::Running() {
  std::lock_guard g(mu_);
  return dev_ != nullptr;
}

uint64_t Engine::Incarnation() {
  std::lock_guard g(mu_);
  return incarn_;
}

int64_t Engine::Generation() {
  std::lock_guard g(mu_);
  return gen_;
}

bool Engine::Sealed() {
  std::lock_guard g(mu_);
  return bind_ && bind_->IsSealed();
}

std::pair<uint64_t, uint64_t> Engine::SendStats() {
  std::lock_guard g(mu_);
  if (!bind_) return {0, 0};
  auto [s, r, at] = bind_->Stats();
  return {s, r};
}

ShutdownTiming Engine::LastShutdown() {
  std::lock_guard g(mu_);
  return stop_seq_;
}

uint16_t Engine::BoundPort() const {
  SealedBind* b = live_.load(std::memory_order_acquire);
  return b ? b->BoundPort() : 0;
}

std::shared_ptr<EngineDone> Engine::Wait() {
  std::lock_guard g(mu_);
  if (done_) return done_;
  auto e = std::make_shared<EngineDone>();
  e->Set(Error());
  return e;
}

Result<std::unique_ptr<awg::ConfigConn>> Engine::Dial() {
  std::lock_guard g(mu_);
  if (!dev_) return Fail(ErrNotRunning);
  // Tasks of connections that ended are joined here.
  config_tasks_.remove_if([](const ConfigTask& t) { return t.finished->load(); });
  auto [mine, theirs] = base::Pipe();
  auto server = std::make_shared<base::PipeEnd>(std::move(mine));
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread th([dev = dev_, server, finished] {
    dev->ServeConfig([server](std::span<uint8_t> b) { return server->Read(b); },
                     [server](std::string_view s) { return server->Write(s); });
    (void)server->Close();
    finished->store(true);
  });
  config_tasks_.push_back({server, std::move(th), finished});
  return std::unique_ptr<awg::ConfigConn>(std::make_unique<PipeConn>(std::move(theirs)));
}

Result<std::pair<int64_t, int64_t>> Engine::SocketFDs() {
  std::lock_guard g(mu_);
  if (!dev_ || !bind_) return Fail(ErrNotRunning);
  auto [v4, v6, ok] = bind_->Peek();
  if (!ok) return std::pair<int64_t, int64_t>{-1, -1};
  return std::pair<int64_t, int64_t>{v4, v6};
}

int64_t Engine::NudgeHandshake() {
  std::lock_guard g(mu_);
  if (!dev_ || closed_) return 0;
  std::string text = dev_->IpcGet();
  int64_t count = 0;
  for (const std::string& hex : UnhandshakenPeers(text)) {
    auto raw = base::HexDecode(hex);
    if (!raw || raw->size() != 32) continue;
    awgdevice::Key k;
    std::copy(raw->begin(), raw->end(), k.begin());
    auto peer = dev_->LookupPeer(k);
    if (!peer) continue;
    dev_->ExpireCurrentKeypairs(*peer);
    if (dev_->SendHandshakeInitiation(*peer, false)) count++;
  }
  if (count > 0) Log("handshake nudged for %d peer(s) that had none", count);
  return count;
}

Status Engine::SetDNSContinuity(std::optional<DNSContinuityConfig> cfg) {
  std::lock_guard g(mu_);
  if (dev_) return Fail(ErrAlreadyRunning);
  dns_cfg_ = std::move(cfg);
  return base::Ok();
}

void Engine::DNSContinuityOff() {
  std::shared_ptr<DnsShim> s;
  {
    std::lock_guard g(mu_);
    s = dns_shim_;
  }
  if (s) s->Off("the route was committed; DNS rides the tunnel from here");
}

void Engine::DNSProbeExempt(uint16_t port, bool exempt) {
  std::shared_ptr<DnsShim> s;
  {
    std::lock_guard g(mu_);
    s = dns_shim_;
  }
  if (s) s->ExemptPort(port, exempt);
}

std::string Engine::DNSContinuityStatsJSON() {
  std::shared_ptr<DnsShim> s;
  {
    std::lock_guard g(mu_);
    s = dns_shim_;
  }
  return s ? s->StatsJSON() : "{}";
}

int64_t Engine::LoopsSeen() {
  std::lock_guard g(mu_);
  return trace_ ? int64_t(trace_->Loops()) : -1;
}

std::vector<Reaping> ReapAbandoned(const std::string& iface, const std::string& why, const Engine* keep) {
  std::vector<Reaping> out;
  for (auto& e : AbandonedFor(iface, keep)) {
    base::Time now = base::SystemClock().Now();
    Reaping r;
    r.SendsWhileAbandoned = e->SendStats().first;
    r.Generation = e->Generation();
    std::string owner;
    base::Time up_at;
    {
      std::lock_guard g(e->mu_);
      owner = e->Owner;
      up_at = e->up_at_;
    }
    r.Iface = e->Iface;
    r.Owner = owner;
    r.StartedAtUnixMs = up_at.UnixMilli();
    r.ReapedAtUnixMs = now.UnixMilli();
    r.AbandonedMs = r.ReapedAtUnixMs - r.StartedAtUnixMs;
    r.Why = why;
    e->Log("R143 ABANDONED ENGINE REAPED: generation %d on %s (owner %q) was up %d ms and had sent %d datagram "
           "batches when %s; sealing and closing it now",
           r.Generation, r.Iface, r.Owner, r.AbandonedMs, r.SendsWhileAbandoned, why);
    (void)e->Stop();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace numir::awginproc
