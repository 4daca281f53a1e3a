#include "cmd/numir-windows-service/control.h"

#include <map>
#include <set>

#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/platform.h"
#include "cmd/numir-windows-service/policy.h"
#include "cmd/numir-windows-service/scout.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/policy.h"
#include "internal/clientflow/profile.h"
#include "internal/durable/durable.h"
#include "internal/rupolicy/rupolicy.h"
#include "internal/splitcore/overlay.h"
#include "mobile/tunnel.h"

namespace numir::service {

namespace {

// The core's own lines carry "numir: "; the service log adds "core: " in front.
class coreLogger final : public mobile::Logger {
 public:
  explicit coreLogger(LogFunc log) : log_(std::move(log)) {}
  void Log(const std::string& line) override {
    if (log_) log_("core: " + line);
  }

 private:
  const LogFunc log_;
};

class mobileCore final : public coreClient {
 public:
  explicit mobileCore(std::unique_ptr<mobile::Client> c) : c_(std::move(c)) {}
  bool Registered() override { return c_->Registered(); }
  base::Status Enrol(std::string_view label, std::string_view platform) override { return c_->Enrol(label, platform); }
  base::Status Sync() override { return c_->Sync(); }
  base::Status SyncContext(const base::Context& ctx) override { return c_->SyncContext(ctx); }
  std::pair<std::string, mobile::WindowsDoc> WindowsProfileJSON(int64_t rung) override {
    return c_->WindowsProfileJSON(rung);
  }
  mobile::Client::Ladder WindowsLadderJSON() override { return c_->WindowsLadderJSON(); }
  std::string PolicyOverlayJSON() override { return c_->PolicyOverlayJSON(); }
  std::string TrialJSON() override { return c_->TrialJSON(); }
  base::Result<bool> Proved(std::string_view report) override { return c_->Proved(report); }
  base::Result<bool> Handshaked(int64_t unix_ms) override { return c_->Handshaked(unix_ms); }
  std::string LastDocumentJSON() override { return c_->LastDocumentJSON(); }
  base::Status Applied() override { return c_->Applied(); }
  base::Result<bool> AttemptFailed(std::string_view reason) override { return c_->AttemptFailed(reason); }
  base::Status Reset() override { return c_->Reset(); }
  mobile::Client& client() { return *c_; }

 private:
  std::unique_ptr<mobile::Client> c_;
};

class portableClient final : public PortableClient {
 public:
  explicit portableClient(mobile::Client& c) : c_(c) {}
  std::string ServersJSON() override { return c_.ServersJSON(); }
  std::string LiveServerJSON(std::string_view node) override { return c_.LiveServerJSON(node); }
  std::string StatusJSON() override { return c_.StatusJSON(); }
  std::string SelectServerJSON(std::string_view id) override { return c_.SelectServerJSON(id); }
  std::string ClockJSON() override { return c_.ClockJSON(); }
  std::string LastDocumentJSON() override { return c_.LastDocumentJSON(); }

 private:
  mobile::Client& c_;
};

struct profileError {
  std::string reason, message;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("reason", &profileError::reason), Field("message", &profileError::message)};
  }
};

// The keys of a Windows profile the discovery reads.
struct profileView {
  std::vector<std::string> addresses, dns;
  int64_t mtu = 0;
  std::string nodeId, endpointLabel, transportId;
  int64_t alternatives = 0;
  bool peerPending = false;
  std::string reason, message;
  base::json::Raw tunnel, outer;
  int64_t handshakeBudgetMs = 0;
  std::optional<profileError> error;
  static auto JsonFields() {
    using base::json::Field;
    using P = profileView;
    return std::tuple{Field("addresses", &P::addresses),
                      Field("dns", &P::dns),
                      Field("mtu", &P::mtu),
                      Field("nodeId", &P::nodeId),
                      Field("endpointLabel", &P::endpointLabel),
                      Field("transportId", &P::transportId),
                      Field("alternatives", &P::alternatives),
                      Field("peerPending", &P::peerPending),
                      Field("reason", &P::reason),
                      Field("message", &P::message),
                      Field("tunnel", &P::tunnel),
                      Field("outer", &P::outer),
                      Field("handshakeBudgetMs", &P::handshakeBudgetMs),
                      Field("error", &P::error)};
  }
};

