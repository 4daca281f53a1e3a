// The full acceptance suite's vocabulary: its checks and verdict words, the path state a
// platform reports, the run's result document, the suite verdict, and the identity of a
// set of name servers. The runner and its checks build on these.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/net.h"
#include "internal/carryaccept/carryaccept.h"

namespace numir::fullcarry {

using carryaccept::Endpoint;
using carryaccept::LeakSpec;
using carryaccept::Spec;

inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kFail = "FAIL";
inline constexpr std::string_view kLeak = "LEAK";
inline constexpr std::string_view kCutOff = "CUT_OFF";
inline constexpr std::string_view kInconclusive = "INCONCLUSIVE";
inline constexpr std::string_view kNotTested = "NOT_TESTED";

// The checks in the order they run.
inline constexpr std::array<std::string_view, 8> kCheckOrder = {
    "smallHttps", "body64KiB", "body1MiB", "dnsTunnel", "egressV4", "egressV6", "dnsLeak", "recheck60s"};

inline const base::Error ErrNoOrdinaryRoute =
    base::NewError("fullcarry: the platform could not route the socket as an ordinary app's");
inline const base::Error ErrSpecDisabled = base::NewError("fullcarry: this spec is disabled (PROPOSED / NOT_DEPLOYED)");

struct Rung {
  std::string DoorID;
  std::string TransportFamily;
  int64_t CandidateIndex = 0;
  std::string CandidateSource;

  static constexpr std::string_view kJsonName = "rung";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("doorId", &Rung::DoorID, OmitEmpty),
                      Field("transportFamily", &Rung::TransportFamily, OmitEmpty),
                      Field("candidateIndex", &Rung::CandidateIndex),
                      Field("candidateSource", &Rung::CandidateSource, OmitEmpty)};
  }
  bool operator==(const Rung&) const = default;
};

struct Doc {
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  std::string DocDigest;

  static constexpr std::string_view kJsonName = "doc";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("generation", &Doc::Generation, OmitEmpty), Field("revision", &Doc::Revision, OmitEmpty),
                      Field("docDigest", &Doc::DocDigest, OmitEmpty)};
  }
  bool operator==(const Doc&) const = default;
};

// What the platform reports of the path under test.
struct State {
  int64_t Epoch = 0;
  fullcarry::Rung Rung;
  fullcarry::Doc Doc;
  bool TunnelIPv6 = false;
  bool VPNOwnsIPv6Default = false;
  std::vector<base::IPAddr> RungAddrs;
  std::string DNSMode;  // "system" or "tunnel-only"
  std::vector<std::string> DNSServers;
};

// Why the path moved between two states: "epoch", "rung", "document" or empty.
std::string moved(const State& start, const State& now);

struct Checks {
  std::string SmallHTTPS;
  std::string Body64KiB;
  std::string Body1MiB;
  std::string DNSTunnel;
  std::string EgressV4;
  std::string EgressV6;
  std::string Recheck60s;
  std::string DNSLeak;

  // The verdict of a check by name; nullptr for a name that is none.
  std::string* ByName(std::string_view name);
  const std::string* ByName(std::string_view name) const;

  static constexpr std::string_view kJsonName = "checks";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("smallHttps", &Checks::SmallHTTPS, OmitEmpty),
                      Field("body64KiB", &Checks::Body64KiB, OmitEmpty),
                      Field("body1MiB", &Checks::Body1MiB, OmitEmpty),
                      Field("dnsTunnel", &Checks::DNSTunnel, OmitEmpty),
                      Field("egressV4", &Checks::EgressV4, OmitEmpty),
                      Field("egressV6", &Checks::EgressV6, OmitEmpty),
                      Field("recheck60s", &Checks::Recheck60s, OmitEmpty),
                      Field("dnsLeak", &Checks::DNSLeak, OmitEmpty)};
  }
  bool operator==(const Checks&) const = default;
};

struct Result {
  std::string AttemptID;
  std::string StartedUTC;  // 2026-12-14T20:25Z
  int64_t ElapsedMs = 0;
  int64_t Epoch = 0;
  fullcarry::Rung Rung;
  fullcarry::Doc Doc;
  fullcarry::Checks Checks;
  std::map<std::string, std::string> Why;
  std::string Verdict;

  std::string Marshal() const;

  static constexpr std::string_view kJsonName = "result";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("attemptId", &Result::AttemptID),   Field("startedUtc", &Result::StartedUTC),
                      Field("elapsedMs", &Result::ElapsedMs),   Field("networkEpoch", &Result::Epoch),
                      Field("rung", &Result::Rung),             Field("doc", &Result::Doc),
                      Field("checks", &Result::Checks),         Field("why", &Result::Why, OmitEmpty),
                      Field("verdict", &Result::Verdict)};
  }
  bool operator==(const Result&) const = default;
};

// The start time as a result writes it: UTC to the minute.
std::string StartedUTCOf(base::Time t);

// Whether every check passed ("egressV6" also by "CUT_OFF"), and the names of those that did
// not, in the required order.
std::pair<bool, std::vector<std::string>> Required(const Checks& c);

// The suite's verdict over its eight checks.
std::string verdictOf(const Checks& c);

// The IPv6 egress check's verdict and why word once its unbound IPv6 dial has ended, on a
// tunnel that carries no IPv6: dial_err is the dial's error, or none for a connection made.
// A refused or reset connection is an answer from beyond the machine, so IPv6 leaves
// outside the tunnel: "LEAK". Only a failure that shows nothing left (a time-out, no route,
// a local refusal) is "CUT_OFF", and only while the tunnel owns the IPv6 default route.
std::pair<std::string, std::string> ipv6DialVerdict(bool run_ended, const base::Error& dial_err,
                                                    bool vpn_owns_ipv6_default);

struct ResolverSet {
  std::string ID;      // "dns:" and the digest's first 16 digits
  std::string Digest;  // lower-case hex SHA-256 of the sorted list's compact JSON
  std::vector<std::string> Sorted;
};
base::Result<ResolverSet> ResolverSetOf(const std::vector<std::string>& servers);

}  // namespace numir::fullcarry
