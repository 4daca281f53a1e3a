/*
 * Turns what the connection machine reports into connect attempts and JSON events for the
 * diagnostics journal. Observe and Sync take the writer's lock; the private methods they reach
 * choose the events, and begin and end open and close the one current attempt, whose state stays
 * in the writer between calls. In the service each write then goes through a bounded queue to one
 * task that calls the journal, and a refusal found there comes back through refusedLater. The
 * writer locks itself before the queue, so nothing may call into the writer while holding the
 * queue's lock.
 */
#include "cmd/numir-windows-service/diag.h"

#include <atomic>
#include <map>

#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/ascii.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/diagjournal/ids.h"
#include "mobile/mobile.h"

namespace numir::service {

namespace {

// Time of the latest connect request in Unix milliseconds; 0 means none has been noted. Atomic
// because noteUserConnect and diagTrigger share it without a lock.
std::atomic<int64_t> user_connect_ms{0};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The journal calls answer with a text: empty means taken, anything else is the error's wording,
// which refusal turns into a Status.
class mobileSink final : public diagSink {
 public:
  base::Status Add(std::string_view attempt_id, std::string_view event_json) override {
    return refusal(mobile::DiagEventJSON(attempt_id, event_json));
  }
  base::Status Begin(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id) override {
    return refusal(mobile::DiagBeginLinked(attempt_id, trigger, parent_id));
  }
  std::string NewID() override { return diagjournal::NewAttemptID(); }

 private:
  static base::Status refusal(const std::string& text) {
    if (text.empty()) return base::Ok();
    return base::Fail(base::NewError(text));
  }
};

diagjournal::ResultRec result() { return {}; }

// A check word the journal knows stays; any other becomes "UNKNOWN".
std::string diagCheckWord(const std::map<std::string, std::string>& checks, const char* key) {
  auto it = checks.find(key);
  // A check that did not run and one with an empty word look the same: both give an empty string,
  // not "UNKNOWN".
  if (it == checks.end() || it->second.empty()) return "";
  // The comparison is exact, case included, so "pass" would come out as "UNKNOWN".
  for (std::string_view w : {"PASS", "FAIL", "LEAK", "CUT_OFF", "UNKNOWN", "NOT_TESTED", "INCONCLUSIVE"})
    if (it->second == w) return it->second;
  return "UNKNOWN";
}

}  // namespace

std::unique_ptr<diagSink> newMobileSink() { return std::make_unique<mobileSink>(); }

// The task starts inside this constructor. That works because task_ is the last member: the mutex,
// the condition and the queue already exist when run first touches them.
queuedSink::queuedSink(std::unique_ptr<diagSink> inner, size_t limit)
    : inner_(std::move(inner)), limit_(limit), task_([this](std::stop_token st) { run(st); }) {}

queuedSink::~queuedSink() {
  task_.request_stop();
  cv_.notify_all();
  task_.join();
}

base::Status queuedSink::push(write w) {
  {
    std::lock_guard lock(mu_);
    // Only waiting writes count against the limit. The one the task is busy with has left q_, so a
    // limit of 4 allows five unfinished writes.
    if (q_.size() >= limit_) {
      return base::Fail(base::Errorf("diagnostics: %d journal writes are waiting already", static_cast<int64_t>(limit_)));
    }
    q_.push_back(std::move(w));
    // Counts accepted writes only; a refused one must not raise it, or flush would wait for a
    // write that never comes.
    ++queued_;
  }
  cv_.notify_all();
  return base::Ok();
}

base::Status queuedSink::Add(std::string_view attempt_id, std::string_view event_json) {
  // The views are copied into strings because the task reads them after the caller has returned.
  // For an event a holds the JSON and b stays empty; for a beginning they hold the trigger and the
  // parent id.
  return push({false, std::string(attempt_id), std::string(event_json), ""});
}

base::Status queuedSink::Begin(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id) {
  return push({true, std::string(attempt_id), std::string(trigger), std::string(parent_id)});
}

void queuedSink::flush() {
  std::unique_lock lock(mu_);
  // Waiting on a count, not on an empty queue, matters twice: the write in progress is no longer
  // in q_, and writes queued after this call do not prolong it. With 5 accepted and 2 written, it
  // returns once written_ reaches 5.
  const uint64_t upto = queued_;
  cv_.wait(lock, [&] { return written_ >= upto; });
}

void queuedSink::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !q_.empty() || stop.stop_requested(); });
    if (q_.empty()) return;  // asked to stop with nothing left
    write w = std::move(q_.front());
    q_.pop_front();
    // Unlocked for the slow part, so push never waits for the inner sink. refused_ must run
    // unlocked too: it takes the writer's lock, and a writer holding that lock may be inside push
    // waiting for this one.
    lock.unlock();
    base::Status st = w.begin ? inner_->Begin(w.id, w.a, w.b) : inner_->Add(w.id, w.a);
    if (!st && refused_) refused_(st.error());
    lock.lock();
    // Raised for refused writes as well, and only after refused_ has returned, so that when flush
    // ends the refusals before it are already counted.
    ++written_;
    cv_.notify_all();
  }
}

