#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/ndial/ndial.h"
#include "internal/ntlsclient/ntlsclient.h"
#include "internal/relay/relay.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {
namespace {

constexpr base::Duration kProbeConnect = 4 * base::Second;
constexpr base::Duration kCarrierPoll = 25 * base::Millisecond;
constexpr size_t kLivenessBuf = 2048;

// The probe's TLS connection as a relay stream; deadlines go to the TCP connection below.
class probeStream : public relay::Stream {
 public:
  probeStream(ndial::Conn& tls, base::Conn raw) : tls_(tls), raw_(std::move(raw)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return tls_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return tls_.Write(data); }
  base::Status Close() override { return tls_.Close(); }
  void SetDeadline(base::IODeadline d) override { raw_.SetDeadline(d); }
  void SetReadDeadline(base::IODeadline d) override { raw_.SetReadDeadline(d); }
  void SetWriteDeadline(base::IODeadline d) override { raw_.SetWriteDeadline(d); }

 private:
  ndial::Conn& tls_;
  base::Conn raw_;
};

std::string lowered(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

Result ntlsResult(std::string outcome, std::string stage, std::string why, int64_t up = 0, int64_t down = 0) {
  Result r;
  r.Outcome = std::move(outcome);
  r.Stage = std::move(stage);
  r.Why = std::move(why);
  r.Up = up;
  r.Down = down;
  return r;
}

bool helloProfileError(const base::Error& err) {
  return base::Is(err, ntlsclient::ErrUnknownFingerprint) || base::Is(err, ndial::ErrNoProfile) ||
         base::Is(err, ndial::ErrUnauthenticated);
}

base::IODeadline steadyAt(base::Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max(d, base::Duration(0)).ns);
}

// Frame lengths from a generator seeded once from the random source, so that a volume's
// frames can be counted first and then made one at a time when each is due: holding them
// all would grow with VolumeBytes.
class frameLengths {
 public:
  frameLengths() { base::RandomFill(std::span(reinterpret_cast<uint8_t*>(&seed_), sizeof seed_)); }
  void restart() { state_ = seed_; }
  size_t next() {
    // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return 1000 + size_t((unsigned __int128)z * 401 >> 64);
  }

 private:
  uint64_t seed_ = 0, state_ = 0;
};

}  // namespace

base::Bytes volumeFrame(size_t len) {
  base::Bytes f(len, 0);
  if (len > 4) base::RandomFill(std::span(f).subspan(4));
  return f;
}

base::Bytes volumeFrame() {
  uint8_t r[2];
  base::RandomFill(r);
  return volumeFrame(1000 + ((size_t(r[0]) << 8 | r[1]) % 401));
}

std::string tlsWhy(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, ndial::ErrVersionFloor)) return "tls-version";
  std::string m = lowered(err.message());
  if (has(m, "pin")) return "tls-pin";
  if (base::Is(err, base::ErrDeadline) || base::Is(err, base::ErrDeadlineExceeded) || isTimeout(err) ||
      has(m, "timeout") || has(m, "deadline"))
    return "tls-timeout";
  if (has(m, "reset") || has(m, "eof") || has(m, "closed")) return "tls-reset";
  return "tls-failed";
}

liveness awaitLiveness(relay::Stream& conn, std::span<uint8_t> buf) {
  liveness l;
  for (;;) {
    auto n = relay::readFrame(conn, buf);
    if (!n) {
      l.err = n.error();
      return l;
    }
    l.read += int64_t(*n) + 2;
    if (*n == 0) return l;
  }
}

base::Result<ntlsTunnel> newNTLSTunnel(const clientflow::Profile& p) {
  NUMIR_TRY(awg::Config cfg, EngineConfig(p.Tunnel));
  bool carried = false;
  for (const auto& peer : cfg.Peers) carried = carried || peer.Endpoint == clientflow::kOuterPlaceholder;
  if (!carried) return base::Fail(base::NewError("routecheck: a ntls rung whose peer bypasses the carrier"));
  auto src = innerV4(p);
  if (!src) return base::Fail(base::NewError("routecheck: no inner IPv4 address"));
  ntlsTunnel t;
  t.cfg = std::move(cfg);
  t.src = *src;
  t.mtu = p.MTU > 0 ? p.MTU : 1380;
  t.hs = handshakeBudget(p);
  return t;
}

