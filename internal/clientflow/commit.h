// Staging a served configuration, the rules that decide whether it runs, the authority
// disable, and the staged configuration as the subject of a fleet trial.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/fleet/document.h"
#include "internal/fleettrial/fleettrial.h"

namespace numir::clientflow {

struct Client;

// A ledger record with this many attempts is refused like a refuted one.
inline constexpr int64_t kRefuseAttempts = 3;

// Whether stored document bytes carry the emergency-disable flag; bytes that are not a
// JSON object read as not disabled.
bool bodyIsDisabled(std::span<const uint8_t> body);
bool bodyIsDisabled(std::string_view body);

// Moves rec's lineage floor and legacy window for a served configuration being taken;
// on a refusal rec is left as it was.
base::Status advanceLineage(Adopted& rec, const clientgen::Verified& v, base::Time at);

class ProofStrength : public fleet::Word<ProofStrength> {
 public:
  using Word::Word;
  bool operator==(const ProofStrength&) const = default;
};

inline const ProofStrength StrengthEndToEnd{"end-to-end"};
inline const ProofStrength StrengthDataPath{"data-path"};
inline const ProofStrength StrengthCarried{"carried"};

// What a judged proof yields; it settles a staged configuration.
struct Proof {
  base::Time HandshakeAt;
  ProofStrength Strength;
  std::string How;
};


// The staged configuration as the fleet trial bookkeeping sees it.
class stagedClient final : public fleettrial::Staged {
 public:
  stagedClient(Client* c, Adopted ad, std::string dig, std::string act)
      : c(c), ad(std::move(ad)), dig(std::move(dig)), act(std::move(act)) {}
  ~stagedClient() override;

  std::string ActivationID() const override { return act; }
  std::string Digest() const override { return dig; }
  base::Status Drop() override;
  uint64_t Generation() const override { return ad.Generation; }
  std::string Kind() const override { return "clientgen"; }
  // Makes the staged configuration durable; refuses without an attached proof.
  base::Status Promote() override;
  uint64_t Revision() const override { return ad.Revision; }

  // Attaches the proof Promote records.
  void attach(const Proof& p);
  const Adopted& record() const { return ad; }
  bool proved() const;

 private:
  Client* c;
  Adopted ad;
  std::string dig;
  std::string act;
  std::unique_ptr<Proof> proof;
};

// The fleet trial resolution of the last sync and the node whose answer it committed.
struct trialContext {
  std::optional<fleettrial::Resolution> res;
  std::string nodeID;

  void clear() {
    res.reset();
    nodeID.clear();
  }
};

// The staged configuration in the trial status.
struct stagedStatus {
  uint64_t Generation = 0;  // "generation"
  uint64_t Revision = 0;    // "revision"
  std::string Digest;       // "digest", optional

  bool operator==(const stagedStatus&) const = default;
  static constexpr std::string_view kJsonName = "stagedStatus";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("generation", &stagedStatus::Generation), Field("revision", &stagedStatus::Revision),
                      Field("digest", &stagedStatus::Digest, base::json::OmitEmpty)};
  }
};

}  // namespace numir::clientflow
