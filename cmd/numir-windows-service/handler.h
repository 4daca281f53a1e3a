// The service's answer to the control pipe: the request handler (handler.cpp) and the status
// it answers with (status.cpp). The parts they drive (the state machine, the portable client, the flows) are reached
// through the narrow interfaces below, which the service's wiring fills.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::service {

namespace ipc = ::numir::windowsipc;

// The connection state machine.
class Machine {
 public:
  virtual ~Machine() = default;
  // The published snapshot, already clipped; never waits for a long machine step.
  virtual ipc::Status Status() = 0;
  virtual base::Status Connect(std::string_view reason) = 0;
  virtual base::Status Disconnect(std::string_view reason) = 0;
  struct RepairResult {
    std::string report;
    base::Error error;
  };
  virtual RepairResult Repair() = 0;
  virtual void RerouteNoCarry(std::string_view why) = 0;
};

// The portable client interface: each answer is a JSON text.
class PortableClient {
 public:
  virtual ~PortableClient() = default;
  virtual std::string ServersJSON() = 0;
  virtual std::string LiveServerJSON(std::string_view node) = 0;
  virtual std::string StatusJSON() = 0;
  virtual std::string SelectServerJSON(std::string_view id) = 0;
  virtual std::string ClockJSON() = 0;
  // The summary of the last accepted configuration document.
  virtual std::string LastDocumentJSON() = 0;
};

// The stored place choice of the control-plane client's state directory.
struct storedSelection {
  std::string id;
  std::string country;
};

class PlaceFlow {
 public:
  virtual ~PlaceFlow() = default;
  virtual void connected() = 0;
  virtual void chose(std::string_view server, const ipc::Status& snapshot) = 0;
  virtual std::optional<ipc::PlaceState> observeList(const ipc::ServersStatus& view, const ipc::Status& so_far) = 0;
  // Before observeList; when it gives a state, that state is shown. It may set the view's
  // selected id.
  virtual std::optional<ipc::PlaceState> storedChoice(ipc::ServersStatus& view, const storedSelection& stored) = 0;
};

class AcceptanceFlow {
 public:
  virtual ~AcceptanceFlow() = default;
  virtual std::optional<ipc::AcceptanceStatus> snapshot() = 0;
  // False when a run is already going.
  virtual bool start() = 0;
};

class CatalogueRequest {
 public:
  virtual ~CatalogueRequest() = default;
  virtual void windowOpened() = 0;
  virtual void observe(const ipc::Status& so_far) = 0;
};

// What the handler and the status reach of the service; an absent part is null or empty.
struct Parts {
  Machine* m = nullptr;
  // Present when the service has its control port; the port's client may still be missing.
  bool has_control_port = false;
  PortableClient* client = nullptr;
  PlaceFlow* place = nullptr;
  AcceptanceFlow* accept = nullptr;
  CatalogueRequest* cat = nullptr;
  // A line for the service log file (never the console).
  std::function<void(std::string_view)> note;
  // The event log's error event; absent when the event log is not open.
  std::function<void(uint32_t id, std::string_view text)> event_error;
  // Sends on the wake channel without blocking; a full channel drops the signal.
  std::function<void()> kick;
  std::function<void()> noteUserConnect;
  std::function<base::Result<ipc::DiagChunk>(int64_t chunk)> diagExportChunk;
  std::function<storedSelection()> stored_selection;
  // The clock judgement from the portable client's clock answer.
  std::function<std::optional<ipc::ClockState>(std::string_view clock_json)> clockState;
  std::function<std::vector<ipc::NoticeCard>()> notice_cards;
  base::Clock* clock = nullptr;  // none: the system's
};

// Lets an unchanged line through once per period.
class noteLimiter {
 public:
  explicit noteLimiter(base::Duration period = 600 * base::Second) : period_(period) {}
  bool due(std::string_view line, base::MonoTime now);

 private:
  std::mutex mu_;
  const base::Duration period_;
  std::string last_;
  std::optional<base::MonoTime> at_;
};

