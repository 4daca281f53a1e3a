#include "internal/carrier/carrier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/local_time.h"

namespace numir::carrier {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

int StageRank(std::string_view stage) {
  if (stage == kStageConnect) return 1;
  if (stage == kStageTransport) return 2;
  return 0;
}

std::string CutBytes(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// ---- Meter ----

void Meter::Sent(int64_t n) {
  tx_.fetch_add(1, std::memory_order_relaxed);
  tx_bytes_.fetch_add(n, std::memory_order_relaxed);
}

void Meter::Received(int64_t n) {
  rx_.fetch_add(1, std::memory_order_relaxed);
  rx_bytes_.fetch_add(n, std::memory_order_relaxed);
  last_rx_ns_.store(clock_->Now().UnixNano(), std::memory_order_relaxed);
}

void Meter::Dialed() { dials_.fetch_add(1, std::memory_order_relaxed); }

void Meter::Failed(const Error& err) {
  if (!err) return;
  last_error_.store(std::make_shared<const std::string>(CutBytes(err.message(), 160)));
}

Stats Meter::Snapshot() const {
  Stats s;
  s.txDatagrams = tx_.load(std::memory_order_relaxed);
  s.rxDatagrams = rx_.load(std::memory_order_relaxed);
  s.txBytes = tx_bytes_.load(std::memory_order_relaxed);
  s.rxBytes = rx_bytes_.load(std::memory_order_relaxed);
  if (int64_t ns = last_rx_ns_.load(std::memory_order_relaxed); ns != 0) {
    s.lastRx = base::InLocalZone(base::Time::FromUnixNano(ns));
  }
  s.dials = dials_.load(std::memory_order_relaxed);
  if (auto e = last_error_.load()) s.lastError = *e;
  return s;
}

// ---- Registry ----

void Registry::Register(std::shared_ptr<Adapter> a) {
  std::unique_lock g(mu_);
  std::string family = a->Family();
  if (adapters_.count(family)) {
    std::fprintf(stderr, "carrier: family %s registered twice\n", family.c_str());
    std::fflush(stderr);
    std::abort();
  }
  adapters_.emplace(std::move(family), std::move(a));
}

Result<std::shared_ptr<Adapter>> Registry::Lookup(std::string_view family) const {
  std::shared_lock g(mu_);
  auto it = adapters_.find(family);
  if (it == adapters_.end()) return Fail(base::Errorf("%w: %s", ErrFamilyNotInBuild, family));
  return it->second;
}

std::vector<std::string> Registry::Families() const {
  std::shared_lock g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : adapters_) out.push_back(k);  // the map keeps byte order
  return out;
}

std::string Registry::UpstreamOf(std::string_view family) const {
  auto a = Lookup(family);
  if (!a) return "";
  if (auto* u = dynamic_cast<const Upstream*>(a->get())) return u->UpstreamName();
  return "";
}

Registry& Default() {
  static Registry r;
  return r;
}
void Register(std::shared_ptr<Adapter> a) { Default().Register(std::move(a)); }
Result<std::shared_ptr<Adapter>> Lookup(std::string_view family) { return Default().Lookup(family); }
std::vector<std::string> Families() { return Default().Families(); }
std::string UpstreamOf(std::string_view family) { return Default().UpstreamOf(family); }

// ---- strict decoding, health ----

Status CheckTrailing(std::string_view text, size_t end) {
  for (size_t i = end; i < text.size(); i++) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail(ErrTrailingData);
  }
  return base::Ok();
}

Verdict Passive(base::Duration window, base::Time now, int64_t min_sent, const Stats& prev, const Stats& cur) {
  if (cur.rxDatagrams > prev.rxDatagrams) return Verdict(kHealthy);
  if (cur.txDatagrams - prev.txDatagrams < min_sent) return Verdict(kIdle);
  if (cur.lastRx.IsZero() || now.Sub(cur.lastRx) >= window) return Verdict(kSilent);
  return Verdict(kHealthy);
}

// ---- Handle ----

Handle::Handle(std::string family, std::shared_ptr<carrier::Carrier> c, base::Clock* clock)
    : family_(std::move(family)), carrier_(std::move(c)), clock_(clock ? clock : &base::SystemClock()) {}

