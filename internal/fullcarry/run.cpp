#include "internal/fullcarry/run.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/ndial/ndial.h"

namespace numir::fullcarry {

namespace {

constexpr base::Duration kLookupTimeout = 10 * base::Second;
constexpr base::Duration kSmallTimeout = 20 * base::Second;
constexpr base::Duration kLargeTimeout = 60 * base::Second;
constexpr base::Duration kMinRecheck = 60 * base::Second;
constexpr size_t kReadPiece = 65536;

Verdict V(std::string_view word, std::string_view why = "") { return {std::string(word), std::string(why)}; }

struct ParsedURL {
  std::string authority;  // host, or host:port, brackets kept
  std::string hostname;   // without brackets or port
  std::string port;       // empty when the URL names none
  std::string path;       // as written
  std::optional<std::string> query;
  std::string before_query;  // scheme, authority and path as written
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only "https" URLs with a host and neither user information nor a fragment.
std::optional<ParsedURL> parseHTTPS(std::string_view url) {
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  ParsedURL u;
  u.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (u.authority.find_first_of("@ ") != std::string::npos || u.authority.empty()) return std::nullopt;
  std::string_view a = u.authority;
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(a.substr(1, close - 1));
    std::string_view tail = a.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      u.port = std::string(tail.substr(1));
    }
    if (!base::ParseAddr(u.hostname)) return std::nullopt;
  } else {
    size_t c = a.rfind(':');
    if (c != std::string_view::npos) {
      u.hostname = std::string(a.substr(0, c));
      u.port = std::string(a.substr(c + 1));
    } else {
      u.hostname = std::string(a);
    }
    if (u.hostname.find(':') != std::string::npos) return std::nullopt;
  }
  if (u.hostname.empty()) return std::nullopt;
  if (!std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  for (size_t i = 0; i < u.path.size(); ++i) {
    if (u.path[i] == '%' && (i + 2 >= u.path.size() || !isHex(u.path[i + 1]) || !isHex(u.path[i + 2])))
      return std::nullopt;
  }
  u.before_query = std::string(url.substr(0, url.size() - (u.query ? u.query->size() + 1 : 0)));
  return u;
}

// The path as a request writes it: bytes a path may not hold literally are escaped.
std::string escapedPath(std::string_view p) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%";
  std::string out;
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

struct Probe {
  TargetOf t;
  std::string addr;  // the endpoint's dial override
  std::string network;
  bool exact = false;
};

// What an exchange ends with: a verdict when it could not judge, else the judgement.
struct Exchanged {
  std::optional<Verdict> failed;
  carryprobe::Judgement judgement;
};

struct Timeout {
  base::CancelableContext c;
  explicit Timeout(const base::Context& parent, base::Duration d) : c(base::WithTimeout(parent, d)) {}
  ~Timeout() { c.cancel(); }
  const base::Context& ctx() const { return c.ctx; }
};

bool deadlineHit(const base::Context& tctx) { return base::Is(tctx.Err(), base::ErrDeadlineExceeded); }

// Reads up to limit bytes; complete when the stream ended within the limit.
std::pair<carryprobe::Bytes, bool> readAll(ndial::Conn& c, int64_t limit) {
  carryprobe::Bytes got;
  std::vector<uint8_t> piece(kReadPiece);
  while (static_cast<int64_t>(got.size()) < limit) {
    auto n = c.Read(piece);
    if (!n) {
      if (static_cast<int64_t>(got.size()) > limit) got.resize(static_cast<size_t>(limit));
      return {std::move(got), false};
    }
    if (*n == 0) {
      if (static_cast<int64_t>(got.size()) > limit) got.resize(static_cast<size_t>(limit));
      return {std::move(got), true};
    }
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  got.resize(static_cast<size_t>(limit));
  return {std::move(got), false};
}

class Checker {
 public:
  Checker(const Runner& r, const base::Context& ctx) : r_(r), ctx_(ctx) {}

  Exchanged exchange(const Probe& p) const {
    base::Duration timeout = r_.ExchangeTimeout;
    if (timeout.ns <= 0) timeout = (p.exact && p.t.target.Bytes > 65536) ? kLargeTimeout : kSmallTimeout;
    Timeout t(ctx_, timeout);
    const base::Context& tctx = t.ctx();

    std::string address = p.addr;
    if (address.empty()) {
      auto hp = base::SplitHostPort(p.t.dial);
      if (!hp) return {V(kInconclusive, "dial"), {}};
      if (base::ParseAddr(p.t.host)) {
        address = p.t.dial;
      } else {
        auto addrs = r_.Seam->ResolveTunnel(tctx, p.t.host);
        if (!addrs || addrs->empty()) return {V(kInconclusive, "resolve"), {}};
        auto pick = pickFamily(*addrs, p.network);
        if (!pick) return {V(kInconclusive, "no_family"), {}};
        address = base::JoinHostPort(pick->String(), hp->port);
      }
    }
    auto raw = r_.Seam->DialTunnel(tctx, p.network, address);
    if (!raw) return {V(kInconclusive, "dial"), {}};
    base::Conn conn = *raw;
    if (auto d = tctx.GetDeadline()) conn.SetDeadline(*d);
    // Ending the time-out context wakes any blocked read or write.
    auto stop = base::AfterFunc(tctx, [conn]() mutable { conn.SetDeadline(std::chrono::steady_clock::now()); });
    struct Closer {
      base::Conn c;
      base::AfterFuncStop& stop;
      ~Closer() {
        if (!stop.Stop()) stop.WaitFinished();
        (void)c.Close();  // the exchange's outcome is decided; a close failure adds nothing
      }
    } closer{conn, stop};

    ndial::Options o;
    o.Profile = "chrome";
    o.ServerName = p.t.host;
    o.ALPN = {"http/1.1"};
    o.Speaks = {"http/1.1"};
    o.VerifyChain = true;
    o.Roots = r_.Roots;
    o.MinVersion = tlsclient::kVersionTLS12;
    auto tls = ndial::Handshake(tctx, conn, std::move(o));
    if (!tls) return {V(kInconclusive, tctx.IsDone() ? "deadline" : "tls"), {}};

    auto q = carryprobe::Ask(r_.ProbeAgent, nullptr, p.t.target);
    if (!q) return {V(kNotTested, "bad_target"), {}};
    if (!(*tls)->Write(q->Request())) return {V(kInconclusive, "dial"), {}};
    auto [body, ended] = readAll(**tls, q->ReadLimit());
    if (ctx_.IsDone()) return {V(kInconclusive, "cancelled"), {}};
    return {std::nullopt, q->Judge(body, ended)};
  }

  Verdict https(const std::optional<Endpoint>& e, bool exact, bool re) const {
    if (!e) return V(kNotTested, "no_target");
    auto t = target(*e, exact);
    if (!t) return V(kNotTested, "bad_target");
    Exchanged x = exchange({*t, e->Addr, "tcp", exact});
    if (x.failed) return *x.failed;
    const auto& j = x.judgement;
    if (j.passed) return V(kPass);
    if (exact && (j.why == "extra" || j.why == "short" || j.why == "digest")) return V(kFail, j.why);
    if (re && recheckInvalid(j)) return V(kFail, "after");
    return miss(j);
  }

  Verdict exact(const std::optional<Endpoint>& e, int64_t want) const {
    if (e && e->Bytes != want) return V(kNotTested, "bad_target");
    return https(e, true, false);
  }

  Verdict dnsTunnel(const State& s) const {
    if (r_.Spec.DNSName.empty()) return V(kNotTested, "no_target");
    if (s.DNSMode == "system") return V(kNotTested, "dns_system");
    if (s.DNSMode != "tunnel-only") return V(kNotTested, "dns_mode");
    Timeout t(ctx_, kLookupTimeout);
    auto addrs = r_.Seam->ResolveTunnel(t.ctx(), r_.Spec.DNSName);
    if (addrs && !addrs->empty()) return V(kPass);
    return failOrCut(t.ctx(), "resolve");
  }

  Verdict failOrCut(const base::Context& tctx, std::string_view why) const {
    if (!ctx_.IsDone() && !deadlineHit(tctx)) return V(kFail, why);
    return V(kInconclusive, why);
  }

  Verdict egress(const std::optional<Endpoint>& e, bool v6, const State& s) const {
    if (!e) return V(kNotTested, "no_target");
    auto t = target(*e, false);
    if (!t || e->Kind != "trace") return V(kNotTested, "bad_target");
    if (v6 && !s.TunnelIPv6) return ipv6CutOff(*e, *t, s);
    if (r_.Spec.EgressRegistry.empty()) return V(kNotTested, "registry");
    if (s.Rung.DoorID.empty()) return V(kNotTested, "door");
    EgressSent sent{freshLabel(), s.Rung.DoorID, r_.Spec.EgressRegistry, v6};
    auto asked = withQuery(*e, {{"label", sent.label}, {"door", sent.door}, {"registry", sent.registry}});
    if (!asked) return V(kNotTested, "bad_target");
    auto at = target(*asked, false);
    if (!at) return V(kNotTested, "bad_target");
    Exchanged x = exchange({*at, e->Addr, v6 ? "tcp6" : "tcp4", false});
    if (x.failed) return *x.failed;
    if (!x.judgement.passed) return miss(x.judgement);
    return judgeTrace(x.judgement.body ? *x.judgement.body : carryprobe::Bytes{}, sent);
  }

  Verdict ipv6CutOff(const Endpoint& e, const TargetOf& t, const State& s) const {
    Timeout tm(ctx_, kLookupTimeout);
    std::string address = e.Addr;
    if (address.empty()) {
      auto hp = base::SplitHostPort(t.dial);
      if (!hp) return V(kInconclusive, "resolve");
      if (base::ParseAddr(t.host)) {
        address = t.dial;
      } else {
        auto addrs = r_.Seam->ResolveTunnel(tm.ctx(), t.host);
        if (!addrs) return V(kInconclusive, "resolve");
        auto it = std::find_if(addrs->begin(), addrs->end(), [](const base::IPAddr& a) { return a.Is6() && !a.Is4In6(); });
        if (it == addrs->end()) return V(kInconclusive, "resolve");
        address = base::JoinHostPort(it->String(), hp->port);
      }
    }
    auto c = r_.Seam->DialUnbound(tm.ctx(), "tcp6", address);
    if (c) (void)c->Close();  // only whether it connected counts
    auto [word, why] = ipv6DialVerdict(ctx_.IsDone(), c ? base::Error() : c.error(), s.VPNOwnsIPv6Default);
    return {word, why};
  }

  Verdict dnsLeak(const State& s) const {
    const auto& leak = r_.Spec.DNSLeak;
    if (!leak || !leak->Verdict || leak->Zone.empty()) return V(kNotTested, "no_target");
    if (r_.Spec.DNSRegistry.empty()) return V(kNotTested, "registry");
    LeakSent sent{"", "", r_.Spec.DNSRegistry, s.DNSMode};
    std::vector<std::pair<std::string, std::string>> members{{"dnsMode", s.DNSMode}, {"registry", sent.registry}};
    if (s.DNSMode == "tunnel-only") {
      auto set = ResolverSetOf(s.DNSServers);
      if (!set) return V(kNotTested, "resolver_set");
      sent.resolver_set = set->ID;
      members.emplace_back("resolverSet", set->ID);
    } else if (s.DNSMode != "system") {
      return V(kNotTested, "dns_mode");
    }
    sent.label = freshLabel();
    members.emplace_back("label", sent.label);
    std::string zone = leak->Zone;
    if (!zone.empty() && zone.back() == '.') zone.pop_back();
    base::Status asked;
    {
      Timeout t(ctx_, kLookupTimeout);
      asked = r_.Seam->ResolveSystem(t.ctx(), sent.label + "." + zone);
    }
    if (ctx_.IsDone()) return V(kInconclusive, "cancelled");
    if (!asked) return V(kInconclusive, "no_ordinary");
    Endpoint bare;
    bare.URL = leak->Verdict->URL;
    bare.Kind = "json";
    auto ve = withQuery(bare, members);
    std::optional<TargetOf> t = ve ? target(*ve, false) : std::nullopt;
    if (!t) return V(kNotTested, "bad_target");
    Exchanged x = exchange({*t, leak->Verdict->Addr, "tcp", false});
    if (x.failed) return *x.failed;
    if (!x.judgement.passed) return miss(x.judgement);
    return judgeLeak(x.judgement.body ? *x.judgement.body : carryprobe::Bytes{}, sent);
  }

  // Why the run's acceptance is lost, or empty.
  std::string voided(const State& start) const {
    std::string why = moved(start, r_.Seam->State());
    if (!why.empty()) return why;
    return r_.VoidReason ? r_.VoidReason() : "";
  }

 private:
  const Runner& r_;
  const base::Context& ctx_;
};

void record(fullcarry::Result& res, std::string_view name, const Verdict& v) {
  *res.Checks.ByName(name) = v.word;
  if (!v.why.empty() && v.word != kPass) res.Why[std::string(name)] = v.why;
  else res.Why.erase(std::string(name));
}

}  // namespace

base::Error sleepCtx(const base::Context& ctx, base::Duration d) {
  if (base::WaitFor(ctx, d)) return ctx.Err();
  return {};
}

std::optional<TargetOf> target(const Endpoint& e, bool exact) {
  auto u = parseHTTPS(e.URL);
  if (!u) return std::nullopt;
  const bool loose = e.Kind == "json" || e.Kind == "small" || e.Kind == "trace" || e.Kind == "no_content";
  if (exact) {
    if (e.Kind != "exact_bytes" || e.Bytes <= 0 || e.SHA256.size() != 64) return std::nullopt;
  } else if (!loose) {
    return std::nullopt;
  }
  TargetOf t;
  t.host = u->hostname;
  const std::string port = u->port.empty() ? "443" : u->port;
  t.dial = base::JoinHostPort(u->hostname, port);
  t.target.Host = (!u->port.empty() && u->port != "443") ? u->authority
                  : (u->hostname.find(':') != std::string::npos ? "[" + u->hostname + "]" : u->hostname);
  t.target.Path = escapedPath(u->path);
  if (u->query && !u->query->empty()) t.target.Path += "?" + *u->query;
  t.target.Kind = e.Kind;
  t.target.Bytes = e.Bytes;
  t.target.SHA256 = e.SHA256;
  std::transform(t.target.SHA256.begin(), t.target.SHA256.end(), t.target.SHA256.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  t.target.ContentType = e.ContentType;
  t.target.Accept = "*/*";
  return t;
}

std::optional<Endpoint> withQuery(const Endpoint& e, const std::vector<std::pair<std::string, std::string>>& members) {
  auto u = parseHTTPS(e.URL);
  if (!u) return std::nullopt;
  std::map<std::string, std::vector<std::string>> q;
  if (u->query) {
    std::string_view rest = *u->query;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (kv.find(';') != std::string_view::npos) return std::nullopt;
      if (kv.empty()) continue;
      size_t eq = kv.find('=');
      auto k = queryUnescape(kv.substr(0, eq));
      auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
      if (!k || !v) return std::nullopt;
      q[*k].push_back(*v);
    }
  }
  for (const auto& [k, v] : members) q[k] = {v};
  std::string enc;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!enc.empty()) enc.push_back('&');
      enc += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  Endpoint out = e;
  out.URL = u->before_query + (enc.empty() ? "" : "?" + enc);
  if (!parseHTTPS(out.URL)) return std::nullopt;
  return out;
}

std::optional<base::IPAddr> pickFamily(const std::vector<base::IPAddr>& addrs, std::string_view network) {
  for (const auto& a : addrs) {
    base::IPAddr u = a.Unmap();
    if (network == "tcp4") {
      if (u.Is4()) return u;
    } else if (network == "tcp6") {
      if (u.Is6()) return u;
    } else {
      return u;
    }
  }
  return std::nullopt;
}

std::string freshLabel() {
  uint8_t raw[10];
  base::RandomFill(raw);
  std::string s = base::Base32RawStd.Encode(std::span<const uint8_t>(raw, sizeof raw));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return "k2" + s;
}

Verdict miss(const carryprobe::Judgement& j) {
  if (j.why == "status" && (j.status == 403 || j.status == 429 || j.status >= 500)) return V(kInconclusive, "target");
  return V(kInconclusive, j.why);
}

bool recheckInvalid(const carryprobe::Judgement& j) {
  if (j.passed || j.status == 0) return false;
  if (j.why == "status" && j.status >= 200 && j.status <= 299 && j.status != 204) return true;
  return j.status == 204 && (j.why == "body" || j.why == "cache" || j.why == "extra" || j.why == "framing" ||
                             j.why == "encoding");
}

Verdict judgeTrace(carryprobe::ByteView body, const EgressSent& sent) {
  auto f = carryprobe::TraceFields(body);
  if (!f) return V(kInconclusive, "body");
  auto field = [&](const char* k) -> std::optional<std::string> {
    auto it = f->find(k);
    if (it == f->end()) return std::nullopt;
    return it->second;
  };
  if (field("label") != sent.label || field("door") != sent.door || field("registry") != sent.registry)
    return V(kInconclusive, "echo");
  auto addr = carryprobe::TraceAddr(body);
  if (!addr || addr->Is6() != sent.v6) return V(kInconclusive, "family");
  auto eg = field("egress");
  if (eg == "match") return V(kPass);
  if (eg == "mismatch") return V(kFail, "wrong_egress");
  if (eg == "unknown") return V(kInconclusive, "egress_unknown");
  return V(kInconclusive, "body");
}

Verdict judgeLeak(carryprobe::ByteView body, const LeakSent& sent) {
  auto v = base::json::Parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v || !v->is_object()) return V(kInconclusive, "body");
  auto str = [&](const char* k, std::optional<std::string>& out) {
    const base::json::Value* m = v->Find(k);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->text();
    return true;
  };
  auto flag = [&](const char* k, std::optional<bool>& out) {
    const base::json::Value* m = v->Find(k);
    if (!m || m->is_null()) return true;
    if (!m->is_bool()) return false;
    out = m->boolean();
    return true;
  };
  std::optional<std::string> label, verdict, resolver_set, registry, dns_mode;
  std::optional<bool> seen, outside;
  if (!str("label", label) || !str("verdict", verdict) || !str("resolverSet", resolver_set) ||
      !str("registry", registry) || !str("dnsMode", dns_mode) || !flag("seen", seen) || !flag("outside", outside))
    return V(kInconclusive, "body");
  if (!label || !seen || !outside || !verdict) return V(kInconclusive, "body");
  const bool set_ok = sent.resolver_set.empty() ? !resolver_set : resolver_set == sent.resolver_set;
  if (*label != sent.label || !set_ok || registry != sent.registry || dns_mode != sent.dns_mode)
    return V(kInconclusive, "echo");
  if (*verdict == "LEAK") return (*seen && *outside) ? V(kLeak, "leak") : V(kInconclusive, "verdict");
  if (*verdict == "PASS") return (*seen && !*outside) ? V(kPass) : V(kInconclusive, "verdict");
  if (*verdict == "UNKNOWN") return *seen ? V(kInconclusive, "verdict") : V(kInconclusive, "not_seen");
  return V(kInconclusive, "body");
}

