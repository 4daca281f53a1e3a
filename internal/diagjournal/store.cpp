/*
 * Records the events of attempts in an append-only line file and keeps an in-memory index of the
 * attempts that file holds. The operations that touch the file or the index run under one mutex;
 * Begin, Add and attempts() first bring the index up to date with the file. Begin writes the
 * ATTEMPT_START that creates an attempt's index entry, and Add is refused until that entry exists.
 * Both go through appendLocked, which applies the limits, stamps, sanitizes and encodes the event,
 * writes it, and only then updates the index and the marks. Retention that failed is remembered in
 * retention_owed_ and tried again later, so it does not stop recording.
 */
#include "internal/diagjournal/store.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/diagjournal/sanitize.h"

namespace numir::diagjournal {

using base::Errorf;
using base::Fail;
using base::Ok;

namespace {

const base::Error ErrNoDirectory = base::NewError("diagjournal: no directory");
const base::Error ErrBadAttemptID = base::NewError("diagjournal: bad attempt id");
const base::Error ErrAttemptUsed = base::NewError("diagjournal: attempt id already used");
const base::Error ErrNoSuchAttempt = base::NewError("diagjournal: no such attempt");
const base::Error ErrStartThroughBegin = base::NewError("diagjournal: ATTEMPT_START goes through Begin");
const base::Error ErrUnknownStage = base::NewError("diagjournal: unknown stage");

// Picks the events that may use the extra room past the per-attempt limit: terminal stages, except
// those whose result carries a session proof. A proof can come many times in one attempt and would
// use up the room kept for its end.
bool ClosingEvent(const Event& e) {
  if (!IsTerminal(e.stage)) return false;
  return !(e.result && SessionProofKind(e.result->proof_kind));
}

}  // namespace

Journal::~Journal() = default;

// Runs body under the mutex and turns exceptions into error results, so R must be constructible
// from Fail. The mutex is not recursive: a body must call the Locked helpers, not a public method
// that locks again. Index changes made before a throw are not undone.
template <class F>
auto Journal::locked(F&& body) -> decltype(body()) {
  using R = decltype(body());
  std::lock_guard<std::mutex> g(mu_);
  // This build takes no file lock between processes: one process writes the journal.
  try {
    return body();
  } catch (const std::exception& e) {
    return R(Fail(Errorf("diagjournal: %s", e.what())));
  } catch (...) {
    return R(Fail(base::NewError("diagjournal: unknown fault")));
  }
}

Result<std::unique_ptr<Journal>> OpenWithClocks(std::string_view dir, std::string_view platform,
                                                std::string_view appVersion, int64_t buildNumber,
                                                std::string_view osVersion, Limits limits, JournalClocks clocks) {
  if (dir.empty()) return Fail(ErrNoDirectory);
  NUMIR_TRY_STATUS(base::MkdirAll(dir, 0700));
  // A max_attempts of zero or less replaces the whole struct, so the caller's other limits are
  // discarded with it.
  if (limits.max_attempts <= 0) limits = Limits{};
  // A bundle limit that is unset or larger than the file limit is lowered to the file limit. With
  // no file limit it stays as given.
  if (limits.max_file_bytes > 0 && (limits.max_bundle_bytes <= 0 || limits.max_bundle_bytes > limits.max_file_bytes)) {
    limits.max_bundle_bytes = limits.max_file_bytes;
  }
  std::unique_ptr<Journal> j(new Journal());
  j->dir_ = std::string(dir);
  j->path_ = base::Join(dir, kJournalName);
  j->marks_ = MarksStore(base::Join(dir, kMarksName));
  j->limits_ = limits;
  j->file_ = LineFile(j->path_, limits.max_line_bytes);
  // Another platform name leaves the field empty rather than storing the caller's text.
  if (platform == "android" || platform == "ios" || platform == "windows") j->meta_.platform = std::string(platform);
  j->meta_.app_version = SanitizeVersion(appVersion);
  j->meta_.build_number = (buildNumber < 0 || buildNumber > 1'000'000'000) ? 0 : buildNumber;
  j->meta_.os_version = SanitizeVersion(osVersion);
  JournalClocks sys = JournalClocks::System();
  // Each missing clock is filled on its own, so a caller may supply just one.
  if (!clocks.wall_ms) clocks.wall_ms = sys.wall_ms;
  if (!clocks.monotonic) clocks.monotonic = sys.monotonic;
  j->clocks_ = std::move(clocks);
  // A journal that cannot be read or rewritten now is kept as it is: an I/O error is
  // often passing (a scanner holding the file), and deleting would lose every attempt.
  // Opening goes on with what was read; retention is tried again at the next operation.
  (void)j->locked([&]() -> base::Status {
    base::Status st = j->refreshLocked();
    if (st) st = j->enforce(0, true);
    // A failed refresh leaves retention owed as well, because enforce was then not run.
    j->retention_owed_ = !st;
    return Ok();
  });
  return j;
}

Result<std::unique_ptr<Journal>> Open(std::string_view dir, std::string_view platform, std::string_view appVersion,
                                      int64_t buildNumber, std::string_view osVersion) {
  return OpenWithClocks(dir, platform, appVersion, buildNumber, osVersion, Limits{}, JournalClocks{});
}

// Does nothing unless an earlier pass failed, and clears the debt only on success. Begin and Add
// ignore the result, so an event is still recorded while retention keeps failing.
base::Status Journal::retryRetentionLocked() {
  if (!retention_owed_) return Ok();
  base::Status st = enforce(0, true);
  retention_owed_ = !st;
  return st;
}

base::Status Journal::Begin(std::string_view attemptId, std::string_view origin, const Header& header) {
  if (!ValidAttemptID(attemptId)) return Fail(ErrBadAttemptID);
  // These four fields come from the values fixed at open and overwrite whatever the caller put in
  // the header; the rest of the header is kept.
  Header h = header;
  h.platform = meta_.platform;
  h.app_version = meta_.app_version;
  h.build_number = meta_.build_number;
  h.os_version = meta_.os_version;
  return locked([&]() -> base::Status {
    NUMIR_TRY_STATUS(refreshLocked());
    (void)retryRetentionLocked();
    if (index_.by_id.contains(attemptId)) return Fail(ErrAttemptUsed);
    // A rewrite that cannot finish (another program holding the temporary, a refused
    // rename) leaves the journal as it was; the attempt is recorded all the same and the
    // rewrite is tried again at the next Begin. Failing here would lose every attempt for
    // as long as the cause lasts.
    const bool rewriteFailed = !enforce(1, false);
    if (rewriteFailed) {
      // The index is read again after the failed rewrite, so the duplicate check has to be
      // repeated against what it now holds.
      NUMIR_TRY_STATUS(refreshLocked());
      if (index_.by_id.contains(attemptId)) return Fail(ErrAttemptUsed);
    }
    Event e;
    e.stage = "ATTEMPT_START";
    e.attempt_id = std::string(attemptId);
    e.origin = std::string(origin);
    e.header = h;
    // After a failed rewrite kSkip keeps the size check from starting a second one in the same
    // call. Otherwise kQuiet is used, since the start is already on disk even if that rewrite
    // fails.
    return appendLocked(std::move(e), rewriteFailed ? SizeRewrite::kSkip : SizeRewrite::kQuiet);
  });
}

// An error does not prove that the event is absent: with kReport it may come from the size rewrite
// that follows a successful write. Success does not prove that it was written either, as events
// over a limit are dropped and counted.
base::Status Journal::Add(std::string_view attemptId, const Event& event) {
  if (event.stage == "ATTEMPT_START") return Fail(ErrStartThroughBegin);
  if (!IsStage(event.stage)) return Fail(ErrUnknownStage);
  return locked([&]() -> base::Status {
    NUMIR_TRY_STATUS(refreshLocked());
    (void)retryRetentionLocked();
    Event e = event;
    e.attempt_id = std::string(attemptId);
    return appendLocked(std::move(e), SizeRewrite::kReport);
  });
}

// Needs the mutex held and the index refreshed, because the sequence number and the limits are
// taken from the index.
base::Status Journal::appendLocked(Event e, SizeRewrite sizeRewrite) {
  // A file cut just before a line feed still holds that record whole: the line feed this
  // append writes first completes it, so it is noted before the new event is numbered.
  if (std::optional<Event> torn = file_.CompletedTorn()) index_.note(*torn, countedBytes(*torn));
  auto it = index_.by_id.find(e.attempt_id);
  const bool start = e.stage == "ATTEMPT_START";
  if (start && it != index_.by_id.end()) return Fail(ErrAttemptUsed);
  if (!start && it == index_.by_id.end()) return Fail(ErrNoSuchAttempt);
  AttemptIdx* idx = start ? nullptr : &it->second;

  // With a limit of 200 an ordinary event is dropped once 200 are indexed, while a closing event
  // is still taken up to the 216th.
  if (idx && idx->events >= limits_.max_events_per_attempt &&
      !(ClosingEvent(e) && idx->events < limits_.max_events_per_attempt + 16)) {
    idx->dropped++;
    return Ok();
  }

  AttemptStart as;
  if (idx) as = AttemptStart{idx->start_ms, idx->start_mono};
  stampEnvelope(clocks_, e, idx ? &as : nullptr);
  e.schema_version = kSchemaVersion;
  // Numbering follows the highest number seen, not the count of events: after lines numbered 1 and
  // 9 the next event gets 10.
  e.event_seq = idx ? idx->last_seq + 1 : 1;
  // The drop count otherwise lives only in memory. Putting it in a terminal record lets
  // Index::note recover it when the file is read from the start.
  if (idx && idx->dropped > 0 && IsTerminal(e.stage)) {
    if (!e.result) e.result.emplace();
    e.result->dropped_events = idx->dropped;
  }
  // This comes after the last caller field is set and before encoding, so the file, the index and
  // the marks all take the sanitized values.
  sanitizeEvent(e);
  clearCarryLevel(e);

  auto line = file_.Encode(e);
  if (!line) {
    // A record that does not fit is dropped and counted; one that cannot be encoded at
    // all is the caller's to hear about.
    if (!base::Is(line.error(), ErrRecordTooLarge)) return Fail(line.error());
    if (idx) idx->dropped++;
    return Ok();
  }

  // The index is updated only after the write succeeds, so a failed append uses up no sequence
  // number.
  NUMIR_TRY(LineFile::TornEnd torn, file_.Append(*line));
  if (torn == LineFile::TornEnd::kForeign) {
    index_.foreign++;
  } else if (torn == LineFile::TornEnd::kCorrupt) {
    // Damage makes the next retention check rewrite the file.
    index_.corrupt++;
  }
  index_.note(e, static_cast<int64_t>(line->size()));
  // The entry is looked up after note has run, so an event without a config is passed on with the
  // revision and digest its attempt reported earlier.
  std::optional<MarksStore::ConfigRef> config;
  if (auto it = index_.by_id.find(e.attempt_id); it != index_.by_id.end()) {
    config = MarksStore::ConfigRef{it->second.rev, it->second.digest};
  }
  marks_.note(e, config);
  if (sizeRewrite == SizeRewrite::kSkip || limits_.max_file_bytes <= 0 || file_.Size() <= limits_.max_file_bytes) {
    return Ok();
  }
  // Nothing is reserved here, since the new line is already counted in the file.
  base::Status rewritten = enforce(0, false);
  if (sizeRewrite == SizeRewrite::kQuiet) return Ok();
  return rewritten;
}

void Journal::Index::note(const Event& e, int64_t lineBytes) {
  if (e.stage == "ATTEMPT_START") {
    // The first start wins. A repeated one adds only its bytes and changes neither the event count
    // nor the numbering.
    if (auto it = by_id.find(e.attempt_id); it != by_id.end()) {
      it->second.bytes += lineBytes;
      return;
    }
    AttemptIdx idx;
    idx.id = e.attempt_id;
    idx.start_ms = e.t;
    idx.start_mono = e.m;
    idx.last_seq = e.event_seq;
    idx.events = 1;
    idx.bytes = lineBytes;
    // A start with no header counts as automatic too.
    idx.churn = !e.header || e.header->trigger != "user";
    if (e.result) idx.dropped = e.result->dropped_events;
    if (e.config) {
      idx.rev = e.config->revision;
      idx.digest = e.config->doc_digest;
    }
    by_id.emplace(e.attempt_id, std::move(idx));
    order.push_back(e.attempt_id);
    return;
  }
  auto it = by_id.find(e.attempt_id);
  // An event read before its attempt's start is left out of the index.
  if (it == by_id.end()) return;
  AttemptIdx& idx = it->second;
  idx.last_seq = std::max(idx.last_seq, e.event_seq);
  idx.events++;
  idx.bytes += lineBytes;
  if (e.stage == "CONNECTED") idx.connected = true;
  // The recorded counts are running totals, so the largest is kept and they are not added: several
  // closing records that each say 2 still mean 2.
  if (e.result) idx.dropped = std::max(idx.dropped, e.result->dropped_events);
  if (e.stage == "ATTEMPT_END") idx.ended = true;
  if (e.config) {
    // Revision 0 and an empty digest mean not given, so each keeps its earlier value independently
    // of the other.
    if (e.config->revision != 0) idx.rev = e.config->revision;
    if (!e.config->doc_digest.empty()) idx.digest = e.config->doc_digest;
  }
}

int64_t Journal::countedBytes(const Event& e) const {
  auto line = file_.Encode(e);
  return line ? static_cast<int64_t>(line->size()) : 0;
}

// Collects the drop counts of attempts that have not ended, which the file may not hold yet, so
// that rebuilding the index does not lose them.
std::map<std::string, int64_t> Journal::inFlightDropped() const {
  std::map<std::string, int64_t> saved;
  for (const auto& [id, idx] : index_.by_id) {
    if (idx.dropped > 0 && !idx.ended) saved[id] = idx.dropped;
  }
  return saved;
}

void Journal::restoreDropped(const std::map<std::string, int64_t>& saved) {
  for (const auto& [id, n] : saved) {
    auto it = index_.by_id.find(id);
    if (it != index_.by_id.end() && !it->second.ended) it->second.dropped = std::max(it->second.dropped, n);
  }
}

// The first callback resets the index when the file must be read from the start; the second takes
// each newly read line. When only appended lines are read, saved stays empty and the restore
// changes nothing.
base::Status Journal::refreshLocked() {
  std::map<std::string, int64_t> saved;
  base::Status st = file_.Refresh(
      [&] {
        // The counts must be taken before the index is replaced on the next line.
        saved = inFlightDropped();
        index_ = Index{};
      },
      [&](const LineRead& l) {
        if (l.too_long) {
          // Blank lines and lines of spaces are not counted as damage.
          if (l.has_text) index_.corrupt++;
          return;
        }
        DecodedLine d = LineFile::Decode(l.line);
        if (d.kind == LineKind::kValid) {
          index_.note(d.event, countedBytes(d.event));
        } else if (d.kind == LineKind::kForeign) {
          index_.foreign++;
        } else if (l.has_text) {
          index_.corrupt++;
        }
      });
  // This runs even if the refresh failed, because the index may already have been reset by then.
  restoreDropped(saved);
  return st;
}

base::Status Journal::eachRecord(const std::function<base::Status(const Event&)>& fn) {
  return locked([&] { return file_.Each(fn); });
}

// Returns the events in file order without refreshing the index, including those whose attempt has
// no start.
Result<std::vector<Event>> Journal::readAll() {
  return locked([&]() -> Result<std::vector<Event>> {
    std::vector<Event> out;
    NUMIR_TRY_STATUS(file_.Each([&](const Event& e) -> base::Status {
      out.push_back(e);
      return Ok();
    }));
    return out;
  });
}

Result<AttemptsRead> Journal::attempts() {
  return locked([&] { return attemptsLocked(); });
}

Result<AttemptsRead> Journal::attemptsLocked() {
  // The index keeps counts, not events: they are read from the file once the index is
  // current (for a journal this process wrote, a refresh opens and stats it) and retention
  // has run, so that an export shows what the file keeps.
  NUMIR_TRY_STATUS(refreshLocked());
  AttemptsRead out;
  // The counts are taken before enforce, whose rewrite removes the damaged and newer-schema lines.
  out.corrupt = index_.corrupt;
  out.foreign = index_.foreign;
  retention_owed_ = false;
  if (auto st = enforce(0, true); !st) {
    // Export what the file holds; retention is tried again next time.
    retention_owed_ = true;
  }
  NUMIR_TRY_STATUS(file_.Each([&](const Event& e) -> base::Status {
    auto it = out.events.find(e.attempt_id);
    if (it == out.events.end()) {
      // The first start in file order opens an attempt; its events found earlier are skipped even
      // if the start follows.
      if (e.stage != "ATTEMPT_START") return Ok();
      out.order.push_back(e.attempt_id);
      it = out.events.emplace(e.attempt_id, std::vector<Event>{}).first;
    }
    it->second.push_back(e);
    return Ok();
  }));
  for (auto& [id, evs] : out.events) {
    // The sort is stable, so events with equal numbers stay in file order.
    std::stable_sort(evs.begin(), evs.end(), [](const Event& a, const Event& b) { return a.event_seq < b.event_seq; });
  }
  return out;
}

Result<Journal::Snapshot> Journal::snapshot() {
  return locked([&]() -> Result<Snapshot> {
    Snapshot s;
    NUMIR_TRY(s.read, attemptsLocked());
    s.marks = marks_.read().marks;
    s.wall_ms = clocks_.wall_ms();
    return s;
  });
}

Result<Marks> Journal::marks() {
  return locked([&]() -> Result<Marks> { return marks_.read().marks; });
}

// Returns -1 for an unknown attempt, which keeps it apart from a real count of 0.
int64_t Journal::IndexView::events(std::string_view id) const {
  auto it = counts.find(id);
  return it == counts.end() ? -1 : it->second.first;
}

int64_t Journal::IndexView::dropped(std::string_view id) const {
  auto it = counts.find(id);
  return it == counts.end() ? -1 : it->second.second;
}

// Does not refresh, so it shows the index as the last operation left it.
Journal::IndexView Journal::indexForTesting() {
  std::lock_guard<std::mutex> g(mu_);
  IndexView v;
  v.size = file_.Size();
  v.tail_ok = file_.TailOK();
  v.corrupt = index_.corrupt;
  v.foreign = index_.foreign;
  v.order = index_.order;
  for (const auto& [id, idx] : index_.by_id) v.counts[id] = {idx.events, idx.dropped};
  return v;
}

}  // namespace numir::diagjournal
