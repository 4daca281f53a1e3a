// The servers board: for one moment and one network context, what is known of each door
// (issued rungs, recorded checks, an earlier attachment, the planner's memory, a running
// sweep's doors and provisional results), turned into status words and due times by the
// status book's rules. Built per call and thrown away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/adopted.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/profile.h"
#include "internal/clientflow/servers_local.h"
#include "internal/pathplan/memory.h"
#include "internal/routecheck/routecheck.h"
#include "internal/serverdir/serverdir.h"
#include "internal/serverstatus/book.h"
#include "internal/serverstatus/judge.h"
#include "mobile/servers.h"

namespace numir::mobile {

inline constexpr base::Duration kWeakEarlier = 10 * base::Minute;
inline constexpr int64_t kCeilingCell = 40;
inline constexpr int64_t kCeilingOther = 80;

using issuedMap = std::map<std::string, std::vector<clientflow::IssuedRung>>;

// What the servers screen reads of the control-plane client, replaceable as one.
struct serversSeam {
  std::function<base::Result<std::optional<serverdir::Catalogue>>(base::Time)> catalogue;
  std::function<std::string(base::Time)> localMissing;
  std::function<serverdir::Constraint(base::Time)> constraint;
  std::function<bool(const serverdir::Constraint&)> placeLeads;
  std::function<issuedMap()> issued;
  std::function<base::Duration(std::string_view node, base::Time)> peerWindow;
  std::function<base::Status(const base::Context&, base::Time)> fetch;
  std::function<std::string()> salt;  // the held recovery salt; empty while the identity is incomplete
  // Sweeps: the verified configuration, a door's tunnel profiles, the route check and the
  // width of a sweep, the sleep (until d passes or ctx ends).
  std::function<base::Result<clientflow::Accepted>(const base::Context&)> offline;
  std::function<base::Result<std::vector<clientflow::Profile>>(const clientflow::Accepted&, std::string_view door)>
      profiles;
  std::function<routecheck::Result(const base::Context&, const routecheck::Rung&, const routecheck::Env&)> check;
  std::function<int(bool cellular, bool light_only)> concurrent;
  std::function<int(bool light_only)> quiet;
  std::function<void(const base::Context&, base::Duration)> sleep;
};

// The seam over a core client.
serversSeam coreServersSeam(clientflow::Client& c);

// What a test replaces in a boundary object, fixed when it is made.
struct clientHooks {
  clientflow::testHooks core{};  // in the control-plane client
  // Changes the servers screen's reads of the control-plane client, given the core's own.
  std::function<void(serversSeam&)> servers{};
};

struct rowFacts {
  std::string status;
  bool stale = false, earlier = false, inFlight = false;
  int64_t ageSec = 0;
};

struct serversChecks {
  bool running = false;
  std::string network;
  std::string refused;
  int64_t nextDueSec = 0;
  int64_t confirmDueSec = 0;

  static constexpr std::string_view kJsonName = "serversChecks";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("running", &serversChecks::running), Field("network", &serversChecks::network),
                      Field("refused", &serversChecks::refused, OmitEmpty),
                      Field("nextDueSec", &serversChecks::nextDueSec, OmitEmpty),
                      Field("confirmDueSec", &serversChecks::confirmDueSec, OmitEmpty)};
  }
};

struct serversBoard {
  base::Time now;
  serversCtx sc;
  bool empty = true;
  std::string planKey, epoch, key;
  bool durable = false;
  std::string network = "none";
  bool cell = false;
  std::optional<serverstatus::Context> ctx;
  serverstatus::Book book;
  std::optional<serverstatus::Context> prev;
  base::Duration prevWithin;
  issuedMap issued;
  pathplan::NetView view;
  bool haveView = false;
  bool ceiling = false;
  routecheck::Env env;
  std::string selID;
  std::map<std::string, int64_t> settle;
  bool running = false;
  std::string refused;
  std::set<std::string> inFlight;

  // The facts point into this board: they live no longer than it.
  serverstatus::Facts facts(std::string_view door, bool issued_flag) const;
  rowFacts row(const serverdir::Location& loc) const;
  serversChecks checks() const;
  bool checkable(std::string_view door, const std::vector<clientflow::IssuedRung>& rungs) const;
  void overlay(const std::map<std::string, doorResult>& prov, bool guarded);
  // The first node of the location with an issued rung; empty without one.
  std::string doorOf(const serverdir::Location& loc) const;
};

struct boardInputs {
  std::string dir;
  const serversSeam* seam = nullptr;
  std::shared_ptr<serversDirState> state;
  std::shared_ptr<pathplan::Memory> plan;  // the held plan memory (or a fresh one from the file)
};
serversBoard buildBoard(const boardInputs& in, base::Time now, bool empty, const serversCtx& sc);

routecheck::Admission canVerdictRung(const routecheck::Rung& r, const routecheck::Env& env);
std::vector<std::string> reservedDoors(const serversSeam& seam, base::Time now);
int64_t carryOn(std::string_view door, std::string_view epoch, const pathplan::NetView& view);
std::pair<bool, int64_t> noDataOn(std::string_view door, const std::vector<clientflow::IssuedRung>& rungs,
                                  std::string_view epoch, const pathplan::NetView& view, base::Time now);
std::string rungDoor(std::string_view rung_key);
// The family of an issued rung: its carrier, "awg" without one.
std::string rungFamily(const clientflow::IssuedRung& r);
std::vector<serverstatus::CheckResult> checkResults(const std::vector<routecheck::Result>& results);

}  // namespace numir::mobile