base::Result<fullcarry::Result> Runner::Run(const base::Context& ctx, std::string_view attempt_id) const {
  if (Spec.Disabled) return base::Fail(ErrSpecDisabled);
  if (Seam == nullptr) return base::Fail(base::NewError("fullcarry: the runner has no seam"));
  auto now = [this] { return Now ? Now() : base::SystemClock().Now(); };
  const base::Time start = now();
  const State st = Seam->State();
  fullcarry::Result res;
  res.AttemptID = std::string(attempt_id);
  res.StartedUTC = StartedUTCOf(start);
  res.Epoch = st.Epoch;
  res.Rung = st.Rung;
  res.Doc = st.Doc;
  Checker c(*this, ctx);

  auto finish = [&]() -> base::Result<fullcarry::Result> {
    res.ElapsedMs = now().Sub(start).Milliseconds();
    res.Verdict = verdictOf(res.Checks);
    return res;
  };

  if (std::string why = VoidReason ? VoidReason() : ""; !why.empty()) {
    for (std::string_view name : kCheckOrder) record(res, name, V(kInconclusive, why));
    return finish();
  }

  record(res, "smallHttps", c.https(Spec.SmallHTTPS, false, false));
  const base::Time t1 = now();
  record(res, "body64KiB", c.exact(Spec.Body64KiB, 65536));
  record(res, "body1MiB", c.exact(Spec.Body1MiB, 1048576));
  record(res, "dnsTunnel", c.dnsTunnel(st));
  record(res, "egressV4", c.egress(Spec.EgressV4, false, st));
  record(res, "egressV6", c.egress(Spec.EgressV6, true, st));
  record(res, "dnsLeak", c.dnsLeak(st));

  Verdict re;
  if (!Spec.SmallHTTPS) {
    re = V(kNotTested, "no_target");
  } else if (res.Checks.SmallHTTPS != kPass) {
    re = V(kInconclusive, "after");
  } else {
    base::Duration after = std::max(Spec.RecheckAfterMs * base::Millisecond, kMinRecheck);
    base::Duration wait = after - now().Sub(t1);
    base::Error slept;
    if (wait.ns > 0) slept = Sleep ? Sleep(ctx, wait) : sleepCtx(ctx, wait);
    if (slept) {
      re = V(kInconclusive, "cancelled");
    } else if (std::string why = c.voided(st); !why.empty()) {
      re = V(kInconclusive, why);
    } else {
      re = c.https(Spec.SmallHTTPS, false, true);
    }
  }
  record(res, "recheck60s", re);

  if (std::string why = c.voided(st); !why.empty()) {
    for (std::string_view name : kCheckOrder)
      if (*res.Checks.ByName(name) != kNotTested) record(res, name, V(kInconclusive, why));
  }
  if (ctx.IsDone()) {
    for (std::string_view name : kCheckOrder)
      if (*res.Checks.ByName(name) == kPass) record(res, name, V(kInconclusive, "cancelled"));
  }
  return finish();
}

