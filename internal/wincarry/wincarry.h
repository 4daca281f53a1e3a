// Carry tests of a connected tunnel: one public page fetched over HTTPS from the tunnel's
// inner address after a lookup through the tunnel's own name servers, judged by status and
// body length. Fast picks a row of a small table by the caller's attempt number; Recheck
// fetches a trace page. Every failure is an outcome with a reason word, never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/net.h"
#include "internal/base/time.h"

namespace numir::tlsclient {
class RootPool;
}

namespace numir::wincarry {

inline const base::Error ErrCancelled = base::NewError("wincarry: cancelled");
inline const base::Error ErrEncoded = base::NewError("wincarry: the body came encoded");

inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kFail = "FAIL";
inline constexpr std::string_view kNotTested = "NOT_TESTED";

inline constexpr base::Duration kFastBudget = 5 * base::Second;
inline constexpr base::Duration kRecheckBudget = 16 * base::Second;
inline constexpr base::Duration kResolverBudget = 1500 * base::Millisecond;

struct Step {
  std::string Outcome;
  int64_t Ms = 0;
  int64_t Bytes = 0;
  std::string Why;

  static constexpr std::string_view kJsonName = "Step";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("outcome", &Step::Outcome), Field("ms", &Step::Ms, OmitEmpty),
                      Field("bytes", &Step::Bytes, OmitEmpty), Field("why", &Step::Why, OmitEmpty)};
  }
};

// A Step with the row it tried; the step's keys stand at the top level of its JSON.
struct FastResult {
  std::string Outcome;
  int64_t Ms = 0;
  int64_t Bytes = 0;
  std::string Why;
  std::string Target;

  Step step() const { return {Outcome, Ms, Bytes, Why}; }
  static constexpr std::string_view kJsonName = "FastResult";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("outcome", &FastResult::Outcome), Field("ms", &FastResult::Ms, OmitEmpty),
                      Field("bytes", &FastResult::Bytes, OmitEmpty), Field("why", &FastResult::Why, OmitEmpty),
                      Field("target", &FastResult::Target, OmitEmpty)};
  }
};

struct Path {
  std::vector<base::IPPrefix> Inner;
  std::vector<base::IPAddr> Resolvers;
  // The address of the first IPv4 inner prefix; the zero address when there is none.
  base::IPAddr inner() const;
  // The IPv4 resolvers in order (a mapped address counts as IPv6).
  std::vector<base::IPAddr> resolvers() const;
};

struct target {
  std::string name, host, path;
  bool exact = false;
  int64_t bytes = 0;
  bool operator==(const target&) const = default;
};

const std::vector<target>& fastTargets();
const target& traceTarget();

struct AskResult {
  std::vector<base::IPAddr> addrs;
  base::IPAddr local;
  base::Error err;
};
struct GetResult {
  int64_t n = 0;
  int status = 0;
  base::Error err;
};
struct DialResult {
  base::IPAddr local;
  base::Error err;
};

class Net {
 public:
  virtual ~Net() = default;
  virtual AskResult Ask(const base::Context& ctx, const base::IPAddr& server, const base::IPAddr& source,
                        const std::string& host, bool want6) = 0;
  virtual DialResult Dial(const base::Context& ctx, const base::IPAddr& addr) = 0;
  virtual GetResult Get(const base::Context& ctx, const base::IPAddr& source, const base::IPAddr& addr,
                        const std::string& host, const std::string& path, int64_t limit) = 0;
  virtual base::Result<std::vector<base::IPAddr>> SystemResolvers() = 0;
};

// clock times the steps (Ms); the budgets are the contexts' own deadlines.
FastResult Fast(const base::Context& ctx, Net& net, const Path& path, int64_t seed,
                base::Clock& clock = base::SystemClock());
Step Recheck(const base::Context& ctx, Net& net, const Path& path, base::Clock& clock = base::SystemClock());

std::string classify(const base::Error& err);

// ---- The probe network of the service ----

// Where an outside party's address stands in for tests: every lookup and fetch of Real
// goes to the server and address it is given; nothing is rewritten there.
class Real : public Net {
 public:
  uint64_t ExcludeLUID = 0;
  uint16_t port = 0;
  std::shared_ptr<tlsclient::RootPool> roots;

  uint16_t p() const { return port ? port : 443; }

  AskResult Ask(const base::Context& ctx, const base::IPAddr& server, const base::IPAddr& source,
                const std::string& host, bool want6) override;
  DialResult Dial(const base::Context& ctx, const base::IPAddr& addr) override;
  GetResult Get(const base::Context& ctx, const base::IPAddr& source, const base::IPAddr& addr,
                const std::string& host, const std::string& path, int64_t limit) override;
  base::Result<std::vector<base::IPAddr>> SystemResolvers() override;

  // The DNS port of Ask; tests point it elsewhere.
  uint16_t dns_port = 53;
  std::string user_agent = "numir-carry/1";
};

// ---- The machine's name servers ----

// One name-server socket address as the adapter table holds it.
struct SockAddrEntry {
  int length = 0;
  std::vector<uint8_t> bytes;  // the socket address, length bytes
};
struct AdapterEntry {
  uint64_t luid = 0;
  int oper_status = 0;  // 1: up
  std::vector<SockAddrEntry> dns;
};
// One call of the adapter-address table into a buffer of *size bytes: 0 on success (the
// table is then parsed into out), ERROR_BUFFER_OVERFLOW (111) with *size set to the size
// wanted, or any other code.
using AdapterCall = std::function<uint32_t(std::vector<uint8_t>& buf, uint32_t* size, std::vector<AdapterEntry>& out)>;
inline constexpr uint32_t kErrorBufferOverflow = 111;
inline constexpr uint32_t kAdapterFlags = 0x27;

base::Result<std::vector<base::IPAddr>> systemResolvers(uint64_t exclude_luid, const AdapterCall& call);
// The platform's table: GetAdaptersAddresses on Windows; on the host resolvConfAdapters of
// /etc/resolv.conf.
AdapterCall platformAdapters();
// The host's stand-in: one adapter that is up with the file's name servers (none when the
// file cannot be read).
AdapterCall resolvConfAdapters(std::string path);

}  // namespace numir::wincarry