endpointOutcome ntlsMethod::endpoint(const base::Context& ctx, const ntls::Config& cfg, bool doorOnly,
                                     const ntls::Endpoint& ep, const Env& env) {
  endpointOutcome o;
  auto fail = [&](std::string stage, std::string why) {
    o.stage = std::move(stage);
    o.why = std::move(why);
    logStage("ntls", o.stage, o.why, env);
    return o;
  };
  auto opening = base::WithTimeout(ctx, kProbeConnect);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release_opening{opening.cancel};

  auto raw = dialerFor(env)(opening.ctx, "tcp", ep.Address());
  if (!raw) {
    if (isProtectRefused(raw.error())) {
      o.protectRefused = true;
      return fail("tcp", "protect-refused");
    }
    return fail("tcp", socketWhy(raw.error()));
  }
  const base::MonoTime tcp_at = base::SystemClock().Monotonic();
  base::Conn wire = *raw;
  struct CloseWire {
    base::Conn& c;
    ~CloseWire() { (void)c.Close(); }  // a second close after the TLS layer's is harmless
  } close_wire{wire};
  logStage("ntls", "tcp", "ok", env);

  auto tls = ntlsclient::HandshakeEndpoint(opening.ctx, wire, &cfg, ep);
  if (!tls) {
    if (helloProfileError(tls.error())) {
      o.badProfile = true;
      return fail("tls", "bad-profile");
    }
    return fail("tls", tlsWhy(tls.error()));
  }
  std::unique_ptr<ndial::Conn> conn = std::move(*tls);
  struct CloseTLS {
    ndial::Conn& c;
    ~CloseTLS() { (void)c.Close(); }  // the probe is over
  } close_tls{*conn};
  logStage("ntls", "tls", "ok", env);
  opening.cancel();

  probeStream s(*conn, wire);
  const base::Duration cap = doorOnly ? paceTail + 3 * base::Second : 3 * base::Second;
  s.SetDeadline(steadyAt(remaining(ctx, cap)));
  // The check's end moves the deadline to now, so every read and write returns at once.
  base::AfterFuncStop hook = base::AfterFunc(ctx, [w = wire]() mutable { w.SetDeadline(std::chrono::steady_clock::now()); });
  struct StopHook {
    base::AfterFuncStop& h;
    ~StopHook() { h.StopAndWait(); }
  } stop_hook{hook};
  o.reached = true;

  auto token = relay::buildAuth(cfg.PSKBytes(), base::SystemClock().Now());
  if (!token) {
    o.badProfile = true;
    return fail("auth", "local-error");
  }
  if (auto st = s.Write(*token); !st) return fail("auth", streamWhy(st.error()));
  o.up = int64_t(token->size());
  if (auto st = relay::writeFrame(s, {}); !st)
    return fail("auth", streamWhy(st.error()) == "cut" ? "cut" : "auth-refused");
  std::vector<uint8_t> buf(kLivenessBuf);
  o.up += 2;
  liveness echo = awaitLiveness(s, buf);
  o.down += echo.read;
  if (echo.err) return streamWhy(echo.err) == "cut" ? fail("echo", "no-echo") : fail("auth", "auth-refused");
  logStage("ntls", "echo", "ok", env);

  const int64_t volume = env.VolumeBytes < 1 ? 16384 : env.VolumeBytes;
  frameLengths lengths;
  lengths.restart();
  int64_t n = 0;
  for (int64_t sum = 0; sum < volume; ++n) {
    sum += int64_t(lengths.next());
    // A very large volume takes long to count: the check's end stops it.
    if ((n & 0xfff) == 0xfff && ctx.IsDone()) return fail("volume", "cut");
  }
  lengths.restart();
  const base::MonoTime t0 = base::SystemClock().Monotonic();
  const base::Duration span = doorOnly ? paceSpan(t0, tcp_at) : base::Duration(0);
  auto due = [&](base::MonoTime at) {
    return base::ContextClock::now() + std::chrono::nanoseconds((at - base::SystemClock().Monotonic()).ns);
  };
  for (int64_t j = 0; j < n; ++j) {
    if (!sleepUntil(ctx, due(paceAt(t0, span, j, n)))) return fail("volume", "cut");
    base::Bytes frame = volumeFrame(lengths.next());
    if (auto st = relay::writeFrame(s, frame); !st) return fail("volume", streamWhy(st.error()));
    o.up += int64_t(frame.size()) + 2;
  }
  if (!sleepUntil(ctx, due(t0 + span))) return fail("volume", "cut");
  if (auto st = relay::writeFrame(s, {}); !st) return fail("volume", streamWhy(st.error()));
  o.up += 2;
  liveness last = awaitLiveness(s, buf);
  o.down += last.read;
  if (last.err) return fail("volume", streamWhy(last.err));
  o.passed = true;
  o.stage = "data";
  return o;
}