// The portable client's overlay answer; "sig" is the detached signature of "body".
struct overlayAnswer {
  bool ok = false;
  std::string rev, signedAt, body, sig, error;
  bool notPublished = false;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using O = overlayAnswer;
    return std::tuple{Field("body", &O::body, OmitEmpty),   Field("error", &O::error, OmitEmpty),
                      Field("notPublished", &O::notPublished, OmitEmpty),
                      Field("ok", &O::ok),                  Field("rev", &O::rev, OmitEmpty),
                      Field("sig", &O::sig, OmitEmpty),     Field("signedAt", &O::signedAt, OmitEmpty)};
  }
};

struct trialView {
  bool proofRequired = false;
  static auto JsonFields() { return std::tuple{base::json::Field("proofRequired", &trialView::proofRequired)}; }
};

struct docView {
  uint64_t generation = 0, revision = 0, publicationRevision = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("generation", &docView::generation), Field("revision", &docView::revision),
                      Field("publicationRevision", &docView::publicationRevision)};
  }
};

bool absentRaw(const base::json::Raw& r) { return r.empty() || r.bytes == "null"; }

base::Result<std::vector<door::Door>> builtInDoors() {
  NUMIR_TRY(auto b, clientflow::Bootstrap());
  return b->Doors;
}

}  // namespace

std::string hostLabel(const base::Result<std::string>& host_name) {
  if (!host_name || host_name->empty()) return "windows";
  return cutLabel(*host_name, 48);
}

base::Result<windowswfp::Endpoint> parseEndpoint(std::string_view text, std::string proto, std::string role,
                                                 std::string src) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Errorf("%q is not addr:port", text));
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  auto addr = base::ParseAddr(host);
  if (!addr) return base::Fail(base::Errorf("%q: %w", text, addr.error()));
  std::string_view port_text = text.substr(colon + 1);
  int64_t port = 0;
  bool digits = !port_text.empty();
  for (char ch : port_text) {
    if (ch < '0' || ch > '9' || port > 1000000000) {
      digits = false;
      break;
    }
    port = port * 10 + (ch - '0');
  }
  if (!digits) {
    return base::Fail(base::Errorf("%q: %w", text, base::Errorf("strconv.Atoi: parsing %q: invalid syntax", port_text)));
  }
  windowswfp::Endpoint e;
  e.Addr = *addr;
  e.Proto = std::move(proto);
  e.Port = port;
  e.Role = std::move(role);
  e.Src = std::move(src);
  return e;
}

base::Result<std::pair<std::vector<windowswfp::Endpoint>, std::vector<std::string>>> bootstrapEndpoints(
    const std::string& state_dir, base::Time now,
    const std::function<base::Result<std::vector<door::Door>>()>& bundle_doors) {
  std::vector<windowswfp::Endpoint> eps;
  std::vector<std::string> lines;
  std::set<std::string> seen;
  const auto add = [&](const door::Door& d, const std::string& src) {
    auto addr = base::ParseAddr(d.Addr);
    if (!addr) {
      lines.push_back(base::Sprintf(
          "door %s is published as %q, which is not a literal address; a kill switch cannot permit a name, so it is SKIPPED",
          d.ID, d.Addr));
      return;
    }
    windowswfp::Endpoint e;
    e.Addr = *addr;
    e.Proto = d.Proto.empty() ? "tcp" : d.Proto;
    e.Port = d.Port;
    e.Role = "bootstrap";
    e.Src = src;
    if (seen.insert(e.Key()).second) eps.push_back(std::move(e));
  };
  auto st = door::Store{state_dir}.Load();
  if (!st) {
    lines.push_back(base::Sprintf(
        "the stored door set could not be read (%v); falling back to the bundle embedded in this binary", st.error()));
  } else {
    for (const char* role : {"issuer", "enrolment", "fleet"}) {
      for (const auto& d : st->PreferOrder(role, now)) add(d, "door-state");
    }
  }
  const size_t from_state = eps.size();
  auto bundle = bundle_doors();
  if (!bundle) {
    lines.push_back(base::Sprintf("the embedded bootstrap bundle did not load: %v", bundle.error()));
  } else {
    for (const auto& d : *bundle) add(d, "embedded-bootstrap");
  }
  if (eps.empty()) return base::Fail(base::Errorf("this device holds no door at all; state directory: %s", state_dir));
  lines.push_back(base::Sprintf("bootstrap: %d door tuples (%d from the signed door state, %d added from the embedded bundle)",
                                eps.size(), from_state, eps.size() - from_state));
  return std::pair{std::move(eps), std::move(lines)};
}

