#include "transports/xray/xengine/xengine.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "transports/xray/xengine/reality.h"
#include "transports/xray/xengine/spider.h"
#include "transports/xray/xengine/vless.h"
#include "transports/xray/xengine/xhttp.h"
#include "transports/xray/xengine/xhttp_pool.h"

namespace numir::xengine {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

std::string NameAndVersion() {
  return base::Sprintf("%s %d.%d.%d", kName, kVersion[0], kVersion[1], kVersion[2]);
}

Address Address::Parse(std::string_view host) {
  Address a{std::string(host), true};
  if (base::ParseAddr(host)) a.domain = false;
  return a;
}

std::string Destination::HostPort() const { return base::JoinHostPort(address.host, std::to_string(port)); }

// ---- the system dialer ----

namespace {

class PlainDialer : public SystemDialer {
 public:
  Result<base::Conn> Dial(const base::Context& ctx, const std::optional<base::AddrPort>&, const Destination& dest,
                          const SocketSettings& sockopt) override {
    if (dest.network != "tcp") return Fail(Errorf("xengine: the system dialer makes no %s connections", dest.network));
    base::SocketOptions o;
    o.control = sockopt.control;
    return base::Dial(ctx, "tcp", dest.HostPort(), o);
  }
  std::optional<base::IPAddr> DestIpAddress() const override { return std::nullopt; }
};

std::mutex g_dialer_mu;  // guards g_dialer
std::shared_ptr<SystemDialer> g_dialer;

std::shared_ptr<SystemDialer> CurrentDialer() {
  std::lock_guard lk(g_dialer_mu);
  return g_dialer;
}

}  // namespace

SystemDialer& DefaultSystemDialer() {
  static PlainDialer d;
  return d;
}

void UseAlternativeSystemDialer(std::shared_ptr<SystemDialer> d) {
  std::lock_guard lk(g_dialer_mu);
  g_dialer = std::move(d);
}

// ---- wire helpers ----

void AppendAddressPort(std::vector<uint8_t>& out, const Address& a, uint16_t port) {
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  if (!a.domain) {
    if (auto ip = base::ParseAddr(a.host)) {
      if (ip->Unmap().Is4()) {
        out.push_back(1);
        auto b = ip->Unmap().As4();
        out.insert(out.end(), b.begin(), b.end());
      } else {
        out.push_back(3);
        auto b = ip->As16();
        out.insert(out.end(), b.begin(), b.end());
      }
      return;
    }
  }
  out.push_back(2);
  out.push_back(uint8_t(std::min<size_t>(a.host.size(), 255)));
  out.insert(out.end(), a.host.begin(), a.host.begin() + ptrdiff_t(std::min<size_t>(a.host.size(), 255)));
}

Result<std::array<uint8_t, 16>> ParseUUID(std::string_view t) {
  std::array<uint8_t, 16> out{};
  static constexpr size_t kDash[] = {8, 13, 18, 23};
  if (t.size() != 36) return Fail(Error("xengine: not a canonical UUID"));
  size_t k = 0;
  int hi = -1;
  for (size_t i = 0; i < t.size(); i++) {
    if (std::find(std::begin(kDash), std::end(kDash), i) != std::end(kDash)) {
      if (t[i] != '-') return Fail(Error("xengine: not a canonical UUID"));
      continue;
    }
    char c = t[i];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) return Fail(Error("xengine: not a canonical UUID"));
    if (hi < 0) {
      hi = v;
    } else {
      out[k++] = uint8_t(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

// ---- instances ----

Result<std::shared_ptr<Instance>> Instance::New(Config cfg, base::Clock& clock) {
  if (cfg.outbounds.empty()) return Fail(Error("xengine: no outbound handler"));
  const Outbound& ob = cfg.outbounds.front();
  if (ob.protocol != "vless") return Fail(Errorf("xengine: unknown outbound protocol %q", ob.protocol));
  if (ob.servers.size() != 1) return Fail(Error("xengine: a VLESS outbound needs exactly one server"));
  const VlessServer& s = ob.servers.front();
  if (s.address.host.empty() || s.port == 0) return Fail(Error("xengine: the VLESS server has no address"));
  auto uuid = ParseUUID(s.user.id);
  if (!uuid) return Fail(Error("xengine: the VLESS user id is not a UUID"));
  if (s.user.encryption != "none") return Fail(Errorf("xengine: VLESS encryption %q", s.user.encryption));
  if (!s.user.flow.empty() && s.user.flow != detail::kVision) return Fail(Errorf("xengine: VLESS flow %q", s.user.flow));
  const StreamSettings& st = ob.stream;
  if (st.security != "reality") return Fail(Errorf("xengine: stream security %q", st.security));
  if (st.network != "tcp" && st.network != "xhttp") return Fail(Errorf("xengine: transport %q", st.network));
  if (st.network == "xhttp" && !st.xhttp) return Fail(Error("xengine: xhttp transport without settings"));
  if (st.network == "xhttp" && !s.user.flow.empty()) return Fail(Error("xengine: xhttp carries no flow"));
  std::shared_ptr<const detail::XhttpOptions> xhttp;
  if (st.network == "xhttp") {
    NUMIR_TRY(detail::XhttpOptions o, detail::CheckXhttp(*st.xhttp));
    xhttp = std::make_shared<const detail::XhttpOptions>(std::move(o));
  }
  return std::shared_ptr<Instance>(new Instance(std::move(cfg), clock, *uuid, std::move(xhttp)));
}

Instance::Instance(Config cfg, base::Clock& clock, const std::array<uint8_t, 16>& uuid,
                   std::shared_ptr<const detail::XhttpOptions> xhttp)
    : cfg_(std::move(cfg)),
      clock_(clock),
      uuid_(uuid),
      xhttp_(std::move(xhttp)),
      spider_(std::make_shared<detail::Spider>(cfg_.outbounds.front().stream.reality)) {}

Instance::~Instance() { Close(); }

Status Instance::Start() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrInstanceClosed);
  started_ = true;
  if (!xhttp_pool_) xhttp_pool_ = std::make_shared<detail::XhttpPool>(clock_);
  return Ok();
}

void Instance::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (xhttp_pool_) xhttp_pool_->Close();
  }
  spider_->Close();  // waits for the visits, which take no lock of ours
}

