// The published side of the path policy: the cohorts document that places clients in
// policy cohorts, the request with which a client asks for its path policy, and the
// signed envelope the policy comes back in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/pathv2/policy.h"

namespace numir::pathpub {

using base::json::Field;
using base::json::OmitEmpty;

inline constexpr std::string_view kCohortsSchema = "numir.cohorts/1";

struct Cohort {
  std::string Name;
  std::string Mode;  // "v2" or "legacy"
  std::string Portfolio;
  std::vector<std::string> Families;
  std::vector<std::string> DisabledFamilies;
  std::vector<std::string> Platforms;
  int64_t TTLMinutes = 0;
  int64_t RefreshMinutes = 0;
  std::vector<std::string> Clients;

  static constexpr std::string_view kJsonName = "Cohort";
  static auto JsonFields() {
    return std::tuple{Field("name", &Cohort::Name), Field("mode", &Cohort::Mode), Field("portfolio", &Cohort::Portfolio),
                      Field("families", &Cohort::Families, OmitEmpty),
                      Field("disabledFamilies", &Cohort::DisabledFamilies, OmitEmpty),
                      Field("platforms", &Cohort::Platforms, OmitEmpty),
                      Field("ttlMinutes", &Cohort::TTLMinutes, OmitEmpty),
                      Field("refreshMinutes", &Cohort::RefreshMinutes, OmitEmpty), Field("clients", &Cohort::Clients)};
  }
};

struct Cohorts {
  std::string Schema;
  int64_t Revision = 0;
  bool Kill = false;
  std::vector<std::string> DisabledFamilies;
  std::vector<Cohort> List;

  static constexpr std::string_view kJsonName = "Cohorts";
  static auto JsonFields() {
    return std::tuple{Field("schema", &Cohorts::Schema), Field("revision", &Cohorts::Revision),
                      Field("kill", &Cohorts::Kill, OmitEmpty),
                      Field("disabledFamilies", &Cohorts::DisabledFamilies, OmitEmpty),
                      Field("cohorts", &Cohorts::List)};
  }
};

// Strict decode and the checks of the header, the modes and the client placement; an
// empty input is refused.
base::Result<Cohorts> ParseCohorts(std::string_view data);

struct SlotOffer {
  std::string ID;
  std::string PublicKey;
  std::vector<std::string> Addresses;
  static constexpr std::string_view kJsonName = "SlotOffer";
  static auto JsonFields() {
    return std::tuple{Field("id", &SlotOffer::ID), Field("publicKey", &SlotOffer::PublicKey),
                      Field("addresses", &SlotOffer::Addresses, OmitEmpty)};
  }
};

// A client's path-policy request.
struct Request {
  std::string ClientID;
  std::vector<std::string> Accepts;
  std::vector<std::string> Families;
  std::string Platform;
  std::string Build;
  std::vector<SlotOffer> Slots;
  static constexpr std::string_view kJsonName = "Request";
  static auto JsonFields() {
    return std::tuple{Field("clientId", &Request::ClientID), Field("accepts", &Request::Accepts),
                      Field("families", &Request::Families), Field("platform", &Request::Platform, OmitEmpty),
                      Field("build", &Request::Build, OmitEmpty), Field("slots", &Request::Slots, OmitEmpty)};
  }
};

// The envelope of a signed path policy.
struct Signed {
  std::string Mode;
  std::string Reason;
  std::string Cohort;
  std::string Policy;     // standard Base64 with padding
  std::string Signature;  // standard Base64 with padding
  int64_t Revision = 0;
  base::Time ExpiresAt;
  std::vector<pathv2::Skipped> Dropped;

  // The policy bytes and their signature as carried, NOT verified: nothing here checks
  // the signature. Verify both against the trust store before any use. Outside mode "v2"
  // the envelope carries nothing.
  base::Result<std::pair<base::Bytes, base::Bytes>> DecodeUnverified() const;

  static constexpr std::string_view kJsonName = "Signed";
  static auto JsonFields() {
    return std::tuple{Field("mode", &Signed::Mode), Field("reason", &Signed::Reason),
                      Field("cohort", &Signed::Cohort, OmitEmpty), Field("policy", &Signed::Policy, OmitEmpty),
                      Field("signature", &Signed::Signature, OmitEmpty),
                      Field("revision", &Signed::Revision, OmitEmpty), Field("expiresAt", &Signed::ExpiresAt),
                      Field("dropped", &Signed::Dropped, OmitEmpty)};
  }
};

// One JSON value decoded with unknown fields refused, then nothing but white space.
template <class T>
base::Status Strict(std::string_view data, T& out) {
  size_t end = 0;
  NUMIR_TRY_STATUS(base::json::Unmarshal(data, out, {.strict = true, .allow_trailing = true}, &end));
  if (base::json::HasTrailingData(data, end)) return base::Fail(base::NewError("trailing data"));
  return base::Ok();
}

}  // namespace numir::pathpub
