#include "transports/xray/xengine/xengine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/crypto_extra.h"
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/presets.h"
#include "transports/xray/xengine/xhttp.h"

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

// ---- presets and the hook ----

namespace {

Result<tlsclient::HelloSpec> PlainHello() {
  using namespace tlsclient;
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8};
  s.compression_methods = {0};
  s.extensions = {ServerNameExtension{},
                  StatusRequestExtension{},
                  SupportedGroupsExtension{{kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}},
                  ECPointFormatsExtension{{0}},
                  SignatureAlgorithmsExtension{{0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                                0x0503, 0x0603}},
                  RenegotiationInfoExtension{},
                  ALPNExtension{{"h2", "http/1.1"}},
                  SCTExtension{},
                  SupportedVersionsExtension{{kVersionTLS13, kVersionTLS12}},
                  KeyShareExtension{{kGroupX25519}}};
  return s;
}

// Function-local, so that a hook set from another library's initialiser is not lost to the
// order in which static objects are made.
struct HookSlot {
  std::mutex mu;
  HelloSpecHook hook;
};
HookSlot& Hook() {
  static HookSlot slot;
  return slot;
}

HelloSpecHook CurrentHook() {
  std::lock_guard lk(Hook().mu);
  return Hook().hook;
}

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

std::mutex g_dialer_mu;
std::shared_ptr<SystemDialer> g_dialer;

std::shared_ptr<SystemDialer> CurrentDialer() {
  std::lock_guard lk(g_dialer_mu);
  return g_dialer;
}

}  // namespace

const std::vector<std::string>& PresetNames() {
  static const std::vector<std::string> names{"chrome", std::string(kPlainPreset)};
  return names;
}

bool IsPreset(std::string_view name) {
  const auto& n = PresetNames();
  return std::find(n.begin(), n.end(), name) != n.end();
}

Result<tlsclient::HelloSpec> Preset(std::string_view name) {
  if (name == "chrome") return tlsclient::HelloChrome133();
  if (name == kPlainPreset) return PlainHello();
  return Fail(ErrUnknownFingerprint);
}

void SetHelloSpecHook(HelloSpecHook hook) {
  std::lock_guard lk(Hook().mu);
  Hook().hook = std::move(hook);
}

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

// ---- the connection ----

namespace {

constexpr uint8_t kCmdUDP = 2;
constexpr uint8_t kCmdMux = 3;
constexpr uint8_t kPadContinue = 0;
constexpr uint8_t kPadEnd = 1;
constexpr std::string_view kVision = "xtls-rprx-vision";
constexpr size_t kMaxDatagram = 8192;

class ConnTransport : public tlsclient::Transport {
 public:
  explicit ConnTransport(base::Conn c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  Status Write(std::span<const uint8_t> d) override { return c_.Write(d); }
  base::Conn& conn() { return c_; }

 private:
  base::Conn c_;
};

uint16_t Random16(uint16_t below) {
  uint8_t b[2];
  base::RandomFill(b);
  return below == 0 ? 0 : uint16_t((uint32_t(b[0]) << 8 | b[1]) % below);
}

// A REALITY-secured TLS stream to the server.
class RealityStream : public detail::ByteStream {
 public:
  RealityStream(base::Conn tcp, const RealitySettings& reality) : t_(std::move(tcp)), reality_(reality) {}
  ~RealityStream() override { Close(); }

