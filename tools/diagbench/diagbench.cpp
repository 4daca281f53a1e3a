// Sanitizing one typical event and scanning one 2 KiB detail, per second on one core.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/diagjournal/sanitize.h"
#include "internal/diagjournal/scan.h"

using namespace numir::diagjournal;

namespace {

Event TypicalEvent() {
  Event e;
  e.schemaVersion = 4;
  e.attemptId = "at_abcdefghijklmnopqrst";
  e.eventSeq = 7;
  e.elapsedMs = 1834;
  e.wallTimeCoarse = "2025-03-07T14:05Z";
  e.stage = "TLS_END";
  e.origin = "service";
  e.network = Network{"wifi", "", "", false, "dual", 3, false, true, false, {}, {}, {}};
  e.path = Path{"n-abcdefghijklmnop", "nl", "xray", 443, "v4", 0, 2, "v2", "direct", "", "",
                false};
  e.result = ResultRec{};
  e.result->success = false;
  e.result->failureClass = "TLS_TIMEOUT";
  e.result->durationMs = 12000;
  e.result->stageReached = "TLS_START";
  e.detail = "tls handshake timeout after 12000ms to 203.0.113.7:443 tried=2 after=30s";
  return e;
}

std::string Detail2KiB() {
  std::string s;
  const char* parts[] = {"tls handshake timeout after 12000ms ", "to 203.0.113.7:443 ",
                         "via edge.example.net ", "peer 2001:db8::1 ", "tried=2 after=30s ",
                         "dns nxdomain ", "carry stall inner_silent "};
  for (size_t i = 0; s.size() < 2048; ++i) s += parts[i % std::size(parts)];
  s.resize(2048);
  return s;
}

template <class F>
double PerSecond(F&& f) {
  using clock = std::chrono::steady_clock;
  size_t n = 0;
  auto start = clock::now();
  auto end = start + std::chrono::seconds(2);
  while (clock::now() < end) {
    for (int i = 0; i < 50; ++i) f();
    n += 50;
  }
  double secs = std::chrono::duration<double>(clock::now() - start).count();
  return static_cast<double>(n) / secs;
}

}  // namespace

int main() {
  const Event typical = TypicalEvent();
  const std::string detail = Detail2KiB();
  size_t sink = 0;
  double sanitize = PerSecond([&] {
    Event e = typical;
    sanitizeEvent(e);
    sink += e.detail.size();
  });
  double scan = PerSecond([&] { sink += ScanString("detail", detail).size(); });
  std::printf("sanitize one typical event: %.0f/s\n", sanitize);
  std::printf("scan one 2 KiB detail:      %.0f/s\n", scan);
  return sink == 0 ? 1 : 0;
}
