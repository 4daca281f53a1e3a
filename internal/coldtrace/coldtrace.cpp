#include "internal/coldtrace/coldtrace.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "internal/base/stacks.h"

namespace numir::coldtrace {

namespace detail {

std::atomic<bool> enabled{false};

struct SpanState {
  std::string id, kind, detail;
  Instant began;
  base::Duration bound;
  std::mutex mu;
  std::string last = "enter";
  Instant last_at;
  // The task that opened the span or marked it last, and its stack at that moment: the
  // watchdog cannot take another task's stack, so a stall dump shows it from here.
  uint64_t task = 0;
  std::string task_stack;
  bool done = false;
  bool dumped = false;
};

}  // namespace detail

namespace {

using detail::SpanState;

const Instant process_start = std::chrono::steady_clock::now();
std::atomic<std::shared_ptr<const Sink>> sink;
std::atomic<uint64_t> span_counter{0};
std::atomic<int> dump_counter{0};
std::atomic<int> tick_counter{0};
std::atomic<bool> watchdog_disabled{false};
std::mutex open_mu;
std::set<std::shared_ptr<SpanState>>& OpenSet() {
  static std::set<std::shared_ptr<SpanState>> s;
  return s;
}
const char kTasksKey[] = "tasks";

base::Duration Since(Instant a, Instant b) {
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count());
}

void Emit(std::string_view line) {
  std::shared_ptr<const Sink> s = sink.load();
  if (s && *s) (*s)(line);
}

std::string SpanLine(const SpanState& s, Instant now, std::string_view stage, std::string_view text) {
  std::string line = base::Sprintf("R96 %s t=%s d=%s %s %s", s.id, Seconds(Since(now, process_start)),
                                   Seconds(Since(now, s.began)), s.kind, stage);
  if (!s.detail.empty()) line += " [" + s.detail + "]";
  if (!text.empty()) line += " " + std::string(text);
  return line;
}

class Watchdog {
 public:
  Watchdog()
      : thread_([](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          for (;;) {
            std::unique_lock lk(m);
            if (cv.wait_for(lk, st, kTick.Chrono(), [] { return false; })) return;
            if (st.stop_requested()) return;
            lk.unlock();
            Tick(std::chrono::steady_clock::now());
          }
        }) {}

 private:
  std::jthread thread_;
};

void StartWatchdog() {
  if (watchdog_disabled.load()) return;
  static Watchdog watchdog;
}

Span OpenSpan(std::string_view parent, std::string_view kind, std::string_view detail_text, base::Duration bound) {
  if (!detail::enabled.load(std::memory_order_relaxed)) return Span();
  uint64_t n = span_counter.fetch_add(1) + 1;
  std::string_view short_kind = kind;
  if (size_t sp = kind.find(' '); sp != std::string_view::npos && sp > 0) short_kind = kind.substr(0, sp);
  auto s = std::make_shared<SpanState>();
  s->id = std::string(short_kind) + "#" + std::to_string(n);
  if (!parent.empty()) s->id = std::string(parent) + "/" + s->id;
  s->kind = std::string(kind);
  s->detail = std::string(detail_text);
  s->bound = bound;
  s->began = s->last_at = std::chrono::steady_clock::now();
  s->task = base::CurrentThreadID();
  s->task_stack = base::CallerBacktrace();
  {
    std::lock_guard lk(open_mu);
    OpenSet().insert(s);
  }
  StartWatchdog();
  Emit(SpanLine(*s, s->began, "enter", ""));
  return Span(std::move(s));
}

}  // namespace