realControl::realControl(std::string state_dir, LogFunc log)
    : state_dir_(std::move(state_dir)), log_(std::move(log)), lkg_path_(base::Join(state_dir_, "policy-lkg.txt")),
      clock_(base::SystemClock()) {
  auto m = std::make_shared<mobileCore>(mobile::NewClient(state_dir_, std::make_shared<coreLogger>(log_)));
  mobile_ = &m->client();
  core_ = std::move(m);
}

realControl::realControl(std::string state_dir, LogFunc log, std::shared_ptr<coreClient> core, controlHooks hooks)
    : state_dir_(std::move(state_dir)),
      core_(std::move(core)),
      log_(std::move(log)),
      lkg_path_(base::Join(state_dir_, "policy-lkg.txt")),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : base::SystemClock()) {}

realControl::~realControl() = default;

void realControl::setDiag(std::shared_ptr<diagWriter> d) {
  std::lock_guard lock(mu_);
  diag_ = std::move(d);
}

void realControl::setAfterSync(std::function<void()> f) {
  std::lock_guard lock(mu_);
  after_sync_ = std::move(f);
}

bool realControl::Registered() { return core_->Registered(); }

base::Status realControl::Applied() { return core_->Applied(); }

base::Result<bool> realControl::AttemptFailed(const std::string& reason) { return core_->AttemptFailed(reason); }

std::vector<base::IPAddr> realControl::resolvers() { return hooks_.resolvers ? hooks_.resolvers() : systemResolvers(); }
std::string realControl::infra() { return hooks_.infra ? hooks_.infra() : embeddedInfra(); }
std::string realControl::services() { return hooks_.services ? hooks_.services() : embeddedServices(); }

// The file holds the signed answer the doors gave; its body serves only while the signature
// verifies against the policy key and the body passes the overlay check.
realControl::held realControl::readHeld() {
  held h;
  auto text = base::ReadFile(lkg_path_);
  if (!text) return h;
  h.read = true;
  h.size = static_cast<int64_t>(text->size());
  auto a = base::json::Decode<overlayAnswer>(*text);
  if (!a || a->body.empty() || a->sig.empty()) return h;
  auto trust = hooks_.policyTrust ? hooks_.policyTrust() : clientflow::policyTrust();
  if (!trust) return h;
  if (!rupolicy::Check(a->body, a->sig, &*trust, clock_.Now())) return h;
  if (!splitcore::ParseOverlay(a->body).passed) return h;
  h.passed = true;
  h.body = std::move(a->body);
  return h;
}

base::Result<windowsfsm::Bootstrap> realControl::Bootstrap() {
  std::lock_guard lock(mu_);
  const auto bundle = hooks_.bundleDoors ? hooks_.bundleDoors : builtInDoors;
  NUMIR_TRY(auto doors, bootstrapEndpoints(state_dir_, clock_.Now(), bundle));
  windowsfsm::Bootstrap b;
  b.Doors = std::move(doors.first);
  b.Provenance = std::move(doors.second);
  const std::string infra_list = infra();
  std::string overlay;
  held h = readHeld();
  if (h.read) {
    if (h.passed) {
      overlay = std::move(h.body);
      b.Provenance.push_back(base::Sprintf("last-known-good signed policy from %s (%d bytes)", lkg_path_, h.size));
    } else {
      b.Provenance.push_back("the cached policy does not validate and was ignored");
    }
  }
  BuiltPolicy p = buildPolicy(infra_list, services(), overlay, resolvers());
  b.Policy = std::move(p.view);
  b.Split = std::move(p.plan);
  for (auto& l : p.lines) b.Provenance.push_back(std::move(l));
  return b;
}

