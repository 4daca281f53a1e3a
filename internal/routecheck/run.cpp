#include <algorithm>

#include "internal/awginproc/awginproc.h"
#include "internal/base/format.h"
#include "internal/routecheck/routecheck.h"
#include "internal/tunproof/tunproof.h"

namespace numir::routecheck {
namespace {

std::atomic<int64_t> probeSeq{0};

std::mutex proof_mu;
std::optional<ProofTarget> proof_for_testing;

ProofTarget proofInUse() {
  std::lock_guard lk(proof_mu);
  return proof_for_testing ? *proof_for_testing : DefaultProof();
}

constexpr size_t kTunQueue = 64;
constexpr base::Duration kHandshakePoll = 25 * base::Millisecond;
constexpr base::Duration kInjectRetry = 2 * base::Millisecond;
// Waits look at the context at least this often.
constexpr base::Duration kSlice = 20 * base::Millisecond;

base::ContextClock::time_point after(base::Duration d) {
  return base::ContextClock::now() + std::chrono::nanoseconds(std::max(d, base::Duration(0)).ns);
}

bool protectErr(const base::Error& err) {
  return err && (base::Is(err, awginproc::ErrProtectRefused) || isProtectRefused(err) ||
                 err.message().find(awginproc::ErrProtectRefused.message()) != std::string::npos);
}

base::Result<base::AddrPort> addrPort(const std::string& s) { return base::ParseAddrPort(s); }

}  // namespace

ProofTarget DefaultProof() {
  return {"1.1.1.1:53", "www.cloudflare.com", {"8.8.8.8:53", "9.9.9.9:53"}, "google.com", "192.0.2.1:9"};
}

void SetProofForTesting(std::optional<ProofTarget> t) {
  std::lock_guard lk(proof_mu);
  proof_for_testing = std::move(t);
}

int64_t probeRuns() { return probeSeq.load(); }

base::Result<uint32_t> header(std::string_view name, int64_t value) {
  if (value < 0 || value > int64_t(UINT32_MAX))
    return base::Fail(base::Errorf("obfuscation header %s out of range: %d", name, value));
  return uint32_t(value);
}

base::Result<awg::Config> EngineConfig(const clientflow::TunnelConfig& t) { return engineConfigOf(t); }

void outerPath::observe(const std::string& stage, const base::Error& err, base::Clock& clock) {
  std::lock_guard lk(mu_);
  if (err) {
    if (!err_) err_ = err;
    return;
  }
  if ((stage == "connect" || stage == "transport") && connected_at_ == base::MonoTime{}) connected_at_ = clock.Monotonic();
  if (stage == "transport") reached_ = "transport";
  if (stage == "connect" && reached_.empty()) reached_ = "connect";
}

base::MonoTime outerPath::connected() const {
  std::lock_guard lk(mu_);
  return connected_at_;
}

std::pair<std::string, base::Error> outerPath::state() const {
  std::lock_guard lk(mu_);
  return {reached_, err_};
}

uint16_t engineRef::port() const {
  auto e = std::atomic_load(&p_);
  return e ? e->BoundPort() : 0;
}

namespace {

// One run's moving parts: the engine, its TUN and the counters.
struct Runner {
  tunnelRun& r;
  const base::Context& ctx;
  awginproc::MemTUN& tun;
  awg::Client& client;

  Result result(std::string outcome, std::string why) {
    Result res;
    res.Outcome = std::move(outcome);
    res.Why = std::move(why);
    res.Stage = r.stage;
    res.Up = r.up;
    res.Down = r.down;
    return res;
  }
  Result fail(const std::string& why) {
    if (cancelledByCaller(ctx)) return result("error", "cancelled");
    logStage(r.family, r.stage, why, r.env);
    return result(r.answered ? "no-data" : "no-answer", why);
  }

  base::Status inject(const tunproof::Bytes& pkt) {
    for (;;) {
      auto st = tun.Inject(pkt);
      if (st) {
        r.up += int64_t(pkt.size());
        return st;
      }
      if (!base::Is(st.error(), awginproc::ErrQueueFull)) return st;
      if (!sleepUntil(ctx, after(kInjectRetry))) return base::Fail(ctx.Err());
    }
  }

  // The next packet out of the engine before until, or none (time up or context ended).
  std::optional<std::vector<uint8_t>> next(base::ContextClock::time_point until) {
    for (;;) {
      if (ctx.IsDone()) return std::nullopt;
      auto now = base::ContextClock::now();
      if (now >= until) return std::nullopt;
      auto slice = std::min<base::ContextClock::duration>(until - now, std::chrono::nanoseconds(kSlice.ns));
      if (auto p = tun.Received().ReceiveFor(base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count()))) {
        r.down += int64_t(p->size());
        return p;
      }
    }
  }