// A missing log function becomes one that does nothing, so note can call log_ without a check.
diagWriter::diagWriter(std::unique_ptr<diagSink> sink, TriggerFunc trigger, LogFunc log)
    : j_(std::move(sink)), trigger_(std::move(trigger)), log_(log ? std::move(log) : [](std::string_view) {}) {}

diagWriter::~diagWriter() {
  std::unique_ptr<diagSink> sink;
  {
    std::lock_guard lock(mu_);
    // The sink is taken out under the lock but destroyed after its release: destroying a queue
    // joins its task, which may be waiting for mu_ in refusedLater.
    sink = std::move(j_);
  }
  sink.reset();  // a queue writes what it holds, and may tell refusedLater, before the rest goes
}

void diagWriter::refusedLater(const base::Error& err) {
  std::lock_guard lock(mu_);
  note(err);
}

void diagWriter::flush() {
  queuedSink* q = nullptr;
  {
    std::lock_guard lock(mu_);
    q = dynamic_cast<queuedSink*>(j_.get());
  }
  // Called without mu_, since the task may need it in refusedLater before it can finish the writes
  // awaited here. Any other sink is written to directly, so there is nothing to wait for.
  if (q) q->flush();  // the sink lives as long as the writer
}

// Needs mu_ held. The log is limited to the first refusal and every hundredth: 250 refusals give
// three lines, at 1, 100 and 200. log_ runs under the lock, so it must not call back into the
// writer.
void diagWriter::note(const base::Error& err) {
  ++failed_;
  if (failed_ == 1 || failed_ % 100 == 0) {
    log_(base::Sprintf("diagnostics: the journal did not take an event (%d so far): %v", failed_, err));
  }
}

// Needs mu_ held and an attempt open, as the event is filed under attempt_. A failure to encode
// counts like a refusal by the journal, and neither changes the attempt's state.
void diagWriter::add(diagEv ev) {
  ev.origin = "service";
  auto text = base::json::Marshal(ev);
  if (!text) {
    note(text.error());
    return;
  }
  if (auto st = j_->Add(attempt_, *text); !st) note(st.error());
}

diagjournal::Path diagWriter::ladderPath(const windowsfsm::Observation& o) {
  diagjournal::Path p;
  p.door_id = o.NodeID;
  p.transport_family = diagFamily(o.OuterKind, o.TransportID);
  p.candidate_index = o.Rung;
  p.candidate_source = "ladder";
  return p;
}

std::optional<diagjournal::Config> diagWriter::docIdentity(const windowsfsm::Observation& o) {
  const windowsfsm::DocIdentity& d = o.Doc;
  // No identity at all leaves the config out of the event. The publication number is not looked at
  // here, so it does not make an identity by itself.
  if (d.Revision == 0 && d.Generation == 0 && d.Digest.empty()) return std::nullopt;
  diagjournal::Config c;
  c.revision = d.Revision;
  c.generation = d.Generation;
  c.publication_revision = d.Publication;
  c.doc_digest = d.Digest;
  return c;
}

// Opens an attempt; the caller has checked that none is open. The trigger left by the previous
// attempt's end wins, then the trigger function, then "system".
void diagWriter::begin(base::Time at) {
  std::string trig = next_trigger_;
  if (trig.empty() && trigger_) trig = trigger_(at);
  if (trig.empty()) trig = "system";
  std::string id = j_->NewID();
  // A refused Begin returns before any state changes: no attempt is open, and the kept trigger and
  // parent serve the next try, which uses a new id.
  if (auto st = j_->Begin(id, trig, next_parent_); !st) {
    note(st.error());
    return;
  }
  attempt_ = id;
  connected_ = false;
  // The first network change in an attempt therefore reports epoch 2.
  epoch_ = 1;
  started_at_ = at;
  // Cleared so that a handshake is never timed from an engine start in an earlier attempt.
  engine_at_.reset();
  last_fail_.clear();
  next_trigger_.clear();
  next_parent_.clear();
  if (trig == "recovery" || trig == "dormant_retry") {
    diagEv ev;
    ev.stage = "RECOVERY_START";
    ev.detail = trig;
    add(std::move(ev));
  }
}