namespace {

// The context for one step of the opening: the caller's, ended also after `limit` when above 0.
base::CancelableContext StepContext(const base::Context& ctx, base::Duration limit) {
  return limit.ns > 0 ? base::WithTimeout(ctx, limit) : base::WithCancel(ctx);
}

}  // namespace

Result<std::unique_ptr<PacketConn>> Instance::DialUDP(const base::Context& ctx, const base::AddrPort& dest,
                                                      const DialLimits& limits) {
  std::shared_ptr<detail::XhttpPool> pool;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrInstanceClosed);
    if (!started_) return Fail(ErrNotStarted);
    pool = xhttp_pool_;
  }
  const Outbound& ob = cfg_.outbounds.front();
  const VlessServer& s = ob.servers.front();
  std::shared_ptr<SystemDialer> d = CurrentDialer();
  base::Clock* clock = &clock_;
  detail::Connector connect = [d, server = s, reality = ob.stream.reality, limits, clock,
                               spider = spider_](const base::Context& c)
      -> Result<std::unique_ptr<detail::ByteStream>> {
    SystemDialer& dialer = d ? *d : DefaultSystemDialer();
    base::CancelableContext dc = StepContext(c, limits.connect);
    Result<base::Conn> dialled = dialer.Dial(dc.ctx, std::nullopt, Destination{"tcp", server.address, server.port}, {});
    dc.cancel();
    NUMIR_TRY(base::Conn tcp, std::move(dialled));
    // Datagrams are small and each one is due now: Nagle's wait for the previous segment's
    // acknowledgement would hold every datagram behind the last. A socket that refuses the
    // option still carries them.
    (void)tcp.SetNoDelay(true);
    auto rs = std::make_unique<detail::RealityStream>(std::move(tcp), reality, *clock);
    // A server that takes the connection and never answers the hello must not hold it.
    base::CancelableContext hc = StepContext(c, limits.handshake);
    Status shaken = rs->Handshake(hc.ctx);
    if (!shaken && base::Is(shaken.error(), ErrNotAuthentic)) {
      // The real site answered: a visitor browses it, and the dial fails after a visitor's pause.
      spider->Visit(std::move(rs));
      spider->Pause(hc.ctx);
    }
    hc.cancel();
    NUMIR_TRY_STATUS(shaken);
    return std::unique_ptr<detail::ByteStream>(std::move(rs));
  };
  std::unique_ptr<detail::ByteStream> stream;
  if (xhttp_) {
    // The opening requests wait on the server too: the whole opening within both limits.
    base::Duration whole = limits.connect.ns > 0 && limits.handshake.ns > 0 ? limits.connect + limits.handshake
                                                                             : base::Duration();
    base::CancelableContext oc = StepContext(ctx, whole);
    auto x = detail::DialXhttp(oc.ctx, *xhttp_, ob.stream.reality.server_name, connect, clock_, pool);
    oc.cancel();
    NUMIR_TRY(stream, std::move(x));
  } else {
    NUMIR_TRY(stream, connect(ctx));
  }
  // The destination as the server's side reads it: an IP literal.
  std::vector<uint8_t> target;
  AppendAddressPort(target, Address{dest.Addr().Unmap().String(), false}, dest.Port());
  if (s.user.flow == detail::kVision) {
    auto vless = std::make_unique<detail::VlessStream>(std::move(stream),
                                                       detail::VlessRequest(uuid_, s.user.flow, detail::kCmdMux, {}));
    auto vision = std::make_unique<detail::VisionStream>(std::move(vless), uuid_);
    return std::unique_ptr<PacketConn>(std::make_unique<detail::XudpConn>(std::move(vision), std::move(target)));
  }
  auto vless = std::make_unique<detail::VlessStream>(std::move(stream),
                                                     detail::VlessRequest(uuid_, s.user.flow, detail::kCmdUDP, target));
  return std::unique_ptr<PacketConn>(std::make_unique<detail::LengthFramedConn>(std::move(vless)));
}

}  // namespace numir::xengine
