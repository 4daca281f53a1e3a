#include "cmd/numir-windows-service/dataplane.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <map>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/socket.h"
#include "internal/base/trim_space.h"
#include "internal/tlsclient/presets.h"
#include "internal/tunproof/tunproof.h"
#include "mobile/tunnel.h"

namespace numir::service {

namespace {

const base::Error ErrNoAdapter = base::NewError("no adapter");
const base::Error ErrNoNumirAdapter = base::NewError("no NUMIR adapter");

// The core's own lines carry "numir: "; the service log adds "core: " in front.
class dataPlaneLogger final : public mobile::Logger {
 public:
  explicit dataPlaneLogger(LogFunc log) : log_(std::move(log)) {}
  void Log(const std::string& line) override {
    if (log_) log_("core: " + line);
  }

 private:
  const LogFunc log_;
};

class portableTunnel final : public tunnelHandle {
 public:
  explicit portableTunnel(std::unique_ptr<mobile::Tunnel> t) : t_(std::move(t)) {}
  base::Status StartNamed(std::string_view name, int64_t mtu) override {
    NUMIR_TRY_STATUS(t_->StartNamed(name, mtu));
    if (auto up = raiseAdapter(name); !up) {
      (void)t_->Stop();
      return base::Fail(base::Errorf("raising the adapter: %w", up.error()));
    }
    return base::Ok();
  }
  base::Status Stop() override { return t_->Stop(); }
  base::Status ApplyJSON(std::string_view text) override { return t_->ApplyJSON(text); }
  std::string StatusJSON() override { return t_->StatusJSON(); }
  base::Status StartOuterJSON(std::string_view text) override { return t_->StartOuterJSON(text); }
  void StopOuter() override { t_->StopOuter(); }
  std::string OuterDoomed() override { return t_->OuterDoomed(); }
  std::string OuterLocalAddr() override { return t_->OuterLocalAddr(); }

 private:
  std::unique_ptr<mobile::Tunnel> t_;
};

struct outerKindJSON {
  std::string Kind;
  static auto JsonFields() { return std::tuple{base::json::Field("kind", &outerKindJSON::Kind)}; }
};

struct sampleStatusJSON {
  bool Running = false;
  int64_t LastHandshakeUnixMs = 0;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("running", &sampleStatusJSON::Running),
                      Field("lastHandshakeUnixMs", &sampleStatusJSON::LastHandshakeUnixMs),
                      Field("rxBytes", &sampleStatusJSON::RxBytes), Field("txBytes", &sampleStatusJSON::TxBytes)};
  }
};

// The TLS client's byte stream over the probe's connection.
class probeTransport final : public tlsclient::Transport {
 public:
  explicit probeTransport(base::Conn& c) : c_(c) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }

 private:
  base::Conn& c_;
};

// The proof's leaf must name the target itself: the chain check reads the server name, and
// this holds the answer to the one address that was dialled whatever the name check allows.
tlsclient::PeerVerifier targetInLeaf(const base::IPAddr& target) {
  return [target](const std::vector<tlsclient::Bytes>& raw, const std::vector<std::vector<tlsclient::Bytes>>&) {
    if (raw.empty()) return base::Error("the server sent no certificate");
    auto ips = tlsclient::CertificateIPAddresses(raw[0]);
    if (!ips) return ips.error();
    for (const auto& ip : *ips) {
      if (ip.Unmap() == target.Unmap()) return base::Error();
    }
    return base::Errorf("the server's certificate does not name %s among its IP addresses", target.String());
  };
}

int64_t msSince(base::Clock& clock, base::MonoTime start) { return (clock.Monotonic() - start).Milliseconds(); }

// The DNS half asks for a TXT set that outgrows one small datagram, so its answer also shows
// that large packets come back through the tunnel.
constexpr std::string_view kProbeName = "google.com";
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kProbeUDPSize = 1232;

