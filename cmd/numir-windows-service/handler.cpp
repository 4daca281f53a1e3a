/*
 * Turns a control-pipe request into a call on the machine, the client or one of the flows, and
 * answers with a freshly assembled status, on failure too. Before that the request may be logged:
 * status polls pass a per-line limiter first, and then the role's budget decides both whether the
 * line is written and whether the caller's own reason is handed to the machine. A connect,
 * disconnect, repair or changed server choice sends the kick only once it has succeeded.
 */
#include "cmd/numir-windows-service/handler.h"

#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/boundedlog/boundedlog.h"

namespace numir::service {

namespace {

// The report as the caller sees it: the firewall's policy is written source/mode/revision, one
// run of token characters long enough to be taken for a key, so its parts are set apart.
std::string shownRepairReport(std::string_view report) {
  std::string out;
  constexpr std::string_view kPolicy = "policy=";
  size_t at = 0;
  // Each search resumes at the end of the value just written: "policy=a/b/c" becomes "policy=a / b
  // / c", and the text around it is copied unchanged.
  for (size_t p = report.find(kPolicy); p != std::string_view::npos; p = report.find(kPolicy, at)) {
    size_t end = report.find(' ', p);
    if (end == std::string_view::npos) end = report.size();
    out.append(report.substr(at, p - at));
    for (char c : report.substr(p, end - p)) {
      if (c == '/') {
        out += " / ";
      } else {
        out += c;
      }
    }
    at = end;
  }
  out.append(report.substr(at));
  return out;
}

}  // namespace

std::string logSafe(std::string_view text) { return boundedlog::logSafe(text); }

bool fullCarryAllowed(std::string_view role) { return role == ipc::kRoleAdmin || role == ipc::kRoleSystem; }

// Only the requested side is converted, so the current selection has to arrive already empty for
// the automatic choice.
bool sameChoice(std::string_view current, std::string_view requested) {
  if (requested == "auto") requested = "";
  return current == requested;
}

// Remembers just the last line let through, so two lines that alternate both pass each time. A
// refusal leaves at_ alone: with a period of 600 s, a line noted at 0 is refused at 599 and passes
// at 600, however often it came in between.
bool noteLimiter::due(std::string_view line, base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (at_ && line == last_ && now - *at_ < period_) return false;
  last_ = std::string(line);
  at_ = now;
  return true;
}

bool roleLineBudget::take(std::string_view role, base::MonoTime now, int64_t* skipped) {
  *skipped = 0;
  if (role == "admin" || role == "system") return true;
  std::lock_guard lock(mu_);
  bucket& b = interactive_;
  // The bucket starts full at the first limited line, not when the service is made.
  if (!b.at) {
    b.tokens = burst_;
    b.at = now;
  } else if (now > *b.at) {
    // Only whole intervals earn: 25 s at one per 10 s adds two tokens and moves b.at by 20 s, so
    // the other 5 s count towards the next token.
    int64_t earned = (now - *b.at) / every_;
    // Comparing with the room left caps the tokens at burst_; once the bucket is full, the
    // leftover time is dropped.
    if (earned >= burst_ - b.tokens) {
      b.tokens = burst_;
      b.at = now;
    } else {
      b.tokens += earned;
      b.at = *b.at + earned * every_;
    }
  }
  if (b.tokens == 0) {
    ++b.skipped;
    return false;
  }
  --b.tokens;
  *skipped = b.skipped;
  b.skipped = 0;
  return true;
}

Service::Service(Parts parts)
    : parts_(std::move(parts)), clock_(parts_.clock ? *parts_.clock : base::SystemClock()), status_(parts_, clock_) {}

void Service::note(std::string_view line) {
  if (parts_.note) parts_.note(line);
}

void Service::kick() {
  if (parts_.kick) parts_.kick();
}

ipc::Response Service::handle(const ipc::Request& req, const ipc::Role& role) {
  std::string line = base::Sprintf("ipc: %s from a %s caller (%s)", req.op, role, logSafe(req.reason));
  // Past its role's budget a caller's reason goes nowhere near the log, the machine's included.
  std::string reason = "ipc: " + req.reason;
  // The limiter is asked about status polls only, so a connect between two polls does not reset
  // it, and a poll it refuses spends no token.
  if (req.op != ipc::kOpStatus || limiter_.due(line, clock_.Monotonic())) {
    int64_t skipped = 0;
    if (lines_.take(role, clock_.Monotonic(), &skipped)) {
      if (skipped > 0) note(base::Sprintf("ipc: %d requests of %s callers were left out of the log", skipped, role));
      note(line);
    } else {
      reason = "ipc: a reason left out of the log";
    }
  }

  if (req.op == ipc::kOpStatus) {
    if (req.reason == "запуск приложения" || req.reason == "окно открыто") {
      if (parts_.cat) parts_.cat->windowOpened();
    }
    return ipc::OK(status());
  }
  if (req.op == ipc::kOpConnect) {
    if (parts_.noteUserConnect) parts_.noteUserConnect();
    // Taken before Connect, which may change the phase and the carry state that the reroute is
    // decided on.
    ipc::Status before = parts_.m->Status();
    if (auto st = parts_.m->Connect(reason); !st) return ipc::Fail(status(), st.error().message());
    if (before.phase == "connected" && before.carry &&
        (before.carry->state == "unproven" || before.carry->state == "not_tested")) {
      parts_.m->RerouteNoCarry("the internet through the path was not confirmed; the user asked to reconnect");
    }
    if (parts_.place) parts_.place->connected();
    kick();
    return ipc::OK(status());
  }
  if (req.op == ipc::kOpDisconnect) {
    if (auto st = parts_.m->Disconnect(reason); !st) return ipc::Fail(status(), st.error().message());
    kick();
    return ipc::OK(status());
  }
  if (req.op == ipc::kOpRepair) {
    Machine::RepairResult r = parts_.m->Repair();
    // Noted before the error is looked at, so a failed repair leaves its report in the log too.
    note("repair: " + r.report);
    if (r.error) {
      if (parts_.event_error) parts_.event_error(4, "NUMIR repair failed: " + r.error.message());
      return ipc::Fail(status(), r.error.message());
    }
    kick();
    ipc::Status s = status();
    s.lastError = shownRepairReport(r.report);
    return ipc::OK(std::move(s));  // clipped again when the answer is encoded
  }
  if (req.op == ipc::kOpFullCarry) {
    if (!fullCarryAllowed(role)) return ipc::Fail(status(), "full-carry needs an administrator");
    // Without the flow nothing is running: "busy" would send the caller to wait for a run.
    if (!parts_.accept) return ipc::Fail(status(), "this build carries no acceptance flow");
    if (parts_.accept->start()) return ipc::OK(status());
    return ipc::Fail(status(), "busy");
  }
  if (req.op == ipc::kOpDiagExport) {
    if (!parts_.diagExportChunk) return ipc::Fail(status(), "the diagnostics export is not available");
    auto chunk = parts_.diagExportChunk(req.chunk);
    if (!chunk) return ipc::Fail(status(), chunk.error().message());
    // The answer carries no notices: five long ones, their "<", ">" and "&" written six bytes
    // each, take more than the pipe leaves beside a chunk, and the fetch reads only the chunk.
    ipc::Status s = status();
    s.notices.clear();
    ipc::Response r = ipc::OK(std::move(s));
    r.diag = std::move(*chunk);
    return r;
  }
  if (req.op == ipc::kOpServerSelect) {
    // Without a view the current choice counts as empty, so "auto" then records nothing.
    std::optional<ipc::ServersStatus> view = status_.servers().get(parts_.client, "", "");
    std::string current = view ? view->selected : std::string();
    if (!sameChoice(current, req.server)) {
      if (base::Error err = selectServer(parts_.client, req.server)) return ipc::Fail(status(), err.message());
      // Has to come before the status() of the answer, which could otherwise show the view held
      // from before the change.
      status_.servers().invalidate();
      ipc::Status snapshot = parts_.m->Status();
      if (parts_.place) parts_.place->chose(req.server, snapshot);
      kick();
    }
    return ipc::OK(status());
  }
  return ipc::Fail(status(), base::Sprintf("windowsipc: unknown operation %q", req.op));
}

}  // namespace numir::service