  Status Handshake(const base::Context& ctx) {
    tlsclient::HelloSpec spec;
    std::optional<tlsclient::HelloSpec> own;
    if (auto hook = CurrentHook()) own = hook(reality_.fingerprint);
    if (own) {
      if (auto st = CheckSpec(*own); !st) return Fail(Errorf("%w: %w", ErrSpecDidNotApply, st.error()));
      spec = std::move(*own);
    } else {
      NUMIR_TRY(spec, Preset(reality_.fingerprint));
    }
    tlsclient::Config cfg;
    cfg.spec = std::move(spec);
    cfg.server_name = reality_.server_name;
    cfg.seal_hello = [this](const tlsclient::Config::HelloSealInput& in) { return Seal(in); };
    cfg.verify_peer = [this](const std::vector<tlsclient::Bytes>& raw, const auto&) {
      verified_ = false;
      if (raw.empty() || auth_key_.empty()) return Error();
      auto leaf = base::CertificateEd25519(raw[0]);
      if (!leaf) return Error();
      auto mac = base::HmacSha512(auth_key_, leaf->public_key);
      verified_ = base::ConstantTimeEqual(mac, leaf->signature);
      return Error();
    };
    tls_ = std::make_unique<tlsclient::Client>(t_, std::move(cfg));
    base::Conn conn = t_.conn();
    auto stop = base::AfterFunc(ctx, [conn]() mutable { (void)conn.Close(); });  // ends a stuck handshake
    Status st = tls_->Handshake();
    stop.StopAndWait();
    base::SecureZero(auth_key_);
    if (!st) {
      if (ctx.IsDone()) return Fail(Errorf("REALITY: handshake: %w", ctx.Err()));
      return Fail(Errorf("REALITY: handshake: %w", st.error()));
    }
    if (!verified_) {
      Spider(ctx);
      Close();
      return Fail(ErrNotAuthentic);
    }
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override { return tls_->Read(buf); }
  Status Write(std::span<const uint8_t> d) override { return tls_->Write(d); }
  void Close() override {
    bool was = closed_.exchange(true);
    if (!was) (void)t_.conn().Close();  // the socket may already be gone
  }
  std::string Alpn() const override { return tls_ ? tls_->alpn() : ""; }

 private:
  // Our REALITY client needs a TLS 1.3 hello with an X25519 share.
  static Status CheckSpec(const tlsclient::HelloSpec& s) {
    bool x25519 = false, tls13 = false;
    for (const auto& e : s.extensions) {
      if (auto* k = std::get_if<tlsclient::KeyShareExtension>(&e))
        x25519 |= std::find(k->groups.begin(), k->groups.end(), tlsclient::kGroupX25519) != k->groups.end();
      if (auto* v = std::get_if<tlsclient::SupportedVersionsExtension>(&e))
        tls13 |= std::find(v->versions.begin(), v->versions.end(), tlsclient::kVersionTLS13) != v->versions.end();
    }
    if (!x25519 || !tls13) return Fail(Error("the hello offers no TLS 1.3 X25519 key share"));
    if (auto h = tlsclient::PrepareHello(s, "check.invalid"); !h) return Fail(h.error());
    return Ok();
  }

  Status Seal(const tlsclient::Config::HelloSealInput& in) {
    if (in.retry) return Fail(Error("REALITY: the server asked for another hello"));
    std::array<uint8_t, 16> plain{};
    plain[0] = uint8_t(kVersion[0]);
    plain[1] = uint8_t(kVersion[1]);
    plain[2] = uint8_t(kVersion[2]);
    plain[3] = 0;
    uint32_t now = uint32_t(base::SystemClock().Now().Unix());
    plain[4] = uint8_t(now >> 24);
    plain[5] = uint8_t(now >> 16);
    plain[6] = uint8_t(now >> 8);
    plain[7] = uint8_t(now);
    std::copy(reality_.short_id.begin(), reality_.short_id.end(), plain.begin() + 8);
    NUMIR_TRY(base::X25519Key shared, base::X25519(in.x25519_private, reality_.public_key));
    NUMIR_TRY(auth_key_, base::HkdfSha256(in.client_random.subspan(0, 20), shared, base::crypto_detail::TextBytes("REALITY"), 32));
    base::SecureZero(shared);
    NUMIR_TRY(base::Bytes sealed, base::AesGcmSeal(auth_key_, in.client_random.subspan(20, 12), plain, in.hello));
    if (sealed.size() != in.session_id.size()) return Fail(Error("REALITY: sealed session id of the wrong size"));
    std::copy(sealed.begin(), sealed.end(), in.session_id.begin());
    return Ok();
  }

  // A visitor's pause before giving up on a server that showed a real certificate.
  void Spider(const base::Context& ctx) {
    int64_t lo = reality_.spider_y[8], hi = reality_.spider_y[9];
    if (hi < lo) std::swap(lo, hi);
    int64_t ms = lo + (hi > lo ? int64_t(Random16(uint16_t(std::min<int64_t>(hi - lo + 1, 65535)))) : 0);
    if (ms <= 0) return;
    auto c = base::WithTimeout(ctx, ms * base::Millisecond);
    (void)base::Wait(c.ctx);  // ends at the timeout or with the caller
  }

  ConnTransport t_;
  RealitySettings reality_;
  std::unique_ptr<tlsclient::Client> tls_;
  base::Bytes auth_key_;
  bool verified_ = false;
  std::atomic<bool> closed_{false};
};

class VlessConn : public PacketConn {
 public:
  VlessConn(std::unique_ptr<detail::ByteStream> s, const VlessServer& server, const base::AddrPort& dest,
            std::array<uint8_t, 16> uuid)
      : s_(std::move(s)), uuid_(uuid), vision_(server.user.flow == kVision) {
    Address target{dest.Addr().Unmap().String(), false};
    target_ = target;
    target_port_ = dest.Port();
    // The request goes out with the first datagram.
    header_.push_back(0);
    header_.insert(header_.end(), uuid_.begin(), uuid_.end());
    if (server.user.flow.empty()) {
      header_.push_back(0);
    } else {
      header_.push_back(uint8_t(2 + server.user.flow.size()));
      header_.push_back(0x0A);
      header_.push_back(uint8_t(server.user.flow.size()));
      header_.insert(header_.end(), server.user.flow.begin(), server.user.flow.end());
    }
    if (vision_) {
      header_.push_back(kCmdMux);
    } else {
      header_.push_back(kCmdUDP);
      AppendAddressPort(header_, target_, target_port_);
    }
    out_.reserve(kMaxDatagram + 1024);
    raw_.resize(64 * 1024);
    plain_.reserve(64 * 1024);
  }

