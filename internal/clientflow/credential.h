// The fleet credential: one key per process, stamped as a bearer token on the requests
// for the fleet-wide paths.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/http.h"
#include "internal/base/time.h"

namespace numir::clientflow {

inline constexpr std::string_view kFleetCredEnv = "NUMIR_FLEET_CRED";

// The fleet key text fixed when the program is built (the NUMIR_FLEET_CRED build option).
std::string_view FleetCred();

bool isFleetPath(std::string_view path);

// Where the key comes from: the build setting, else the environment (read through lookup_env).
struct FleetKeySource {
  std::string built;
  std::function<std::optional<std::string>(std::string_view)> lookup_env;
};

// One load: empty when there is no key text or it does not parse (no error is reported,
// and nothing of the text is logged).
base::Bytes loadFleetKey(const FleetKeySource& source);

// The process's key, loaded once from the build setting and the environment.
const base::Bytes& fleetCredKey();
bool HasFleetCredential();

// Sets Authorization on a request for a fleet path when a key is given and minting works.
void stampCredentialWith(base::http::Request* req, base::ByteView key, base::Time now);
// The same with the process's key and the wall clock.
void stampCredential(base::http::Request* req);

}  // namespace numir::clientflow