uint16_t be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// What an answer to the question says: not ours (nullopt: keep reading), truncated (the
// same question goes again over TCP), or the verdict.
struct dnsAnswer {
  bool truncated = false;
  base::Status verdict = base::Ok();
};
std::optional<dnsAnswer> readAnswer(std::span<const uint8_t> a, uint16_t id, const std::vector<uint8_t>& question) {
  if (a.size() < 12 + question.size() || be16(a, 0) != id || !(a[2] & 0x80) || be16(a, 4) != 1 ||
      !std::equal(question.begin(), question.end(), a.begin() + 12))
    return std::nullopt;
  dnsAnswer r;
  if (a[2] & 0x02) {
    r.truncated = true;
  } else if (int rcode = a[3] & 0x0F; rcode != 0) {
    r.verdict = base::Fail(base::Errorf("the resolver answered rcode %d", rcode));
  } else if (be16(a, 6) == 0) {
    r.verdict = base::Fail(base::NewError("the resolver returned no answer record"));
  }
  return r;
}

// One EDNS query for kProbeName's TXT set, sent from local through the tunnel to the
// resolver, again over TCP when the answer comes truncated; success is an answer to that
// question with at least one record.
base::Status resolveThrough(const base::IPAddr& local, const base::IPAddr& resolver, base::Duration timeout) {
  NUMIR_TRY(auto qname, tunproof::EncodeName(kProbeName));
  uint8_t id_bytes[2];
  base::RandomFill(id_bytes);
  const uint16_t id = uint16_t(id_bytes[0] << 8 | id_bytes[1]);
  std::vector<uint8_t> q;
  for (uint16_t v : {id, uint16_t(0x0100), uint16_t(1), uint16_t(0), uint16_t(0), uint16_t(1)}) put16(q, v);
  q.insert(q.end(), qname.begin(), qname.end());
  put16(q, kTypeTXT);
  put16(q, 1);
  const std::vector<uint8_t> question(q.begin() + 12, q.end());
  q.push_back(0);  // the OPT record: root name, type 41, the size we take, no options
  for (uint16_t v : {uint16_t(41), kProbeUDPSize, uint16_t(0), uint16_t(0), uint16_t(0)}) put16(q, v);
  base::SocketOptions opts;
  opts.local = base::AddrPort(local, 0);
  const std::string to = base::JoinHostPort(resolver.String(), "53");
  auto until = std::chrono::steady_clock::now() + timeout.Chrono();
  std::vector<uint8_t> buf(65535);
  NUMIR_TRY(auto sock, base::DialUDP("udp", to, opts));
  sock.SetReadDeadline(until);
  sock.SetWriteDeadline(until);
  base::Result<dnsAnswer> udp = [&]() -> base::Result<dnsAnswer> {
    NUMIR_TRY_STATUS(sock.Write(q));
    for (;;) {
      NUMIR_TRY(size_t n, sock.Read(buf));
      // Anything else on the socket (a late answer, noise) is not this answer: keep reading.
      if (auto a = readAnswer(std::span<const uint8_t>(buf.data(), n), id, question)) return *a;
    }
  }();
  (void)sock.Close();  // a datagram socket holds nothing a failed close could lose
  if (!udp) return base::Fail(udp.error());
  if (!udp->truncated) return udp->verdict;
  auto dial_ctx = base::WithTimeout(base::Background(), timeout);
  auto conn = base::Dial(dial_ctx.ctx, "tcp", to, opts);
  dial_ctx.cancel();
  if (!conn) return base::Fail(base::Errorf("the answer came truncated and TCP failed: %w", conn.error()));
  conn->SetReadDeadline(until);
  conn->SetWriteDeadline(until);
  base::Status tcp = [&]() -> base::Status {
    std::vector<uint8_t> framed;
    put16(framed, uint16_t(q.size()));
    framed.insert(framed.end(), q.begin(), q.end());
    NUMIR_TRY_STATUS(conn->Write(framed));
    size_t have = 0, want = 2;
    while (have < want) {
      NUMIR_TRY(size_t n, conn->Read(std::span<uint8_t>(buf.data() + have, want - have)));
      if (n == 0) return base::Fail(base::NewError("the resolver closed the TCP connection before its answer"));
      have += n;
      if (have == 2 && want == 2) {
        want = 2 + be16(buf, 0);
        if (want == 2) return base::Fail(base::NewError("the resolver sent an empty TCP answer"));
      }
    }
    auto a = readAnswer(std::span<const uint8_t>(buf.data() + 2, want - 2), id, question);
    if (!a) return base::Fail(base::NewError("the resolver's TCP answer is not an answer to the question"));
    if (a->truncated) return base::Fail(base::NewError("the resolver's TCP answer came truncated"));
    return a->verdict;
  }();
  (void)conn->Close();  // the answer is read; nothing is left to lose
  return tcp;
}
}  // namespace