  ~VlessConn() override { Close(); }

  bool KeepsBoundaries() const override { return true; }

  Status Write(std::span<const uint8_t> d) override {
    if (d.empty() || d.size() > kMaxDatagram) return Fail(Error("xengine: datagram size out of range"));
    std::lock_guard lk(wmu_);
    out_.clear();
    if (!header_sent_) out_.insert(out_.end(), header_.begin(), header_.end());
    size_t frame_at = out_.size();
    if (vision_) {
      // Mux.Cool frame of session 0 carrying an XUDP datagram.
      size_t meta_at = out_.size();
      out_.insert(out_.end(), {0, 0, 0, 0});
      out_.push_back(header_sent_ ? 2 : 1);  // Keep, or New for the first
      out_.push_back(1);                     // with data
      out_.push_back(2);                     // UDP
      AppendAddressPort(out_, target_, target_port_);
      if (!header_sent_) out_.insert(out_.end(), 8, 0);  // no global id
      size_t meta = out_.size() - meta_at - 2;
      out_[meta_at] = uint8_t(meta >> 8);
      out_[meta_at + 1] = uint8_t(meta);
    }
    out_.push_back(uint8_t(d.size() >> 8));
    out_.push_back(uint8_t(d.size()));
    out_.insert(out_.end(), d.begin(), d.end());
    if (vision_) PadFrom(frame_at);
    header_sent_ = true;
    return s_->Write(out_);
  }

  Status ReadBatch(Batch& b) override {
    b.datagrams.clear();
    // Views of the last batch die here.
    plain_.erase(plain_.begin(), plain_.begin() + ptrdiff_t(ppos_));
    ppos_ = 0;
    while (true) {
      ParseFrames(b);
      if (!b.datagrams.empty()) return Ok();
      if (ended_) return Fail(Error("xengine: the server ended the session"));
      NUMIR_TRY(size_t n, s_->Read(raw_));
      if (n == 0) return Fail(Error("xengine: the server closed the stream"));
      if (filter_.load() > 0) filter_--;
      NUMIR_TRY_STATUS(Feed({raw_.data(), n}));
    }
  }

  void Close() override { s_->Close(); }

 private:
  // Vision padding over out_[from:], while the first records are still padded.
  void PadFrom(size_t from) {
    if (!padding_) return;
    if (filter_.load() > 0) filter_--;
    uint8_t cmd = kPadContinue;
    if (filter_.load() <= 1) {
      cmd = kPadEnd;
      padding_ = false;
    }
    size_t content = out_.size() - from;
    size_t pad = std::min<size_t>(Random16(256), 8192 > 21 + content ? 8192 - 21 - content : 0);
    uint8_t head[21];
    size_t h = 0;
    if (!uuid_sent_) {
      std::copy(uuid_.begin(), uuid_.end(), head);
      h = 16;
      uuid_sent_ = true;
    }
    head[h++] = cmd;
    head[h++] = uint8_t(content >> 8);
    head[h++] = uint8_t(content);
    head[h++] = uint8_t(pad >> 8);
    head[h++] = uint8_t(pad);
    out_.insert(out_.begin() + ptrdiff_t(from), head, head + h);
    out_.insert(out_.end(), pad, 0);
  }

