// The portable client interface: the boundary object over the control-plane client, its
// error object and coded errors, the sync records, the Windows profile and ladder, the
// document answers, the path-plan memory, the configuration prefetch and the diagnostics
// boundary. Operations take and answer plain values and JSON text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::clientflow {
struct Client;
struct Accepted;
struct testHooks;
}  // namespace numir::clientflow
namespace numir::pathplan {
class Memory;
}

namespace numir::mobile {

class WindowsFullCarryPlatform;
struct WindowsFullCarryRun;
struct serversSeam;
struct clientHooks;
struct serversBoard;
struct serversView;
struct serversCtx;
struct serversDirState;
struct sweepRun;

// Host interfaces.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const std::string& line) = 0;
};

class ControlProtector {
 public:
  virtual ~ControlProtector() = default;
  // Empty when the socket was exempted from the device's own tunnel, else why not.
  virtual std::string ProtectControl(int64_t fd) = 0;
  virtual bool TunnelActive() = 0;
};

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  virtual std::string ProtectControl(int64_t fd) = 0;
};

// The identity of the document behind a Windows profile or ladder.
struct WindowsDoc {
  bool AllowLAN = false;
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  uint64_t PublicationRevision = 0;
  std::string DocDigest;
  std::string MinClientVersion;
  int64_t Skipped = 0;
  bool operator==(const WindowsDoc&) const = default;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string IdentitySource();
  bool Registered();
  std::string StatusJSON();
  base::Status Enrol(std::string_view label, std::string_view platform);
  base::Status Sync();
  base::Status SyncContext(const base::Context& ctx);
  std::string ProfileJSON(int64_t index);
  base::Status Applied();
  base::Result<bool> Proved(std::string_view report_json);
  base::Result<bool> Handshaked(int64_t unix_ms);
  base::Result<bool> AttemptFailed(std::string_view reason);
  std::string TrialJSON();
  std::string DeliveredPathsJSON();
  std::string DoorsJSON();
  base::Status Reset();
  void TraceColdStart(bool on);
  std::string ThreadStacks();
  std::string OpenSpans();
  std::string ClockJSON();
  std::string RecoverySalt();

  // Sync bookkeeping.
  std::string LastDocumentJSON();
  // The answer text, and the core's error unchanged when the ask failed.
  std::pair<std::string, base::Error> AskCatalogue(const base::Context& ctx, base::Time now);

  // Windows profile and ladder.
  std::pair<std::string, WindowsDoc> WindowsProfileJSON(int64_t index);
  struct Ladder {
    std::vector<std::string> profiles;
    WindowsDoc doc;
    std::string error;  // the error object, or empty
  };
  Ladder WindowsLadderJSON();

  // Notices and the policy overlay.
  std::string NoticeIfNewerJSON(std::string_view etag, int64_t issued_at_ms);
  std::string PolicyOverlayIfNewerJSON(std::string_view rev);
  std::string PolicyOverlayJSON();

  // Configuration prefetch.
  std::string PrefetchConfigWithinJSON(int64_t budget_ms);
  std::string PrefetchConfigJSON();
  std::string CancelPrefetchJSON(int64_t wait_ms);

  // Control-plane dialling when the host runs its own VPN. The dial hooks are process-wide:
  // the last call of any client wins; nullptr clears them.
  void SetControlProtector(std::shared_ptr<ControlProtector> prot);
  std::string ControlPathJSON();
  void NetworkChanged(std::string_view reason);

  // One full-carry acceptance run per process over the host's committed path (carryrun.h).
  WindowsFullCarryRun WindowsFullCarry(const base::Context& ctx, std::shared_ptr<WindowsFullCarryPlatform> platform,
                                       std::string_view attempt_id);

  // Whether the live node is at the chosen place; during a fallback the place is checked in the
  // background and the answer says when to return.
  std::string PlaceReturnJSON(std::string_view live, std::string_view ctx_json);

  // A one-time reset of a manual place choice to automatic choice, leaving a marker behind.
  std::string MigrateSelectionJSON();

  // The servers screen: the view for a network context (empty text: none), the choice of a
  // location ("auto", empty, or a location id), and where a live node stands.
  std::string ServersViewJSON(std::string_view ctx_json);
  std::string ServersJSON();
  std::string RefreshServersJSON();
  std::string SelectServerJSON(std::string_view id);
  std::string LiveServerJSON(std::string_view node);
  // One door-check sweep for a request {"ctx","ids","reason","budgetMs"}: the servers view,
  // with the refusal word in its checks.
  std::string CheckServersJSON(std::string_view request);
  // The host left the servers screen: a sweep serving it starts no further doors.
  std::string ServersLeaveJSON();

