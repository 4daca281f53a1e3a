/*
 * Judges whether a tunnel path carries traffic by looking a host up at the path's own IPv4
 * resolvers and fetching a page from the address found. Fast and Recheck each put a time budget
 * around run, which picks the source address, then calls resolve and fetch in turn. Errors become
 * short words through classify, and the word "cancelled" is what turns a failure into "not
 * tested".
 */
#include "internal/base/socket.h"
#include "internal/tlsclient/client.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {
namespace {

// Outside parties: a CDN's sized download, an encyclopedia's front page, the CDN's home page
// and its trace page. Tests never reach them: the addresses come from the resolver asked.
const std::vector<target> kFastTargets = {
    {"speed", "speed.cloudflare.com", "/__down?bytes=65536", true, 65536},
    {"wikipedia", "www.wikipedia.org", "/", false, 65536},
    {"cloudflare", "www.cloudflare.com", "/", false, 65536},
};
const target kTraceTarget = {"trace", "www.cloudflare.com", "/cdn-cgi/trace", false, 1};

Step notTested(std::string why) { return {std::string(kNotTested), 0, 0, std::move(why)}; }

int64_t msSince(base::Clock& clock, base::MonoTime start) {
  return (clock.Monotonic() - start) / base::Millisecond;
}

struct Resolved {
  base::IPAddr addr;
  std::string why;
};

// Asks the servers in order and returns the first usable address with an empty why. If none gives
// one, why holds the reason of the last server asked, not the first.
Resolved resolve(const base::Context& ctx, Net& net, const std::vector<base::IPAddr>& resolvers,
                 const std::string& host, const base::IPAddr& source, bool want6) {
  std::string why = "no_dns_answer";
  for (const auto& server : resolvers) {
    if (ctx.IsDone()) return {{}, "cancelled"};
    // A budget per server keeps one silent resolver from using up the whole test; ctx's own
    // deadline still applies if it comes sooner.
    auto one = base::WithTimeout(ctx, kResolverBudget);
    AskResult r = net.Ask(one.ctx, server, source, host, want6);
    one.cancel();
    if (r.err) {
      why = classify(r.err);
      if (why == "cancelled") return {{}, why};
      continue;
    }
    for (const auto& a : r.addrs) {
      base::IPAddr u = a.Unmap();
      if (!u.IsValid() || u.Is6() != want6 || u.IsUnspecified() || u.IsLoopback()) continue;
      return {u, ""};
    }
    why = "no_dns_answer";
  }
  return {{}, why};
}

Step stepFrom(const std::string& why, base::Clock& clock, base::MonoTime start) {
  return {std::string(why == "cancelled" ? kNotTested : kFail), msSince(clock, start), 0, why};
}

Step fetch(const base::Context& ctx, Net& net, const base::IPAddr& addr, const target& t,
           const base::IPAddr& source, base::Clock& clock, base::MonoTime start) {
  // An exact target is asked for one byte more than it should have, since a body cut at 65536
  // would look right: with a limit of 65537, an overlong one shows as n > bytes. The trace page
  // passes with a single byte but is read up to 65536.
  int64_t limit = t.exact ? t.bytes + 1 : (t == kTraceTarget ? 65536 : t.bytes);
  GetResult g = net.Get(ctx, source, addr, t.host, t.path, limit);
  Step s{std::string(kFail), msSince(clock, start), g.n, ""};
  if (g.err) {
    s.Why = classify(g.err);
    if (s.Why == "cancelled") s.Outcome = kNotTested;
    return s;
  }
  if (g.status != 200) {
    s.Why = "http_status";
  } else if (g.n < t.bytes) {
    s.Why = "short_body";
  } else if (t.exact && g.n > t.bytes) {
    s.Why = "long_body";
  } else {
    s.Outcome = kPass;
  }
  return s;
}

// The two early returns come before the clock is read and before any network call, so they report
// 0 ms. Without a start given, timing begins just before the lookup.
Step run(const base::Context& ctx, Net& net, const Path& path, const target& t, base::Clock& clock,
         std::optional<base::MonoTime> start) {
  base::IPAddr source = path.inner();
  if (!source.IsValid()) return notTested("no_inner_v4");
  auto resolvers = path.resolvers();
  if (resolvers.empty()) return notTested("no_document_resolver");
  base::MonoTime t0 = start ? *start : clock.Monotonic();
  Resolved r = resolve(ctx, net, resolvers, t.host, source, false);
  if (!r.why.empty()) return stepFrom(r.why, clock, t0);
  return fetch(ctx, net, r.addr, t, source, clock, t0);
}

}  // namespace

base::IPAddr Path::inner() const {
  for (const auto& p : Inner)
    if (p.Addr().Is4()) return p.Addr();
  return {};
}

std::vector<base::IPAddr> Path::resolvers() const {
  std::vector<base::IPAddr> out;
  for (const auto& r : Resolvers)
    if (r.Is4()) out.push_back(r);
  return out;
}

const std::vector<target>& fastTargets() { return kFastTargets; }
const target& traceTarget() { return kTraceTarget; }

FastResult Fast(const base::Context& ctx, Net& net, const Path& path, int64_t seed, base::Clock& clock) {
  // The remainder of a negative seed is negative in C++, hence the second step: -1 gives -1, then
  // 2. The 3 must match the number of rows in kFastTargets.
  const target& t = kFastTargets[size_t(((seed % 3) + 3) % 3)];
  auto test = base::WithTimeout(ctx, kFastBudget);
  Step s = run(test.ctx, net, path, t, clock, clock.Monotonic());
  test.cancel();
  return {s.Outcome, s.Ms, s.Bytes, s.Why, t.name};
}

Step Recheck(const base::Context& ctx, Net& net, const Path& path, base::Clock& clock) {
  auto test = base::WithTimeout(ctx, kRecheckBudget);
  Step s = run(test.ctx, net, path, kTraceTarget, clock, std::nullopt);
  test.cancel();
  return s;
}

// The order decides when an error wraps several causes: cancellation comes first, so a stopped
// test is not counted as a failure. The timeout flag is checked before the operation, so a dial
// that times out is "timeout", not "connect".
std::string classify(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, ErrCancelled) || base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, ErrEncoded)) return "encoded_body";
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrDeadline)) return "timeout";
  if (base::Is(err, tlsclient::ErrCertificate)) return "tls_certificate";
  if (base::Is(err, tlsclient::ErrRecordHeader)) return "tls";
  const auto* op = base::As<base::NetOpError>(err);
  if (op && op->timeout) return "timeout";
  if (op && op->op == "dial") return "connect";
  if (op) return "io";
  return "error";
}

}  // namespace numir::wincarry
