#include "internal/clientflow/credential.h"

#include <mutex>

#include "internal/base/os.h"
#include "internal/fleetcred/fleetcred.h"

namespace numir::clientflow {

bool isFleetPath(std::string_view path) {
  return path == "/v1/fleet/doors" || path == "/v1/fleet/document" || path == "/v1/door/health";
}

base::Bytes loadFleetKey(const FleetKeySource& source) {
  std::string text = source.built;
  if (text.empty() && source.lookup_env) text = source.lookup_env(kFleetCredEnv).value_or("");
  if (text.empty()) return {};
  auto key = fleetcred::ParseKey(text);
  base::SecureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return key ? *key : base::Bytes{};
}

const base::Bytes& fleetCredKey() {
  static std::once_flag once;
  static base::Bytes key;
  std::call_once(once, [] {
    FleetKeySource src{std::string(FleetCred()), [](std::string_view name) -> std::optional<std::string> {
                         return base::Getenv(name);
                       }};
    key = loadFleetKey(src);
  });
  return key;
}

bool HasFleetCredential() { return !fleetCredKey().empty(); }

void stampCredentialWith(base::http::Request* req, base::ByteView key, base::Time now) {
  if (req == nullptr || !req->url || !isFleetPath(req->url->path) || key.empty()) return;
  auto token = fleetcred::Mint(key, req->method, req->url->path, now);
  if (!token) return;
  req->header.Set("Authorization", std::move(*token));
}

void stampCredential(base::http::Request* req) {
  stampCredentialWith(req, fleetCredKey(), base::SystemClock().Now());
}

}  // namespace numir::clientflow
