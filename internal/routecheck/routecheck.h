// Route checks: whether one rung of one server can carry traffic over its transport family
// right now, proved in a private probe engine over an in-memory TUN (handshake, DNS carriage,
// a paced volume and the answers after it), never through the user's own tunnel. Every
// problem is a Result with an outcome and a why word, never an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/awg/awg.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/clientflow/profile.h"
#include "internal/ntls/ntls.h"
#include "internal/routecheck/engine_config.h"
#include "internal/relay/relay.h"

namespace numir::awginproc {
class Engine;
}

namespace numir::routecheck {

inline const base::Error errProtectRefused = base::NewError("routecheck: the platform refused to protect a socket");
inline const base::Error ErrNoProfile = base::NewError("routecheck: the rung carries no profile");

inline constexpr base::Duration paceFloor = 2 * base::Second;
inline constexpr base::Duration paceTail = 2500 * base::Millisecond;

struct Rung {
  std::string Door, Key, Family;
  std::string Profile;  // the tunnel profile's JSON
};

using DialFunc = std::function<base::Result<base::Conn>(const base::Context&, std::string_view network,
                                                        std::string_view address)>;

struct Env {
  DialFunc Dial{};
  std::function<base::Status(int64_t fd)> Protect{};
  std::string LiveDoor{};
  bool TunnelUp = false;
  std::vector<std::string> Reserved{};
  bool LightOnly = false;
  int64_t VolumeBytes = 0;
  base::Duration Budget{};
  // One finished line per stage event (the fields are already formatted in).
  std::function<void(const std::string&)> Log{};
  std::function<void(const std::string&)> Progress{};
};

struct Result {
  std::string Door, Key;
  std::string Family;
  std::string Outcome;
  std::string Stage;
  int64_t Ms = 0;
  int64_t Up = 0, Down = 0;
  std::string Why;

  static constexpr std::string_view kJsonName = "Result";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("family", &Result::Family), Field("outcome", &Result::Outcome),
                      Field("stage", &Result::Stage, OmitEmpty), Field("ms", &Result::Ms),
                      Field("up", &Result::Up, OmitEmpty), Field("down", &Result::Down, OmitEmpty),
                      Field("why", &Result::Why, OmitEmpty)};
  }
};

class Method {
 public:
  virtual ~Method() = default;
  virtual Result Check(const base::Context& ctx, const Rung& r, const Env& env) = 0;
  virtual std::string Family() const = 0;
  virtual bool Light() const = 0;
};

// Files the method under its family (a second one of the family replaces the first).
void register_(std::shared_ptr<Method> m);
std::shared_ptr<Method> lookup(const std::string& family);
// Fills the registry with every method of this build, once per process; later calls do
// nothing. The program calls it at start.
void Register();

struct Admission {
  bool admitted = false;
  std::string why;
};
Admission CanCheck(const Rung& r, const Env& env);
// clock measures Ms.
Result Check(const base::Context& ctx, const Rung& r, const Env& env, base::Clock& clock = base::SystemClock());

class awgMethod : public Method {
 public:
  Result Check(const base::Context& ctx, const Rung& r, const Env& env) override;
  std::string Family() const override { return "awg"; }
  bool Light() const override { return false; }
};

// The proxy-engine families "xray-vision" and "xray-xhttp": the family's outer carrier from
// the carrier registry in front of a probe engine.
class xrayMethod : public Method {
 public:
  explicit xrayMethod(std::string family) : family_(std::move(family)) {}
  Result Check(const base::Context& ctx, const Rung& r, const Env& env) override;
  std::string Family() const override { return family_; }
  bool Light() const override { return false; }

 private:
  std::string family_;
};

// The product's own TLS relay family. Light: it falls back to a door-only probe of each
// endpoint (TCP, pinned TLS, token, echo, paced volume) where a probe engine may not run,
// and otherwise raises the ntls carrier in front of one for a full run.
struct endpointOutcome {
  std::string stage, why;
  bool passed = false;
  bool reached = false;  // TLS completed: a later failure means the door answered
  bool protectRefused = false;
  bool badProfile = false;  // no other endpoint can do better
  int64_t up = 0, down = 0;
};

