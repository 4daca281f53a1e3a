// The full-carry acceptance run as the service holds it: one run at a time in a task of its
// own, its record for the status, and the platform through which the run asks the machine
// about the path under test.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/windowsfsm/carry.h"
#include "mobile/carryrun.h"

namespace numir::service {

// The machine's side: its committed path, and the recording of a verdict for it.
class acceptancePaths {
 public:
  virtual ~acceptancePaths() = default;
  virtual std::pair<windowsfsm::AcceptancePath, bool> AcceptancePath() = 0;
  // False unless the machine is still connected on a path with this key.
  virtual bool AcceptanceDone(const std::string& key, const windowsfsm::AcceptanceRecord& rec) = 0;
};

// The portable client's run.
class acceptanceRunner {
 public:
  virtual ~acceptanceRunner() = default;
  virtual mobile::WindowsFullCarryRun WindowsFullCarry(const base::Context& ctx,
                                                       std::shared_ptr<mobile::WindowsFullCarryPlatform> platform,
                                                       std::string_view attempt_id) = 0;
};

inline constexpr base::Duration kAcceptanceLimit = 540 * base::Second;
inline constexpr base::Duration kAcceptanceLookupLimit = 5 * base::Second;

// The name's lookup through the system resolver: empty when it answered (a name that does
// not exist included), "no answer" otherwise.
std::string systemLookup(std::string_view name);

// One per run; every operation reads the machine's current path afresh.
class winAcceptPlatform final : public mobile::WindowsFullCarryPlatform {
 public:
  using ResolveFunc = std::function<std::string(std::string_view name)>;
  winAcceptPlatform(acceptancePaths& m, windowsfsm::AcceptancePath start, ResolveFunc resolve = {})
      : m_(m), start_(std::move(start)), resolve_(std::move(resolve)) {}

  PathAnswer Path() override;
  std::string ResolveSystem(std::string_view name) override;
  std::string RouteOrdinary(bool ipv6, std::string_view address) override;
  std::string StateJSON() override;
  std::pair<base::IPAddr, bool> TunnelAddr(bool ipv6) override;

 private:
  // The current path, and whether it exists with the starting key.
  std::pair<windowsfsm::AcceptancePath, bool> cur();

  acceptancePaths& m_;
  const windowsfsm::AcceptancePath start_;
  const ResolveFunc resolve_;
};

class acceptanceFlow final : public AcceptanceFlow {
 public:
  // m and core outlive the flow; attempt and note may be empty.
  acceptanceFlow(acceptancePaths& m, std::shared_ptr<acceptanceRunner> core, std::function<std::string()> attempt,
                 LogFunc note, base::Clock& clock);
  // Ends a run under way and waits for it.
  ~acceptanceFlow() override;

  bool start() override;
  std::optional<ipc::AcceptanceStatus> snapshot() override;
  void finish(ipc::AcceptanceStatus rec);
  // One run; start gives it a task of its own.
  void run(const base::Context& ctx);

 private:
  void runGuarded(const base::Context& ctx);

  acceptancePaths& m_;
  const std::shared_ptr<acceptanceRunner> core_;
  const std::function<std::string()> attempt_;
  const LogFunc note_;
  base::Clock& clock_;
  std::mutex mu_;  // guards running_ and last_
  bool running_ = false;
  std::optional<ipc::AcceptanceStatus> last_;
  base::TaskGroup tasks_;  // last: its tasks end before the fields they use
};

}  // namespace numir::service