Result ntlsTunnel::run(const base::Context& ctx, const ntls::Config& cfg_in, const ntls::Endpoint& passed,
                       const Env& env) {
  auto narrowed = ntls::NarrowTo(&cfg_in, passed.Addr, passed.Port, "", 0);
  if (!narrowed) return ntlsResult("error", "", "local-error");
  auto path = std::make_shared<outerPath>();
  path->raised = base::SystemClock().Monotonic();
  auto ref = std::make_shared<engineRef>();
  auto connects = std::make_shared<std::atomic<int32_t>>(0);
  DialFunc base_dial = dialerFor(env);
  relay::DialFunc dial = [base_dial, path, connects](const base::Context& c, std::string_view network,
                                                     std::string_view address) -> base::Result<base::Conn> {
    auto conn = base_dial(c, network, address);
    path->observe("connect", conn ? base::Error() : conn.error());
    if (conn) ++*connects;
    return conn;
  };
  auto shim = ntlsclient::Start(&narrowed->first, "127.0.0.1:0", dial, [ref] { return ref->port(); }, {}, {}, {});
  if (!shim) {
    if (isProtectRefused(shim.error())) return ntlsResult("unsupported", "tcp", "protect-refused");
    return ntlsResult("error", "", "local-error");
  }
  struct CloseShim {
    ntlsclient::Shim& s;
    ~CloseShim() { (void)s.Close(); }  // the carrier goes with the check
  } close_shim{**shim};

  const auto until = base::ContextClock::now() + std::chrono::nanoseconds(remaining(ctx, 4 * base::Second).ns);
  auto tick = base::ContextClock::now();
  while (!(*shim)->Up()) {
    auto [reached, err] = path->state();
    if (reached.empty() && err) {
      if (isProtectRefused(err)) return ntlsResult("unsupported", "tcp", "protect-refused");
      return ntlsResult("no-data", "tcp", socketWhy(err));
    }
    tick += std::chrono::nanoseconds(kCarrierPoll.ns);
    if (tick > until || !sleepUntil(ctx, tick)) {
      if ((*shim)->Up()) break;
      reached = path->state().first;
      if (cancelledByCaller(ctx)) return ntlsResult("error", reached.empty() ? "tcp" : "tls", "cancelled");
      if (!reached.empty()) {
        logStage("ntls", "tls", "tls-timeout", env);
        return ntlsResult("no-data", "tls", "tls-timeout");
      }
      return ntlsResult("no-data", "tcp", "tcp-timeout");
    }
  }
  path->observe("transport", {});
  logStage("ntls", "tunnel", "carrier up", env);
  awg::Config c = cfg;
  const std::string local = (*shim)->LocalAddr();
  for (auto& peer : c.Peers)
    if (peer.Endpoint == clientflow::kOuterPlaceholder) peer.Endpoint = local;

  tunnelRun tr;
  tr.family = "ntls";
  tr.env = env;
  tr.src = src;
  tr.mtu = mtu;
  tr.cfg = std::move(c);
  tr.hs = hs;
  tr.outer = path;
  tr.ref = ref;
  Result r = tr.run(ctx);
  if (r.Outcome != "ok" && r.Outcome != "unsupported" && isProtectRefused(path->state().second))
    return ntlsResult("unsupported", "tcp", "protect-refused", r.Up, r.Down);
  if (r.Outcome == "ok" && connects->load() > 1) {
    logStage("ntls", "volume", "flow-reset", env);
    return ntlsResult("no-data", "volume", "flow-reset", r.Up, r.Down);
  }
  if (r.Outcome == "no-answer") r.Outcome = "no-data";
  return r;
}