namespace {

std::mutex accepted_hooks_mu;
std::optional<acceptedRunTestHooks>& acceptedHooks() {
  static std::optional<acceptedRunTestHooks> hooks;
  return hooks;
}

}  // namespace

void setAcceptedRunHooksForTest(std::optional<acceptedRunTestHooks> hooks) {
  std::lock_guard<std::mutex> g(accepted_hooks_mu);
  acceptedHooks() = std::move(hooks);
}

AcceptedRun RunAccepted(const base::Context& ctx, carryaccept::Session& session, Seam& seam,
                        std::string_view attempt_id) {
  Runner r;
  r.Spec = session.Spec();
  r.Seam = &seam;
  r.VoidReason = [&session] { return session.Guard(); };
  {
    std::lock_guard<std::mutex> g(accepted_hooks_mu);
    if (const auto& h = acceptedHooks()) {
      r.Roots = h->roots;
      r.Sleep = h->sleep;
      r.ExchangeTimeout = h->exchangeTimeout;
    }
  }
  AcceptedRun out;
  auto res = r.Run(ctx, attempt_id);
  if (!res) {
    out.error = base::Is(res.error(), ErrSpecDisabled) ? "the spec is disabled (PROPOSED / NOT_DEPLOYED)"
                                                       : "the run did not start";
    return out;
  }
  out.result = std::move(*res);
  const std::string voided = session.Voided();
  out.acceptance = voided.empty() ? "verified" : voided;
  return out;
}

}  // namespace numir::fullcarry
