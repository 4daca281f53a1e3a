// The control port: the machine's road to the control-plane side, over the portable client on
// the core state directory. It turns the client's answers into bootstrap and discovery records,
// enrols a device without identity, syncs, chooses the signed split-policy overlay and keeps
// the last verified one in policy-lkg.txt, and reports each connect's outcome back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/service.h"
#include "internal/base/time.h"
#include "internal/door/door.h"
#include "internal/signing/signing.h"
#include "internal/windowsfsm/ports.h"
#include "mobile/mobile.h"

namespace numir::service {

class diagWriter;

// What the port asks of the configuration core; the portable client in the service.
class coreClient {
 public:
  virtual ~coreClient() = default;
  virtual bool Registered() = 0;
  virtual base::Status Enrol(std::string_view label, std::string_view platform) = 0;
  virtual base::Status Sync() = 0;
  virtual base::Status SyncContext(const base::Context& ctx) = 0;
  virtual std::pair<std::string, mobile::WindowsDoc> WindowsProfileJSON(int64_t rung) = 0;
  virtual mobile::Client::Ladder WindowsLadderJSON() = 0;
  virtual std::string PolicyOverlayJSON() = 0;
  virtual std::string TrialJSON() = 0;
  virtual base::Result<bool> Proved(std::string_view report) = 0;
  virtual base::Result<bool> Handshaked(int64_t unix_ms) = 0;
  virtual std::string LastDocumentJSON() = 0;
  virtual base::Status Applied() = 0;
  virtual base::Result<bool> AttemptFailed(std::string_view reason) = 0;
  virtual base::Status Reset() = 0;
};

// What the port reads of the machine besides the core; each absent member is the real thing.
struct controlHooks {
  base::Clock* clock = nullptr;
  std::function<base::Result<std::string>()> hostName{};
  std::function<std::vector<base::IPAddr>()> resolvers{};
  std::function<std::string()> infra{};
  std::function<std::string()> services{};
  std::function<base::Result<std::vector<door::Door>>()> bundleDoors{};
  std::function<base::Result<signing::TrustStore>()> policyTrust{};
};

class realControl final : public windowsfsm::Control,
                          public windowsfsm::ContextSync,
                          public windowsfsm::PolicyLater,
                          public windowsfsm::StoredFirst {
 public:
  // Over the portable client on state_dir.
  realControl(std::string state_dir, LogFunc log);
  // Over another core, for tests.
  realControl(std::string state_dir, LogFunc log, std::shared_ptr<coreClient> core, controlHooks hooks);
  ~realControl() override;

  bool Registered();
  base::Status Applied() override;
  base::Result<bool> AttemptFailed(const std::string& reason) override;
  base::Result<windowsfsm::Bootstrap> Bootstrap() override;
  base::Result<windowsfsm::Discovery> Discover(int64_t rung) override;
  base::Result<windowsfsm::Discovery> DiscoverPolicyLater(int64_t rung) override;
  windowsfsm::StoredDiscovery DiscoverStored(int64_t rung) override;
  base::Status SyncContext(const base::Context& ctx) override;
  base::Status Settle(const windowsfsm::ProofInput& proof) override;
  // Deletes the last-known-good policy (a failure is ignored), then discards the identity and
  // everything bound to it.
  base::Status Reset();

  // Set by the service host before the machine runs.
  void setDiag(std::shared_ptr<diagWriter> d);
  void setAfterSync(std::function<void()> f);

  coreClient& core() { return *core_; }
  // The portable client itself; absent over a test core.
  mobile::Client* client() { return mobile_; }
  const std::string& stateDir() const { return state_dir_; }
  const std::string& lkgPath() const { return lkg_path_; }

 private:
  base::Result<windowsfsm::Discovery> discover(int64_t rung, bool fresh, bool policy_later);
  base::Status syncWithDiagUsing(const std::function<base::Status()>& sync);
  struct held {
    bool read = false;    // the file was read
    bool passed = false;  // its signature verifies and its body passes the overlay check
    std::string body;
    int64_t size = 0;
  };
  held readHeld();
  // One PolicyOverlayJSON on a task of its own; answer() waits for it.
  class overlayFetch {
   public:
    explicit overlayFetch(std::shared_ptr<coreClient> core);
    ~overlayFetch();
    std::string answer();

   private:
    std::string answer_;
    std::thread thread_;
  };
  std::vector<base::IPAddr> resolvers();
  std::string infra();
  std::string services();

  // Guards synced_at_, diag_ and after_sync_, and is held by SyncContext, Bootstrap, the
  // discoveries, Settle and Reset for their whole run (across the core's network work).
  std::mutex mu_;
  std::optional<base::MonoTime> synced_at_;
  const std::string state_dir_;
  std::shared_ptr<coreClient> core_;
  mobile::Client* mobile_ = nullptr;
  const LogFunc log_;
  const std::string lkg_path_;
  std::shared_ptr<diagWriter> diag_;
  std::function<void()> after_sync_;
  controlHooks hooks_;
  base::Clock& clock_;
};

// Touches no file: the client is made over the directory, not in it.
std::unique_ptr<realControl> newControl(std::string state_dir, LogFunc log);

// The handler's view of the portable client. The server directory's answers are refusals
// until the client carries one. Null over a test core.
std::unique_ptr<PortableClient> portableClientOf(realControl& ctl);

// The door endpoints the firewall may permit before any discovery: the stored door state's
// issuer, enrolment and fleet doors, then the built-in bundle's, first occurrence kept.
base::Result<std::pair<std::vector<windowswfp::Endpoint>, std::vector<std::string>>> bootstrapEndpoints(
    const std::string& state_dir, base::Time now,
    const std::function<base::Result<std::vector<door::Door>>()>& bundle_doors);

// "addr:port" (an IPv6 address in brackets) as an endpoint; no range check.
base::Result<windowswfp::Endpoint> parseEndpoint(std::string_view text, std::string proto, std::string role,
                                                 std::string src);

// The enrolment label: the host name cut to 48 bytes on a character boundary, "windows" without one.
std::string hostLabel(const base::Result<std::string>& host_name);

}  // namespace numir::service