bool carrierReportsVerdict(std::string_view kind) { return kind == "ntls" || kind == "vision" || kind == "xhttp"; }

std::unique_ptr<tunnelHandle> newPortableTunnel(std::string_view name, LogFunc log, bool wire_trace) {
  auto t = mobile::NewTunnel(name, std::make_shared<dataPlaneLogger>(std::move(log)));
  (void)t->SetWireTrace(wire_trace);  // a new tunnel has not started: this cannot fail
  return std::make_unique<portableTunnel>(std::move(t));
}

std::pair<std::string, std::string> splitResolvers(const std::vector<base::IPAddr>& addrs) {
  std::string v4, v6;
  auto add = [](std::string& list, const std::string& a) {
    if (!list.empty()) list += ",";
    list += a;
  };
  for (const auto& raw : addrs) {
    base::IPAddr a = raw.Unmap();
    if (!a.IsValid() || a.IsUnspecified()) continue;
    if (a.Is4()) {
      add(v4, a.String());
    } else {
      add(v6, a.WithZone("").String());
    }
  }
  return {v4, v6};
}

windowsroute::Plan unionPlan(const windowsroute::Plan& first, const windowsroute::Plan& second) {
  windowsroute::Plan out;
  std::set<std::string> addrs, routes;
  for (const auto* p : {&first, &second}) {
    for (const auto& a : p->Addresses) {
      if (addrs.insert(a.Key()).second) out.Addresses.push_back(a);
    }
    for (const auto& r : p->Routes) {
      if (routes.insert(r.Key()).second) out.Routes.push_back(r);
    }
  }
  out.Meta = second.Meta;
  return out;
}

realDataPlane::realDataPlane(std::shared_ptr<windowsroute::Store> store, LogFunc log, dataPlaneHooks hooks)
    : log_(std::move(log)),
      store_(std::move(store)),
      hooks_(std::move(hooks)),
      dns_(hooks_.dns ? *hooks_.dns : systemDNS()),
      ip_(hooks_.api ? *hooks_.api : iphelper::System(), hooks_.clock ? *hooks_.clock : base::SystemClock(),
          hooks_.sleep) {
  if (!hooks_.newTunnel) {
    hooks_.newTunnel = [](std::string_view name, LogFunc log) { return newPortableTunnel(name, std::move(log)); };
  }
  if (!hooks_.clock) hooks_.clock = &base::SystemClock();
}

realDataPlane::~realDataPlane() {
  dials_.Wait();
  std::lock_guard g(mu_);
  stopWatch();
  if (tun_) (void)tun_->Stop();  // the service is going: nothing is left to report it to
}

void realDataPlane::logLine(const std::string& line) const {
  if (log_) log_(line);
}

void realDataPlane::step(int n) const {
  if (hooks_.at_step) hooks_.at_step(n);
}

uint64_t realDataPlane::LUID() const {
  std::lock_guard g(mu_);
  return luid_;
}