base::Status realControl::syncWithDiagUsing(const std::function<base::Status()>& sync) {
  const base::MonoTime start = clock_.Monotonic();
  base::Status st = sync();
  if (diag_) {
    docView d;
    if (st) {
      auto v = base::json::Decode<docView>(core_->LastDocumentJSON());
      if (v) d = *v;
    }
    diag_->Sync(bool(st), d.generation, d.revision, d.publicationRevision, clock_.Monotonic() - start);
  }
  if (!st) return st;
  if (after_sync_) after_sync_();
  return {};
}

base::Status realControl::SyncContext(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  base::Status st = syncWithDiagUsing([&] { return core_->SyncContext(ctx); });
  synced_at_ = clock_.Monotonic();
  if (!st) {
    if (log_) log_("sync: " + st.error().message());
    return st;
  }
  return {};
}

base::Result<windowsfsm::Discovery> realControl::Discover(int64_t rung) { return discover(rung, true, false); }

base::Result<windowsfsm::Discovery> realControl::DiscoverPolicyLater(int64_t rung) {
  return discover(rung, true, true);
}

windowsfsm::StoredDiscovery realControl::DiscoverStored(int64_t rung) {
  auto d = discover(rung, false, false);
  if (!d || !d->Fault.empty()) return {};
  windowsfsm::StoredDiscovery out;
  out.Disc = std::move(*d);
  out.Available = true;
  return out;
}

realControl::overlayFetch::overlayFetch(std::shared_ptr<coreClient> core)
    : thread_([this, core = std::move(core)] { answer_ = core->PolicyOverlayJSON(); }) {}

realControl::overlayFetch::~overlayFetch() {
  if (thread_.joinable()) thread_.join();
}

std::string realControl::overlayFetch::answer() {
  if (thread_.joinable()) thread_.join();
  return std::move(answer_);
}

