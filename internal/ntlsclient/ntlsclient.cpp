#include "internal/ntlsclient/ntlsclient.h"

#include <algorithm>
#include <map>

#include "internal/base/format.h"
#include "internal/nhello/nhello.h"

namespace numir::ntlsclient {

using base::Errorf;
using base::Fail;

namespace {

// The TLS connection as the relay client's stream.
class TLSStream : public relay::Stream {
 public:
  explicit TLSStream(std::unique_ptr<ndial::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  base::Status Close() override { return c_->Close(); }
  void SetDeadline(base::IODeadline d) override { c_->SetDeadline(ToWall(d)); }
  void SetReadDeadline(base::IODeadline d) override { c_->SetReadDeadline(ToWall(d)); }
  void SetWriteDeadline(base::IODeadline d) override { c_->SetWriteDeadline(ToWall(d)); }
  bool ReadReady() override { return c_->tls().ReadReady(); }

 private:
  // ndial::Conn takes wall deadlines; the zero Time clears one.
  static base::Time ToWall(base::IODeadline d) {
    if (d == base::kNoDeadline) return base::Time();
    auto left = d - std::chrono::steady_clock::now();
    return base::SystemClock().Now().Add(base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
  }
  std::unique_ptr<ndial::Conn> c_;
};

std::vector<std::string> offerOf(const ntls::Config& c) {
  if (!c.ALPN.empty()) return c.ALPN;
  return {"h2", "http/1.1"};
}

uint16_t floorOf(const ntls::Config& c) { return c.MinTLSVersion == "1.2" ? relay::kTLS12 : relay::kTLS13; }

base::Duration msOr(int64_t ms, base::Duration def) { return ms > 0 ? ms * base::Millisecond : def; }

std::string fingerprintName(const ntls::Config& c) {
  return c.Fingerprint.empty() ? std::string(kDefaultFingerprint) : c.Fingerprint;
}

}  // namespace

std::vector<std::string> Fingerprints() {
  auto names = nhello::Names();
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> helloFor(std::string_view name) {
  if (name.empty()) return std::string(kDefaultFingerprint);
  if (nhello::Has(name)) return std::string(name);
  return Fail(Errorf("%w: %q; this build offers %v", ErrUnknownFingerprint, std::string(name), Fingerprints()));
}

int64_t quietMs(base::Time t, base::Time now) {
  if (t.IsZero()) return -1;
  return now.Sub(t).ns / base::Millisecond.ns;
}

base::Result<std::unique_ptr<ndial::Conn>> handshake(const base::Context& ctx, base::Conn conn,
                                                     const std::string& profile, const std::string& server_name,
                                                     const std::vector<std::string>& alpn, uint16_t floor,
                                                     std::function<base::Error(base::ByteView)> pin_check) {
  ndial::Options o;
  o.Profile = profile;
  o.ServerName = server_name;
  o.ALPN = alpn;
  o.VerifyPeer = [pin_check](const std::vector<tlsclient::Bytes>& certs,
                             const std::vector<std::vector<tlsclient::Bytes>>&) -> base::Error {
    if (certs.empty()) return ErrNoCert;
    return pin_check(certs[0]);
  };
  o.MinVersion = floor;
  auto c = ndial::Handshake(ctx, std::move(conn), std::move(o));
  if (!c) return Fail(Errorf("ntlsclient: %w", c.error()));
  return c;
}

base::Result<std::unique_ptr<ndial::Conn>> HandshakeEndpoint(const base::Context& ctx, base::Conn conn,
                                                             const ntls::Config* payload,
                                                             const ntls::Endpoint& endpoint) {
  if (!payload) return Fail(ErrNoConfig);
  NUMIR_TRY(std::string profile, helloFor(payload->Fingerprint));
  base::Bytes pin = endpoint.PinBytes(), spki = endpoint.SPKIBytes();
  return handshake(ctx, std::move(conn), profile, endpoint.ServerName, offerOf(*payload), floorOf(*payload),
                   [pin, spki](base::ByteView leaf) { return relay::VerifyLeafPin(leaf, pin, spki); });
}

base::Result<std::unique_ptr<Shim>> Start(const ntls::Config* payload, std::string local_udp, relay::DialFunc dial,
                                          localpeer::PortFunc accept_from, base::Duration first_pass_dial,
                                          base::Duration first_pass_up,
                                          std::function<void(const std::string&)> log_to, base::Clock* clock) {
  if (!payload) return Fail(ErrNoConfig);
  NUMIR_TRY_STATUS(payload->Validate());
  NUMIR_TRY(std::string profile, helloFor(payload->Fingerprint));
  std::vector<std::string> remotes;
  auto table = std::make_shared<std::map<std::string, ntls::Endpoint>>();
  for (const auto& e : payload->Endpoints) {
    remotes.push_back(e.Address());
    table->emplace(e.Address(), e);
  }
  const ntls::Endpoint& first = payload->Endpoints.front();
  relay::ClientConfig rc;
  rc.LocalUDP = local_udp.empty() ? "127.0.0.1:0" : local_udp;
  rc.Remote = first.Address();
  rc.Remotes = remotes;
  rc.PSK = payload->PSKBytes();
  rc.PinnedCertSHA256 = first.PinBytes();
  rc.PinnedSPKISHA256 = first.SPKIBytes();
  rc.ServerName = first.ServerName;
  rc.ALPN = offerOf(*payload);
  rc.PerRemote = [table](const std::string& remote) -> relay::RemoteTLS {
    auto it = table->find(remote);
    if (it == table->end()) return {};
    return {it->second.ServerName, it->second.PinBytes(), it->second.SPKIBytes()};
  };
  rc.MinVersion = floorOf(*payload);
  rc.DialTimeout = msOr(payload->DialTimeoutMs, 8 * base::Second);
  rc.InitialBackoff = msOr(payload->InitialBackoffMs, base::Duration());
  rc.MaxBackoff = msOr(payload->MaxBackoffMs, base::Duration());
  rc.BackoffJitter = 0.25;
  rc.HeartbeatInterval = 15 * base::Second;
  rc.StallTimeout = 6 * base::Second;
  rc.FirstPassDialTimeout = first_pass_dial;
  rc.FirstPassUpTimeout = first_pass_up;
  rc.DialTCP = std::move(dial);
  rc.AcceptFrom = std::move(accept_from);
  rc.LogTo = std::move(log_to);
  rc.clock = clock;
  rc.Handshake = [profile](const base::Context& ctx, base::Conn conn,
                           const relay::HandshakeParams& p) -> base::Result<std::unique_ptr<relay::Stream>> {
    NUMIR_TRY(auto c, handshake(ctx, std::move(conn), profile, p.ServerName, p.ALPN, p.MinVersion, p.VerifyPin));
    return std::unique_ptr<relay::Stream>(new TLSStream(std::move(c)));
  };
  NUMIR_TRY(auto cl, relay::StartClient(std::move(rc)));
  auto s = std::make_unique<Shim>();
  s->cl_ = std::move(cl);
  s->cfg_ = *payload;
  if (clock) s->clock_ = clock;
  s->from_ = s->clock_->Now();
  return s;
}

std::string Shim::StatusJSON() const {
  Status st;
  if (cl_) {
    relay::ClientStats rs = cl_->Stats();
    st.Running = true;
    st.Up = cl_->Up();
    st.State = rs.State;
    st.ProfileID = cfg_.ProfileID;
    st.Endpoint = cl_->Remote();
    for (const auto& e : cfg_.Endpoints) {
      if (e.Address() == st.Endpoint) {
        st.EndpointID = e.Label();
        st.ServerName = e.ServerName;
        break;
      }
    }
    st.Fingerprint = fingerprintName(cfg_);
    st.LocalAddr = rs.LocalUDP;
    st.Sessions = rs.Sessions;
    st.Reconnects = rs.Reconnects;
    st.FramesOut = rs.FramesOut;
    st.FramesIn = rs.FramesIn;
    st.BeatsOut = rs.BeatsOut;
    st.BeatsIn = rs.BeatsIn;
    st.Stalls = rs.Stalls;
    base::Time now = clock_->Now();
    st.QuietMs = quietMs(rs.LastInboundAt, now);
    st.LastError = rs.LastError;
    st.UptimeMs = now.Sub(from_).ns / base::Millisecond.ns;
    st.Endpoints = static_cast<int64_t>(cfg_.Endpoints.size());
    st.ForeignDropped = rs.ForeignDropped;
  }
  auto j = base::json::Marshal(st);
  if (!j) return R"({"running":true,"lastError":"status could not be rendered"})";
  return *j;
}

}  // namespace numir::ntlsclient
