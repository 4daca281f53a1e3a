// The diagnostics writer: the machine's observer, which turns its transitions, steps and
// network changes into connect attempts and journal events, and the helpers around the
// journal (its opening in the data directory, the user's last connect request, the family
// and failure-class words, a UTF-8-safe cut).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/numir-windows-service/service.h"
#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/diagjournal/event.h"
#include "internal/windowsfsm/machine.h"

namespace numir::service {

// Where the writer's events go: the journal through the portable interface in the service.
class diagSink {
 public:
  virtual ~diagSink() = default;
  virtual base::Status Add(std::string_view attempt_id, std::string_view event_json) = 0;
  virtual base::Status Begin(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id) = 0;
  virtual std::string NewID() = 0;
};

// The journal the portable interface holds open for this process.
std::unique_ptr<diagSink> newMobileSink();

// Another sink's writes on a task of its own, in the order they were made, so that the
// machine's step, which calls the writer under the machine's lock, never waits for the disk.
// Every call answers at once: a write the inner sink refuses later is told to refused; one
// made while limit writes wait is refused at once. Going, it writes what is queued first.
class queuedSink final : public diagSink {
 public:
  explicit queuedSink(std::unique_ptr<diagSink> inner, size_t limit = 4096);
  ~queuedSink() override;
  // Set before the first write.
  void onRefused(std::function<void(const base::Error&)> refused) { refused_ = std::move(refused); }
  base::Status Add(std::string_view attempt_id, std::string_view event_json) override;
  base::Status Begin(std::string_view attempt_id, std::string_view trigger, std::string_view parent_id) override;
  std::string NewID() override { return inner_->NewID(); }
  // Waits until every write made before the call has reached the inner sink.
  void flush();

 private:
  struct write {
    bool begin = false;
    std::string id, a, b;
  };
  base::Status push(write w);
  void run(std::stop_token stop);

  const std::unique_ptr<diagSink> inner_;
  const size_t limit_;
  std::function<void(const base::Error&)> refused_;
  std::mutex mu_;  // guards q_, queued_ and written_
  std::condition_variable_any cv_;
  std::deque<write> q_;
  uint64_t queued_ = 0, written_ = 0;
  std::jthread task_;  // last: it goes first
};

// One event as the journal decodes it.
struct diagEv {
  std::string stage;
  std::string origin;
  std::optional<diagjournal::Network> network;
  std::optional<diagjournal::Config> config;
  std::optional<diagjournal::Path> path;
  std::optional<diagjournal::ResultRec> result;
  std::string detail;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("stage", &diagEv::stage),
                      Field("origin", &diagEv::origin, OmitEmpty),
                      Field("network", &diagEv::network, OmitEmpty),
                      Field("config", &diagEv::config, OmitEmpty),
                      Field("path", &diagEv::path, OmitEmpty),
                      Field("result", &diagEv::result, OmitEmpty),
                      Field("detail", &diagEv::detail, OmitEmpty)};
  }
};

class diagWriter {
 public:
  using TriggerFunc = std::function<std::string(base::Time)>;
  diagWriter(std::unique_ptr<diagSink> sink, TriggerFunc trigger, LogFunc log);

  void Observe(const windowsfsm::Observation& o);
  ~diagWriter();
  void Sync(bool ok, uint64_t generation, uint64_t revision, uint64_t publication, base::Duration took);
  // A write that the journal refused after the call that made it had returned.
  void refusedLater(const base::Error& err);
  // Waits for the writes made so far to reach the journal (before an export reads it).
  void flush();
  std::string currentAttempt();
  int64_t refused();

 private:
  void begin(base::Time at);
  void end(std::string_view stage, const diagjournal::ResultRec& result, std::string_view next_trigger);
  void stop(std::string_view cls, std::string_view outcome, std::string_view next_trigger);
  void transition(const windowsfsm::Observation& o);
  void step(const windowsfsm::Observation& o);
  void carry(const windowsfsm::Observation& o);
  void add(diagEv ev);
  void note(const base::Error& err);
  static diagjournal::Path ladderPath(const windowsfsm::Observation& o);
  static std::optional<diagjournal::Config> docIdentity(const windowsfsm::Observation& o);

  std::mutex mu_;  // guards everything below and every call into the journal
  std::unique_ptr<diagSink> j_;
  TriggerFunc trigger_;
  LogFunc log_;
  std::string attempt_;
  bool connected_ = false;
  int64_t epoch_ = 0;
  base::Time started_at_;
  std::string next_trigger_, next_parent_;
  std::string last_fail_;
  int64_t failed_ = 0;
  std::optional<base::Time> engine_at_;  // when the open attempt configured the engine
};

// Opens the journal in "diag" inside the data directory; none (and one log line) when it
// cannot open.
std::shared_ptr<diagWriter> openServiceDiag(std::string_view data_dir, const LogFunc& log);

// The user's latest connect request, process-wide.
void noteUserConnect(base::Time at);
// "user" within 60 s after the latest connect request (or before it, after the clock was set
// back), else "system".
std::string diagTrigger(base::Time at);

std::string diagFamily(std::string_view outer_kind, std::string_view transport_id);
std::string diagFailClass(std::string_view reason, std::string_view family);
std::string diagRecoveryClass(std::string_view reason, std::string_view last_fail, std::string_view family);
std::string cutLabel(std::string_view text, size_t n);

}  // namespace numir::service