base::Result<windowsfsm::Adapter> realDataPlane::StartAdapter(const std::string& name, int64_t mtu) {
  std::lock_guard g(mu_);
  if (tun_) {
    (void)tun_->Stop();  // replaced whatever its stop says
    tun_.reset();
    luid_ = 0;
    index_ = 0;
  }
  std::shared_ptr<tunnelHandle> t = hooks_.newTunnel(name, log_);
  uint32_t engine_mtu = windowsroute::AdapterMTUs(mtu).first;
  NUMIR_TRY_STATUS(t->StartNamed(name, engine_mtu));
  auto luid = ip_.LUIDByAlias(name);
  if (!luid) {
    (void)t->Stop();  // the start's error is the one that matters
    return base::Fail(base::Errorf("resolving the adapter's LUID: %w", luid.error()));
  }
  auto [summary, mtu_err] = ip_.SetInterfaceMTU(*luid, mtu);
  if (mtu_err) {
    logLine("the adapter's IP MTU could not be set (" + mtu_err.message() +
            "); traffic stays inside the firewall's rules, packets are sized by the adapter's own MTU");
  } else {
    logLine("adapter IP MTU set from the signed profile: " + summary);
  }
  auto index = ip_.IndexByLUID(*luid);
  if (!index) {
    (void)t->Stop();
    return base::Fail(base::Errorf("resolving the adapter's ifIndex: %w", index.error()));
  }
  tun_ = std::move(t);
  name_ = name;
  luid_ = *luid;
  index_ = *index;
  return windowsfsm::Adapter{name_, luid_, index_};
}

base::Status realDataPlane::Carrier(const std::string& outer_json) {
  std::lock_guard g(mu_);
  if (!tun_) return base::Fail(ErrNoAdapter);
  tun_->StopOuter();
  verdict_up_ = false;
  if (base::TrimSpace(outer_json).empty()) return base::Ok();
  NUMIR_TRY_STATUS(tun_->StartOuterJSON(outer_json));
  outerKindJSON k;
  if (base::json::Unmarshal(outer_json, k)) verdict_up_ = carrierReportsVerdict(k.Kind);
  logLine("the carrier is up on " + tun_->OuterLocalAddr());
  return base::Ok();
}

base::Status realDataPlane::Configure(const std::string& config_json) {
  std::lock_guard g(mu_);
  if (!tun_) return base::Fail(ErrNoAdapter);
  stopWatch();
  NUMIR_TRY_STATUS(tun_->ApplyJSON(config_json));
  watchHandshake(tun_);
  return base::Ok();
}

void realDataPlane::OnHandshake(std::function<void()> ring) {
  std::lock_guard g(ring_mu_);
  ring_ = std::move(ring);
}

void realDataPlane::stopWatch() {
  if (!watch_.joinable()) return;
  watch_.request_stop();
  watch_.join();
}

void realDataPlane::watchHandshake(std::shared_ptr<tunnelHandle> t) {
  auto handshake = [t] {
    sampleStatusJSON st;
    return base::json::Unmarshal(t->StatusJSON(), st) ? st.LastHandshakeUnixMs : int64_t{0};
  };
  const int64_t before = handshake();  // what the engine showed as this configuration landed
  base::Clock* clock = hooks_.clock;
  const base::MonoTime until = clock->Monotonic() + 3 * base::Second;
  watch_ = std::jthread([this, handshake, before, clock, until](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested() && clock->Monotonic() < until) {
      {
        std::unique_lock lk(m);
        (void)cv.wait_for(lk, stop, std::chrono::milliseconds(5), [] { return false; });  // a pause or a stop
      }
      if (stop.stop_requested()) return;
      int64_t now = handshake();
      if (now != 0 && now != before) {
        std::lock_guard g(ring_mu_);
        if (ring_) ring_();
        return;
      }
    }
  });
}

