#include "internal/docmirror/docmirror.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/trim_space.h"
#include "internal/nheader/nheader.h"
#include "internal/objstore/objstore.h"

namespace numir::docmirror {

namespace {

struct ParsedURL {
  std::string scheme, host, path, query;
};

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The parts of a URL that the object's address is made from, with the reference URL
// parser's refusals of control characters and broken escapes.
base::Result<ParsedURL> parseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return base::Fail(base::Errorf("parse %q: net/url: invalid control character in URL", s));
    }
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() + 0 || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) {
      const size_t n = std::min<size_t>(3, s.size() - i);
      return base::Fail(base::Errorf("parse %q: invalid URL escape %q", s, s.substr(i, n)));
    }
  }
  ParsedURL u;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme is a letter, then letters, digits, "+", "-" or ".", before the first ":".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view sch = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(sch[0])) != 0;
    for (char c : sch) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      for (char c : sch) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      rest.remove_prefix(colon + 1);
    }
  } else if (colon == 0) {
    return base::Fail(base::Errorf("parse %q: missing protocol scheme", s));
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    u.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information never reaches the host.
    if (size_t at = u.host.rfind('@'); at != std::string::npos) u.host.erase(0, at + 1);
  }
  u.path = std::string(rest);
  return u;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// At most one byte more than an object may hold, so that a longer one is noticed.
