// Traces of the slow first steps of a start: nested spans with stage marks, a watchdog
// that reports a span open well past its bound once (with a stack dump), and a heartbeat
// while spans are open. Off until switched on; while off, every call is one atomic read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace numir::coldtrace {

using Instant = std::chrono::steady_clock::time_point;
using Sink = std::function<void(std::string_view)>;

inline constexpr base::Duration kTick = 2 * base::Second;
inline constexpr base::Duration kStallGrace = 8 * base::Second;
inline constexpr int kBeatEvery = 5;
inline constexpr int kMaxDumps = 3;
inline constexpr size_t kDumpBytes = 1 << 20;
inline constexpr int kDumpLinesPerLine = 8;

void SetEnabled(bool on);
bool Enabled();
// Installs the sink; an empty function removes it.
void SetSink(Sink sink);

namespace detail {
struct SpanState;
extern std::atomic<bool> enabled;
void MarkText(SpanState& s, std::string_view stage, std::string text);
std::string PairText(std::span<const std::string> values);
}  // namespace detail

// A handle on one traced step; an empty handle makes every operation a no-op.
class Span {
 public:
  Span() = default;
  explicit operator bool() const { return s_ != nullptr; }
  // "" for an empty handle.
  std::string ID() const;

  // Values are formatted only when the span is present and tracing is on.
  template <class... V>
  void Mark(std::string_view stage, const V&... values) const {
    if (!s_ || !detail::enabled.load(std::memory_order_relaxed)) return;
    std::string text;
    if constexpr (sizeof...(V) > 0) {
      const std::string parts[] = {base::Sprintf("%v", values)...};
      text = detail::PairText(parts);
    }
    detail::MarkText(*s_, stage, std::move(text));
  }
  void End(const base::Error& err = base::Error()) const;

  // Made only by Root and Child.
  explicit Span(std::shared_ptr<detail::SpanState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::SpanState> s_;
};

Span Root(std::string_view kind, std::string_view detail, base::Duration bound);
Span Child(std::string_view parent_id, std::string_view kind, std::string_view detail, base::Duration bound);
void Point(std::string_view name, std::string_view text);

base::Context WithID(const base::Context& ctx, std::string_view id);
std::string IDOf(const base::Context& ctx);

std::vector<std::string> Open();
void Dump(std::string_view reason);
std::string Stacks();
std::string Deadline(const base::Context& ctx);

// Seconds with three decimals and an "s": 1.234s, -0.250s.
std::string Seconds(base::Duration d);

// One watchdog step at the given instant: sweep, and every 5th step a heartbeat.
void Tick(Instant now);
// Reports spans open beyond their bound and grace at the given instant.
void Sweep(Instant now);

// Test seam: keeps the watchdog task from starting, so that tests drive Tick themselves.
void DisableWatchdogForTest();
// Test seam: forgets open spans and restarts the span, tick and dump counters.
void ResetForTest();

}  // namespace numir::coldtrace
