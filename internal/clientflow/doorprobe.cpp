#include "internal/clientflow/doorprobe.h"

#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/x509.h"

namespace numir::clientflow {

using base::Errorf;
using base::Fail;

std::string_view HelloProfile() { return "chrome_2609"; }
std::string_view AllowPlainHello() { return ""; }
std::string_view CamoServerName() { return ""; }
std::string_view CamoALPN() { return ""; }

namespace {
constexpr std::string_view kPlainAck = "I accept a detectable plain TLS hello";

std::mutex g_sessions_mu;
std::shared_ptr<ndial::SessionCache>* g_sessions = new std::shared_ptr<ndial::SessionCache>();

std::mutex g_hooks_mu;
DialHooks* g_hooks = new DialHooks();
}  // namespace

std::string certWindowError::Error() const {
  if (NotYet) {
    return base::Sprintf(
        "door %s certificate is outside its validity window: it is not valid until %s and this device's clock reads %s",
        Door, NotBefore.UTC().FormatRFC3339(), Now.UTC().FormatRFC3339());
  }
  return base::Sprintf(
      "door %s certificate is outside its validity window: it expired at %s and this device's clock reads %s", Door,
      NotAfter.UTC().FormatRFC3339(), Now.UTC().FormatRFC3339());
}

base::Error certWindowError::AsError() const { return base::Error::WithPayload<certWindowError>(Error(), *this); }

base::Result<Pin> parsePin(std::string_view text) {
  static constexpr std::string_view kPrefix = "sha256/";
  if (!text.starts_with(kPrefix) || text.size() <= kPrefix.size()) {
    return Fail(Errorf("pin %q must be of the form sha256/<base64>", text));
  }
  auto raw = base::Base64Std.Decode(text.substr(kPrefix.size()));
  if (!raw || raw->size() != 32) return Fail(Errorf("pin %q is not a base64 SHA-256", text));
  Pin pin;
  std::copy(raw->begin(), raw->end(), pin.begin());
  return pin;
}

ndial::VerifyPeerFunc pinVerifier(const door::Door& d, const Pin& pin) {
  return [id = d.ID, text = d.TLSPin, pin](const std::vector<tlsclient::Bytes>& certs,
                                           const std::vector<std::vector<tlsclient::Bytes>>&) -> base::Error {
    if (certs.empty()) return Errorf("door %s presented no certificate", id);
    auto facts = base::ParseCertificateFacts(certs[0]);
    if (!facts) return Errorf("door %s certificate does not parse: %w", id, facts.error());
    const base::Sha256Digest got = base::Sha256(facts->spki);
    if (!base::ConstantTimeEqual(got, pin)) {
      return Errorf("door %s key pin mismatch: expected %s, got sha256/%s", id, text,
                    base::Base64Std.Encode(std::span<const uint8_t>(got)));
    }
    const base::Time now = base::SystemClock().Now();
    if (now.Before(facts->not_before) || now.After(facts->not_after)) {
      return certWindowError{id, now.Before(facts->not_before), now, facts->not_before, facts->not_after}.AsError();
    }
    return base::Error();
  };
}

base::Status plainHelloPermitted() {
  if (!HelloProfile().empty() || AllowPlainHello() == kPlainAck) return base::Ok();
  return Fail(Errorf(
      "this build names no ClientHello profile and has not acknowledged the plain path (AllowPlainHello is %q, the "
      "acknowledgement is %q): a plain hello is detectable, so it is opt-in and never a fallback; set HelloProfile to "
      "\"chrome_2609\"",
      AllowPlainHello(), kPlainAck));
}

std::shared_ptr<ndial::SessionCache> sessionCache() {
  std::lock_guard<std::mutex> g(g_sessions_mu);
  if (!*g_sessions) *g_sessions = ndial::NewSessionCache(32);
  return *g_sessions;
}

int forgetSessions() {
  std::lock_guard<std::mutex> g(g_sessions_mu);
  const bool had = *g_sessions != nullptr;
  g_sessions->reset();
  return had ? 1 : 0;
}

base::Result<std::unique_ptr<ndial::Conn>> camoHandshake(const base::Context& ctx, base::Conn conn, const Pin& pin,
                                                         const door::Door& d) {
  ndial::Options o;
  o.Profile = std::string(HelloProfile());
  o.ServerName = !d.ServerName.empty() ? d.ServerName : std::string(CamoServerName());
  if (!CamoALPN().empty()) {
    std::string_view rest = CamoALPN();
    for (size_t i; (i = rest.find(',')) != std::string_view::npos; rest.remove_prefix(i + 1)) {
      o.ALPN.emplace_back(rest.substr(0, i));
    }
    o.ALPN.emplace_back(rest);
  }
  o.Speaks = {"http/1.1"};
  o.VerifyPeer = pinVerifier(d, pin);
  o.Sessions = sessionCache();
  o.MinVersion = 0x0304;
  auto r = ndial::Handshake(ctx, std::move(conn), std::move(o));
  if (!r) return Fail(Errorf("door %s: %w", d.ID, r.error()));
  return r;
}

void InstallDialHooks(DialHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  *g_hooks = std::move(hooks);
}

DialHooks dialHooks() {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  return *g_hooks;
}

bool directStandingDown() {
  DialHooks h = dialHooks();
  return h.directStandingDown && h.directStandingDown();
}

std::string doorAddress(const door::Door& d) {
  const std::string port = std::to_string(d.Port);
  if (d.Addr.find(':') != std::string::npos) return "[" + d.Addr + "]:" + port;
  return d.Addr + ":" + port;
}

}  // namespace numir::clientflow