base::Result<windowsfsm::Discovery> realControl::discover(int64_t rung, bool fresh, bool policy_later) {
  std::lock_guard lock(mu_);
  windowsfsm::Discovery d;

  // The doors' overlay needs neither the identity nor the new configuration, so a discovery
  // that will ask for it asks at once, beside the enrolment and the sync, and takes the answer
  // at step 11 as if it had asked there. One that ends earlier waits for the fetch and drops
  // its answer: the fetch writes nothing.
  std::optional<held> held_first;
  if (fresh && policy_later) held_first = readHeld();
  std::unique_ptr<overlayFetch> overlay_fetch;
  if (fresh && !(held_first && held_first->passed)) overlay_fetch = std::make_unique<overlayFetch>(core_);

  // 1. Registration.
  bool enrolled = false;
  if (!core_->Registered()) {
    if (!fresh) {
      d.Fault = "NOT_REGISTERED";
      return d;
    }
    const std::string label = hostLabel(hooks_.hostName ? hooks_.hostName() : hostName());
    if (base::Status st = core_->Enrol(label, "windows"); !st) {
      if (log_) log_("enrolment was refused: " + st.error().message());
      d.Fault = "NOT_REGISTERED";
      return d;
    }
    enrolled = true;
  }

  // 2. A sync unless a background one ran within 15 s; it does not move synced_at_. A device
  // enrolled just now syncs whatever the time: a sync before the enrolment reached nothing.
  if (fresh && (enrolled || !synced_at_ || (clock_.Monotonic() - *synced_at_) >= 15 * base::Second)) {
    if (base::Status st = syncWithDiagUsing([&] { return core_->Sync(); }); !st) {
      if (log_) log_("sync: " + st.error().message());
    }
  }

  // 3. Profile.
  auto [text, doc] = core_->WindowsProfileJSON(rung);
  auto pv = base::json::Decode<profileView>(text);
  if (!pv) return base::Fail(base::Errorf("ProfileJSON did not return JSON: %w", pv.error()));
  const profileView& p = *pv;

  // 4. Refusals.
  if (p.error) {
    if (p.error->reason == "transport-disabled") {
      if (log_) log_("the authority has disabled this device's configuration: " + p.error->message);
      // A result carries no record beside its error: the machine knows this fault by the
      // sentinel the error wraps.
      return base::Fail(base::Errorf("%w: %s", windowsfsm::ErrNoApprovedTransport, p.error->message));
    }
    return base::Fail(base::Errorf("the profile was refused (%s): %s", p.error->reason, p.error->message));
  }
  if (p.reason == "error") return base::Fail(base::Errorf("the profile was refused: %s", p.message));
  mobile::TunnelConfig tc;
  bool tunnel_ok = !absentRaw(p.tunnel) && base::json::Unmarshal(p.tunnel.bytes, tc);
  if (p.addresses.empty() || !tunnel_ok || tc.Peers.empty()) {
    return base::Fail(base::NewError("the profile carries no address or no peer"));
  }

  // 5. Node.
  if (!absentRaw(p.outer)) {
    auto outer = base::json::Decode<clientflow::OuterConfig>(p.outer.bytes);
    if (!outer) return base::Fail(base::Errorf("the rung's carrier configuration does not parse: %w", outer.error()));
    NUMIR_TRY(auto hops, carrierEndpoints(*outer));
    d.Node = std::move(hops.first);
    d.Extra = std::move(hops.further);
    d.OuterJSON = p.outer.bytes;
    d.OuterKind = outer->Kind;
    d.Provenance.push_back(std::move(hops.summary));
  } else {
    NUMIR_TRY(d.Node, parseEndpoint(p.endpointLabel, "udp", "node", "signed-fleet"));
  }

  // 6. The engine configuration, re-encoded so that only keys the engine reads travel.
  NUMIR_TRY(d.ConfigJSON, base::json::Marshal(tc));

  // 7, 8. Inner addresses and resolvers.
  for (const auto& a : p.addresses) {
    if (auto pre = base::ParsePrefix(a)) {
      d.Inner.push_back(*pre);
      continue;
    }
    auto addr = base::ParseAddr(a);
    if (!addr) return base::Fail(base::Errorf("the profile's address %q does not parse", a));
    d.Inner.push_back(base::HostPrefix(*addr));
  }
  for (const auto& s : p.dns) {
    if (auto addr = base::ParseAddr(s)) d.DNS.push_back(addr->Unmap());
  }

  // 9, 10.
  d.AllowLAN = doc.AllowLAN;
  d.Doc = {doc.Generation, doc.Revision, doc.PublicationRevision, doc.DocDigest};
  d.Skipped = doc.Skipped;
  d.NodeID = p.nodeId;
  d.TransportID = p.transportId;
  d.MTU = p.mtu;
  d.PeerPending = p.peerPending;
  d.Rungs = p.alternatives + 1;
  if (p.handshakeBudgetMs > 0) d.HandshakeBudget = p.handshakeBudgetMs * base::Millisecond;
  d.KeepaliveSec = tc.Peers.front().Keepalive;
  d.Provenance.push_back(base::Sprintf("rung %d: node %s transport %s from the signed fleet document (%d rungs offered)",
                                       rung, d.NodeID, d.TransportID, d.Rungs));
  if (d.Skipped > 0) d.Provenance.push_back(base::Sprintf("skipped: %d", d.Skipped));

  // 11. The overlay.
  std::string overlay;
  bool decided = false;
  if (held_first && held_first->passed) {
    overlay = std::move(held_first->body);
    d.PolicyOwed = true;
    d.Provenance.push_back(base::Sprintf(
        "the last known good split policy (%d bytes); the doors are asked for a newer one after CONNECTED",
        overlay.size()));
    decided = true;
  }
  if (!decided) {
    overlayAnswer a;
    if (overlay_fetch) {
      const std::string answer = overlay_fetch->answer();
      if (auto v = base::json::Decode<overlayAnswer>(answer)) {
        a = std::move(*v);
      } else {
        a.error = answer;
      }
    } else {
      a.error = "a stored-first discovery does not ask the doors";
    }
    if (a.ok) {
      overlay = a.body;
      d.Provenance.push_back(base::Sprintf("split policy rev=%s signed=%s (%d bytes), verified against the POLICY key",
                                           a.rev, a.signedAt, a.body.size()));
      // The whole signed answer is kept, so that every later read verifies it again.
      overlayAnswer keep;
      keep.ok = true;
      keep.body = a.body;
      keep.rev = a.rev;
      keep.sig = a.sig;
      keep.signedAt = a.signedAt;
      auto bytes = base::json::Marshal(keep);
      base::Status st = bytes ? durable::WriteFile(lkg_path_, *bytes, 0600, clock_) : base::Status(base::Fail(bytes.error()));
      if (!st && log_) log_("the last-known-good policy could not be cached: " + st.error().message());
    } else if (a.notPublished) {
      d.Provenance.push_back("no split policy is published; the RU_INFRA floor is the whole direct set");
    } else {
      held h = readHeld();
      if (h.passed) {
        overlay = std::move(h.body);
        d.Provenance.push_back("the split policy could not be fetched (" + a.error + "); the last known good one stands");
      }
    }
  }

  // 12.
  BuiltPolicy built = buildPolicy(infra(), services(), overlay, resolvers());
  d.Policy = std::move(built.view);
  d.Split = std::move(built.plan);
  for (auto& l : built.lines) d.Provenance.push_back(std::move(l));
  return d;
}