class ntlsMethod : public Method {
 public:
  Result Check(const base::Context& ctx, const Rung& r, const Env& env) override;
  std::string Family() const override { return "ntls"; }
  bool Light() const override { return true; }
  endpointOutcome endpoint(const base::Context& ctx, const ntls::Config& cfg, bool doorOnly, const ntls::Endpoint& ep,
                           const Env& env);
};

struct ntlsTunnel {
  awg::Config cfg;
  base::IPAddr src;
  int64_t mtu = 1380;
  base::Duration hs = 5 * base::Second;
  Result run(const base::Context& ctx, const ntls::Config& cfg_in, const ntls::Endpoint& passed, const Env& env);
};
base::Result<ntlsTunnel> newNTLSTunnel(const clientflow::Profile& p);

struct liveness {
  int64_t read = 0;  // each frame's length plus 2
  base::Error err;   // an early end of the stream is the plain end ("EOF")
};
// Reads frames until a beat (a zero-length frame) arrives.
liveness awaitLiveness(relay::Stream& conn, std::span<uint8_t> buf);
// 1,000 to 1,400 bytes: four zero bytes, the rest random.
base::Bytes volumeFrame();
base::Bytes volumeFrame(size_t len);
std::string tlsWhy(const base::Error& err);

// ---- Helpers shared by the methods ----

int stageRank(const std::string& stage);
bool isProtectRefused(const base::Error& err);
// The dialer of a method's own connections: the caller's Dial, else a plain one that hands
// each socket to Protect (when given) before it connects; a refusal wraps errProtectRefused.
DialFunc dialerFor(const Env& env);
base::Result<clientflow::Profile> profile(std::string_view raw);
std::optional<base::IPAddr> innerV4(const clientflow::Profile& p);
base::CancelableContext withDefault(const base::Context& ctx, base::Duration def, const Env& env);
bool cancelledByCaller(const base::Context& ctx);
base::Duration paceSpan(base::MonoTime now, base::MonoTime start);
// The instant of packet j of k spread over span F from now0 (nanosecond arithmetic).
base::MonoTime paceAt(base::MonoTime now0, base::Duration span, int64_t j, int64_t k);
bool sleepUntil(const base::Context& ctx, base::ContextClock::time_point t);
base::Duration remaining(const base::Context& ctx, base::Duration cap);
void logStage(const std::string& family, const std::string& stage, const std::string& status, const Env& env);
std::string socketWhy(const base::Error& err);
std::string streamWhy(const base::Error& err);
bool isTimeout(const base::Error& err);
// The handshake budget of a profile: HandshakeBudgetMs when 1..4999, else 5 s.
base::Duration handshakeBudget(const clientflow::Profile& p);

// ---- The probe-engine tunnel run ----

base::Result<awg::Config> EngineConfig(const clientflow::TunnelConfig& t);

struct ProofTarget {
  std::string Resolver;
  std::string QueryName;
  std::vector<std::string> Fallbacks;
  // The name whose TXT answer is large.
  std::string LargeName;
  // Where the volume goes (discarded).
  std::string Sink;
};
ProofTarget DefaultProof();
// Tests point the runs at resolvers of their own; an empty target restores the default.
void SetProofForTesting(std::optional<ProofTarget> t);

class outerPath {
 public:
  base::MonoTime raised;
  void observe(const std::string& stage, const base::Error& err, base::Clock& clock = base::SystemClock());
  base::MonoTime connected() const;
  std::pair<std::string, base::Error> state() const;

 private:
  mutable std::mutex mu_;
  std::string reached_;
  base::Error err_;
  base::MonoTime connected_at_{};
};

class engineRef {
 public:
  void store(std::shared_ptr<awginproc::Engine> e) { std::atomic_store(&p_, std::move(e)); }
  uint16_t port() const;

 private:
  std::shared_ptr<awginproc::Engine> p_;
};

struct tunnelRun {
  std::string family;
  Env env;
  base::IPAddr src;
  int64_t mtu = 1380;
  awg::Config cfg;
  base::Duration hs = 5 * base::Second;
  std::shared_ptr<outerPath> outer;
  std::shared_ptr<engineRef> ref;
  base::Clock* clock = &base::SystemClock();

  Result run(const base::Context& ctx);

  int64_t up = 0, down = 0;
  std::string stage;
  bool answered = false;
  // The name of the engine this run raised.
  std::string engine_name;
};

// The process-wide count of runs so far.
int64_t probeRuns();

}  // namespace numir::routecheck
