// The configuration fetch at one issuer door: a challenge, a signed fetch naming what the
// device holds, the answer's origin (minted for this request or relayed from a copy), and
// the verification against the configuration trust store and the device's floors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/walk.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {

inline constexpr std::string_view kDocSourceHeader = "X-Numir-Doc-Source";

// HTTP 401 on the fetch: the service does not know this device.
inline const base::Error errUnknownDevice =
    base::NewError("the service answered that it does not recognise this device (401)");

// What one fetch at one door gives.
struct fetchOutcome {
  std::optional<Accepted> answer;  // also present beside the emergency-disable error
  bool minted = false;
  bool relayed = false;   // the body or the header said so; kept beside errors once answered
  bool clockOff = false;  // this door's clock puts the device's clock off beyond the limit
  base::Error err;
};

// The fetch request without "sig"; "location" only for a chosen place.
std::map<std::string, base::json::Value> fetchFields(std::string_view dir, std::string_view client_id,
                                                     std::string_view nonce, uint64_t have_generation,
                                                     uint64_t have_revision, const std::vector<std::string>& caps);

// The check every verification of a signed document applies to its lineage transitions:
// kind and schema first, then the signature's length, then a signature by a trusted key.
lineage::Verifier lineageAuthority(const signing::TrustStore* store, base::Time at);

}  // namespace numir::clientflow