  // Drains until the time; false when the context ended first.
  bool idle(base::ContextClock::time_point until) {
    if (until <= base::ContextClock::now()) return !ctx.IsDone();
    while (next(until)) {
    }
    return !ctx.IsDone();
  }

  std::string outerVerdict() {
    auto [reached, err] = r.outer->state();
    if (reached == "transport") r.stage = "handshake";
    if (reached == "connect") r.stage = "transport";
    base::Duration elapsed = r.clock->Monotonic() - r.outer->raised;
    if (reached.empty()) {
      if (err) return socketWhy(err);
      if (elapsed >= 2500 * base::Millisecond) return "no-connect";
      return "";
    }
    if (reached == "connect") {
      if (err) {
        std::string m = err.message();
        for (char& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
        return m.find("reset") != std::string::npos || m.find("eof") != std::string::npos ? "tls-reset" : "no-transport";
      }
      if (elapsed >= 3500 * base::Millisecond) return "no-transport";
    }
    return "";
  }

  std::string awaitHandshake() {
    auto deadline = after(remaining(ctx, r.hs));
    auto tick = base::ContextClock::now();
    for (;;) {
      auto st = client.Get();
      if (st && std::any_of(st->Peers.begin(), st->Peers.end(), [](const awg::Peer& p) { return p.LastHandshake != base::Time(); })) {
        if (r.outer) r.stage = "handshake";
        return "";
      }
      if (r.outer) {
        if (std::string w = outerVerdict(); !w.empty()) return w;
      }
      tick += std::chrono::nanoseconds(kHandshakePoll.ns);
      // Packets wait in the TUN meanwhile: the answer to the first query, which went out
      // before the handshake, is the proof that comes next.
      bool live = sleepUntil(ctx, tick);
      if (!live || tick > deadline)
        return r.stage == "tcp" ? "no-connect" : r.stage == "transport" ? "no-transport" : "no-handshake";
    }
  }

  struct Asked {
    tunproof::Question q;
    base::AddrPort resolver;
  };

  base::Result<tunproof::Built> query(const base::AddrPort& to, const std::string& name, int64_t size = 0) {
    return tunproof::BuildQuery(r.src, to.Addr(), to.Port(), name, size);
  }

  std::string awaitProof(const tunproof::Question& first, const std::vector<base::AddrPort>& fallbacks,
                         const std::string& name, base::AddrPort& answered) {
    base::Duration t = remaining(ctx, 2 * base::Second);
    auto final_at = after(t);
    auto fallback_at = after(std::min(t, base::Second));
    bool fallen_back = false, heard = false;
    std::vector<tunproof::Question> asked = {first};
    for (;;) {
      auto until = fallen_back ? final_at : std::min(final_at, fallback_at);
      auto p = next(until);
      if (p) {
        for (const auto& q : asked) {
          if (q.Matches(*p)) {
            answered = q.Dst;
            return "";
          }
        }
        heard = true;
        continue;
      }
      if (ctx.IsDone() || base::ContextClock::now() >= final_at) break;
      if (!fallen_back) {
        fallen_back = true;
        for (const auto& f : fallbacks) {
          auto b = query(f, name);
          if (b && inject(b->packet)) asked.push_back(b->q);
        }
      }
    }
    return heard ? "no-answer" : "no-rx";
  }

  std::string pushVolume(const base::AddrPort& resolver, const std::string& name, base::MonoTime t0,
                         const base::AddrPort& sink, const std::string& large_name) {
    const int64_t size = (r.mtu >= 1 && r.mtu <= 1199) ? r.mtu : 1200;
    const int64_t volume = r.env.VolumeBytes < 1 ? 16384 : r.env.VolumeBytes;
    // Each packet is built when it is due: holding the whole volume would grow with it.
    auto first = query(sink, name, size);
    if (!first) return "local-error";
    const int64_t len = int64_t(first->packet.size());
    const int64_t k = (volume + len - 1) / len;
    const base::MonoTime now0 = r.clock->Monotonic();
    const base::Duration span = paceSpan(now0, t0);
    auto at = [&](base::MonoTime m) { return base::ContextClock::now() + std::chrono::nanoseconds((m - r.clock->Monotonic()).ns); };
    for (int64_t j = 0; j < k; ++j) {
      if (!idle(at(paceAt(now0, span, j, k)))) return "last-unanswered";
      tunproof::Bytes pkt;
      if (j == 0) {
        pkt = std::move(first->packet);
      } else {
        auto b = query(sink, name, size);
        if (!b) return "local-error";
        pkt = std::move(b->packet);
      }
      if (!inject(pkt)) return "last-unanswered";
    }
    if (!idle(at(now0 + span))) return "last-unanswered";
    std::vector<tunproof::Question> last, large;
    auto ask_last = [&]() -> bool {
      auto b = query(resolver, name);
      if (!b || !inject(b->packet)) return false;
      last.push_back(b->q);
      return true;
    };
    auto ask_large = [&]() -> bool {
      auto b = tunproof::BuildEDNSQuery(r.src, resolver.Addr(), resolver.Port(), large_name, 16, 1232);
      if (!b || !inject(b->packet)) return false;
      large.push_back(b->q);
      return true;
    };
    if (!ask_last() || !ask_large()) return "last-unanswered";
    logStage(r.family, "volume", "sent", r.env);
    base::Duration a = remaining(ctx, 3 * base::Second);
    if (a <= base::Duration(0)) return "last-unanswered";
    auto final_at = after(a);
    auto resend_at = after(base::Duration(a.ns / 2));
    bool resent = false, last_ok = false, large_ok = false, inconclusive = false;
    for (;;) {
      auto p = next(resent ? final_at : std::min(final_at, resend_at));
      if (p) {
        if (!last_ok) {
          for (const auto& q : last) {
            auto m = q.Matches(*p);
            if (m || !tunproof::Waiting(m.error())) {
              last_ok = true;
              break;
            }
          }
        }
        if (!large_ok) {
          for (const auto& q : large) {
            if (auto ans = q.Answered(*p)) {
              large_ok = true;
              inconclusive = ans->tc || ans->length < 900;
              break;
            }
          }
        }
        if (last_ok && large_ok) break;
        continue;
      }
      if (ctx.IsDone() || base::ContextClock::now() >= final_at) return last_ok ? "large-lost" : "last-unanswered";
      resent = true;
      if (!last_ok) (void)ask_last();    // a failed resend is skipped
      if (!large_ok) (void)ask_large();  // likewise
    }
    logStage(r.family, "volume", inconclusive ? "large-inconclusive" : "large ok", r.env);
    return "";
  }
};

}  // namespace

Result tunnelRun::run(const base::Context& ctx) {
  stage = outer ? "tcp" : "handshake";
  const int64_t n = ++probeSeq;
  engine_name = "fdi1rc" + std::to_string(n);
  auto [engine, tun] = awginproc::NewMemEngine(engine_name, mtu, int64_t(kTunQueue), "routecheck");
  if (ref) ref->store(engine);
  // Behind a carrier the engine's peer is the carrier on loopback, and the carrier's own
  // connection is the one protected: an engine socket held on the uplink loses every datagram.
  if (!outer) engine->ProtectSocket = env.Protect;
  awg::Client client;
  client.DialEngine = [e = engine]() { return e->Dial(); };
  Runner rn{*this, ctx, *tun, client};
  if (auto st = engine->Start(ctx); !st) {
    (void)tun->Close();  // the start failed: only the TUN is left to close
    if (protectErr(st.error())) return rn.result("unsupported", "protect-refused");
    if (cancelledByCaller(ctx)) return rn.result("error", "cancelled");
    return rn.result("error", "local-error");
  }
  struct Teardown {
    std::shared_ptr<awginproc::Engine> e;
    std::shared_ptr<awginproc::MemTUN> t;
    ~Teardown() {
      (void)e->Stop();   // always succeeds for a probe engine
      (void)t->Close();  // after the engine, on every way out
    }
  } teardown{engine, tun};

  awg::Config c = cfg;
  c.ListenPort = 0;
  if (auto st = client.Apply(c); !st) {
    if (protectErr(st.error())) return rn.result("unsupported", "protect-refused");
    return rn.result("error", "bad-profile");
  }
  const ProofTarget proof = proofInUse();
  auto primary = addrPort(proof.Resolver);
  auto sink = addrPort(proof.Sink);
  if (!primary || !sink) return rn.result("error", "local-error");
  auto first = rn.query(*primary, proof.QueryName);
  if (!first) return rn.result("error", "local-error");
  if (!rn.inject(first->packet)) return cancelledByCaller(ctx) ? rn.result("error", "cancelled") : rn.result("error", "local-error");
  if (std::string w = rn.awaitHandshake(); !w.empty()) return rn.fail(w);
  answered = true;
  logStage(family, "handshake", "ok", env);
  base::MonoTime t0 = clock->Monotonic();
  if (outer && outer->connected() != base::MonoTime{}) t0 = outer->connected();
  stage = "usable";
  std::vector<base::AddrPort> fallbacks;
  for (const auto& f : proof.Fallbacks)
    if (auto a = addrPort(f)) fallbacks.push_back(*a);
  base::AddrPort resolver;
  if (std::string w = rn.awaitProof(first->q, fallbacks, proof.QueryName, resolver); !w.empty()) return rn.fail(w);
  logStage(family, "usable", "ok", env);
  stage = "volume";
  if (std::string w = rn.pushVolume(resolver, proof.QueryName, t0, *sink, proof.LargeName); !w.empty())
    return rn.fail(w);
  stage = "data";
  logStage(family, "data", "ok", env);
  return rn.result("ok", "");
}

}  // namespace numir::routecheck
