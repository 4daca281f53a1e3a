#include "internal/ndial/ndial.h"

#include <atomic>

#include "internal/base/format.h"
#include "internal/nhello/nhello.h"

namespace numir::ndial {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// The TLS client's view of the caller's connection.
class ConnIO : public tlsclient::Transport {
 public:
  explicit ConnIO(base::Conn c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }

 private:
  base::Conn c_;
};

// The error of a handshake its context ended: the context's own end (canceled or deadline
// exceeded), with a cause the caller gave kept matchable behind it.
base::Error Ended(const base::Context& ctx) {
  base::Error err = ctx.Err();
  base::Error cause = ctx.Cause();
  if (!cause || cause.same(err)) return err;
  return base::Error(err.message(), {err, cause});
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

std::shared_ptr<SessionCache> NewSessionCache(size_t capacity) { return tlsclient::NewLRUSessionCache(capacity); }

std::string remoteOf(const base::Conn& conn) {
  base::AddrPort r = conn.RemoteAddr();
  return r.IsValid() ? r.String() : "?";
}

void applyOffer(tlsclient::HelloSpec& spec, const std::vector<std::string>& alpn) {
  if (alpn.empty()) return;
  for (auto& e : spec.extensions) {
    if (auto* a = std::get_if<tlsclient::ALPNExtension>(&e)) {
      a->protocols = alpn;
      return;
    }
  }
}

base::Error verifyOnResume(const VerifyPeerFunc& verify, bool resumed, const std::vector<tlsclient::Bytes>& certs) {
  if (!resumed || !verify) return {};
  if (certs.empty()) return ErrResumedWithoutCert;
  return verify(certs, {});
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const auto& x : list)
    if (x == s) return true;
  return false;
}

base::Status Conn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::ErrClosed);
  closed_ = true;
  auto st = tls_->Close();
  auto raw = raw_.Close();
  if (!st) return st;
  return raw;
}

namespace {
std::atomic<int64_t> bound_for_testing{0};
}

base::Duration HandshakeBound() {
  int64_t t = bound_for_testing.load();
  return t > 0 ? base::Duration(t) : kDefaultHandshakeBound;
}

void SetHandshakeBoundForTesting(base::Duration d) { bound_for_testing.store(d.Nanoseconds()); }

Result<std::unique_ptr<Conn>> Handshake(const base::Context& outer, base::Conn conn, Options opts) {
  if (opts.Profile.empty())
    return Fail(Errorf("%w: the caller named none, and this package has no plain-TLS path", ErrNoProfile));
  if (!opts.VerifyPeer && !opts.VerifyChain) return Fail(ErrUnauthenticated);
  auto spec = nhello::Spec(opts.Profile);
  if (!spec) return Fail(Errorf("%w: %v", ErrNoProfile, spec.error()));
  applyOffer(*spec, opts.ALPN);
  if (opts.Sessions) {
    // Tickets are scoped to the address they were earned at; the offer goes last.
    opts.Sessions = std::make_shared<scopedCache>(opts.Sessions, remoteOf(conn));
    spec->extensions.push_back(tlsclient::PreSharedKeyExtension{});
  }
  // The hello is built once, before anything is sent; the handshake sends this one.
  auto prepared = tlsclient::PrepareHello(*spec, opts.ServerName);
  if (!prepared) return Fail(Errorf("ndial: applying hello profile %q: %w", opts.Profile, prepared.error()));

  tlsclient::Config cfg;
  cfg.spec = std::move(*spec);
  cfg.server_name = opts.ServerName;
  cfg.verify_peer = opts.VerifyPeer;
  cfg.verify_chain = opts.VerifyChain;
  cfg.roots = opts.Roots;
  cfg.sessions = opts.Sessions;
  cfg.prepared = std::make_shared<tlsclient::PreparedHello>(std::move(*prepared));
  auto io = std::make_unique<ConnIO>(conn);
  auto tls = std::make_unique<tlsclient::Client>(*io, std::move(cfg));

  if (outer.Err()) return Fail(Ended(outer));
  // A context without a deadline still gets one: a silent peer must not hold the handshake
  // for ever.
  base::CancelableContext bounded;
  if (!outer.GetDeadline()) bounded = base::WithTimeout(outer, HandshakeBound(), ErrHandshakeBound);
  const base::Context& ctx = bounded.cancel ? bounded.ctx : outer;
  // Ending the context wakes the handshake: a passed deadline ends the blocked I/O.
  auto stop = base::AfterFunc(ctx, [conn]() mutable { conn.SetDeadline(std::chrono::steady_clock::now()); });
  auto st = tls->Handshake();
  bool stopped = stop.Stop();
  if (!stopped) stop.WaitFinished();
  base::Error ended = (!stopped || ctx.Err()) ? Ended(ctx) : base::Error();
  if (bounded.cancel) bounded.cancel();  // releases the bound's timer
  if (ended) return Fail(ended);
  if (!st) return Fail(st.error());

  auto out = std::make_unique<Conn>(conn, std::move(io), std::move(tls));
  if (base::Error e = verifyOnResume(opts.VerifyPeer, out->tls().did_resume(), out->tls().peer_certificates())) {
    (void)out->Close();  // the refusal is the error to report; a close failure adds nothing
    return Fail(e);
  }
  out->Version = out->tls().version();
  out->ALPN = out->tls().alpn();
  out->DidResume = out->tls().did_resume();
  uint16_t floor = opts.MinVersion ? opts.MinVersion : tlsclient::kVersionTLS12;
  if (out->Version < floor) {
    (void)out->Close();  // the refusal is the error to report; a close failure adds nothing
    return Fail(Errorf("%w: negotiated 0x%04x, floor 0x%04x — the hello offers the lower versions solely because "
                       "the browser it imitates does",
                       ErrVersionFloor, out->Version, floor));
  }
  if (!opts.Speaks.empty() && !out->ALPN.empty() && !contains(opts.Speaks, out->ALPN)) {
    std::string alpn = out->ALPN;
    (void)out->Close();  // the refusal is the error to report; a close failure adds nothing
    return Fail(Errorf("%w: negotiated %q, this caller speaks %s", ErrProtocol, alpn, Join(opts.Speaks, ",")));
  }
  return out;
}

}  // namespace numir::ndial
