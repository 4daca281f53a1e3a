// The signed acceptance document that authorises one full-carry run for one device and one
// tunnel configuration document, and the session that holds it while the run goes on.
// Every refusal is an Outcome (a verdict and a reason word), never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/signing/signing.h"

namespace numir::carryaccept {

inline constexpr uint64_t kMaxRefNumber = (uint64_t{1} << 53) - 1;
inline constexpr size_t kMaxDocument = 1048576;
inline constexpr std::string_view kNotTested = "NOT_TESTED";
inline constexpr std::string_view kInconclusive = "INCONCLUSIVE";

struct Outcome {
  std::string Verdict;  // "verdict", omitted when empty
  std::string Reason;   // "acceptance", omitted when empty
  bool OK() const { return Reason.empty(); }
  bool operator==(const Outcome&) const = default;
};

// The outcome of a reason word; an unknown word becomes "acceptance_invalid".
Outcome OutcomeOf(std::string_view reason);
// The outcome of an acceptance answer's HTTP status other than 200.
Outcome HTTPOutcome(int status);

struct TunnelRef {
  uint64_t Generation = 0;  // "generation"
  uint64_t Revision = 0;    // "revision"
  std::string Digest;       // "digest"
  bool operator==(const TunnelRef&) const = default;
  base::Status Validate() const;
};

bool ValidNonce(std::string_view nonce);

// The unsigned acceptance request object.
base::Result<base::json::Value> RequestFields(std::string_view client_id, std::string_view nonce,
                                              std::string_view client_version, const TunnelRef& ref);

struct Endpoint {
  std::string URL;          // "url"
  std::string Kind;         // "kind"
  int64_t Bytes = 0;        // "bytes"
  std::string SHA256;       // "sha256"
  std::string ContentType;  // "contentType"
  std::string Addr;         // "addr"
  bool operator==(const Endpoint&) const = default;
};

struct LeakSpec {
  std::string Zone;                 // "zone"
  std::optional<Endpoint> Verdict;  // "verdict"
  bool operator==(const LeakSpec&) const = default;
};

struct Spec {
  int64_t Version = 0;                   // "version"
  std::string Status;                    // "status"
  bool Disabled = false;                 // "disabled"
  std::optional<Endpoint> SmallHTTPS;    // "smallHttps"
  std::optional<Endpoint> Body64KiB;     // "body64KiB"
  std::optional<Endpoint> Body1MiB;      // "body1MiB"
  std::string DNSName;                   // "dnsName"
  std::optional<Endpoint> EgressV4;      // "egressV4"
  std::optional<Endpoint> EgressV6;      // "egressV6"
  std::string EgressRegistry;            // "egressRegistry"
  std::optional<LeakSpec> DNSLeak;       // "dnsLeak"
  std::string DNSRegistry;               // "dnsRegistry"
  int64_t RecheckAfterMs = 0;            // "recheckAfterMs"
  bool operator==(const Spec&) const = default;
};

struct Document {
  std::string Kind;           // "kind"
  int64_t SchemaVersion = 0;  // "schemaVersion"
  std::string ClientID;       // "clientId"
  std::string Nonce;          // "nonce"
  base::Time IssuedAt;        // "issuedAt"
  base::Time NotBefore;       // "notBefore"
  base::Time ExpiresAt;       // "expiresAt"
  TunnelRef TunnelDocument;   // "tunnelDocument"
  carryaccept::Spec Spec;     // "spec"
};

// The bodies the exact-body endpoints serve, and their lower-case hex SHA-256.
const std::string& Body64KiBDigest();
const std::string& Body1MiBDigest();
std::string ExactBody(size_t n);

base::Status ValidateSpec(const Spec& s);
bool WindowValid(const Document& d, base::Time now);
// The strict decoding of a document (duplicate, unknown or mis-cased keys are refused).
base::Result<Document> decodeStrict(std::string_view data);
bool validDNSName(std::string_view name);
base::Status validEndpoint(const std::optional<Endpoint>& e, std::string_view path, std::string_view kind);

// The decoded document, or none and the refusal.
std::pair<std::optional<Document>, Outcome> Verify(std::string_view document, std::string_view signature,
                                                   const signing::TrustStore* trust, std::string_view client_id,
                                                   std::string_view nonce, const TunnelRef& active, base::Time now);

// Time that must remain before expiry for a run of this spec to start.
base::Duration Required(const Spec& s);

class Session {
 public:
  using MonoClock = std::function<base::Duration()>;
  using ActiveRef = std::function<std::optional<TunnelRef>()>;

  Outcome Begin();
  std::string Guard();
  std::string Voided();
  carryaccept::Spec Spec();
  void Drop();

 private:
  friend std::pair<std::shared_ptr<Session>, Outcome> NewSession(const Document*, base::Time, base::Duration,
                                                                 MonoClock, ActiveRef);
  std::mutex mu_;
  carryaccept::Spec spec_;
  TunnelRef tunnel_;
  base::Duration deadline_;
  base::Duration required_;
  MonoClock mono_;
  ActiveRef active_;
  std::string voided_;
  bool dropped_ = false;
};

std::pair<std::shared_ptr<Session>, Outcome> NewSession(const Document* doc, base::Time now, base::Duration mono,
                                                        Session::MonoClock clock, Session::ActiveRef active);

// An active-document function for a session that never waits behind its owner's lock: a
// configuration sync holds that lock across its network exchanges, and a run's void checks
// must not stall behind it. try_read gives the active document when it can read it at once,
// or nothing when it would have to wait; then the last reading answers (first, before any).
Session::ActiveRef Snapshot(std::optional<TunnelRef> first,
                            std::function<std::optional<std::optional<TunnelRef>>()> try_read);

// Snapshot over a lock with try_lock: read runs under the lock when it is free at once.
template <class Lockable, class Read>
Session::ActiveRef SnapshotUnder(Lockable& lock, std::optional<TunnelRef> first, Read read) {
  return Snapshot(std::move(first), [&lock, read = std::move(read)]() -> std::optional<std::optional<TunnelRef>> {
    std::unique_lock<Lockable> held(lock, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return read();
  });
}

}  // namespace numir::carryaccept