// Closes the open attempt, with an optional event of its own before ATTEMPT_END. A non-empty
// next_trigger makes this attempt the parent of the next; an empty one leaves an earlier link as
// it was.
void diagWriter::end(std::string_view stage, const diagjournal::ResultRec& res, std::string_view next_trigger) {
  if (attempt_.empty()) return;
  if (!stage.empty()) {
    diagEv ev;
    ev.stage = std::string(stage);
    ev.result = res;
    add(std::move(ev));
  }
  diagEv ev;
  ev.stage = "ATTEMPT_END";
  ev.result = res;
  add(std::move(ev));
  if (!next_trigger.empty()) {
    next_trigger_ = std::string(next_trigger);
    // Must come before attempt_ is cleared, or the link would be lost.
    next_parent_ = attempt_;
  }
  attempt_.clear();
  connected_ = false;
}

// Ends an attempt that was called off, not one that failed, hence neutral. The outcome is filled
// in after the first event is written, so only ATTEMPT_END carries it.
void diagWriter::stop(std::string_view cls, std::string_view outcome, std::string_view next_trigger) {
  if (attempt_.empty()) return;
  diagjournal::ResultRec r = result();
  r.cancellation_class = std::string(cls);
  r.neutral = true;
  diagEv ev;
  ev.detail = std::string(cls);
  if (connected_) {
    ev.stage = "DISCONNECTED";
    ev.result = r;
    add(std::move(ev));
    r.outcome = outcome.empty() ? "ok" : std::string(outcome);
  } else {
    ev.stage = "CANCELLED";
    ev.result = r;
    // Set on the event's copy alone; r, which goes into ATTEMPT_END, stays without a failure
    // class.
    ev.result->failure_class = "LOCAL_CANCEL";
    add(std::move(ev));
    r.outcome = outcome.empty() ? "cancelled" : std::string(outcome);
  }
  end("", r, next_trigger);
}

void diagWriter::transition(const windowsfsm::Observation& o) {
  using namespace windowsfsm;
  const State& to = o.To;
  const std::string& why = o.Why;
  if (to == PROTECTING || to == CONNECTING || to == DISCOVERING) {
    if (attempt_.empty()) begin(o.At);
  } else if (to == CONNECTED) {
    if (attempt_.empty()) begin(o.At);
    // The machine may report CONNECTED again in the same attempt; only the first is recorded.
    if (!connected_) {
      connected_ = true;
      diagEv ev;
      ev.stage = "CONNECTED";
      ev.path = ladderPath(o);
      ev.result = result();
      ev.result->success = true;
      ev.result->outcome = "connected";
      ev.result->stage_reached = "CONNECTED";
      ev.result->duration_ms = o.At.Sub(started_at_).ns / base::Millisecond.ns;
      add(std::move(ev));
    }
  } else if (to == FAILING_OVER) {
    if (attempt_.empty()) return;
    diagjournal::Path p = ladderPath(o);
    p.fallback_from = base::Sprintf("rung:%d", o.Rung);
    // Kept for diagRecoveryClass: a later recovery whose reason names no cause takes this class.
    last_fail_ = diagFailClass(why, p.transport_family);
    diagEv ev;
    ev.stage = "FALLBACK";
    ev.path = p;
    ev.result = result();
    ev.result->success = false;
    ev.result->failure_class = last_fail_;
    add(std::move(ev));
  } else if (to == RECOVERING) {
    if (attempt_.empty()) return;
    if (why.starts_with("the person chose another place")) {
      // The next trigger is given outright, so the new attempt is linked to this one and skips the
      // RECOVERY_START that begin writes for recoveries.
      stop("user", "superseded", "user");
    } else if (why.starts_with("the stored document's doors look dark")) {
      stop("stale", "superseded", "system");
    } else {
      std::string cls = diagRecoveryClass(why, last_fail_, diagFamily(o.OuterKind, o.TransportID));
      diagjournal::ResultRec r = result();
      r.failure_class = cls;
      if (connected_) {
        r.outcome = "failed";
        end("DISCONNECTED", r, "recovery");
      } else {
        r.outcome = "dormant";
        end("DORMANT", r, "dormant_retry");
      }
    }
  } else if (to == BLOCKED) {
    diagjournal::ResultRec r = result();
    r.outcome = "refused";
    end("", r, "");
    // Cleared even when end found no attempt open, so that a link left by an earlier recovery does
    // not survive a block.
    next_trigger_.clear();
    next_parent_.clear();
  } else if (to == STOPPED || to == STOPPING) {
    // STOPPING usually closes the attempt, and a following STOPPED then finds none and writes
    // nothing.
    if (!attempt_.empty()) stop(why.starts_with("the user") ? "user" : "system", "", "");
    next_trigger_.clear();
    next_parent_.clear();
  }
}

