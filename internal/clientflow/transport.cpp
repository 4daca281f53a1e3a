#include "internal/clientflow/transport.h"

#include <chrono>
#include <thread>

#include "internal/base/abandon.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/strconv.h"
#include "internal/base/sync.h"
#include "internal/base/x509.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/nheader/nheader.h"
#include "internal/nhello/nhello.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

// --- settings and hooks --------------------------------------------------------------------

namespace {

std::mutex settings_mu;
std::optional<TransportSettings> settings_override;

std::mutex hooks_mu;
DialHooks hooks;

std::mutex sessions_mu;
std::shared_ptr<ndial::SessionCache> sessions;

const base::ContextKey<std::shared_ptr<clientTrace>> trace_key{"clientflow client trace"};

std::string RFC3339(base::Time t) { return t.Truncate(base::Second).FormatRFC3339(); }

}  // namespace

TransportSettings transportSettings() {
  std::lock_guard lk(settings_mu);
  return settings_override ? *settings_override : TransportSettings{};
}

void setTransportSettingsForTest(const TransportSettings* s) {
  std::lock_guard lk(settings_mu);
  if (s)
    settings_override = *s;
  else
    settings_override.reset();
}

void installDialHooks(DialHooks h) {
  std::lock_guard lk(hooks_mu);
  hooks = std::move(h);
}
void clearDialHooks() {
  std::lock_guard lk(hooks_mu);
  hooks = DialHooks{};
}
DialHooks dialHooks() {
  std::lock_guard lk(hooks_mu);
  return hooks;
}

// --- pins ----------------------------------------------------------------------------------

std::string certWindowError::Error() const {
  if (NotYet)
    return base::Sprintf(
        "door %s certificate is outside its validity window: it is not valid until %s and this device's clock reads %s",
        Door, RFC3339(NotBefore), RFC3339(Now));
  return base::Sprintf(
      "door %s certificate is outside its validity window: it expired at %s and this device's clock reads %s", Door,
      RFC3339(NotAfter), RFC3339(Now));
}

base::Error makeCertWindowError(certWindowError w) {
  std::string text = w.Error();
  return base::Error::WithPayload(std::move(text), std::move(w));
}

