// The configuration records the client keeps: a verified answer from a door (Accepted) and
// a configuration held on disk (Adopted, in adopted.json and adopted-candidate.json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/clientgen/clientgen.h"
#include "internal/lineage/lineage.h"

namespace numir::clientflow {

// The version this client reports to the control plane.
inline constexpr std::string_view kClientVersion = "2.0.8";

inline constexpr std::string_view kAdoptedFile = "adopted.json";
inline constexpr std::string_view kStagedFile = "adopted-candidate.json";

// A configuration that verified, as a door served it or as the device holds it.
struct Accepted {
  clientgen::Verified Verified;
  std::vector<uint8_t> Body;       // the document exactly as signed
  std::vector<uint8_t> Signature;  // the detached signature document
  bool Fresh = false;              // what the device runs after a door served it
  std::string Door;                // the door whose answer decided the result
  bool Relayed = false;
  bool Minted = false;
};

struct Adopted {
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  uint64_t PublicationRevision = 0;
  std::string Digest;  // empty: nothing held
  uint64_t TrustBundleVersion = 0;
  lineage::Floor LineageFloor;
  lineage::LegacyWindow LegacyWindow;
  std::vector<uint8_t> Body;
  std::vector<uint8_t> Signature;
  base::Time ProvenAt;
  std::string ProvenStrength;
  std::string ProvenHow;

  static constexpr std::string_view kJsonName = "Adopted";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("generation", &Adopted::Generation),
                      Field("revision", &Adopted::Revision),
                      Field("publicationRevision", &Adopted::PublicationRevision),
                      Field("digest", &Adopted::Digest),
                      Field("trustBundleVersion", &Adopted::TrustBundleVersion),
                      Field("lineageFloor", &Adopted::LineageFloor),
                      Field("legacyWindow", &Adopted::LegacyWindow),
                      Field("body", &Adopted::Body, OmitEmpty),
                      Field("signature", &Adopted::Signature, OmitEmpty),
                      Field("provenAt", &Adopted::ProvenAt),
                      Field("provenStrength", &Adopted::ProvenStrength, OmitEmpty),
                      Field("provenHow", &Adopted::ProvenHow, OmitEmpty)};
  }
};

}  // namespace numir::clientflow
