/*
 * Runs one full-carry check for the Windows client and provides the seam through which the check
 * reaches the platform. A run takes the process-wide slot, reads the committed path, obtains and
 * begins an acceptance session, and only then hands a filled seam to RunAccepted. During the run
 * the seam reports state and opens sockets either bound to the tunnel or routed outside it, and it
 * resolves names through the system or the document's resolvers. Platform hooks report failure as
 * non-empty text, which is turned into fixed errors here. A run that stops early still returns a
 * renderable value, either with a refusal verdict or with an error text.
 */
#include "mobile/carryrun.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/sync.h"
#include "internal/base/trim_space.h"
#include "internal/carryaccept/carryaccept.h"
#include "internal/carryprobe/carryprobe.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/fullcarry_accept.h"

namespace numir::mobile {

namespace {

inline const base::Error ErrNotBound = base::NewError("fullcarry: the platform did not bind the socket");
inline const base::Error ErrSystemResolver = base::NewError("fullcarry: the system resolver did not answer");
inline const base::Error ErrTunnelResolvers = base::NewError("fullcarry: the document's resolvers did not answer");

// The wire form of the platform's state. Decoding goes through this private type, so the JSON
// names stay apart from the fields of fullCarryState.
struct stateText {
  int64_t epoch = 0;
  bool tunnelIpv6 = false;
  bool vpnOwnsIpv6Default = false;
  std::vector<std::string> rungAddrs;
  std::vector<std::string> resolvers;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("epoch", &stateText::epoch), Field("tunnelIpv6", &stateText::tunnelIpv6),
                      Field("vpnOwnsIpv6Default", &stateText::vpnOwnsIpv6Default),
                      Field("rungAddrs", &stateText::rungAddrs), Field("resolvers", &stateText::resolvers)};
  }
};

// Built by position in JSON(), so the order of these fields must match the order of the values
// there. Result and ran are written every time; acceptance and error are left out when empty.
struct runView {
  fullcarry::Result result;
  std::string acceptance;
  bool ran = false;
  std::string error;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("result", &runView::result), Field("acceptance", &runView::acceptance, OmitEmpty),
                      Field("ran", &runView::ran), Field("error", &runView::error, OmitEmpty)};
  }
};

// Tells the family from the network name alone: tcp6 and udp6 give true, while plain tcp or an
// empty name gives false.
bool endsIn6(std::string_view network) { return !network.empty() && network.back() == '6'; }

// Lookups that outlive their caller finish here; the group lives as long as the process.
base::TaskGroup& lookupTasks() {
  // Allocated and not deleted, so no static destructor tears the group down at exit while a
  // platform lookup is still running on it.
  static base::TaskGroup* g = new base::TaskGroup();
  return *g;
}

// 0 when idle, 1 during a run. It belongs to the process, so two clients cannot run at the same
// time either.
std::atomic<uint32_t> one_run{0};

}  // namespace

std::string WindowsFullCarryRun::JSON() const {
  runView v{Result, Acceptance, Ran, Error};
  auto r = base::json::Marshal(v);
  return r ? std::move(*r) : std::string(R"({"error":"unrenderable"})");
}

// Text that does not decode gives the default state, with epoch 0 and empty lists. Fields filled
// before the decoder failed are discarded, so a caller does not see a mixture.
fullCarryState parseFullCarryState(std::string_view text) {
  stateText t;
  if (!base::json::Unmarshal(text, t)) return {};
  return {t.epoch, t.tunnelIpv6, t.vpnOwnsIpv6Default, std::move(t.rungAddrs), std::move(t.resolvers)};
}

// --- the seam -----------------------------------------------------------------------------

