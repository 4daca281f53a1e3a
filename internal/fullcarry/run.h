// The full acceptance run: the runner, the platform seam it reaches the network through,
// and its eight checks with their HTTPS exchanges.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/carryprobe/carryprobe.h"
#include "internal/fullcarry/fullcarry.h"
#include "internal/tlsclient/client.h"

namespace numir::fullcarry {

// What the run needs of the platform. Every call comes from the run's own task.
class Seam {
 public:
  virtual ~Seam() = default;
  // A connection whose traffic goes through the tunnel.
  virtual base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                              std::string_view address) = 0;
  // A connection routed as an ordinary application's would be; when the platform cannot route
  // it so, the error wraps ErrNoOrdinaryRoute.
  virtual base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view network,
                                               std::string_view address) = 0;
  // Asks the name through the system's resolver; an error means it could not be asked or
  // did not answer.
  virtual base::Status ResolveSystem(const base::Context& ctx, std::string_view name) = 0;
  // The name resolved by the tunnel's name servers through the tunnel.
  virtual base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) = 0;
  // A snapshot of the path under test.
  virtual fullcarry::State State() = 0;
};

// Waits for d or until ctx ends; ctx's error in the second case.
base::Error sleepCtx(const base::Context& ctx, base::Duration d);

struct Runner {
  fullcarry::Spec Spec;
  fullcarry::Seam* Seam = nullptr;
  std::shared_ptr<tlsclient::RootPool> Roots;  // null: the system's roots
  std::function<base::Time()> Now;            // unset: the system clock
  std::function<base::Error(const base::Context&, base::Duration)> Sleep;  // unset: sleepCtx
  base::Duration ExchangeTimeout;              // zero or negative: the checks' defaults
  std::string ProbeAgent;                      // empty: no User-Agent header
  std::function<std::string()> VoidReason;     // unset: never

  // ErrSpecDisabled for a disabled spec (an error too without a seam); otherwise a complete
  // result.
  base::Result<fullcarry::Result> Run(const base::Context& ctx, std::string_view attempt_id) const;
};

// A run for the client's full-carry operation under an opened, begun acceptance session: the
// session's suite and guard, the platform's seam, and the runner's defaults for the rest.
struct AcceptedRun {
  std::optional<fullcarry::Result> result;
  std::string acceptance;  // "verified", or the session's void reason
  std::string error;       // why no result: the suite is switched off, or the run did not start
};
AcceptedRun RunAccepted(const base::Context& ctx, carryaccept::Session& session, Seam& seam,
                        std::string_view attempt_id);

// What a test's rig gives the accepted run in place of the runner's defaults: the roots of
// the CA its targets are served under, a sleep that does not wait, a shorter exchange
// time-out. Only tests set it (std::nullopt clears it); nothing the run reads can.
struct acceptedRunTestHooks {
  std::shared_ptr<tlsclient::RootPool> roots;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  base::Duration exchangeTimeout;
};
void setAcceptedRunHooksForTest(std::optional<acceptedRunTestHooks> hooks);

// A check's outcome: a verdict word and a reason word (possibly empty).
struct Verdict {
  std::string word;
  std::string why;
  bool operator==(const Verdict&) const = default;
};

// ---- internal steps, exposed for their tests ----

// An endpoint turned into what an exchange asks.
struct TargetOf {
  std::string dial;  // host:port, 443 by default, IPv6 in brackets
  std::string host;  // the TLS server name
  carryprobe::Target target;
};
std::optional<TargetOf> target(const Endpoint& e, bool exact);

// The endpoint with the given query members set; nothing when the URL does not parse.
std::optional<Endpoint> withQuery(const Endpoint& e, const std::vector<std::pair<std::string, std::string>>& members);

std::optional<base::IPAddr> pickFamily(const std::vector<base::IPAddr>& addrs, std::string_view network);

// "k2" and 16 lower-case base32 characters.
std::string freshLabel();

Verdict miss(const carryprobe::Judgement& j);
bool recheckInvalid(const carryprobe::Judgement& j);

// The verdict of a passing trace page of an egress check.
struct EgressSent {
  std::string label, door, registry;
  bool v6 = false;
};
Verdict judgeTrace(carryprobe::ByteView body, const EgressSent& sent);

// The verdict of the leak endpoint's answer to the members sent (resolver_set empty: none sent).
struct LeakSent {
  std::string label, resolver_set, registry, dns_mode;
};
Verdict judgeLeak(carryprobe::ByteView body, const LeakSent& sent);

}  // namespace numir::fullcarry