namespace detail {

void MarkText(SpanState& s, std::string_view stage, std::string text) {
  Instant now = std::chrono::steady_clock::now();
  const uint64_t task = base::CurrentThreadID();
  std::string stack = base::CallerBacktrace();
  {
    std::lock_guard lk(s.mu);
    s.last = std::string(stage);
    s.last_at = now;
    s.task = task;
    s.task_stack = std::move(stack);
  }
  Emit(SpanLine(s, now, stage, text));
}

std::string PairText(std::span<const std::string> v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i += 2) {
    if (!out.empty()) out += " ";
    out += i + 1 < v.size() ? v[i] + "=" + v[i + 1] : v[i];
  }
  return out;
}

}  // namespace detail

void SetEnabled(bool on) { detail::enabled.store(on); }
bool Enabled() { return detail::enabled.load(); }

void SetSink(Sink s) {
  sink.store(s ? std::make_shared<const Sink>(std::move(s)) : nullptr);
}

std::string Span::ID() const { return s_ ? s_->id : std::string(); }

void Span::End(const base::Error& err) const {
  if (!s_ || !detail::enabled.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lk(s_->mu);
    if (s_->done) return;
    s_->done = true;
  }
  {
    std::lock_guard lk(open_mu);
    OpenSet().erase(s_);
  }
  Emit(SpanLine(*s_, std::chrono::steady_clock::now(), "exit", err ? "err=" + err.message() : "ok"));
}

Span Root(std::string_view kind, std::string_view detail_text, base::Duration bound) {
  return OpenSpan("", kind, detail_text, bound);
}

Span Child(std::string_view parent_id, std::string_view kind, std::string_view detail_text, base::Duration bound) {
  return OpenSpan(parent_id, kind, detail_text, bound);
}

void Point(std::string_view name, std::string_view text) {
  if (!detail::enabled.load(std::memory_order_relaxed)) return;
  Emit(base::Sprintf("R96 . t=%s d=0ms %s point [%s]", Seconds(Since(std::chrono::steady_clock::now(), process_start)),
                     name, text));
}

namespace {
const base::ContextKey<std::string> ctx_key{"coldtrace span"};
}  // namespace

base::Context WithID(const base::Context& ctx, std::string_view id) {
  if (id.empty()) return ctx;
  return base::WithValue(ctx, ctx_key, std::string(id));
}

std::string IDOf(const base::Context& ctx) {
  const std::string* v = ctx.Value(ctx_key);
  return v ? *v : std::string();
}

std::vector<std::string> Open() {
  Instant now = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  std::lock_guard lk(open_mu);
  for (const auto& s : OpenSet()) {
    std::lock_guard sl(s->mu);
    out.push_back(base::Sprintf("%s %s open=%s bound=%s last=%s (%s ago) [%s]", s->id, s->kind,
                                Seconds(Since(now, s->began)), Seconds(s->bound), s->last,
                                Seconds(Since(now, s->last_at)), s->detail));
  }
  return out;
}

std::string Stacks() {
  // The list of every thread and the caller's own backtrace: other threads are never
  // suspended or signalled to unwind them.
  std::string out = "threads:\n" + base::ThreadList() + "caller:\n" + base::CallerBacktrace();
  if (out.size() > kDumpBytes) out.resize(kDumpBytes);
  return out;
}