base::Result<base::Sha256Digest> parsePin(std::string_view text) {
  constexpr std::string_view prefix = "sha256/";
  if (!text.starts_with(prefix) || text.size() <= prefix.size())
    return Fail(Errorf("pin %q must be of the form sha256/<base64>", text));
  auto raw = base::Base64Std.Decode(text.substr(prefix.size()));
  if (!raw || raw->size() != base::kSha256Size) return Fail(Errorf("pin %q is not a base64 SHA-256", text));
  base::Sha256Digest out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

ndial::VerifyPeerFunc pinVerifier(const door::Door& d, base::Sha256Digest pin, base::Clock& clock) {
  std::string id = d.ID;
  std::string pin_text = d.TLSPin;
  return [id, pin_text, pin, &clock](const std::vector<tlsclient::Bytes>& certs,
                                      const std::vector<std::vector<tlsclient::Bytes>>&) -> base::Error {
    if (certs.empty()) return Errorf("door %s presented no certificate", id);
    auto facts = base::ParseCertFacts(certs.front());
    if (!facts) return Errorf("door %s certificate does not parse: %w", id, facts.error());
    base::Sha256Digest got = base::Sha256(facts->spki);
    if (!base::ConstantTimeEqual(got, pin))
      return Errorf("door %s key pin mismatch: expected %s, got sha256/%s", id, pin_text, base::Base64Std.Encode(got));
    base::Time now = clock.Now();
    if (now.Before(facts->not_before) || now.After(facts->not_after))
      return makeCertWindowError(certWindowError{id, now.Before(facts->not_before), now, facts->not_before,
                                                 facts->not_after});
    return base::Error();
  };
}

base::Status plainHelloPermitted() {
  TransportSettings s = transportSettings();
  if (!s.HelloProfile.empty() || s.AllowPlainHello == kPlainHelloAck) return {};
  return Fail(Errorf(
      "this build names no ClientHello profile and has not acknowledged the plain path: AllowPlainHello is %q, "
      "not %q; a plain TLS hello is detectable, so it is opt-in and never a fallback; set HelloProfile to %q",
      s.AllowPlainHello, kPlainHelloAck, "chrome_2609"));
}

// --- dialing -------------------------------------------------------------------------------

namespace {
// Dials that ignore contexts run here; the group lives as long as the process, and each
// task ends when its dial returns.
base::TaskGroup& abandonTasks() {
  static base::TaskGroup* g = new base::TaskGroup();
  return *g;
}
}  // namespace

base::Result<base::Conn> dialAbandonable(const base::Context& ctx, std::string_view network, std::string_view address,
                                         DialFunc dial) {
  // The dial ignores contexts; the task outlives the wait only to close a late connection.
  auto r = base::AwaitOrAbandon<base::Result<base::Conn>>(
      ctx, abandonTasks(),
      [dial = std::move(dial), net = std::string(network), addr = std::string(address)] { return dial(net, addr); },
      [](base::Result<base::Conn>& late) {
        if (late) (void)late->Close();  // nobody waits for it any more
      });
  if (r) return std::move(*r);
  return Fail(Errorf("dialing %s: %w", address, ctx.Err()));
}

std::shared_ptr<ndial::SessionCache> sessionCache() {
  std::lock_guard lk(sessions_mu);
  if (!sessions) sessions = ndial::NewSessionCache(kSessionCacheSize);
  return sessions;
}

bool forgetSessions() {
  std::lock_guard lk(sessions_mu);
  bool had = sessions != nullptr;
  sessions.reset();
  return had;
}

base::Result<std::unique_ptr<ndial::Conn>> camoHandshake(const base::Context& ctx, base::Conn conn,
                                                         const base::Sha256Digest& pin, const door::Door& d) {
  // The handshake's last flight and the request are small writes in a row: held back for an
  // ACK, each would wait out the door's delayed ACK. A browser sends them at once, so does this.
  (void)conn.SetNoDelay(true);  // a connection that is not TCP has nothing to hold back
  TransportSettings s = transportSettings();
  ndial::Options o;
  o.Profile = s.HelloProfile;
  o.ServerName = !d.ServerName.empty() ? d.ServerName : s.CamoServerName;
  if (!s.CamoALPN.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = s.CamoALPN.find(',', start);
      o.ALPN.push_back(s.CamoALPN.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  o.Speaks = {"http/1.1"};
  o.VerifyPeer = pinVerifier(d, pin, base::SystemClock());
  o.VerifyChain = false;
  o.Sessions = sessionCache();
  o.MinVersion = 0x0304;
  auto r = ndial::Handshake(ctx, std::move(conn), std::move(o));
  if (!r) return Fail(Errorf("door %s: %w", d.ID, r.error()));
  return r;
}

// --- connections ---------------------------------------------------------------------------

doorConn::~doorConn() { Close(); }

base::Result<size_t> doorConn::Read(std::span<uint8_t> buf) { return tls_->Read(buf); }
base::Status doorConn::Write(std::span<const uint8_t> data) { return tls_->Write(data); }

void doorConn::SetReadDeadline(base::Time t) {
  std::lock_guard lk(mu_);
  if (!aborted_) raw_.SetReadDeadline(t);
}
void doorConn::SetReadDeadline(base::IODeadline d) {
  std::lock_guard lk(mu_);
  if (!aborted_) raw_.SetReadDeadline(d);
}

void doorConn::Abort() {
  std::lock_guard lk(mu_);
  if (aborted_ || closed_) return;
  aborted_ = true;
  (void)raw_.Close();  // the blocked read, if any, ends with the closed socket
}

bool doorConn::Aborted() const {
  std::lock_guard lk(mu_);
  return aborted_;
}

void doorConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)tls_->Close();  // a connection being thrown away; its close adds nothing to report
}

base::Context withClientTrace(const base::Context& ctx, std::shared_ptr<clientTrace> trace) {
  return base::WithValue(ctx, trace_key, std::move(trace));
}

// --- the HTTP transport --------------------------------------------------------------------

struct httpTransport::Pool {
  base::Duration idle_timeout;
  std::mutex mu;
  std::shared_ptr<doorConn> idle;
  base::AfterFuncStop timer;
  uint64_t generation = 0;

  std::shared_ptr<doorConn> Take() {
    std::lock_guard lk(mu);
    if (!idle) return nullptr;
    (void)timer.Stop();
    ++generation;
    return std::move(idle);
  }
  static void Put(const std::shared_ptr<Pool>& self, std::shared_ptr<doorConn> c) {
    std::shared_ptr<doorConn> old;
    {
      std::lock_guard lk(self->mu);
      old = std::move(self->idle);
      (void)self->timer.Stop();
      self->idle = std::move(c);
      uint64_t gen = ++self->generation;
      std::weak_ptr<Pool> weak = self;
      self->timer = base::AfterDelay(self->idle_timeout, [weak, gen] {
        auto p = weak.lock();
        if (!p) return;
        std::shared_ptr<doorConn> expired;
        {
          std::lock_guard lk(p->mu);
          if (p->generation != gen) return;
          expired = std::move(p->idle);
        }
        if (expired) expired->Close();
      });
    }
    if (old) old->Close();
  }
  void CloseIdle() {
    std::shared_ptr<doorConn> c;
    {
      std::lock_guard lk(mu);
      (void)timer.Stop();
      ++generation;
      c = std::move(idle);
    }
    if (c) c->Close();
  }
};

namespace {

class connBody : public base::http::Body {
 public:
  connBody(std::weak_ptr<httpTransport::Pool> pool, std::shared_ptr<doorConn> conn,
           std::unique_ptr<http1::ResponseReader> reader, base::AfterFuncStop watch, base::Context ctx)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        reader_(std::move(reader)),
        watch_(std::move(watch)),
        ctx_(std::move(ctx)) {}
  ~connBody() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!conn_) return Fail(base::ErrClosed);
    auto n = reader_->ReadBody(buf);
    if (!n && conn_->Aborted() && ctx_.IsDone()) return Fail(ctx_.Err());
    return n;
  }

  base::Status Close() override {
    if (!conn_) return {};
    if (!watch_.Stop()) watch_.WaitFinished();
    auto c = std::move(conn_);
    auto pool = pool_.lock();
    if (pool && reader_->Reusable() && !c->Aborted())
      httpTransport::Pool::Put(pool, std::move(c));
    else
      c->Close();
    return {};
  }

 private:
  std::weak_ptr<httpTransport::Pool> pool_;
  std::shared_ptr<doorConn> conn_;
  std::unique_ptr<http1::ResponseReader> reader_;
  base::AfterFuncStop watch_;
  base::Context ctx_;
};

