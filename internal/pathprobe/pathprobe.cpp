#include "internal/pathprobe/pathprobe.h"

#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::pathprobe {

using base::Errorf;
using base::Fail;

namespace {

std::string_view TrimWS(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<base::Bytes> decodeKey(std::string_view text) {
  NUMIR_TRY(base::Bytes k, base::Base64Std.Decode(TrimWS(text)));
  if (k.size() != 32) return Fail(Errorf("key is %d bytes, want 32", k.size()));
  return k;
}

base::Result<base::Bytes> decodeHex(std::string_view text) {
  if (text.empty()) return base::Bytes{};
  NUMIR_TRY(base::Bytes p, base::HexDecode(TrimWS(text)));
  if (p.size() != 32) return Fail(Errorf("pin is %d bytes, want 32", p.size()));
  return p;
}

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { carrier::Register(std::make_shared<webAdapter>()); });
}

base::Result<webOptions> parseWebOptions(const base::json::Raw& params) {
  webParams p;
  if (auto st = carrier::StrictJSON(params, p); !st) return Fail(Errorf("web params: %w", st.error()));
  webOptions o;
  o.ServerName = p.serverName;
  o.Prefix = p.prefix;
  auto psk = decodeKey(p.psk);
  if (!psk) return Fail(Errorf("web psk: %w", psk.error()));
  o.PSK = *psk;
  auto cert = decodeHex(p.certSha256);
  if (!cert) return Fail(Errorf("web cert pin: %w", cert.error()));
  o.CertPin = *cert;
  auto spki = decodeHex(p.spkiSha256);
  if (!spki) return Fail(Errorf("web spki pin: %w", spki.error()));
  o.SPKIPin = *spki;
  o.VerifyChain = p.verifyChain;
  o.Fingerprint = p.fingerprint;
  return o;
}

base::Status webAdapter::Validate(const base::json::Raw& params) {
  NUMIR_TRY(auto o, parseWebOptions(params));
  (void)o;
  return base::Ok();
}

base::Result<std::shared_ptr<carrier::Carrier>> webAdapter::Start(const base::Context& ctx,
                                                                   const carrier::Spec& spec) {
  NUMIR_TRY(webOptions p, parseWebOptions(spec.Params));
  webclient::Options o;
  o.Endpoint = spec.Endpoint;
  o.ServerName = p.ServerName;
  o.Prefix = p.Prefix;
  o.PSK = p.PSK;
  o.CertSHA256 = p.CertPin;
  o.SPKISHA256 = p.SPKIPin;
  o.VerifyChain = p.VerifyChain;
  o.Fingerprint = p.Fingerprint;
  o.ConnectTimeout = spec.ConnectTimeout.ns > 0 ? spec.ConnectTimeout : 10 * base::Second;
  o.TLSTimeout = o.AuthTimeout = spec.TransportTimeout.ns > 0 ? spec.TransportTimeout : 10 * base::Second;
  o.Dial = spec.Dial;
  o.LogTo = spec.LogTo;
  o.AcceptFrom = spec.AcceptFrom;
  if (spec.Observe) {
    auto up = spec.Observe;
    o.Observe = [up](const std::string& stage, const base::Error& err) {
      if (stage == "tcp") up(std::string(carrier::kStageConnect), err);
      else if (stage == "auth") up(std::string(carrier::kStageTransport), err);
      else if (stage == "tls" && err) up(std::string(carrier::kStageTransport), err);
    };
  }
  // Only the client's own time-outs bound the start, not the caller's cancellation.
  (void)ctx;
  NUMIR_TRY(auto shim, webclient::Start(base::Background(), std::move(o)));
  return std::shared_ptr<carrier::Carrier>(std::make_shared<webCarrier>(std::move(shim)));
}

carrier::Stats webCarrier::Stats() {
  carrier::Stats s;
  auto [in, out, req] = s_->Counters();
  s.txDatagrams = out;
  s.rxDatagrams = in;
  s.dials = req;
  s.foreignDropped = s_->ForeignDropped();
  return s;
}

}  // namespace numir::pathprobe