void diagWriter::step(const windowsfsm::Observation& o) {
  if (attempt_.empty()) return;
  if (o.Step == "configure-engine") {
    engine_at_ = o.At;
    diagEv cand;
    cand.stage = "CANDIDATE_START";
    cand.path = ladderPath(o);
    cand.config = docIdentity(o);
    add(std::move(cand));
    diagEv tun;
    tun.stage = "TUNNEL_START";
    tun.path = ladderPath(o);
    add(std::move(tun));
  } else if (o.Step == "handshake") {
    diagEv ev;
    ev.stage = "TUNNEL_UP";
    ev.path = ladderPath(o);
    ev.result = result();
    ev.result->success = true;
    // Timed only when this attempt configured the engine and the clock has not gone backwards
    // since. Configured at 100 ms with the handshake at 350 ms gives 250.
    if (engine_at_ && !engine_at_->After(o.At)) ev.result->duration_ms = o.At.Sub(*engine_at_).ns / base::Millisecond.ns;
    add(std::move(ev));
  }
}

void diagWriter::carry(const windowsfsm::Observation& o) {
  if (attempt_.empty()) return;
  diagEv ev;
  ev.stage = "CARRY_PROOF";
  ev.path = ladderPath(o);
  ev.config = docIdentity(o);
  diagjournal::ResultRec r = result();
  r.duration_ms = o.CarryMs;
  if (o.CarryFull) {
    r.proof_kind = "win_full_carry";
    diagjournal::CarryChecks c;
    c.small_https = diagCheckWord(o.CarryChecks, "smallHttps");
    c.body_64kib = diagCheckWord(o.CarryChecks, "body64KiB");
    c.body_1mib = diagCheckWord(o.CarryChecks, "body1MiB");
    c.dns_tunnel = diagCheckWord(o.CarryChecks, "dnsTunnel");
    c.egress_v4 = diagCheckWord(o.CarryChecks, "egressV4");
    c.egress_v6 = diagCheckWord(o.CarryChecks, "egressV6");
    c.recheck60s = diagCheckWord(o.CarryChecks, "recheck60s");
    c.dns_leak = diagCheckWord(o.CarryChecks, "dnsLeak");
    r.checks = c;
    // A neutral run leaves success and carry_proof unset, so it reads neither as a pass nor as a
    // failure.
    if (o.CarryNeutral) {
      r.neutral = true;
    } else {
      r.success = o.CarryOK;
      r.carry_proof = o.CarryOK;
    }
  } else {
    r.success = o.CarryOK;
    r.carry_proof = o.CarryOK;
    r.proof_kind = "win_fast_64k";
    if (!o.CarryOK) r.failure_class = "CARRY_STALL";
  }
  ev.result = r;
  add(std::move(ev));
}

// The way in for the machine: takes the lock that step, transition and carry rely on, then sorts
// by kind.
void diagWriter::Observe(const windowsfsm::Observation& o) {
  if (!j_) return;
  std::lock_guard lock(mu_);
  if (o.Kind == "step") {
    step(o);
  } else if (o.Kind == "transition") {
    transition(o);
  } else if (o.Kind == "carry") {
    carry(o);
  } else if (o.Kind == "network") {
    if (attempt_.empty() || !o.Invalidating) return;
    ++epoch_;
    diagEv ev;
    ev.stage = "NETWORK_CHANGED";
    ev.network = diagjournal::Network{};
    ev.network->kind = "unknown";
    ev.network->ip_family = "unknown";
    ev.network->network_epoch = epoch_;
    ev.network->changed_during_attempt = true;
    add(std::move(ev));
  }
  // "ladder" observations carry nothing the journal takes.
}