Result ntlsMethod::Check(const base::Context& ctx, const Rung& r, const Env& env) {
  const Result bad = ntlsResult("error", "", "bad-profile");
  auto p = profile(r.Profile);
  if (!p || !p->Outer || p->Outer->Kind != "ntls" || !p->Outer->NTLS || !p->Outer->NTLS->Validate()) return bad;
  const ntls::Config& cfg = *p->Outer->NTLS;

  std::string reason;
  if (env.LightOnly) {
    reason = "not-in-this-process";
  } else if (env.TunnelUp && env.LiveDoor.empty()) {
    reason = "live-door-unknown";
  } else if (!env.LiveDoor.empty() && env.LiveDoor == r.Door) {
    reason = "live-door";
  } else if (std::any_of(env.Reserved.begin(), env.Reserved.end(),
                         [&](const std::string& d) { return !d.empty() && d == r.Door; })) {
    reason = "selected-door";
  } else if (env.TunnelUp && !env.Protect) {
    // The probe engine's sockets would follow the user's tunnel.
    reason = "unprotected";
  }
  const bool door_only = !reason.empty();
  std::optional<ntlsTunnel> tunnel;
  if (!door_only) {
    auto t = newNTLSTunnel(*p);
    if (!t) return bad;
    tunnel = std::move(*t);
  }

  const int64_t endpoints = int64_t(cfg.Endpoints.size());
  const base::Duration def = std::min(10 * base::Second, endpoints * 4 * base::Second + paceTail +
                                                              (door_only ? 3 * base::Second : 10 * base::Second));
  auto child = withDefault(ctx, def, env);
  struct Release {
    base::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{child.cancel};
  const base::Context& cctx = child.ctx;

  int64_t up = 0, down = 0;
  std::optional<endpointOutcome> best;
  for (const auto& ep : cfg.Endpoints) {
    if (cctx.IsDone()) break;
    endpointOutcome o = endpoint(cctx, cfg, door_only, ep, env);
    up += o.up;
    down += o.down;
    if (o.passed) {
      if (door_only) {
        logStage("ntls", "data", "door-only", env);
        logStage("ntls", "tunnel", "not-run " + reason, env);
        return ntlsResult("ok", "data", "door-only", up, down);
      }
      logStage("ntls", "data", "door ok", env);
      Result res = tunnel->run(cctx, cfg, ep, env);
      res.Up += up;
      res.Down += down;
      return res;
    }
    if (o.protectRefused) return ntlsResult("unsupported", o.stage, "protect-refused", up, down);
    if (o.badProfile) return ntlsResult("error", "", "bad-profile", up, down);
    if (!best || stageRank(o.stage) > stageRank(best->stage)) best = o;
  }
  if (cancelledByCaller(ctx)) return ntlsResult("error", best ? best->stage : "", "cancelled", up, down);
  if (best) return ntlsResult(best->reached ? "no-data" : "no-answer", best->stage, best->why, up, down);
  return ntlsResult("no-answer", "tcp", "tcp-timeout", up, down);
}

}  // namespace numir::routecheck