void Handle::Observe(const std::string& stage, const Error& err) {
  std::lock_guard g(mu_);
  if (err) {
    if (!first_err_) first_err_ = err;
    return;
  }
  if (StageRank(stage) > StageRank(reached_)) reached_ = stage;
}

bool Handle::Up() {
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
  }
  return carrier_->Up();
}

Stage Handle::Reached() {
  std::lock_guard g(mu_);
  return reached_;
}

Verdict Handle::Health(base::Duration window, int64_t min_sent) {
  base::Time now = clock_->Now();
  carrier::Stats cur = carrier_->Stats();
  std::lock_guard g(mu_);
  if (closed_) return Verdict(kSilent);
  Verdict v = Passive(window, now, min_sent, snapshot_, cur);
  if (now.Sub(snapshot_at_) >= window) {
    snapshot_ = cur;
    snapshot_at_ = now;
  }
  return v;
}

std::string Handle::FailureReason() {
  bool closed;
  std::string reason;
  Error first;
  Stage reached;
  {
    std::lock_guard g(mu_);
    closed = closed_;
    reason = close_reason_;
    first = first_err_;
    reached = reached_;
  }
  if (closed && !reason.empty()) return "cancelled:" + reason;
  if (first) {
    const char* phase = reached == kStageConnect ? "transport" : reached == kStageTransport ? "session" : "connect";
    return std::string(phase) + ":" + CutBytes(first.message(), 120);
  }
  carrier::Stats s = carrier_->Stats();
  if (s.lastError.empty() || carrier_->Up()) return "";
  return "session:" + CutBytes(s.lastError, 120);
}

Status Handle::Cancel(const std::string& reason) {
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    close_reason_ = reason;
  }
  return carrier_->Close();
}

namespace {

struct StatusRecord {
  bool running = true;
  std::string kind;
  std::string localAddr;
  bool up = false;
  std::string reached;
  std::string failure;
  carrier::Stats stats;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("running", &StatusRecord::running), Field("kind", &StatusRecord::kind),
                      Field("localAddr", &StatusRecord::localAddr, OmitEmpty), Field("up", &StatusRecord::up),
                      Field("reached", &StatusRecord::reached, OmitEmpty),
                      Field("failure", &StatusRecord::failure, OmitEmpty), Field("stats", &StatusRecord::stats)};
  }
};

}  // namespace

std::string Handle::StatusJSON() {
  StatusRecord r;
  r.kind = family_;
  r.localAddr = LocalAddr();
  r.up = Up();
  r.reached = Reached();
  r.failure = FailureReason();
  r.stats = Stats();
  auto text = base::json::Marshal(r);
  if (!text) return "{\"running\":true}";
  return *text;
}

// ---- raising ----

Result<std::shared_ptr<Handle>> RaiseWith(const base::Context& ctx, const std::shared_ptr<Adapter>& a, Spec s,
                                          base::Clock* clock) {
  const std::string family = a->Family();
  if (auto v = a->Validate(s.Params); !v) return Fail(base::Errorf("carrier: %s params: %w", family, v.error()));
  // The carrier may report before Start returns, so the handle exists first.
  auto h = std::make_shared<Handle>(family, nullptr, clock);
  std::weak_ptr<Handle> weak = h;
  Observer prev = std::move(s.Observe);
  s.Observe = [weak, prev](const std::string& stage, const Error& err) {
    if (auto hh = weak.lock()) hh->Observe(stage, err);
    if (prev) prev(stage, err);
  };
  if (s.Family.empty()) s.Family = family;
  auto c = a->Start(ctx, s);
  if (!c) return Fail(base::Errorf("%w: %s: %v", ErrStartFailed, family, c.error()));
  std::lock_guard g(h->mu_);
  h->carrier_ = std::move(*c);
  h->snapshot_at_ = h->clock_->Now();
  return h;
}

Result<std::shared_ptr<Handle>> Raise(const base::Context& ctx, Spec s, base::Clock* clock) {
  NUMIR_TRY(auto a, Lookup(s.Family));
  return RaiseWith(ctx, a, std::move(s), clock);
}

}  // namespace numir::carrier