bool Replayable(const base::http::Request& req) { return req.method == "GET"; }

}  // namespace

httpTransport::httpTransport(TLSDialFunc dial, base::Duration idle_timeout)
    : dial_(std::move(dial)), pool_(std::make_shared<Pool>()) {
  pool_->idle_timeout = idle_timeout;
}

httpTransport::~httpTransport() { pool_->CloseIdle(); }

bool httpTransport::HasIdle() const {
  std::lock_guard lk(pool_->mu);
  return pool_->idle != nullptr;
}

base::Result<base::http::Response> httpTransport::RoundTrip(const base::http::Request& req) {
  base::Context ctx = req.Ctx();
  if (ctx.IsDone()) return Fail(ctx.Err());
  if (!req.url) return Fail(Errorf("%w: request without a URL", http1::ErrBadRequest));
  NUMIR_TRY(std::string wire, http1::WriteRequest(req));
  std::string address = req.url->host;
  bool has_port = address.starts_with("[") ? address.find("]:") != std::string::npos
                                           : address.find(':') != std::string::npos;
  if (!has_port) address += ":443";
  const clientTrace* trace = nullptr;
  if (auto t = ctx.Value(trace_key); t && *t) trace = t->get();

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<doorConn> conn = attempt == 0 ? pool_->Take() : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = dial_(ctx, "tcp", address);
      if (!dialed) return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    if (trace && trace->GotConn) trace->GotConn(conn, reused);
    // The end of the request's context closes the socket, so a blocked read returns at once.
    base::AfterFuncStop watch = base::AfterFunc(ctx, [conn] { conn->Abort(); });
    auto fail = [&](base::Error e) -> base::Error {
      if (!watch.Stop()) watch.WaitFinished();
      conn->Close();
      if (ctx.IsDone()) return ctx.Err();
      return e;
    };
    auto wrote = conn->Write(base::AsBytes(wire));
    if (!wrote) {
      base::Error e = fail(wrote.error());
      if (reused && !ctx.IsDone()) continue;
      return Fail(e);
    }
    if (trace && trace->WroteRequest) trace->WroteRequest();
    auto reader = std::make_unique<http1::ResponseReader>(*conn);
    auto head = reader->ReadHeader();
    if (!head) {
      bool nothing = reader->BytesSeen() == 0;
      base::Error e = fail(head.error());
      // A kept connection the door closed meanwhile: once more on a fresh one.
      if (reused && nothing && Replayable(req) && !ctx.IsDone()) continue;
      return Fail(e);
    }
    if (trace && trace->GotFirstResponseByte) trace->GotFirstResponseByte();
    head->stream = std::make_shared<connBody>(pool_, std::move(conn), std::move(reader), std::move(watch), ctx);
    return std::move(*head);
  }
}

