#include "cmd/numir-windows-service/scout.h"

#include <algorithm>
#include <optional>

#include "cmd/numir-windows-service/control.h"
#include "internal/base/abandon.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/socket.h"
#include "internal/base/trim_space.h"

namespace numir::service {

base::Result<CarrierHops> carrierEndpoints(const clientflow::OuterConfig& outer) {
  CarrierHops h;
  if (outer.Kind == "ntls") {
    if (!outer.NTLS || outer.NTLS->Endpoints.empty()) {
      return base::Fail(base::NewError("the rung names a carrier that carries no endpoint"));
    }
    const auto& eps = outer.NTLS->Endpoints;
    for (size_t j = 0; j < eps.size(); ++j) {
      auto e = parseEndpoint(eps[j].Address(), "tcp", "node", "signed-fleet");
      if (!e) return base::Fail(base::Errorf("the carrier's endpoint %d: %w", j, e.error()));
      if (j == 0) {
        h.first = std::move(*e);
      } else {
        h.further.push_back(std::move(*e));
      }
    }
    h.summary = base::Sprintf("this rung travels inside a %s carrier (%d endpoint(s), profile %s)", outer.Kind,
                              eps.size(), outer.ProfileID);
    return h;
  }
  if (outer.Kind == "vision" || outer.Kind == "xhttp") {
    if (outer.NTLS) {
      return base::Fail(base::NewError("the Xray rung also carries a ntls payload; refusing a carrier of two kinds"));
    }
    if (outer.Endpoint.empty()) return base::Fail(base::NewError("the Xray rung names no first hop"));
    auto e = parseEndpoint(outer.Endpoint, "tcp", "node", "signed-fleet");
    if (!e) return base::Fail(base::Errorf("the Xray rung's first hop: %w", e.error()));
    const base::IPAddr& a = e->Addr;
    if (!a.Is4() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast()) {
      return base::Fail(base::NewError(
          "the Xray rung's first hop is not a public IPv4 literal; on Windows an Xray carrier is raised only to one"));
    }
    if (e->Port < 1 || e->Port > 65535) return base::Fail(base::Errorf("the Xray rung's first hop has port %d", e->Port));
    h.first = std::move(*e);
    h.summary = base::Sprintf("this rung travels inside an %s/%s carrier (first hop IPv4/tcp, profile %s)", "xray",
                              outer.Kind, outer.ProfileID);
    return h;
  }
  return base::Fail(base::Errorf("the rung names a carrier of kind %q, which this service does not raise", outer.Kind));
}

}  // namespace numir::service

namespace numir::service {

namespace {

struct reasonOnly {
  std::string reason;
  static auto JsonFields() { return std::tuple{base::json::Field("reason", &reasonOnly::reason)}; }
};
struct errorHolder {
  std::optional<reasonOnly> error;
  static auto JsonFields() { return std::tuple{base::json::Field("error", &errorHolder::error)}; }
};

struct rungView {
  std::string nodeId;
  int64_t alternatives = 0;
  base::json::Raw outer;
  bool inPlace = false;
  std::string placeState;
  std::optional<reasonOnly> error;
  static auto JsonFields() {
    using base::json::Field;
    using R = rungView;
    return std::tuple{Field("nodeId", &R::nodeId),         Field("alternatives", &R::alternatives),
                      Field("outer", &R::outer),           Field("inPlace", &R::inPlace),
                      Field("placeState", &R::placeState), Field("error", &R::error)};
  }
};

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t d = s.find('.', start);
    out.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) return out;
    start = d + 1;
  }
}

// A part that is not a decimal integer counts as 0.
uint64_t partValue(std::string_view p) {
  if (p.empty()) return 0;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

constexpr int64_t kConnRefusedPosix = 111;
constexpr int64_t kConnRefusedWinsock = 10061;

}  // namespace

std::string_view reachName(Reach r) {
  switch (r) {
    case windowsfsm::ReachAnswered:
      return "answered";
    case windowsfsm::ReachRefused:
      return "refused";
    case windowsfsm::ReachDark:
      return "dark";
    case windowsfsm::ReachUnjudged:
      break;
  }
  return "unjudged";
}

bool versionAtLeast(std::string_view v, std::string_view min) {
  if (base::TrimSpace(v).empty()) return false;
  auto a = splitDots(v), b = splitDots(min);
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.size() ? partValue(base::TrimSpace(a[i])) : 0;
    const uint64_t y = i < b.size() ? partValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return true;
}