namespace {

void DumpText(std::string_view reason, std::string text) {
  if (text.size() > kDumpBytes) text.resize(kDumpBytes);
  Emit(base::Sprintf("R96 DUMP begin %s %s=%d bytes=%d", reason, kTasksKey, base::LiveThreadCount(), text.size()));
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    pieces.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (size_t i = 0; i < pieces.size(); i += kDumpLinesPerLine) {
    std::string line = "R96 DUMP| ";
    for (size_t j = i; j < pieces.size() && j < i + kDumpLinesPerLine; ++j) {
      if (j > i) line += " ~ ";
      line += pieces[j];
    }
    Emit(line);
  }
  Emit("R96 DUMP end " + std::string(reason));
}

// The stalled task first, then every task with its line marked, then the watchdog's own
// stack.
std::string StallStacks(const SpanState& s, uint64_t task, const std::string& task_stack, const std::string& last,
                        base::Duration since_last) {
  std::string threads = base::ThreadList();
  const std::string line_start = "thread " + std::to_string(task) + " ";
  bool listed = false;
  for (size_t p = 0; p < threads.size();) {
    size_t nl = threads.find('\n', p);
    if (nl == std::string::npos) nl = threads.size();
    if (std::string_view(threads).substr(p, nl - p).starts_with(line_start)) {
      const std::string mark = " <- stalled: " + s.id;
      threads.insert(nl, mark);
      listed = true;
      break;
    }
    p = nl + 1;
  }
  std::string out = base::Sprintf("stalled task: thread %d, span %s, last stage %q %s ago%s\n", task, s.id, last,
                                  Seconds(since_last), listed ? "" : " (no longer running)");
  out += "its stack when it marked that stage:\n" + task_stack;
  out += "threads:\n" + threads + "caller:\n" + base::CallerBacktrace();
  return out;
}

}  // namespace

void Dump(std::string_view reason) {
  if (dump_counter.fetch_add(1) + 1 > kMaxDumps) return;
  DumpText(reason, Stacks());
}

std::string Deadline(const base::Context& ctx) {
  auto d = ctx.GetDeadline();
  if (!d) return "none";
  return Seconds(Since(*d, std::chrono::steady_clock::now()));
}

std::string Seconds(base::Duration d) {
  uint64_t mag = d.ns < 0 ? 0ull - static_cast<uint64_t>(d.ns) : static_cast<uint64_t>(d.ns);
  uint64_t ms = (mag + 500000) / 1000000;  // nearest millisecond
  return base::Sprintf("%s%d.%03ds", d.ns < 0 && ms > 0 ? "-" : "", ms / 1000, ms % 1000);
}

void Sweep(Instant now) {
  std::vector<std::shared_ptr<SpanState>> stalled;
  {
    std::lock_guard lk(open_mu);
    for (const auto& s : OpenSet()) {
      if (s->bound.ns <= 0) continue;
      std::lock_guard sl(s->mu);
      if (Since(now, s->began) > s->bound + kStallGrace && !s->dumped) {
        s->dumped = true;
        stalled.push_back(s);
      }
    }
  }
  for (const auto& s : stalled) {
    std::string last, task_stack;
    Instant last_at;
    uint64_t task = 0;
    {
      std::lock_guard sl(s->mu);
      last = s->last;
      last_at = s->last_at;
      task = s->task;
      task_stack = s->task_stack;
    }
    Emit(base::Sprintf("R96 STALL %s %s has been open %s (bound %s); last stage %q %s ago", s->id, s->kind,
                       Seconds(Since(now, s->began)), Seconds(s->bound), last, Seconds(Since(now, last_at))));
    if (dump_counter.fetch_add(1) + 1 > kMaxDumps) continue;
    DumpText("stall:" + s->id, StallStacks(*s, task, task_stack, last, Since(now, last_at)));
  }
}

void Tick(Instant now) {
  if (!detail::enabled.load()) return;
  Sweep(now);
  int n = tick_counter.fetch_add(1) + 1;
  if (n % kBeatEvery != 0) return;
  size_t open;
  {
    std::lock_guard lk(open_mu);
    open = OpenSet().size();
  }
  if (open == 0) return;
  std::string beat = base::Sprintf("R96 BEAT t=%s open=%d %s=%d", Seconds(Since(now, process_start)), open, kTasksKey,
                                   base::LiveThreadCount());
  Emit(beat);
  // Handed to the sink a second time, marked as coming through the app's own logger.
  Emit(beat + " (via the app's own logger)");
}

void DisableWatchdogForTest() { watchdog_disabled.store(true); }

void ResetForTest() {
  std::lock_guard lk(open_mu);
  OpenSet().clear();
  span_counter.store(0);
  dump_counter.store(0);
  tick_counter.store(0);
}

}  // namespace numir::coldtrace