// --- owner contexts ------------------------------------------------------------------------

releasingBody::~releasingBody() { (void)Close(); }

base::Status releasingBody::Close() {
  auto st = body_->Close();
  std::call_once(once_, [this] {
    if (release_) release_();
  });
  return st;
}

base::Result<base::http::Response> ctxTransport::RoundTrip(const base::http::Request& req) {
  if (owner_.IsDone()) return Fail(owner_.Err());
  auto derived = base::WithCancel(req.Ctx());
  base::CancelFunc cancel = derived.cancel;
  base::Context owner = owner_;
  base::AfterFuncStop reg = base::AfterFunc(owner_, [cancel, owner] { cancel(owner.Err()); });
  base::http::Request copy = req;
  copy.ctx = derived.ctx;
  auto r = next_->RoundTrip(copy);
  if (!r) {
    (void)reg.Stop();
    cancel();
    if (owner_.IsDone()) return Fail(owner_.Err());
    return r;
  }
  auto release = [reg, cancel] {
    (void)reg.Stop();
    cancel();
  };
  if (r->stream) r->stream = std::make_shared<releasingBody>(std::move(r->stream), release);
  else release();
  return r;
}

// --- the door client -----------------------------------------------------------------------

namespace {

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The authority a Location names; the request's own for a relative reference.
std::string RedirectHost(std::string_view loc, const base::http::Request& req) {
  size_t start;
  if (auto p = loc.find("://"); p != std::string_view::npos && loc.substr(0, p).find_first_of("/?#") == std::string_view::npos)
    start = p + 3;
  else if (loc.starts_with("//"))
    start = 2;
  else
    return req.url ? req.url->host : std::string();
  std::string_view auth = loc.substr(start);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  return std::string(auth);
}

}  // namespace

base::Result<base::http::Response> DoorClient::Do(const base::http::Request& req) {
  auto timed = base::WithTimeout(req.Ctx(), timeout_);
  base::http::Request copy = req;
  copy.ctx = timed.ctx;
  auto r = rt_->RoundTrip(copy);
  if (!r) {
    timed.cancel();
    return r;
  }
  if (IsRedirect(r->status_code) && r->header.Has("Location")) {
    if (r->stream) (void)r->stream->Close();  // the redirect is the answer; its body is not wanted
    timed.cancel();
    return Fail(Errorf(
        "door %s answered with a redirect to %s; NUMIR's control plane does not redirect and this client does not "
        "follow one",
        door_id_, RedirectHost(r->header.Get("Location"), req)));
  }
  base::CancelFunc cancel = timed.cancel;
  if (r->stream) r->stream = std::make_shared<releasingBody>(std::move(r->stream), [cancel] { cancel(); });
  else cancel();
  return r;
}