windowsfsm::Sample realDataPlane::Sample(base::Time now) {
  std::shared_ptr<tunnelHandle> t;
  bool verdict = false;
  {
    std::lock_guard g(mu_);
    t = tun_;
    verdict = verdict_up_;
  }
  windowsfsm::Sample s;
  s.At = now;
  if (!t) return s;
  sampleStatusJSON st;
  if (!base::json::Unmarshal(t->StatusJSON(), st)) return s;
  s.Running = st.Running;
  s.LastHandshakeUnixMs = st.LastHandshakeUnixMs;
  s.Rx = st.RxBytes;
  s.Tx = st.TxBytes;
  if (verdict) s.OuterDoomed = t->OuterDoomed();
  return s;
}

base::Status realDataPlane::StopAdapter() {
  std::lock_guard g(mu_);
  stopWatch();
  if (!tun_) return base::Ok();
  auto st = tun_->Stop();
  tun_.reset();
  luid_ = 0;
  index_ = 0;
  verdict_up_ = false;
  return st;
}

base::Result<windowsroute::Hop> realDataPlane::BestHop(const base::IPAddr& dest, uint64_t avoid_luid) {
  return ip_.BestHopTo(dest, avoid_luid);
}

base::Result<std::vector<windowsroute::Route>> realDataPlane::InstalledRoutes(uint64_t luid) {
  return ip_.Installed(luid);
}

base::Status realDataPlane::ApplyRoutes(const windowsroute::Plan& wanted) {
  std::lock_guard g(mu_);
  step(1);
  NUMIR_TRY(auto ledger, store_->Load());
  step(2);
  NUMIR_TRY(auto recorded, ledger.Plan());
  // The table may have lost rows the ledger names (a reboot, a crash before the ledger was
  // retracted, a new adapter): only the rows still held count as installed, or a stale
  // ledger would hide rows that are missing.
  NUMIR_TRY(auto installed, ip_.Present(recorded));
  windowsroute::Diff diff = windowsroute::Reconcile(wanted, installed);
  step(3);
  if (diff.Empty()) return base::Ok();
  // Rows that exist already and that the ledger does not name are somebody else's: the
  // ledger saved next must say so, or a crash would leave them to be deleted as ours.
  NUMIR_TRY_STATUS(ip_.AdoptExisting(diff));
  step(4);
  windowsroute::Plan both = unionPlan(installed, wanted);
  windowsroute::KeepAdopted(both, installed, diff.AddRoutes);
  windowsroute::Ledger on_disk = windowsroute::LedgerOf(both);
  NUMIR_TRY_STATUS(store_->Save(on_disk));
  step(5);
  // A row that turned up since is recorded as adopted before it is overwritten.
  auto adopt = [&](const windowsroute::Route& r) -> base::Status {
    windowsroute::KeepAdopted(both, windowsroute::Plan{}, {r});
    on_disk = windowsroute::LedgerOf(both);
    return store_->Save(on_disk);
  };
  auto [res, err] = ip_.Apply(diff, adopt);
  if (err) return base::Fail(base::Errorf("%w (partial: %s)", err, res.String()));
  step(6);
  logLine("routes: " + res.String());
  step(7);
  windowsroute::Plan kept = wanted;
  std::vector<windowsroute::Route> adopted = diff.AddRoutes;
  adopted.insert(adopted.end(), res.Adopted.begin(), res.Adopted.end());
  windowsroute::KeepAdopted(kept, installed, adopted);
  windowsroute::Ledger last = windowsroute::LedgerOf(kept);
  // Onto an empty ledger the union is the wanted plan itself: the file names these very rows
  // already, and writing them again would cost a flush and change no byte (compared as rows:
  // encoding both took as long as the flush).
  base::Status saved = last == on_disk ? base::Ok() : store_->Save(std::move(last));
  step(8);
  return saved;
}

base::Status realDataPlane::RemoveRoutes() {
  std::lock_guard g(mu_);
  NUMIR_TRY(auto ledger, store_->Load());
  NUMIR_TRY(auto plan, ledger.Plan());
  if (!plan.Empty()) {
    auto [res, err] = ip_.Remove(plan);
    if (err) return base::Fail(err);
    logLine("routes retracted: " + res.String());
  }
  return store_->Clear();
}