  // Inside the component.
  clientflow::Client& core() { return *c_; }
  base::Clock& clock() { return *clock_; }
  void afterSync(const clientflow::Accepted& acc);
  void catalogueAfterSync(base::Time now);
  std::pair<std::vector<int64_t>, int64_t> windowsAdmitted(const clientflow::Accepted& acc);
  std::shared_ptr<pathplan::Memory> planMemoryFor();
  void persistPlan(pathplan::Memory& mem);
  void prefetchLog(const std::string& line);
  void serversLog(std::string_view subject, std::string_view text);
  std::shared_ptr<const serversSeam> serversSeamOf() const { return seam_; }
  serversBoard board(base::Time now, bool empty, const serversCtx& sc);
  serversView serversViewAt(base::Time now, const serversBoard& b);
  serversView serversViewLast(base::Time now);
  // The held plan memory of the directory, else a fresh one read from its file (not held).
  std::shared_ptr<pathplan::Memory> heldPlanMemory();
  // One background check of the chosen place: "available" or "failed".
  std::string placeReturnCheck(std::string_view place_id, std::string_view ctx_json);
  // Runs fn on a task of its own, joined at the latest when the client goes.
  void runBackground(std::function<void()> fn);
  std::string sweep(serversDirState& st, sweepRun& run, bool no_network, base::Time start, serversBoard& b,
                    std::string_view reason, const std::vector<std::string>& ids, const serversCtx& sc);

 private:
  friend std::unique_ptr<Client> NewClient(std::string dir, std::shared_ptr<Logger> logger, base::Clock* clock);
  friend std::unique_ptr<Client> NewClientWithHooks(std::string dir, std::shared_ptr<Logger> logger,
                                                    clientHooks hooks, base::Clock* clock);
  Client() = default;

  std::unique_ptr<clientflow::Client> c_;
  base::Clock* clock_ = nullptr;
  std::mutex prot_mu_;
  std::shared_ptr<ControlProtector> prot_;
  std::shared_ptr<const serversSeam> seam_;  // fixed when the client is made
  struct backgroundTask;
  std::mutex bg_mu_;
  std::vector<std::shared_ptr<backgroundTask>> bg_;
  void joinBackground();
};

// A boundary object on the state directory: the core client with a 20 s request time-out
// and a log sink that hands each line to the logger prefixed "numir: ". The clock is the
// system's unless one is given (tests).
std::unique_ptr<Client> NewClient(std::string dir, std::shared_ptr<Logger> logger, base::Clock* clock = nullptr);
// The same with what a test replaces in it.
std::unique_ptr<Client> NewClientWithHooks(std::string dir, std::shared_ptr<Logger> logger, clientHooks hooks,
                                           base::Clock* clock = nullptr);

// The error object of a clock asked of no client.
std::string ClockJSONOf(Client* c);
std::string NoticeIfNewerJSONOf(Client* c, std::string_view etag, int64_t issued_at_ms);
std::string PrefetchConfigWithinJSONOf(Client* c, int64_t budget_ms);
std::string MigrateSelectionJSONOf(Client* c);
std::string ServersViewJSONOf(Client* c, std::string_view ctx_json);
std::string ServersLeaveJSONOf(Client* c);
std::string CheckServersJSONOf(Client* c, std::string_view request);
std::string PlaceReturnJSONOf(Client* c, std::string_view live, std::string_view ctx_json);

// The provenance record of this build.
std::string ProvenanceJSON();
std::vector<int64_t> transportGenerations();

// Diagnostics boundary: empty on success, else the error's text.
std::string DiagOpen(std::string_view dir, std::string_view platform, std::string_view origin,
                     std::string_view app_version, int64_t build_number, std::string_view os_version);
std::string DiagBeginLinked(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id);
std::string DiagEventJSON(std::string_view attempt_id, std::string_view event_json);
std::string DiagScanString(std::string_view key, std::string_view value);
std::string DiagExportJSON();

// Path-plan keys.
std::string epochToken(std::string_view salt, std::string_view identity);

}  // namespace numir::mobile