base::Result<std::shared_ptr<DoorClient>> doorClient(const base::Context& ctx, base::Duration connect_timeout,
                                                     base::Duration request_timeout, std::string_view trace_id,
                                                     const door::Door& d) {
  auto pin = parsePin(d.TLSPin);
  if (!pin) return Fail(Errorf("door %s: %w", d.ID, pin.error()));
  if (auto ok = plainHelloPermitted(); !ok) return Fail(Errorf("door %s: %w", d.ID, ok.error()));
  std::string door_addr = d.Addr.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", d.Addr, d.Port)
                                                                : base::Sprintf("%s:%d", d.Addr, d.Port);
  std::string id = d.ID;
  std::string trace(trace_id);
  DialContextFunc dial = [id, door_addr, connect_timeout, trace](const base::Context& c, std::string_view network,
                                                                  std::string_view address) -> base::Result<base::Conn> {
    if (address != door_addr)
      return Fail(Errorf("door %s is %s; refusing to dial %s — this transport reaches one NUMIR authority and nothing "
                         "else",
                         id, door_addr, address));
    auto timed = base::WithTimeout(c, connect_timeout);
    base::Context dctx = trace.empty() ? timed.ctx : coldtrace::WithID(timed.ctx, trace);
    DialHooks h = dialHooks();
    const char* label = h.controlDialContext ? "DialContext" : h.controlDial ? "Dial(abandonable)" : "net.Dialer";
    coldtrace::Span span = coldtrace::Child(trace, "dial", address, connect_timeout);
    span.Mark("seam", "installed", label, "budget", coldtrace::Deadline(dctx));
    base::Result<base::Conn> r = h.controlDialContext ? h.controlDialContext(dctx, network, address)
                                 : h.controlDial      ? dialAbandonable(dctx, network, address, h.controlDial)
                                                      : base::Dial(dctx, network, address);
    span.End(r ? base::Error() : r.error());
    timed.cancel();
    return r;
  };

  TransportSettings s = transportSettings();
  if (s.HelloProfile.empty())
    return Fail(Errorf("door %s: %w: the plain TLS path is not available in this client", d.ID, ErrDoorTransport));
  if (auto spec = nhello::Spec(s.HelloProfile); !spec) return Fail(Errorf("door %s: %w", d.ID, spec.error()));
  door::Door door_copy = d;
  base::Sha256Digest pin_bytes = *pin;
  TLSDialFunc tls_dial = [dial, door_copy, pin_bytes, connect_timeout](const base::Context& c, std::string_view network,
                                                                        std::string_view address)
      -> base::Result<std::shared_ptr<doorConn>> {
    // The connect time-out covers the TCP connect and the TLS handshake together: a door
    // that accepts and never answers the hello is as dark as one that never accepts.
    base::CancelableContext connecting = base::WithTimeout(c, connect_timeout);
    auto raw_dialed = dial(connecting.ctx, network, address);
    if (!raw_dialed) {
      connecting.cancel();
      return Fail(raw_dialed.error());
    }
    base::Conn raw = std::move(*raw_dialed);
    auto start = std::chrono::steady_clock::now();
    auto tls = camoHandshake(connecting.ctx, raw, pin_bytes, door_copy);
    connecting.cancel();
    if (coldtrace::Enabled()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      coldtrace::Point("tls", base::Sprintf("door=%s ms=%d ok=%v", door_copy.ID, static_cast<int64_t>(ms), bool(tls)));
    }
    if (!tls) {
      (void)raw.Close();  // the handshake's error is the one to report
      return Fail(tls.error());
    }
    return std::make_shared<doorConn>(std::move(*tls), raw);
  };
  auto transport = std::make_shared<httpTransport>(std::move(tls_dial), kIdleConnTimeout);
  std::shared_ptr<base::http::RoundTripper> rt = nheader::Transport(transport, s.HelloProfile);
  // A context that can never end has nothing to cut short.
  if (ctx.CanEnd()) rt = std::make_shared<ctxTransport>(rt, ctx);
  return std::make_shared<DoorClient>(d.ID, rt, request_timeout, transport);
}

}  // namespace numir::clientflow