fullcarry::State mobileSeam::State() {
  // The platform is asked afresh on each call, so a change of epoch or addresses during a run
  // shows up in the next state.
  fullCarryState st = parseFullCarryState(p->StateJSON());
  fullcarry::State out;
  out.Epoch = st.Epoch;
  // With a now hook the document and rung are read live, as a pair from one call; without it the
  // values stored in the seam are used.
  if (now) std::tie(out.Doc, out.Rung) = now();
  else {
    out.Doc = doc;
    out.Rung = rung;
  }
  out.TunnelIPv6 = st.TunnelIPv6;
  out.VPNOwnsIPv6Default = st.VPNOwnsIPv6Default;
  if (dns) std::tie(out.DNSMode, out.DNSServers) = dns();
  // Entries that do not parse are dropped without failing the state. Unmapping gives an IPv4
  // address written in IPv6 form the same value as its plain form, so later comparisons match.
  for (const std::string& a : st.RungAddrs) {
    auto ip = base::ParseAddr(base::TrimSpace(a));
    if (ip) out.RungAddrs.push_back(ip->Unmap());
  }
  return out;
}

// The local end of a tunnel socket to a literal destination, or the platform's bind hook.
base::Status mobileSeam::bindOptions(base::SocketOptions& opts, std::string_view network, const base::AddrPort* to) {
  if (local) {
    // The local address is picked by the destination's family, so a destination that is not a
    // literal address and port cannot be bound and is refused, not dialled unbound.
    if (!to) return base::Fail(ErrNotBound);
    bool v6 = !to->Addr().Unmap().Is4();
    auto [ip, found] = local(v6);
    if (!found || !ip.IsValid()) return base::Fail(ErrNotBound);
    // Port 0 leaves the choice of local port to the system; only the address ties the socket to
    // the tunnel.
    opts.local = base::AddrPort(ip, 0);
    return base::Ok();
  }
  auto seam = p;
  bool v6 = endsIn6(network);
  // The hook runs on the raw socket during the dial and holds its own reference to the platform
  // seam. A failed bind aborts the dial, so no traffic leaves on an unbound socket.
  opts.control = [seam, v6](base::NativeSocket h) -> base::Status {
    if (!seam->BindSocket(static_cast<int64_t>(h), v6).empty()) return base::Fail(ErrNotBound);
    return base::Ok();
  };
  return base::Ok();
}

base::Result<base::Conn> mobileSeam::DialTunnel(const base::Context& ctx, std::string_view network,
                                                std::string_view address) {
  base::SocketOptions opts;
  auto to = base::ParseAddrPort(address);
  // An address that does not parse is passed as null: with a local hook this fails, while with the
  // platform's bind hook the dial goes ahead.
  NUMIR_TRY_STATUS(bindOptions(opts, network, to ? &*to : nullptr));
  return base::Dial(ctx, network, address, opts);
}

base::Result<base::UDPSocket> mobileSeam::dialTunnelUDP(const base::AddrPort& to) {
  base::SocketOptions opts;
  NUMIR_TRY_STATUS(bindOptions(opts, "udp", &to));
  return base::DialUDP("udp", to.String(), opts);
}

base::Result<base::Conn> mobileSeam::DialUnbound(const base::Context& ctx, std::string_view network,
                                                 std::string_view address) {
  base::SocketOptions opts;
  auto seam = p;
  bool v6 = endsIn6(network);
  std::string addr(address);
  // The platform is told the destination as well as the socket. Its refusal is wrapped around
  // ErrNoOrdinaryRoute, so a caller can tell a missing route from an ordinary dial failure.
  opts.control = [seam, v6, addr](base::NativeSocket h) -> base::Status {
    if (!seam->RouteOrdinary(static_cast<int64_t>(h), v6, addr).empty())
      return base::Fail(base::Errorf("fullcarry: the platform: %w", fullcarry::ErrNoOrdinaryRoute));
    return base::Ok();
  };
  return base::Dial(ctx, network, address, opts);
}