base::Status realControl::Settle(const windowsfsm::ProofInput& proof) {
  std::lock_guard lock(mu_);
  trialView trial;
  if (auto t = base::json::Decode<trialView>(core_->TrialJSON())) trial = *t;
  if (trial.proofRequired) {
    using V = base::json::Value;
    const auto& pr = proof.Probe;
    std::map<std::string, V> r;  // encoded with its keys in lexical order
    r["handshakeUnixMs"] = V::Int(proof.HandshakeUnixMs);
    r["rxBytes"] = V::Int(proof.Rx);
    r["rxAtApplyBytes"] = V::Int(proof.RxAtApply);
    r["txBytes"] = V::Int(proof.Tx);
    r["dnsOk"] = V::Bool(pr.DNSOK);
    r["tlsOk"] = V::Bool(pr.TLSOK);
    r["tlsMs"] = V::Int(pr.TLSMs);
    r["localAddr"] = V::String(pr.LocalAddr);
    if (!pr.DNSHost.empty()) {
      r["dnsHost"] = V::String(pr.DNSHost);
      r["dnsMs"] = V::Int(pr.DNSMs);
    }
    if (!pr.Supported) {
      r["probeUnsupported"] = V::Bool(true);
      r["probeWhy"] = V::String(pr.Why);
    } else if (!pr.TLSOK) {
      r["tlsWhy"] = V::String(pr.Why);
    }
    NUMIR_TRY(std::string report, base::json::Marshal(r));
    NUMIR_TRY(bool promoted, core_->Proved(report));
    if (log_) {
      log_(base::Sprintf("proof reported: rx %d -> %d (+%d), tls=%v, endToEnd=%v; PROMOTED=%v", proof.RxAtApply, proof.Rx,
                         proof.Rx - proof.RxAtApply, pr.TLSOK, pr.Supported, promoted));
    }
    return {};
  }
  NUMIR_TRY(bool committed, core_->Handshaked(proof.HandshakeUnixMs));
  if (log_) {
    log_(base::Sprintf(
        "settled on a handshake alone (the configuration already carries a verdict); publication committed=%v",
        committed));
  }
  return {};
}

base::Status realControl::Reset() {
  std::lock_guard lock(mu_);
  (void)base::Remove(lkg_path_);  // a stale policy is only a cache
  return core_->Reset();
}

std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log) {
  return std::make_unique<realControl>(std::move(state_dir), std::move(log));
}

std::unique_ptr<PortableClient> portableClientOf(realControl& ctl) {
  if (!ctl.client()) return nullptr;
  return std::make_unique<portableClient>(*ctl.client());
}

}  // namespace numir::service