base::Result<std::string> readCapped(base::http::Body& body) {
  std::string out;
  std::vector<uint8_t> buf(32 << 10);
  while (static_cast<int64_t>(out.size()) <= kMaxObject) {
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(kMaxObject + 1 - static_cast<int64_t>(out.size())));
    NUMIR_TRY(size_t n, body.Read(std::span<uint8_t>(buf.data(), want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string roundedMs(base::Duration d) { return d.Round(base::Millisecond).String(); }

}  // namespace

bool Mirror::Configured() const { return !base::TrimSpace(BaseURL).empty(); }

std::string Mirror::profile() const {
  return base::TrimSpace(HelloProfile).empty() ? std::string(kDefaultProfile) : HelloProfile;
}

void Mirror::logf(const std::string& line) const {
  if (Log) Log(line);
}

base::Result<std::string> Mirror::URLFor(std::string_view key) const {
  if (!Configured()) return base::Fail(ErrNoMirror);
  NUMIR_TRY_STATUS(objstore::CleanKey(key));
  const std::string_view base_url = trimTrailingSlashes(base::TrimSpace(BaseURL));
  auto u = parseURL(base_url);
  if (!u) return base::Fail(base::Errorf("%w: %w", base::Error("docmirror: base URL does not parse", {ErrBadBaseURL}), u.error()));
  if (u->scheme != "https") {
    return base::Fail(base::Error(base::Sprintf("docmirror: base URL %q is not https", base_url), {ErrBadBaseURL}));
  }
  if (u->host.empty()) {
    return base::Fail(base::Error(base::Sprintf("docmirror: base URL %q names no host", base_url), {ErrBadBaseURL}));
  }
  std::string out = "https://" + u->host + std::string(trimTrailingSlashes(u->path)) + "/" + std::string(key);
  if (!u->query.empty()) out += "?" + u->query;
  return out;
}

std::shared_ptr<base::http::RoundTripper> Mirror::client() const {
  std::call_once(lazy_->once, [&] {
    if (Transport) {
      lazy_->client = Transport;
      return;
    }
    lazy_->client = build(*this);
  });
  return lazy_->client;
}

base::Result<Result> Mirror::get(const base::Context& ctx, std::string_view key, std::string_view etag) const {
  NUMIR_TRY(std::string url, URLFor(key));
  auto parsed = parseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  base::http::Request req;
  req.method = "GET";
  base::http::URL target;
  target.scheme = parsed->scheme;
  target.host = parsed->host;
  target.path = parsed->path;
  target.raw_query = parsed->query;
  req.url = target;
  req.ctx = ctx;
  nheader::Stamp(&req.header, profile());
  req.header.Set("Cache-Control", "no-cache");
  if (!etag.empty()) req.header.Set("If-None-Match", std::string(etag));

  base::Clock& clock = Clock ? *Clock : base::SystemClock();
  const base::MonoTime start = clock.Monotonic();
  auto resp = client()->RoundTrip(req);
  if (!resp) return base::Fail(base::Errorf("mirror %s: %w", key, resp.error()));
  // The body is closed on every way out.
  struct Closer {
    std::shared_ptr<base::http::Body> body;
    ~Closer() {
      if (body) (void)body->Close();
    }
  } closer{resp->stream};
  Result r;
  r.ETag = resp->header.Get("ETag");
  r.Status = resp->status_code;
  r.Latency = clock.Monotonic() - start;

  if (isRedirect(r.Status) && !resp->header.Get("Location").empty()) {
    std::string host = parsed->host;
    if (auto loc = parseURL(resp->header.Get("Location")); loc && !loc->host.empty()) host = loc->host;
    base::Error redirect = base::Errorf(
        "%w to %s; the reachability this mirror was chosen for was measured against one host and a redirect leaves it",
        ErrRedirect, host);
    return base::Fail(base::Errorf("mirror %s: %w", key, redirect));
  }
  switch (r.Status) {
    case 200: {
      if (std::string cl = resp->header.Get("Content-Length"); !cl.empty()) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec == std::errc() && p == cl.data() + cl.size() && n > kMaxObject) {
          return base::Fail(base::Errorf("%w: %s declares %d bytes", ErrTooLarge, key, n));
        }
      }
      if (resp->stream) {
        auto read = readCapped(*resp->stream);
        if (!read) return base::Fail(base::Errorf("mirror %s: %w", key, read.error()));
        resp->body = std::move(*read);
      }
      if (static_cast<int64_t>(resp->body.size()) > kMaxObject) {
        return base::Fail(base::Errorf("%w: %s", ErrTooLarge, key));
      }
      if (resp->body.empty()) {
        return base::Fail(base::Error(base::Sprintf("mirror %s: the object is empty", key), {ErrFetch}));
      }
      r.Body = std::move(resp->body);
      logf(base::Sprintf("mirror %s: %d bytes in %s", key, r.Body.size(), roundedMs(r.Latency)));
      return r;
    }
    case 304:
      r.NotModified = true;
      logf(base::Sprintf("mirror %s: 304 not modified (%s)", key, roundedMs(r.Latency)));
      return r;
    case 403:
    case 404:
      return base::Fail(base::Errorf("%w: %s (HTTP %d)", ErrNotPublished, key, r.Status));
    default:
      return base::Fail(base::Error(base::Sprintf("mirror %s: HTTP %d", key, r.Status), {ErrFetch}));
  }
}

base::Result<Result> Mirror::Get(const base::Context& ctx, std::string_view key) const { return get(ctx, key, ""); }

base::Result<Result> Mirror::GetIfChanged(const base::Context& ctx, std::string_view key,
                                          std::string_view etag) const {
  return get(ctx, key, etag);
}

base::Result<PolicyBundle> Mirror::FetchPolicy(const base::Context& ctx, std::string_view env) const {
  NUMIR_TRY(std::string body_key, CurrentKey(env, "rupolicy"));
  NUMIR_TRY(std::string sig_key, CurrentKey(env, "rupolicy-sig"));
  NUMIR_TRY(Result body, Get(ctx, body_key));
  NUMIR_TRY(Result sig, Get(ctx, sig_key));
  return PolicyBundle{std::move(body.Body), std::move(sig.Body)};
}

base::Result<Result> Mirror::FetchFleetDoc(const base::Context& ctx, std::string_view env) const {
  NUMIR_TRY(std::string key, CurrentKey(env, "fleet"));
  return Get(ctx, key);
}

base::Result<NoticeBundle> Mirror::FetchNotice(const base::Context& ctx, std::string_view env,
                                               std::string_view held_etag) const {
  NUMIR_TRY(std::string body_key, CurrentKey(env, "notice"));
  NUMIR_TRY(std::string sig_key, CurrentKey(env, "notice-sig"));
  NUMIR_TRY(Result body, GetIfChanged(ctx, body_key, held_etag));
  if (body.NotModified) {
    NoticeBundle held;
    held.ETag = std::string(held_etag);
    held.NotModified = true;
    return held;
  }
  NUMIR_TRY(Result sig, Get(ctx, sig_key));
  return NoticeBundle{.Body = std::move(body.Body), .Sig = std::move(sig.Body), .ETag = body.ETag};
}

base::Result<base::Conn> Mirror::dialTCP(const base::Context& ctx, std::string_view address) const {
  auto attempt = [&](std::string_view addr) -> base::Result<base::Conn> {
    auto sub = base::WithTimeout(ctx, connectTimeout());
    auto r = Dial ? Dial(sub.ctx, "tcp", addr) : base::Dial(sub.ctx, "tcp", addr);
    sub.cancel();
    return r;
  };
  auto first = attempt(address);
  if (first || FallbackAddrs.empty()) return first;
  auto hp = base::SplitHostPort(address);
  if (!hp) return first;
  for (const std::string& raw : FallbackAddrs) {
    const std::string_view fb = base::TrimSpace(raw);
    if (fb.empty()) continue;
    if (ctx.IsDone()) break;
    if (auto r = attempt(base::JoinHostPort(fb, hp->port)); r) {
      logf(base::Sprintf("mirror: %v; reached %s by its literal address instead", first.error(), fb));
      return r;
    }
  }
  return first;
}

base::Result<std::unique_ptr<ndial::Conn>> Mirror::dialTLS(const base::Context& ctx, std::string_view address) const {
  return dialTLS(ctx, address, nullptr);
}

base::Result<std::unique_ptr<ndial::Conn>> Mirror::dialTLS(const base::Context& ctx, std::string_view address,
                                                           base::Conn* raw) const {
  std::string host(address);
  if (auto hp = base::SplitHostPort(address); hp) host = hp->host;
  NUMIR_TRY(base::Conn conn, dialTCP(ctx, address));
  if (raw) *raw = conn;
  ndial::Options o;
  o.Profile = profile();
  o.ServerName = host;
  o.ALPN = {"http/1.1"};
  o.Speaks = {"http/1.1"};
  o.VerifyChain = true;
  o.Roots = TLSRoots;  // absent: the system's roots
  o.MinVersion = 0x0303;
  auto sub = base::WithTimeout(ctx, connectTimeout());
  auto tls = ndial::Handshake(sub.ctx, conn, std::move(o));
  sub.cancel();
  if (!tls) {
    (void)conn.Close();  // the handshake's error is the one reported
    return base::Fail(tls.error());
  }
  return std::move(*tls);
}

}  // namespace numir::docmirror