windowsfsm::ProbeResult realDataPlane::Probe(const std::string& target_text, const std::vector<base::IPPrefix>& inner,
                                             base::Duration timeout) {
  windowsfsm::ProbeResult r;
  auto parsed = base::ParseAddr(target_text);
  if (!parsed || !parsed->IsValid()) {
    r.Why = "no probe target";
    return r;
  }
  base::IPAddr target = parsed->Unmap();
  base::IPAddr local;
  for (const auto& p : inner) {
    base::IPAddr a = p.Addr().Unmap();
    if (p.IsValid() && a.Is4() == target.Is4()) {
      local = a;
      break;
    }
  }
  if (!local.IsValid()) {
    r.Why = "the profile assigned no address of the target's family inside the tunnel";
    return r;
  }
  base::Clock& clock = *hooks_.clock;
  // The DNS half asks the tunnel's own resolvers, from an address the profile assigned, so
  // the answer can only have come back through the tunnel.
  base::IPAddr resolver, from;
  {
    std::lock_guard g(mu_);
    for (const auto& raw : resolvers_) {
      base::IPAddr a = raw.Unmap();
      if (!a.IsValid() || a.IsUnspecified()) continue;
      for (const auto& p : inner) {
        base::IPAddr l = p.Addr().Unmap();
        if (p.IsValid() && l.Is4() == a.Is4()) {
          from = l;
          break;
        }
      }
      if (from.IsValid()) {
        resolver = a;
        break;
      }
    }
  }
  // The DNS half needs nothing of the TLS half, so it runs beside it; its answer counts only
  // once the TLS half has passed, as when it ran after it.
  base::Status dns = base::Ok();
  int64_t dns_ms = 0;
  std::thread dns_half;
  if (resolver.IsValid()) {
    dns_half = std::thread([&] {
      base::MonoTime dns_start = clock.Monotonic();
      dns = resolveThrough(from, resolver, timeout);
      dns_ms = msSince(clock, dns_start);
    });
  }
  struct joinOnReturn {
    std::thread& t;
    ~joinOnReturn() {
      if (t.joinable()) t.join();
    }
  } join_dns{dns_half};
  base::MonoTime start = clock.Monotonic();
  base::SocketOptions opts;
  opts.local = base::AddrPort(local, 0);
  auto dial_ctx = base::WithTimeout(base::Background(), timeout);
  auto conn = base::Dial(dial_ctx.ctx, "tcp", base::JoinHostPort(target.String(), "443"), opts);
  dial_ctx.cancel();
  if (!conn) {
    r.TLSMs = msSince(clock, start);
    r.Why = "the probe could not reach the target through the tunnel: " + conn.error().message();
    return r;
  }
  r.LocalAddr = conn->LocalAddr().Addr().String();
  // The client's last flight is two small records: the second must not wait for the first's ACK.
  (void)conn->SetNoDelay(true);  // at worst the handshake takes a delayed ACK longer
  auto until = std::chrono::steady_clock::now() + timeout.Chrono();
  conn->SetReadDeadline(until);
  conn->SetWriteDeadline(until);
  base::Status hs = base::Ok();
  {
    auto spec = tlsclient::HelloChrome133();
    if (!spec) {
      hs = base::Fail(spec.error());
    } else {
      tlsclient::Config cfg;
      cfg.spec = std::move(*spec);
      cfg.server_name = target.String();
      // The tunnel's exit answers for any address, so only a certificate that chains to a
      // trusted root and names the target shows that the session reached it.
      cfg.verify_chain = true;
      cfg.roots = hooks_.roots;
      cfg.verify_peer = targetInLeaf(target);
      probeTransport tr(*conn);
      tlsclient::Client c(tr, std::move(cfg));
      hs = c.Handshake();
      if (hs) (void)c.Close();  // the proof is the handshake; the close is a courtesy
    }
  }
  r.TLSMs = msSince(clock, start);
  (void)conn->Close();  // nothing was written that a failed close could lose
  if (!hs) {
    r.Why = "the TLS session did not complete through the tunnel: " + hs.error().message();
    return r;
  }
  r.TLSOK = true;
  r.Why = "a TLS session completed through the tunnel from " + r.LocalAddr;
  if (!resolver.IsValid()) {
    r.Why += "; the DNS half was not run (no resolver of a family the profile assigned is set on the tunnel)";
    return r;
  }
  dns_half.join();
  r.Supported = true;
  r.DNSHost = std::string(kProbeName);
  r.DNSMs = dns_ms;
  if (!dns) {
    r.Why = base::Sprintf("%s; %s did not resolve through the tunnel's resolver %s: %s", r.Why, kProbeName,
                          resolver.String(), dns.error().message());
    return r;
  }
  r.DNSOK = true;
  r.Why = base::Sprintf("%s; %s resolved through the tunnel's resolver %s in %dms", r.Why, kProbeName,
                        resolver.String(), r.DNSMs);
  return r;
}

