#include "internal/clientflow/exchange.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/credential.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/nheader/nheader.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

std::string statusError::Error() const { return base::Sprintf("%s: HTTP %d %s", URL, StatusCode, Body); }

base::Error makeStatusError(statusError e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error makeUnreachableError(base::Error err) {
  std::string text = err.message();
  return base::Error::WithPayload(std::move(text), unreachableError{}, {std::move(err)});
}

base::Error makeStalledError(base::Error err, uint64_t got) {
  std::string text = base::Sprintf("the door stopped delivering its answer after %d byte(s): %v", got, err);
  return base::Error::WithPayload(std::move(text), stalledError{got}, {std::move(err)});
}

bool doorDidNotDeliver(const base::Error& err) {
  return base::As<unreachableError>(err) != nullptr || base::As<stalledError>(err) != nullptr;
}

// --- the guard -----------------------------------------------------------------------------

void stallGuard::set(std::shared_ptr<doorConn> c) {
  std::lock_guard lk(mu_);
  c_ = std::move(c);
}

void stallGuard::deadline(base::Time t) {
  std::shared_ptr<doorConn> c;
  {
    std::lock_guard lk(mu_);
    c = c_;
  }
  if (c) c->SetReadDeadline(t);
}

void stallGuard::deadlineAfter(base::Duration d) {
  std::shared_ptr<doorConn> c;
  {
    std::lock_guard lk(mu_);
    c = c_;
  }
  if (c) c->SetReadDeadline(base::DeadlineAfter(d));
}

void stallGuard::point(std::string_view stage, std::string_view detail) const {
  if (!coldtrace::Enabled()) return;
  std::string text = route_ + " " + std::string(stage);
  if (!detail.empty()) text += " " + std::string(detail);
  coldtrace::Point("http", text);
}

bodyRead readDoorBody(base::http::Body& r, size_t limit, stallGuard* g) {
  bodyRead out;
  std::string& got = out.bytes;
  std::vector<uint8_t> buf(kBodyPiece);
  while (got.size() < limit) {
    if (g) g->deadlineAfter(kPieceWait);
    size_t want = std::min(limit - got.size(), kBodyPiece);
    auto n = r.Read(std::span<uint8_t>(buf.data(), want));
    if (!n || *n == 0) {
      if (g) g->deadline(base::Time());
      if (!n) out.err = makeStalledError(n.error(), got.size());
      return out;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (g) g->deadline(base::Time());
  return out;
}

// --- signed requests -----------------------------------------------------------------------

base::Result<std::string> signedRequest(requestMap* m, base::ByteView seed) {
  if (seed.size() != base::kEd25519SeedSize)
    return Fail(Errorf("clientflow: a signing seed is %d bytes, not %d", base::kEd25519SeedSize, seed.size()));
  m->erase("sig");
  base::json::Value obj = base::json::Value::Object();
  for (const auto& [k, v] : *m) obj.Add(k, v);
  std::string first = base::json::Write(obj);
  NUMIR_TRY(base::json::Value fresh, base::json::Parse(first));
  NUMIR_TRY(std::string canonical, base::json::WriteGeneric(fresh));
  NUMIR_TRY(base::Ed25519Signature sig, base::Ed25519Sign(seed, base::AsBytes(canonical)));
  NUMIR_TRY(base::json::Value generic, base::json::Parse(canonical));
  generic.Add("sig", base::json::Value::String(base::Base64Std.Encode(sig)));
  return base::json::WriteGeneric(generic);
}

// --- exchanges -----------------------------------------------------------------------------

base::Result<base::http::URL> parseURL(std::string_view url) {
  base::http::URL u;
  auto p = url.find("://");
  if (p == std::string_view::npos || p == 0) return Fail(Errorf("clientflow: URL %q has no scheme", url));
  u.scheme = std::string(url.substr(0, p));
  std::string_view rest = url.substr(p + 3);
  size_t end = rest.find_first_of("/?#");
  u.host = std::string(rest.substr(0, end));
  if (u.host.empty()) return Fail(Errorf("clientflow: URL %q has no host", url));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(rest.substr(q + 1));
  return u;
}

namespace {

struct Exchange {
  std::shared_ptr<stallGuard> guard;
  base::http::Request req;
};

base::Result<Exchange> Prepare(std::string_view method, std::string_view url) {
  NUMIR_TRY(base::http::URL u, parseURL(url));
  Exchange x;
  x.guard = std::make_shared<stallGuard>(u.path);
  auto trace = std::make_shared<clientTrace>();
  std::weak_ptr<stallGuard> weak = x.guard;
  trace->GotConn = [weak](const std::shared_ptr<doorConn>& c, bool reused) {
    if (auto g = weak.lock()) {
      g->set(c);
      g->point("conn", reused ? "reused=true" : "reused=false");
    }
  };
  trace->WroteRequest = [weak] {
    if (auto g = weak.lock()) g->point("wrote", "");
  };
  trace->GotFirstResponseByte = [weak] {
    if (auto g = weak.lock()) g->point("first-byte", "");
  };
  x.req.method = std::string(method);
  x.req.url = std::move(u);
  x.req.ctx = withClientTrace(base::Background(), trace);
  return x;
}

// At most 4096 bytes of an error answer, under the stall guard; what arrived is kept.
std::string ErrorBody(base::http::Body& body, stallGuard* g) {
  bodyRead r = readDoorBody(body, kMaxErrorBodyBytes, g);
  return std::string(base::TrimSpace(r.bytes));
}

struct CloseOnExit {
  std::shared_ptr<base::http::Body> body;
  ~CloseOnExit() {
    if (body) (void)body->Close();  // the answer is read or abandoned; nothing more to learn
  }
};

}  // namespace

postResult postJSONH(DoorClient& c, std::string_view url, std::string_view body, const jsonDest& v,
                     const headerSink& h) {
  auto x = Prepare("POST", url);
  if (!x) return {0, x.error()};
  x->req.body = std::string(body);
  x->req.header.Set("Content-Type", "application/json");
  nheader::Stamp(&x->req.header, transportSettings().HelloProfile);
  auto r = c.Do(x->req);
  // The door did not answer: reachable or not, it delivered nothing.
  if (!r) return {0, makeUnreachableError(r.error())};
  CloseOnExit closer{r->stream};
  if (h) h(r->header);
  if (r->status_code == 304) return {304, {}};
  if (r->status_code == 200) {
    if (v && r->stream) {
      bodyRead got = readDoorBody(*r->stream, kMaxAnswerBytes, x->guard.get());
      if (got.err) return {200, got.err};
      if (auto st = v(got.bytes); !st) return {200, st.error()};
    }
    return {200, {}};
  }
  std::string text = r->stream ? ErrorBody(*r->stream, x->guard.get()) : std::string();
  return {r->status_code, Errorf("%s: HTTP %d %s", url, r->status_code, text)};
}

postResult postJSON(DoorClient& c, std::string_view url, std::string_view body, const jsonDest& v) {
  return postJSONH(c, url, body, v, nullptr);
}

base::Status getJSON(DoorClient& c, std::string_view url, const jsonDest& v) {
  NUMIR_TRY(Exchange x, Prepare("GET", url));
  nheader::Stamp(&x.req.header, transportSettings().HelloProfile);
  stampCredential(&x.req);
  auto r = c.Do(x.req);
  if (!r) return Fail(makeUnreachableError(r.error()));
  CloseOnExit closer{r->stream};
  if (r->status_code == 200) {
    bodyRead got;
    if (r->stream) got = readDoorBody(*r->stream, kMaxAnswerBytes, x.guard.get());
    if (got.err) return Fail(got.err);
    if (v) return v(got.bytes);
    return {};
  }
  std::string text = r->stream ? ErrorBody(*r->stream, x.guard.get()) : std::string();
  return Fail(makeStatusError(statusError{std::string(url), r->status_code, std::move(text), "GET"}));
}

}  // namespace numir::clientflow