void diagWriter::Sync(bool ok, uint64_t generation, uint64_t revision, uint64_t publication, base::Duration took) {
  if (!j_) return;
  std::lock_guard lock(mu_);
  if (attempt_.empty()) return;
  diagEv ev;
  ev.stage = "CONFIG_SYNC_END";
  ev.result = result();
  ev.result->success = ok;
  ev.result->duration_ms = took.ns / base::Millisecond.ns;
  // The document's numbers are recorded only for a sync that worked; after a failure the arguments
  // are ignored.
  if (ok) {
    ev.config = diagjournal::Config{};
    ev.config->generation = generation;
    ev.config->revision = revision;
    ev.config->publication_revision = publication;
    ev.config->source = "synced";
  } else {
    ev.result->failure_class = "CONFIG_SYNC_FAIL";
  }
  add(std::move(ev));
}

std::string diagWriter::currentAttempt() {
  std::lock_guard lock(mu_);
  return attempt_;
}

int64_t diagWriter::refused() {
  std::lock_guard lock(mu_);
  return failed_;
}

std::shared_ptr<diagWriter> openServiceDiag(std::string_view data_dir, const LogFunc& log) {
  // The journal is written as SYSTEM: its folder is ours, never a link, before anything goes in.
  auto dir = EnsureDiagDir(data_dir);
  if (!dir) {
    if (log) log("diagnostics: the journal could not open, nothing is recorded: " + dir.error().message());
    return nullptr;
  }
  std::string err = mobile::DiagOpen(*dir, "windows", "service", NUMIR_VERSION, 0, osBuildString());
  if (!err.empty()) {
    if (log) log("diagnostics: the journal could not open, nothing is recorded: " + err);
    return nullptr;
  }
  auto q = std::make_unique<queuedSink>(newMobileSink());
  // Taken before the move, as the callback can be set only once the writer exists. The callback
  // holds a plain pointer: a shared one would make the writer own itself through its sink and
  // never be destroyed.
  queuedSink* queue = q.get();
  auto w = std::make_shared<diagWriter>(std::move(q), diagTrigger, log);
  queue->onRefused([raw = w.get()](const base::Error& e) { raw->refusedLater(e); });
  return w;
}

void noteUserConnect(base::Time at) { user_connect_ms.store(at.UnixMilli()); }

std::string diagTrigger(base::Time at) {
  int64_t cell = user_connect_ms.load();
  if (cell > 0 && at.UnixMilli() - cell < 60000) return "user";
  return "system";
}

// A non-empty outer kind decides alone, and the transport id is read only without one. "xhttp" is
// looked for before "xray", so an id with both is "xhttp"; an id with neither, even an empty one,
// is "awg".
std::string diagFamily(std::string_view outer_kind, std::string_view transport_id) {
  if (outer_kind == "ntls") return "ntls";
  if (outer_kind == "vision") return "xray";
  if (outer_kind == "xhttp") return "xhttp";
  if (!outer_kind.empty()) return "other";
  std::string t = base::LowerASCII(transport_id);
  if (contains(t, "xhttp")) return "xhttp";
  if (contains(t, "xray")) return "xray";
  return "awg";
}

std::string diagFailClass(std::string_view reason, std::string_view family) {
  std::string r = base::LowerASCII(reason);
  if (contains(r, "no handshake")) {
    if (family == "awg") return "AWG_FAIL";
    if (family == "ntls") return "NTLS_FAIL";
    if (family == "xray") return "XRAY_FAIL";
    if (family == "xhttp") return "XHTTP_FAIL";
    return "UNKNOWN";
  }
  if (contains(r, "stopped carrying")) return "CARRY_STALL";
  return "UNKNOWN";
}

// "held down" is tested first, so it outranks any earlier failure. last_fail is used only when the
// reason names no cause itself; a missing handshake in family "other" stays "UNKNOWN" whatever
// last_fail says.
std::string diagRecoveryClass(std::string_view reason, std::string_view last_fail, std::string_view family) {
  if (contains(reason, "held down")) return "ALL_CANDIDATES_DEAD";
  if (contains(reason, "stopped carrying") || contains(reason, "no handshake")) return diagFailClass(reason, family);
  if (!last_fail.empty()) return std::string(last_fail);
  return "UNKNOWN";
}

// n counts bytes. A text that fits is returned unchanged; a longer one loses bytes from its end
// until what is left is valid UTF-8, possibly nothing.
std::string cutLabel(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view cut = text.substr(0, n);
  while (!cut.empty() && !base::ValidUTF8(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

}  // namespace numir::service