base::Result<LadderHops> hopsOf(const std::vector<std::string>& profiles, std::string_view min_client_version,
                                std::string_view error_json) {
  LadderHops out;
  if (!error_json.empty() || profiles.empty()) {
    auto e = base::json::Decode<errorHolder>(error_json);
    if (!e || !e->error) return base::Fail(base::NewError("the document has no profile to describe"));
    return base::Fail(base::Errorf("the profile was refused (%s)", e->error->reason));
  }
  out.Cohort = versionAtLeast(min_client_version, "2.0.8");
  for (size_t i = 0; i < profiles.size(); ++i) {
    auto r = base::json::Decode<rungView>(profiles[i]);
    if (!r) {
      return base::Fail(base::Errorf("rung %d: the profile is not JSON", i));
    }
    if (r->error) {
      return base::Fail(base::Errorf("rung %d: the profile was refused (%s)", i, r->error->reason));
    }
    if (i == 0 && static_cast<int64_t>(profiles.size()) != r->alternatives + 1) {
      return base::Fail(base::Errorf("the ladder has %d rungs, %d profiles were read", r->alternatives + 1, profiles.size()));
    }
    RungHop h;
    h.Door = r->nodeId;
    h.Lead = r->inPlace && r->placeState == "lead";
    if (!r->outer.empty() && r->outer.bytes != "null") {
      auto outer = base::json::Decode<clientflow::OuterConfig>(r->outer.bytes);
      if (!outer) {
        return base::Fail(base::Errorf("rung %d: the carrier configuration does not parse", i));
      }
      h.Family = outer->Kind;
      h.Carrier = true;
      // A carrier without usable first hops stays a carrier rung the scout skips.
      if (auto c = carrierEndpoints(*outer)) {
        h.TCP.push_back(c->first);
        for (auto& e : c->further) h.TCP.push_back(e);
      }
    }
    out.Rungs.push_back(std::move(h));
  }
  return out;
}

Reach classifyScout(const base::Context& ctx, const base::Error& err) {
  if (!err) return windowsfsm::ReachAnswered;
  if (base::Is(ctx.Err(), base::ErrCanceled)) return windowsfsm::ReachUnjudged;
  const std::string text = base::LowerASCII(err.message());
  const auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  const auto code = err.os_code();
  if (base::Is(err, base::ErrConnRefused) || base::Is(err, base::ErrConnReset) ||
      (code && (*code == kConnRefusedPosix || *code == kConnRefusedWinsock)) || has("refused") || has("reset")) {
    return windowsfsm::ReachRefused;
  }
  if (has("unreachable") || has("no route") || has("forbidden") || has("access")) return windowsfsm::ReachUnjudged;
  if (base::Is(err, base::ErrDeadline) || base::Is(err, base::ErrDeadlineExceeded) || has("timeout") ||
      has("timed out")) {
    return windowsfsm::ReachDark;
  }
  return windowsfsm::ReachUnjudged;
}

realScoutDial::realScoutDial() : ctx_(base::WithCancel(base::Background())) {}

realScoutDial::~realScoutDial() {
  ctx_.cancel();
  if (task_.joinable()) task_.join();
}

void realScoutDial::record(Reach r) {
  std::function<void()> ring;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    v_ = r;
    done_ = true;
    if (r != windowsfsm::ReachUnjudged) ring = ring_;
  }
  if (ring) ring();
}

void realScoutDial::OnVerdict(std::function<void()> ring) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    ring_ = ring;
    now = done_ && v_ != windowsfsm::ReachUnjudged;
  }
  if (now && ring) ring();
}

std::pair<Reach, bool> realScoutDial::Verdict() {
  std::lock_guard lock(mu_);
  return {v_, done_};
}

void realScoutDial::Cancel() {
  record(windowsfsm::ReachUnjudged);
  ctx_.cancel();
}

realScout::realScout(realControl& ctl, base::Duration give_up) : ctl_(ctl), give_up_(give_up) {}

realScout::~realScout() { reads_.Wait(); }

base::Result<LadderHops> realScout::Hops() {
  auto wait = base::WithTimeout(base::Background(), give_up_);
  auto got = base::AwaitOrAbandon<base::Result<LadderHops>>(
      wait.ctx, reads_,
      [this] {
        mobile::Client::Ladder l = ctl_.core().WindowsLadderJSON();
        return hopsOf(l.profiles, l.doc.MinClientVersion, l.error);
      },
      nullptr);
  wait.cancel();
  if (!got) return base::Fail(base::NewError("the configuration is busy (a sync holds it)"));
  return std::move(*got);
}

std::shared_ptr<windowsfsm::ScoutDial> realScout::Dial(const windowswfp::Endpoint& ep, base::Duration timeout) {
  auto d = std::make_shared<realScoutDial>();
  std::string host = ep.Addr.String();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string address = base::Sprintf("%s:%d", host, ep.Port);
  realScoutDial* self = d.get();  // the task is joined before the dial goes
  d->task_ = std::jthread([self, address, timeout] {
    auto t = base::WithTimeout(self->ctx_.ctx, timeout);
    auto c = base::Dial(t.ctx, "tcp", address);
    base::Error err;
    if (c) {
      (void)c->Close();  // the answer was the point; the connection is not used
    } else {
      err = c.error();
    }
    t.cancel();
    self->record(classifyScout(self->ctx_.ctx, err));
  });
  return d;
}

}  // namespace numir::service