// The request lines a role's callers may add to the log: a burst, then one per interval. An
// interactive caller could otherwise turn the whole log over in seconds by varying its reason;
// the administrators and the system are not limited.
class roleLineBudget {
 public:
  explicit roleLineBudget(int64_t burst = 30, base::Duration every = 10 * base::Second)
      : burst_(burst), every_(every) {}
  // Whether a line of the role may go to the log; *skipped is set to the number of the role's
  // lines left out since the last one let through.
  bool take(std::string_view role, base::MonoTime now, int64_t* skipped);

 private:
  std::mutex mu_;  // guards interactive_
  const int64_t burst_;
  const base::Duration every_;
  struct bucket {
    int64_t tokens = 0;
    std::optional<base::MonoTime> at;
    int64_t skipped = 0;
  };
  bucket interactive_;  // every role other than the administrators' and the system's
};

// The servers view, held 15 seconds per pair of live and trying nodes.
class serversCache {
 public:
  explicit serversCache(base::Clock& clock) : clock_(clock) {}
  std::optional<ipc::ServersStatus> get(PortableClient* client, std::string_view live, std::string_view trying);
  void invalidate();

 private:
  std::mutex mu_;
  base::Clock& clock_;
  base::MonoTime at_{};
  std::string key_;
  std::optional<ipc::ServersStatus> cached_;
};

std::optional<ipc::ServersStatus> readServers(PortableClient* client, std::string_view live);
std::optional<ipc::ServerPlace> placeOf(PortableClient* client, std::string_view node);
// The user's choice ("auto" or a location id); the error is the answer's text.
base::Error selectServer(PortableClient* client, std::string_view id);

// The status's clock judgement from the portable client's clock answer: its "bad" and "skewS";
// none when the text does not decode.
std::optional<ipc::ClockState> clockState(std::string_view clock_json);

// The reason cleaned for the log.
std::string logSafe(std::string_view text);
bool fullCarryAllowed(std::string_view role);
bool sameChoice(std::string_view current, std::string_view requested);

// The status of every answer: the machine's snapshot, the acceptance run, the client id, the
// servers view with the place, the clock, the catalogue's observation and the notice cards,
// put together in that order from the handler's parts.
class statusAssembly {
 public:
  // parts: the handler's, onto which the flows are hung after both are made.
  statusAssembly(const Parts& parts, base::Clock& clock) : parts_(parts), clock_(clock), servers_(clock) {}
  ipc::Status status();
  serversCache& servers() { return servers_; }

 private:
  const Parts& parts_;
  base::Clock& clock_;
  serversCache servers_;
  std::mutex id_mu_;  // guards client_id_ and client_id_at_
  std::string client_id_;
  std::optional<base::MonoTime> client_id_at_;
};

// The pipe's request handler; its status is the assembly's.
class Service {
 public:
  explicit Service(Parts parts);
  // The pipe's handler.
  ipc::Response handleIPC(const ipc::Request& req, const ipc::Role& role) { return handle(req, role); }
  ipc::Response handle(const ipc::Request& req, const ipc::Role& role);
  ipc::Status status() { return status_.status(); }
  serversCache& srv() { return status_.servers(); }
  // The flows are hung on the handler after it is made and before the pipe serves.
  void setAcceptance(AcceptanceFlow* a) { parts_.accept = a; }
  void setCatalogue(CatalogueRequest* c) { parts_.cat = c; }
  void setPlace(PlaceFlow* p, std::function<storedSelection()> stored) {
    parts_.place = p;
    parts_.stored_selection = std::move(stored);
  }
  void setNoticeCards(std::function<std::vector<ipc::NoticeCard>()> f) { parts_.notice_cards = std::move(f); }

 private:
  void note(std::string_view line);
  void kick();

  Parts parts_;
  base::Clock& clock_;
  noteLimiter limiter_;
  roleLineBudget lines_;
  statusAssembly status_;  // over parts_ and clock_, so it comes after them
};

}  // namespace numir::service