base::Status mobileSeam::ResolveSystem(const base::Context& ctx, std::string_view name) {
  // The platform's lookup cannot be cancelled, so it runs on a task of its own and the wait
  // ends with the context; a late answer is dropped.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> why;
  };
  // Shared with the lookup task, which may finish long after this function has returned and still
  // needs somewhere to write.
  auto slot = std::make_shared<Slot>();
  lookupTasks().Go([slot, seam = p, n = std::string(name)](const base::Context&) {
    std::string why = seam->ResolveSystem(n);
    std::lock_guard g(slot->mu);
    slot->why = std::move(why);
    slot->cv.notify_all();
  });
  auto stop = base::AfterFunc(ctx, [slot] {
    // Taking the mutex before notifying closes the gap between the waiter's check of the context
    // and its sleep; without it the wake-up could be lost and the wait would not end with the
    // context.
    std::lock_guard g(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  // The lock is held again from here on, and the context callback needs the same lock. The stop
  // that follows therefore must not wait for a running callback, or the two would deadlock.
  slot->cv.wait(lk, [&] { return slot->why.has_value() || ctx.IsDone(); });
  (void)stop.Stop();
  // An answer that is present wins even if the context ended at the same moment. Empty text from
  // the platform means that the name resolved.
  if (!slot->why) return base::Fail(base::Errorf("%w: %w", ErrSystemResolver, ctx.Err()));
  if (!slot->why->empty()) return base::Fail(ErrSystemResolver);
  return base::Ok();
}

// An entry with a port keeps it and a bare address gets port 53. Anything else gives nothing, and
// ResolveTunnel moves on to the next entry.
std::optional<base::AddrPort> resolverAddr(std::string_view entry) {
  entry = base::TrimSpace(entry);
  if (auto ap = base::ParseAddrPort(entry)) return base::AddrPort(ap->Addr().Unmap(), ap->Port());
  if (auto ip = base::ParseAddr(entry)) return base::AddrPort(ip->Unmap(), 53);
  return std::nullopt;
}

// Setting the lowest bit keeps the identifier from being zero: bytes 0x12 and 0x34 give 0x1234,
// then 0x1235.
uint16_t askID() {
  base::Bytes b = base::RandomBytes(2);
  return static_cast<uint16_t>((uint16_t(b[0]) << 8 | b[1]) | 1);
}

// Accepts a message as a refusal only if it repeats our identifier and question, so a stray
// datagram cannot end the ask. Flag bytes 0x81 0x83 pass: the response bit is set, the opcode is 0
// and the error code is 3.
bool answersWithError(std::span<const uint8_t> msg, std::span<const uint8_t> query) {
  // This check makes the indexing below valid: the query has a full 12-byte header, and the
  // message is at least as long as the query.
  if (msg.size() < query.size() || query.size() < 12) return false;
  if (msg[0] != query[0] || msg[1] != query[1]) return false;  // identifier
  if (!(msg[2] & 0x80) || (msg[2] & 0x78) != 0) return false;   // a response, standard opcode
  if ((msg[3] & 0x0f) == 0) return false;                        // no error: DNSAddrs judges it
  if (msg[4] != 0 || msg[5] != 1) return false;                  // one question
  // The question as asked, the name compared without regard to case.
  for (size_t i = 12; i < query.size(); ++i) {
    // Length bytes in a name are at most 63, below 'A' at 65, so folding the case changes letters
    // only.
    uint8_t a = msg[i], b = query[i];
    if (a >= 'A' && a <= 'Z') a = uint8_t(a + 32);
    if (b >= 'A' && b <= 'Z') b = uint8_t(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Sends one query and reads until a usable answer, a refusal, a socket error or the timeout. A
// refusal returns an empty list as a success; a failure to send or read returns an error.
base::Result<std::vector<base::IPAddr>> mobileSeam::ask(const base::Context& ctx, const base::AddrPort& resolver,
                                                        std::string_view name, uint16_t type) {
  uint16_t id = askID();
  NUMIR_TRY(carryprobe::Bytes query, carryprobe::DNSQuery(id, name, type));
  auto sub = base::WithTimeout(ctx, kAskTimeout);
  // The guards are destroyed in reverse order: the stopper first, then the socket is closed, and
  // the context is cancelled last. By then the callback that closes the socket can no longer
  // start.
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } cancel{sub.cancel};
  NUMIR_TRY(base::UDPSocket sock, dialTunnelUDP(resolver));
  struct closeOnExit {
    base::UDPSocket& s;
    ~closeOnExit() { (void)s.Close(); }
  } closer{sock};
  if (auto dl = sub.ctx.GetDeadline()) sock.SetDeadline(*dl);
  // The context may end before its deadline; closing the socket wakes the read.
  auto stop = base::AfterFunc(sub.ctx, [sock]() mutable { (void)sock.Close(); });
  // Every way out waits for a call already started and prevents a later one: the cancel on
  // exit would otherwise start it after the return, even after the process has begun to end.
  struct stopOnExit {
    base::AfterFuncStop& s;
    ~stopOnExit() { (void)s.StopAndWait(); }
  } stopper{stop};
  NUMIR_TRY_STATUS(sock.Write(query));
  uint8_t buf[1500];
  // A datagram that is neither an answer to this query nor a refusal of it is ignored and the read
  // goes on; the deadline set above still bounds the whole loop.
  for (;;) {
    auto n = sock.Read(buf);
    if (!n) {
      (void)stop.Stop();
      if (sub.ctx.IsDone()) return base::Fail(base::Errorf("%w: %w", n.error(), sub.ctx.Err()));
      return base::Fail(n.error());
    }
    std::span<const uint8_t> msg(buf, *n);
    carryprobe::Addrs got = carryprobe::DNSAddrs(msg, id, name, type);
    if (got.ok) {
      (void)stop.Stop();
      return got.addrs;
    }
    // A definite refusal of our question ends the ask at once.
    if (answersWithError(msg, query)) {
      (void)stop.Stop();
      return std::vector<base::IPAddr>{};
    }
  }
}

// Tries the resolvers in the platform's order and returns the addresses from the first one that
// gives any. Later resolvers are not asked, and results are not merged between them.
base::Result<std::vector<base::IPAddr>> mobileSeam::ResolveTunnel(const base::Context& ctx, std::string_view name) {
  fullCarryState st = parseFullCarryState(p->StateJSON());
  for (const std::string& entry : st.Resolvers) {
    auto to = resolverAddr(entry);
    if (!to) continue;
    std::vector<base::IPAddr> out;
    // Type 1 asks for IPv4 addresses and type 28 for IPv6, in that order in the result. A failure
    // of one is ignored if the other yields an address, so a resolver can take up to two timeouts.
    for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
      auto got = ask(ctx, *to, name, type);
      if (got) out.insert(out.end(), got->begin(), got->end());
    }
    if (!out.empty()) return out;
  }
  return base::Fail(ErrTunnelResolvers);
}

// --- the run ------------------------------------------------------------------------------

namespace {

// Builds a result for a run that did not start: Ran stays false, all the checks read NOT_TESTED,
// and the reason travels in Acceptance. Doc and rung are still filled in, so the refusal names the
// path it concerns.
WindowsFullCarryRun windowsRefused(std::string_view attempt_id, base::Time now, const fullcarry::Doc& doc,
                                   const fullcarry::Rung& rung, std::string verdict, std::string reason) {
  WindowsFullCarryRun out;
  out.Result.AttemptID = attempt_id;
  out.Result.StartedUTC = fullcarry::StartedUTCOf(now);
  out.Result.Rung = rung;
  out.Result.Doc = doc;
  fullcarry::Checks& c = out.Result.Checks;
  for (std::string* s : {&c.SmallHTTPS, &c.Body64KiB, &c.Body1MiB, &c.DNSTunnel, &c.EgressV4, &c.EgressV6,
                         &c.Recheck60s, &c.DNSLeak})
    *s = "NOT_TESTED";
  out.Result.Verdict = std::move(verdict);
  out.Acceptance = std::move(reason);
  return out;
}

WindowsFullCarryRun errorRun(std::string text) {
  WindowsFullCarryRun out;
  out.Error = std::move(text);
  return out;
}

// Without a client or an active document the mode and the server list are both empty.
std::pair<std::string, std::vector<std::string>> fullCarryDNS(Client* c) {
  if (!c) return {};
  auto d = c->core().ActiveDocument();
  if (!d) return {};
  return {d->DNS.Mode, d->DNS.Servers};
}

}  // namespace

// The order of the early exits decides the answer: a missing platform, a run in progress and a
// missing path give an error text, while acceptance problems give a refusal with a verdict. The
// clock is used here only to stamp refusals.
WindowsFullCarryRun windowsFullCarry(Client* c, const base::Context& ctx,
                                     std::shared_ptr<WindowsFullCarryPlatform> platform, std::string_view attempt_id,
                                     base::Clock& clock) {
  if (!platform) return errorRun("no platform seam");
  uint32_t idle = 0;
  if (!one_run.compare_exchange_strong(idle, 1)) return errorRun("a run is already in progress");
  // Declared only after the slot was won. A guard placed earlier would let a refused second call
  // reset the flag of the run still in progress.
  struct release {
    ~release() { one_run.store(0); }
  } released;

  WindowsFullCarryPlatform::PathAnswer path = platform->Path();
  if (!path.found) return errorRun("no committed path");

  // The acceptance: none without a control-plane client.
  std::shared_ptr<carryaccept::Session> session;
  {
    // These starting values are the answer when there is no client; otherwise the core's verdict
    // and reason replace them.
    std::string verdict(clientflow::kNotTested), reason = "acceptance_unavailable";
    if (c) {
      clientflow::acceptanceResult acc = c->core().FullCarryAcceptance(ctx);
      verdict = acc.verdict;
      reason = acc.reason;
      if (reason.empty()) {
        // An empty reason means acceptance was granted, but the session must also be of the
        // expected type and hold a value. If not, the result falls back to not tested, so the code
        // below has a session to dereference.
        auto* cs = dynamic_cast<clientflow::carrySession*>(acc.session.get());
        if (cs && cs->session) session = cs->session;
        else verdict = std::string(clientflow::kNotTested), reason = "acceptance_unavailable";
      }
    }
    if (!session)
      return windowsRefused(attempt_id, clock.Now(), path.doc, path.rung, std::move(verdict), std::move(reason));
  }
  // Drops the session on every way out from here, including a refused Begin. The guard holds a
  // reference, which stays valid because the shared pointer was declared before it.
  struct dropOnExit {
    carryaccept::Session& s;
    ~dropOnExit() { s.Drop(); }
  } dropped{*session};
  carryaccept::Outcome begun = session->Begin();
  if (!begun.OK()) return windowsRefused(attempt_id, clock.Now(), path.doc, path.rung, begun.Verdict, begun.Reason);

  mobileSeam seam;
  seam.p = std::make_shared<winPlatformSeam>(platform);
  seam.doc = path.doc;
  seam.rung = path.rung;
  // Asks for the path each time, so a change during the run is noticed. When the path is gone the
  // rung is reset and its index set to -1, which marks it apart from a rung at index 0.
  seam.now = [platform]() -> std::pair<fullcarry::Doc, fullcarry::Rung> {
    WindowsFullCarryPlatform::PathAnswer now = platform->Path();
    if (!now.found) {
      now.rung = fullcarry::Rung();
      now.rung.CandidateIndex = -1;
    }
    return {now.doc, now.rung};
  };
  seam.dns = [c] { return fullCarryDNS(c); };
  // Setting this hook makes bindOptions use the tunnel's own address, so the platform's BindSocket
  // is not called for tunnel sockets in this run.
  seam.local = [platform](bool ipv6) { return platform->TunnelAddr(ipv6); };

  fullcarry::AcceptedRun run = fullcarry::RunAccepted(ctx, *session, seam, attempt_id);
  // No result means the run failed as a whole and only its error text is returned. Ran becomes
  // true solely when a result exists, whatever verdict it holds.
  if (!run.result) return errorRun(run.error);
  WindowsFullCarryRun out;
  out.Result = std::move(*run.result);
  out.Ran = true;
  out.Acceptance = run.acceptance;
  return out;
}

WindowsFullCarryRun Client::WindowsFullCarry(const base::Context& ctx,
                                             std::shared_ptr<WindowsFullCarryPlatform> platform,
                                             std::string_view attempt_id) {
  return windowsFullCarry(this, ctx, std::move(platform), attempt_id, *clock_);
}

}  // namespace numir::mobile
