// The service object: built in one fixed order from its pieces, run by the control loop under
// the service manager or in the foreground by the console, and closed in reverse. The pieces
// that other parts of the product provide (the state machine and its ports, the firewall, the
// flows) are reached through the interfaces below and made by the factories of Pieces, so that
// the wiring stays the same whichever implementation fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/numir-windows-service/firewall.h"
#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/siteconfig.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/sync.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsnet/coalescer.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsscm/scm.h"

namespace numir::windowsroute {
class Store;
}

namespace numir::service {

class diagWriter;

using LogFunc = std::function<void(std::string_view)>;

inline constexpr std::string_view kServiceName = "NumirService";
// The pipe server's own access list, whose interactive grant leaves out the right to add
// instances of the pipe; the service serves with it and the tables report prints it.
inline constexpr std::string_view kPipeSDDL = windowsipc::kPipeSDDL;
inline constexpr uint32_t kAcceptedControls = 333;

// Marks a fatal stop of the machine somewhere in an error's chain.
using windowsfsm::ErrFatal;

struct Signal {};
using WakeChannel = base::BoundedQueue<Signal>;

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Checkpoint(std::string_view state) = 0;
};

// The connection state machine as the service drives it.
class StateMachine : public Machine {
 public:
  virtual base::Status Run(const base::Context& ctx, WakeChannel& wake, Progress* progress) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
  virtual void Wake(std::string_view detail) = 0;
  // Leaves the current path for the place the user chose.
  virtual void Reroute(std::string_view why) = 0;
  virtual void NoteResume(base::Time at) = 0;
  virtual void NoteSuspend(base::Time at) = 0;
  virtual std::vector<std::string> Journal() = 0;
  virtual std::vector<std::string> Steps() = 0;
};

// Something the service closes and nothing else (the pipe server, the watch, the log).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

class LogSink : public Closer {
 public:
  virtual void Line(std::string_view text) = 0;
};

class EventSink : public Closer {
 public:
  virtual void report(uint16_t type, uint32_t id, std::string_view text) = 0;
};

struct Judge {
  base::Duration grace, peer_grace, dead_after, wake_grace;
  int64_t keepalive_sec = 0;
};

// The viability judge's limits the service gives the machine; the tables report prints them.
inline constexpr Judge kServiceJudge{25 * base::Second, 30 * base::Second, 180 * base::Second, 20 * base::Second, 0};

// What the service sets of the machine's configuration.
struct MachineConfig {
  std::string state_dir;
  std::string adapter_name;
  std::string salt;
  Judge judge;
  std::string routes;
  std::optional<base::IPAddr> lab_dest;
  base::IPAddr proof_target;
  base::Duration proof_timeout;
  int64_t max_routes = 0;
  std::vector<uint8_t> service_app_id;
  bool allow_lan = false;
  std::string build;
  base::Duration watch_interval, degrade_tolerance, refresh_interval;
};

// A flow the service only keeps for its life; what made it knows its type.
using Opaque = std::shared_ptr<void>;

using ControlPort = std::shared_ptr<windowsfsm::Control>;
using DataPlanePort = std::shared_ptr<windowsfsm::DataPlane>;

struct MachinePorts {
  serviceFirewall* firewall = nullptr;
  ControlPort control;
  DataPlanePort data_plane;
  std::shared_ptr<windowsnet::Coalescer> events;
  std::shared_ptr<diagWriter> observer;  // none: nothing is journalled
  DataPlanePort carry;  // the carry prober's adapter; none: no prober
  ControlPort scout;  // the scout's ladder; none (or not the service's own port): no scout
  LogFunc log;
};

