// Sanitizing one typical event and scanning one 2 KiB detail, per second on one core;
// the journal's Add (sanitize, CRC, append) per event and the compaction of a 2 MiB
// journal, and Begin on a journal at its limits, in a temporary directory.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/diagjournal/bundle.h"
#include "internal/diagjournal/ids.h"
#include "internal/diagjournal/sanitize.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/store.h"

using namespace numir::diagjournal;

namespace {

Event TypicalEvent() {
  Event e;
  e.schema_version = 4;
  e.attempt_id = "at_abcdefghijklmnopqrst";
  e.event_seq = 7;
  e.elapsed_ms = 1834;
  e.wall_time_coarse = "2025-03-07T14:05Z";
  e.stage = "TLS_END";
  e.origin = "service";
  e.network = Network{"wifi", "", "", false, "dual", 3, false, true, false, {}, {}, {}};
  e.path = Path{"n-abcdefghijklmnop", "nl", "xray", 443, "v4", 0, 2, "v2", "direct", "", "",
                false};
  e.result = ResultRec{};
  e.result->success = false;
  e.result->failure_class = "TLS_TIMEOUT";
  e.result->duration_ms = 12000;
  e.result->stage_reached = "TLS_START";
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


std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends events until seconds have passed; attempts are begun as the per-attempt limit
// requires. The file limit is out of reach, so no compaction runs.
double AddsPerSecond(const std::string& dir, const Event& typical) {
  Limits l;
  l.max_file_bytes = int64_t{1} << 40;
  l.max_bundle_bytes = 2 * 1024 * 1024;
  auto j = OpenWithClocks(dir, "windows", "2.0.8", 20008, "10.0.19045", l, JournalClocks{});
  if (!j) return 0;
  std::string id;
  size_t n = 0;
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto end = start + std::chrono::seconds(2);
  while (clock::now() < end) {
    if (n % 190 == 0) {
      id = NewAttemptID();
      if (!(*j)->Begin(id, "service", Header{}).has_value()) return 0;
    }
    if (!(*j)->Add(id, typical).has_value()) return 0;
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(clock::now() - start).count();
}

// A journal a little over 2 MiB, then the time of the compaction that opening runs.
double CompactionMs(const std::string& dir, const Event& typical, int64_t* bytes) {
  const auto path = std::filesystem::path(dir) / std::string(kJournalName);
  {
    Limits l;
    l.max_file_bytes = int64_t{1} << 40;
    auto j = OpenWithClocks(dir, "windows", "2.0.8", 20008, "10.0.19045", l, JournalClocks{});
    if (!j) return -1;
    std::string id;
    std::error_code ec;
    for (size_t n = 0; n == 0 || std::filesystem::file_size(path, ec) <= 2 * 1024 * 1024 + 4096; ++n) {
      if (n % 190 == 0) {
        id = NewAttemptID();
        if (!(*j)->Begin(id, "service", Header{}).has_value()) return -1;
      }
      if (!(*j)->Add(id, typical).has_value()) return -1;
    }
  }
  const std::string full = ReadAll(path);
  *bytes = static_cast<int64_t>(full.size());
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << full;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto j = Open(dir, "windows", "2.0.8", 20008, "10.0.19045");
    auto t1 = std::chrono::steady_clock::now();
    if (!j || std::filesystem::file_size(path) >= full.size()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Begin on a journal at its limits: 50 attempts of 40 events each under the default
// limits, then attempts begun with 40 events each for two seconds, so that retention
// rewrites the file as it would in use. The time of one Begin, averaged.
double BeginUs(const std::string& dir, const Event& typical) {
  auto j = OpenWithClocks(dir, "windows", "2.0.8", 20008, "10.0.19045", Limits{}, JournalClocks{});
  if (!j) return -1;
  auto attempt = [&](bool timed, std::chrono::steady_clock::duration* spent) {
    const std::string id = NewAttemptID();
    auto t0 = std::chrono::steady_clock::now();
    if (!(*j)->Begin(id, "service", Header{}).has_value()) return false;
    if (timed) *spent += std::chrono::steady_clock::now() - t0;
    for (int i = 0; i < 39; ++i) {
      if (!(*j)->Add(id, typical).has_value()) return false;
    }
    return true;
  };
  std::chrono::steady_clock::duration spent{};
  for (int a = 0; a < 50; ++a) {
    if (!attempt(false, &spent)) return -1;
  }
  size_t n = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (!attempt(true, &spent)) return -1;
    ++n;
  }
  return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(n);
}

// 50 attempts of 216 events each (the per-attempt limit with the room for closing
// events), then the time of one export fitted to a 2 MiB budget.
double BundleMs(const std::string& dir, const Event& typical, size_t* bytes) {
  Limits l;
  l.max_file_bytes = int64_t{64} << 20;
  l.max_bundle_bytes = 2 * 1024 * 1024;
  auto j = OpenWithClocks(dir, "windows", "2.0.8", 20008, "10.0.19045", l, JournalClocks{});
  if (!j) return -1;
  Event end;
  end.stage = "ATTEMPT_END";
  for (int a = 0; a < 50; ++a) {
    const std::string id = NewAttemptID();
    if (!(*j)->Begin(id, "service", Header{}).has_value()) return -1;
    for (int i = 0; i < 199; ++i) {
      if (!(*j)->Add(id, typical).has_value()) return -1;
    }
    for (int i = 0; i < 16; ++i) {
      if (!(*j)->Add(id, end).has_value()) return -1;
    }
  }
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = (*j)->BundleJSONWith(nullptr, std::nullopt);
    auto t1 = std::chrono::steady_clock::now();
    if (!text) {
      std::printf("export failed: %s\n", text.error().message().c_str());
      return -1;
    }
    *bytes = text->size();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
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

  std::random_device rd;
  const auto root = std::filesystem::temp_directory_path() / ("numir-diagbench-" + std::to_string(rd()));
  Event add = typical;
  add.schema_version = 0;
  add.attempt_id.clear();
  add.event_seq = 0;
  add.elapsed_ms = 0;
  add.wall_time_coarse.clear();
  const double adds = AddsPerSecond((root / "add").string(), add);
  std::printf("Add one typical event:      %.0f/s (%.1f us each)\n", adds, adds > 0 ? 1e6 / adds : 0);
  const double begin = BeginUs((root / "begin").string(), add);
  std::printf("Begin on a full journal:    %.1f us each (mean)\n", begin);
  int64_t bytes = 0;
  const double compaction = CompactionMs((root / "compact").string(), add, &bytes);
  std::printf("compact a %lld-byte journal: %.1f ms (best of 5)\n", static_cast<long long>(bytes), compaction);
  size_t bundleBytes = 0;
  const double bundle = BundleMs((root / "bundle").string(), add, &bundleBytes);
  std::printf("export 50 attempts x 216 events at 2 MiB: %.1f ms (best of 3), %zu bytes\n", bundle, bundleBytes);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return sink == 0 ? 1 : 0;
}