  // Removes the server's vision padding (or passes the stream through) into plain_.
  Status Feed(std::span<const uint8_t> in) {
    size_t i = 0;
    if (!resp_done_) {
      while (i < in.size() && resp_.size() < 2) resp_.push_back(in[i++]);
      if (resp_.size() == 2 && resp_[0] != 0) return Fail(Error("xengine: unexpected response version"));
      while (i < in.size() && resp_.size() >= 2 && resp_.size() < 2 + size_t(resp_[1])) resp_.push_back(in[i++]);
      if (resp_.size() < 2 || resp_.size() < 2 + size_t(resp_[1])) return Ok();
      resp_done_ = true;
    }
    if (!vision_ || through_) {
      plain_.insert(plain_.end(), in.begin() + ptrdiff_t(i), in.end());
      return Ok();
    }
    while (i < in.size()) {
      if (uuid_seen_ < 16) {
        if (in[i] != uuid_[uuid_seen_]) {
          // Not padded at all: what was taken for the id is data.
          plain_.insert(plain_.end(), uuid_.begin(), uuid_.begin() + ptrdiff_t(uuid_seen_));
          through_ = true;
          plain_.insert(plain_.end(), in.begin() + ptrdiff_t(i), in.end());
          return Ok();
        }
        uuid_seen_++;
        i++;
        if (uuid_seen_ == 16) rcmd_ = 5;
        continue;
      }
      if (rcmd_ > 0) {
        uint8_t v = in[i++];
        switch (rcmd_) {
          case 5: cur_cmd_ = v; break;
          case 4: rcontent_ = size_t(v) << 8; break;
          case 3: rcontent_ |= v; break;
          case 2: rpad_ = size_t(v) << 8; break;
          case 1: rpad_ |= v; break;
        }
        rcmd_--;
      } else if (rcontent_ > 0) {
        size_t n = std::min(rcontent_, in.size() - i);
        plain_.insert(plain_.end(), in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(i + n));
        i += n;
        rcontent_ -= n;
      } else if (rpad_ > 0) {
        size_t n = std::min(rpad_, in.size() - i);
        i += n;
        rpad_ -= n;
      }
      if (rcmd_ == 0 && rcontent_ == 0 && rpad_ == 0) {
        if (cur_cmd_ == kPadContinue) {
          rcmd_ = 5;
        } else {
          through_ = true;
          plain_.insert(plain_.end(), in.begin() + ptrdiff_t(i), in.end());
          return Ok();
        }
      }
    }
    return Ok();
  }

  static uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

  // Takes every whole frame of plain_ after ppos_.
  void ParseFrames(Batch& b) {
    while (true) {
      size_t avail = plain_.size() - ppos_;
      const uint8_t* p = plain_.data() + ppos_;
      if (!vision_) {
        if (avail < 2 || avail < 2 + size_t(U16(p))) return;
        size_t n = U16(p);
        if (n > 0) b.datagrams.emplace_back(p + 2, n);
        ppos_ += 2 + n;
        continue;
      }
      if (avail < 2) return;
      size_t meta = U16(p);
      if (meta < 4 || avail < 2 + meta) {
        if (meta < 4) ended_ = true;
        return;
      }
      uint8_t status = p[4], opt = p[5];
      size_t total = 2 + meta;
      size_t data_len = 0;
      if (opt & 1) {
        if (avail < total + 2) return;
        data_len = U16(p + total);
        if (avail < total + 2 + data_len) return;
      }
      if (status == 3) {
        ended_ = true;
        return;
      }
      if ((status == 1 || status == 2) && (opt & 1) && data_len > 0) b.datagrams.emplace_back(p + total + 2, data_len);
      ppos_ += total + ((opt & 1) ? 2 + data_len : 0);
    }
  }

  std::unique_ptr<detail::ByteStream> s_;
  std::array<uint8_t, 16> uuid_;
  bool vision_;
  Address target_;
  uint16_t target_port_ = 0;
  std::mutex wmu_;
  std::vector<uint8_t> header_, out_;
  bool header_sent_ = false;
  bool padding_ = true;
  bool uuid_sent_ = false;
  std::atomic<int> filter_{8};  // records both ways that may still be padded

