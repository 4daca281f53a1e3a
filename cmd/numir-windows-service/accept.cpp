/*
 * Runs the acceptance check in a background task, one at a time, and keeps its latest record for
 * the status. Starting claims the slot and hands the run to a task; the run notes the current
 * path, lets the core test it through the platform object, and ends in finish, which publishes the
 * record and frees the slot. The platform reads the machine's path again on every question and
 * compares its key with the one the run began on, so a path change during the run shows.
 */
#include "cmd/numir-windows-service/accept.h"

#include <exception>

#include "cmd/numir-windows-service/diag.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/boundedlog/boundedlog.h"

namespace numir::service {

namespace {
ipc::AcceptanceStatus acceptErrorRecord(std::string error) {
  ipc::AcceptanceStatus r;
  r.error = std::move(error);
  return r;
}
}  // namespace

// The addresses themselves are dropped; what counts is whether the resolver replied within the
// limit. Running out of time gives "no answer" like any other failure.
std::string systemLookup(std::string_view name) {
  auto ctx = base::WithTimeout(base::Background(), kAcceptanceLookupLimit);
  auto r = base::LookupHostAddrs(ctx.ctx, name);
  ctx.cancel();
  // A name that does not exist is an answer all the same.
  if (r || base::Is(r.error(), base::ErrNoSuchHost)) return "";
  return "no answer";
}

// The flag is false both when there is no path and when a path with another key has replaced the
// first one.
std::pair<windowsfsm::AcceptancePath, bool> winAcceptPlatform::cur() {
  auto [p, ok] = m_.AcceptancePath();
  return {p, ok && p.Key == start_.Key};
}

// Describes whatever path is current, even one the run did not start on.
mobile::WindowsFullCarryPlatform::PathAnswer winAcceptPlatform::Path() {
  auto [p, ok] = m_.AcceptancePath();
  if (!ok) return {};
  PathAnswer a;
  a.doc.Generation = p.Doc.Generation;
  a.doc.Revision = p.Doc.Revision;
  a.doc.DocDigest = p.Doc.Digest;
  a.rung.DoorID = p.NodeID;
  a.rung.TransportFamily = diagFamily(p.OuterKind, p.TransportID);
  // The rung belongs to the path the run began on; after a move to another key, −1 marks that
  // there is no index to give.
  a.rung.CandidateIndex = p.Key == start_.Key ? p.Rung : -1;
  a.rung.CandidateSource = "ladder";
  a.found = true;
  return a;
}

// After a move no address is given, so the run cannot take the new path's address for that of the
// path under test.
std::pair<base::IPAddr, bool> winAcceptPlatform::TunnelAddr(bool ipv6) {
  auto [p, same] = cur();
  if (!same) return {base::IPAddr{}, false};
  return p.InnerAddr(ipv6);
}

// The result is a reason, and an empty one means that the address takes the ordinary route. The
// family flag is ignored, since the parsed address is what gets checked.
std::string winAcceptPlatform::RouteOrdinary(bool, std::string_view address) {
  auto ap = base::ParseAddrPort(address);
  if (!ap) return "not an address";
  auto [p, same] = cur();
  if (!same) return "the path moved";
  if (p.IsExempt(ap->Addr())) return "exempt from the kill-switch";
  return "";
}

std::string winAcceptPlatform::ResolveSystem(std::string_view name) {
  return resolve_ ? resolve_(name) : systemLookup(name);
}

// Without a path the epoch is −1, both flags are false and the resolvers are null. A path with no
// DNS servers also gives null, not an empty list.
std::string winAcceptPlatform::StateJSON() {
  auto [p, ok] = m_.AcceptancePath();
  std::string resolvers = "null";
  if (ok && !p.DNS.empty()) {
    resolvers = "[";
    for (size_t i = 0; i < p.DNS.size(); ++i) {
      if (i) resolvers += ",";
      resolvers += base::json::Quote(p.DNS[i].String());
    }
    resolvers += "]";
  }
  return base::Sprintf(R"({"epoch":%d,"tunnelIpv6":%v,"vpnOwnsIpv6Default":%v,"rungAddrs":null,"resolvers":%s})",
                       ok ? p.Epoch : int64_t{-1}, ok && p.TunnelIPv6(), ok && p.FailClosed, resolvers);
}

acceptanceFlow::acceptanceFlow(acceptancePaths& m, std::shared_ptr<acceptanceRunner> core,
                               std::function<std::string()> attempt, LogFunc note, base::Clock& clock)
    : m_(m), core_(std::move(core)), attempt_(std::move(attempt)), note_(std::move(note)), clock_(clock) {}

// Cancelling first keeps the wait from lasting until the run's own time limit. The wait is needed
// because the task uses this object.
acceptanceFlow::~acceptanceFlow() {
  tasks_.Cancel();
  tasks_.Wait();
}

// The flag and the fresh "running" record change under one lock, so a second caller is refused and
// a snapshot never pairs a new run with the previous verdict.
bool acceptanceFlow::start() {
  {
    std::lock_guard g(mu_);
    if (running_) return false;
    running_ = true;
    last_ = ipc::AcceptanceStatus{};
    last_->state = "running";
  }
  tasks_.Go([this](const base::Context& ctx) { runGuarded(ctx); });
  return true;
}

// Empty until a first run has been started; afterwards a copy, which later changes do not touch.
std::optional<ipc::AcceptanceStatus> acceptanceFlow::snapshot() {
  std::lock_guard g(mu_);
  return last_;
}

void acceptanceFlow::finish(ipc::AcceptanceStatus rec) {
  rec.state = "done";
  {
    std::lock_guard g(mu_);
    last_ = rec;
    running_ = false;
  }
  // The note is written after the lock is released, so slow logging does not hold up snapshot or
  // start.
  if (!note_) return;
  // The runner's error may quote what a server sent; its line breaks must not start lines.
  std::string err = rec.error.empty() ? std::string() : ", " + boundedlog::logSafe(rec.error);
  note_(base::Sprintf("full-carry acceptance: ran %v, acceptance %q, verdict %q, recorded %v%s", rec.ran,
                      rec.acceptance, rec.verdict, rec.recorded, err));
}

// An exception still has to end in finish; otherwise the running flag would stay set and every
// later start would be refused.
void acceptanceFlow::runGuarded(const base::Context& ctx) {
  try {
    run(ctx);
  } catch (...) {
    finish(acceptErrorRecord("the run stopped"));
  }
}

void acceptanceFlow::run(const base::Context& parent) {
  auto [path, connected] = m_.AcceptancePath();
  if (!connected) {
    finish(acceptErrorRecord("NUMIR is not connected"));
    return;
  }
  std::string attempt = attempt_ ? attempt_() : std::string();
  // Derived from the task's context, so the run ends at the time limit or when the flow is
  // destroyed, whichever comes first.
  auto ctx = base::WithTimeout(parent, kAcceptanceLimit);
  base::MonoTime began = clock_.Monotonic();
  auto platform = std::make_shared<winAcceptPlatform>(m_, path);
  mobile::WindowsFullCarryRun out = core_->WindowsFullCarry(ctx.ctx, platform, attempt);

  ipc::AcceptanceStatus rec;
  rec.ran = out.Ran;
  rec.acceptance = out.Acceptance;
  rec.error = out.Error;
  std::map<std::string, std::string> checks;
  // On an error the checks, verdict and reason stay unset in the status record.
  if (out.Error.empty()) {
    const fullcarry::Checks& c = out.Result.Checks;
    checks = {{"smallHttps", c.SmallHTTPS}, {"body64KiB", c.Body64KiB},   {"body1MiB", c.Body1MiB},
              {"dnsTunnel", c.DNSTunnel},   {"egressV4", c.EgressV4},     {"egressV6", c.EgressV6},
              {"recheck60s", c.Recheck60s}, {"dnsLeak", c.DNSLeak}};
    rec.checks = checks;
    rec.verdict = out.Result.Verdict;
    rec.why = out.Result.Why;
    rec.elapsedMs = out.Result.ElapsedMs;
  }
  // A run that took place is reported to the machine even if it ended in an error, then with empty
  // checks. The starting key goes along, so the verdict is not credited to a path that has since
  // replaced the tested one.
  if (out.Ran) {
    rec.recorded = m_.AcceptanceDone(path.Key, windowsfsm::AcceptanceRecord{
                                                   .Checks = checks,
                                                   .Verdict = out.Result.Verdict,
                                                   .Span = clock_.Monotonic() - began,
                                               });
  }
  finish(std::move(rec));
  ctx.cancel();
}

}  // namespace numir::service