base::Status realDataPlane::SetTunnelDNS(const std::vector<base::IPAddr>& servers) {
  uint64_t luid = 0;
  {
    std::lock_guard g(mu_);
    luid = luid_;
    // The probe asks these whether or not the system takes them for the interface.
    resolvers_ = servers;
  }
  if (luid == 0) return base::Fail(ErrNoNumirAdapter);
  if (auto st = dns_.available(); !st) {
    return base::Fail(base::Errorf("SetInterfaceDnsSettings is not available on this Windows: %w", st.error()));
  }
  interfaceGUID guid{};
  if (uint32_t code = dns_.luidToGuid(luid, &guid); code != 0) {
    return base::Fail(base::Errorf("ConvertInterfaceLuidToGuid: %w", iphelper::WinError(code)));
  }
  auto [v4, v6] = splitResolvers(servers);
  for (const auto& [flags, list] : {std::pair{kDnsSettingNameServer, v4}, std::pair{kDnsSettingNameServer | kDnsSettingIPv6, v6}}) {
    std::u16string text = base::UTF8ToUTF16(list);
    dnsInterfaceSettings s;
    s.Version = kDnsInterfaceSettingsVersion1;
    s.Flags = flags;
    s.NameServer = text.data();
    if (uint32_t code = dns_.setSettings(guid, s); code != 0) {
      return base::Fail(base::Errorf("SetInterfaceDnsSettings: %w", iphelper::WinError(code)));
    }
  }
  if (dns_.flush) (void)dns_.flush();  // a stale cache entry ages out on its own
  return base::Ok();
}

bool realDataPlane::ReachDoor(const base::Context& ctx, const std::vector<windowswfp::Endpoint>& eps) {
  std::vector<std::string> targets;
  for (const auto& e : eps) {
    if (e.Proto != "tcp" || !e.Addr.IsValid() || e.Port <= 0 || e.Port > 65535) continue;
    targets.push_back(base::JoinHostPort(e.Addr.String(), std::to_string(e.Port)));
  }
  if (targets.empty()) return false;
  auto dial = base::WithCancel(ctx);
  // Room for every report, so no dial waits on a reader that has gone.
  auto reports = std::make_shared<base::BoundedQueue<bool>>(targets.size());
  for (const auto& t : targets) {
    dials_.Go([c = dial.ctx, reports, t](const base::Context&) {
      auto conn = base::Dial(c, "tcp", t);
      bool ok = conn.has_value();
      if (ok) (void)conn->Close();  // only the answer was wanted
      (void)reports->TrySend(ok);
    });
  }
  bool reached = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto ok = reports->Receive(base::Background());
    if (ok && *ok) {
      reached = true;
      break;
    }
  }
  dial.cancel();
  return reached;
}

}  // namespace numir::service