  std::vector<uint8_t> raw_, plain_, resp_;
  size_t ppos_ = 0;
  bool resp_done_ = false, through_ = false, ended_ = false;
  size_t uuid_seen_ = 0, rcontent_ = 0, rpad_ = 0;
  int rcmd_ = -1;
  uint8_t cur_cmd_ = 0;
};

}  // namespace

// ---- instances ----

Result<std::shared_ptr<Instance>> Instance::New(Config cfg) {
  if (cfg.outbounds.empty()) return Fail(Error("xengine: no outbound handler"));
  const Outbound& ob = cfg.outbounds.front();
  if (ob.protocol != "vless") return Fail(Errorf("xengine: unknown outbound protocol %q", ob.protocol));
  if (ob.servers.size() != 1) return Fail(Error("xengine: a VLESS outbound needs exactly one server"));
  const VlessServer& s = ob.servers.front();
  if (s.address.host.empty() || s.port == 0) return Fail(Error("xengine: the VLESS server has no address"));
  if (auto u = ParseUUID(s.user.id); !u) return Fail(Error("xengine: the VLESS user id is not a UUID"));
  if (s.user.encryption != "none") return Fail(Errorf("xengine: VLESS encryption %q", s.user.encryption));
  if (!s.user.flow.empty() && s.user.flow != kVision) return Fail(Errorf("xengine: VLESS flow %q", s.user.flow));
  const StreamSettings& st = ob.stream;
  if (st.security != "reality") return Fail(Errorf("xengine: stream security %q", st.security));
  if (st.network != "tcp" && st.network != "xhttp") return Fail(Errorf("xengine: transport %q", st.network));
  if (st.network == "xhttp" && !st.xhttp) return Fail(Error("xengine: xhttp transport without settings"));
  if (st.network == "xhttp" && !s.user.flow.empty()) return Fail(Error("xengine: xhttp carries no flow"));
  if (st.network == "xhttp") {
    std::string mode = detail::EffectiveMode(*st.xhttp);
    if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one")
      return Fail(Errorf("xengine: xhttp mode %q", st.xhttp->mode));
    if (st.xhttp->uplink_http_method == "GET" && mode != "packet-up")
      return Fail(Error("xengine: xhttp: a GET uplink needs mode packet-up"));
  }
  return std::shared_ptr<Instance>(new Instance(std::move(cfg)));
}

Instance::~Instance() { Close(); }

Status Instance::Start() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrInstanceClosed);
  started_ = true;
  if (!xhttp_pool_) xhttp_pool_ = std::make_shared<detail::XhttpPool>();
  return Ok();
}

void Instance::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (xhttp_pool_) xhttp_pool_->Close();
}

namespace {

// The context for one step of the opening: the caller's, ended also after `limit` when above 0.
base::CancelableContext StepContext(const base::Context& ctx, base::Duration limit) {
  return limit.ns > 0 ? base::WithTimeout(ctx, limit) : base::WithCancel(ctx);
}

}  // namespace

Result<std::unique_ptr<PacketConn>> Instance::DialUDP(const base::Context& ctx, const base::AddrPort& dest,
                                                      const DialLimits& limits) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrInstanceClosed);
    if (!started_) return Fail(ErrNotStarted);
  }
  std::shared_ptr<detail::XhttpPool> pool;
  {
    std::lock_guard lk(mu_);
    pool = xhttp_pool_;
  }
  const Outbound& ob = cfg_.outbounds.front();
  const VlessServer& s = ob.servers.front();
  NUMIR_TRY(auto uuid, ParseUUID(s.user.id));
  std::shared_ptr<SystemDialer> d = CurrentDialer();
  detail::Connector connect = [d, server = s, reality = ob.stream.reality, limits](const base::Context& c)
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
    auto rs = std::make_unique<RealityStream>(std::move(tcp), reality);
    // A server that takes the connection and never answers the hello must not hold it.
    base::CancelableContext hc = StepContext(c, limits.handshake);
    Status shaken = rs->Handshake(hc.ctx);
    hc.cancel();
    NUMIR_TRY_STATUS(shaken);
    return std::unique_ptr<detail::ByteStream>(std::move(rs));
  };
  std::unique_ptr<detail::ByteStream> stream;
  if (ob.stream.network == "xhttp") {
    // The opening requests wait on the server too: the whole opening within both limits.
    base::Duration whole = limits.connect.ns > 0 && limits.handshake.ns > 0 ? limits.connect + limits.handshake
                                                                             : base::Duration();
    base::CancelableContext oc = StepContext(ctx, whole);
    auto x = detail::DialXhttp(oc.ctx, *ob.stream.xhttp, ob.stream.reality.server_name, connect, pool);
    oc.cancel();
    NUMIR_TRY(stream, std::move(x));
  } else {
    NUMIR_TRY(stream, connect(ctx));
  }
  return std::unique_ptr<PacketConn>(std::make_unique<VlessConn>(std::move(stream), s, dest, uuid));
}

}  // namespace numir::xengine
