#include "transports/xray/xengine/reality.h"

#include <algorithm>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/crypto_extra.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/tlsclient/presets.h"

namespace numir::xengine {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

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
  std::mutex mu;  // guards hook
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

// Our REALITY client needs a TLS 1.3 hello with an X25519 share.
Status CheckSpec(const tlsclient::HelloSpec& s) {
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

// ---- the stream ----

namespace detail {

RealityStream::RealityStream(base::Conn tcp, const RealitySettings& reality, base::Clock& clock)
    : t_(std::move(tcp)), reality_(reality), clock_(clock) {}

RealityStream::~RealityStream() { Close(); }

Status RealityStream::Handshake(const base::Context& ctx) {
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
  if (!verified_) return Fail(ErrNotAuthentic);
  return Ok();
}

void RealityStream::Close() {
  bool was = closed_.exchange(true);
  if (!was) (void)t_.conn().Close();  // the socket may already be gone
}

Status RealityStream::Seal(const tlsclient::Config::HelloSealInput& in) {
  if (in.retry) return Fail(Error("REALITY: the server asked for another hello"));
  std::array<uint8_t, 16> plain{};
  plain[0] = uint8_t(kVersion[0]);
  plain[1] = uint8_t(kVersion[1]);
  plain[2] = uint8_t(kVersion[2]);
  plain[3] = 0;
  uint32_t now = uint32_t(clock_.Now().Unix());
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

}  // namespace detail
}  // namespace numir::xengine