// The factories of the service's pieces, one per step of the build.
struct Pieces {
  std::function<base::Status(std::string_view path, std::string_view sddl)> ensureDir;
  std::function<base::Result<std::vector<std::string>>(std::string_view data_dir)> removeForeign;
  std::function<base::Result<std::unique_ptr<LogSink>>(std::string_view path)> openLog;
  std::function<base::Result<std::unique_ptr<serviceFirewall>>(const LogFunc&)> openFirewall;
  std::function<base::Result<std::unique_ptr<serviceFirewall>>(base::IPAddr, const LogFunc&)> openLabFirewall;
  std::function<base::Result<std::string>()> executable;
  std::function<base::Result<std::vector<uint8_t>>(std::string_view path)> appIDForFile;
  std::function<base::Result<std::string>(std::string_view data_dir, const LogFunc&)> ensureStateDir;
  std::function<ControlPort(std::string_view state_dir, const LogFunc&)> newControl;
  // The handler's portable client, over what newControl made; absent: the handler has none.
  std::function<std::unique_ptr<PortableClient>(const ControlPort& control)> portableClient;
  std::function<std::shared_ptr<diagWriter>(std::string_view data_dir, const LogFunc&)> openServiceDiag;
  std::function<std::shared_ptr<windowsroute::Store>(std::string_view path)> newRouteStore;
  // engine_trace: the site asks for the tunnel engine's trace of its first packets.
  std::function<DataPlanePort(const LogFunc&, std::shared_ptr<windowsroute::Store> store, bool engine_trace)>
      newDataPlane;
  std::function<std::shared_ptr<windowsnet::Coalescer>()> newCoalescer;
  std::function<std::string(std::string_view data_dir)> deviceSalt;
  std::function<base::Result<std::unique_ptr<StateMachine>>(const MachineConfig&, const MachinePorts&)> newMachine;
  // The route checks' doors permitted and their sockets kept out of the tunnel; what it answers
  // is kept with the flows. Absent or null: the checks are not wired.
  std::function<Opaque(serviceFirewall*, const ControlPort& control, const DataPlanePort& data_plane, const LogFunc&)>
      routeChecks;
  // Steps 16 to 20: the flows hung on the service (acceptance, catalogue, place, its ticker,
  // notices); each is told the service and the log.
  std::vector<std::pair<std::string, std::function<void(struct service&, const LogFunc&)>>> flows;
  std::function<base::Result<std::unique_ptr<Closer>>(std::shared_ptr<windowsnet::Coalescer> coalescer)> startWatch;
  std::function<base::Result<std::unique_ptr<Closer>>(windowsipc::Handler, const LogFunc&, std::string_view sddl)>
      servePipe;
  std::function<base::Result<std::unique_ptr<EventSink>>(std::string_view source)> openEventLog;
  std::function<void(std::string_view)> echo;  // the console's standard output
};

// The pieces of the real program on this system (stand-ins where a piece has not landed).
Pieces SystemPieces();

class diagExportCache;
class placeFlow;

// The members go in the reverse of their order here, each before what it uses: the pipe and
// the watch before the handler and the machine they call, the flows (whose tasks use the
// handler, the machine and the service) before those, the machine (whose tasks log and hold
// the firewall) before the firewall, and the log after everything that logs.
struct service {
  std::unique_ptr<LogSink> logw;
  LogFunc log;  // over logw
  std::unique_ptr<EventSink> evlog;
  std::unique_ptr<serviceFirewall> fw;
  std::string data_dir;
  siteConfig site;
  std::string core;
  base::Duration shutdown_limit = 25 * base::Second;
  std::shared_ptr<diagWriter> diag;
  ControlPort ctl;
  std::shared_ptr<WakeChannel> wake;
  std::unique_ptr<StateMachine> m;
  std::unique_ptr<PortableClient> client;  // over ctl's, so it goes first
  std::unique_ptr<Service> handler;  // the pipe's handler and the status
  std::unique_ptr<diagExportCache> diagX;  // the export's chunks of one fetch
  std::vector<Opaque> flows;  // kept for the life of the service
  placeFlow* place = nullptr;  // held by one of the flows
  std::unique_ptr<Closer> watch;
  std::unique_ptr<Closer> ipc;
  // The machine's run under the control loop; it ends at its next wait once cancelled, and
  // the service waits for it when it closes or goes.
  std::jthread run_task;

  ~service();

  void close();
  // One export from the live state: the journal, the status, the build and the document.
  base::Result<std::string> makeDiagExport();
  void event(uint16_t type, uint32_t id, std::string_view text);
  // The place ticker's call: the machine's snapshot to the place flow, when there is one.
  void placeTick();
  // The control loop under the service manager.
  uint32_t Execute(const std::vector<std::string>& args, base::BoundedQueue<windowsscm::Request>& requests,
                   windowsscm::Reporter& reporter);
};

struct BuildOptions {
  bool console = false;
  siteOverrides env;  // honoured only by the console
  base::Duration shutdown_limit = 25 * base::Second;
};

base::Result<std::unique_ptr<service>> newService(const Pieces& pieces, const std::string& data_dir,
                                                  const BuildOptions& opts);

base::Result<std::unique_ptr<serviceFirewall>> openServiceFirewall(const Pieces& pieces, const siteConfig& site,
                                                                   const LogFunc& log);
std::string routePolicyFromSite(const siteConfig& site, const LogFunc& log);

// The dispatcher's handler over a service.
class serviceHandler : public windowsscm::Handler {
 public:
  explicit serviceHandler(service& s) : s_(s) {}
  uint32_t Execute(const std::vector<std::string>& args, base::BoundedQueue<windowsscm::Request>& requests,
                   windowsscm::Reporter& reporter) override {
    return s_.Execute(args, requests, reporter);
  }

 private:
  service& s_;
};

}  // namespace numir::service
