// A full journal in a temporary directory, filled through the service's own diagnostics
// writer with connect attempts as the machine reports them; then the median and slowest of
// (a) one connect attempt's observations with the journal written in the call, on an empty and
// on a full journal, and through the service's queue, and (b) one full-size export build as
// the pipe's task makes it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/diagexport.h"
#include "internal/base/os.h"
#include "internal/diagjournal/ids.h"
#include "internal/windowsfsm/states.h"
#include "internal/windowsipc/proto.h"
#include "mobile/mobile.h"

using namespace numir;
using namespace numir::service;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct figures {
  double median = 0, slowest = 0;
};
figures of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

windowsfsm::Observation obs(base::Time at, std::string kind) {
  windowsfsm::Observation o;
  o.At = at;
  o.Kind = std::move(kind);
  o.Rungs = 3;
  o.NodeID = "n-abcdefghijklmnop";
  o.TransportID = "awg-main";
  o.OuterKind = "awg";
  return o;
}

// One attempt as the machine reports it: the road's transitions and steps, then a carry proof.
void attempt(diagWriter& w, base::Time& at) {
  auto tick = [&] { at = at.Add(37 * base::Millisecond); };
  for (const char* s : {"STARTING", "PROTECTING", "DISCOVERING", "CONNECTING"}) {
    auto o = obs(at, "transition");
    o.To = s;
    o.Why = "the user asked for a connection";
    w.Observe(o);
    tick();
  }
  for (const auto& step : windowsfsm::ConnectOrdering()) {
    auto o = obs(at, "step");
    o.Step = step;
    o.AppliedAt = at;
    w.Observe(o);
    tick();
  }
  auto c = obs(at, "transition");
  c.To = "CONNECTED";
  c.Why = "the handshake arrived";
  w.Observe(c);
  tick();
  auto p = obs(at, "carry");
  p.CarryOK = true;
  p.CarryMs = 412;
  w.Observe(p);
  tick();
  auto n = obs(at, "network");
  n.Invalidating = true;
  w.Observe(n);  // ends the attempt's session: the next attempt recovers
  tick();
}

}  // namespace

int main() {
  auto root = base::MkdirTemp(base::TempDir(), "exportbench-*");
  if (!root) return 1;
  const std::string data = *root;
  std::string err = mobile::DiagOpen(base::Join(data, "diag"), "windows", "service", "2.0.8", 0, "10.0.22631");
  if (!err.empty()) {
    std::fprintf(stderr, "the journal did not open: %s\n", err.c_str());
    return 1;
  }
  diagWriter w(newMobileSink(), [](base::Time) { return std::string("user"); }, [](std::string_view) {});
  base::Time at = base::SystemClock().Now();

  std::vector<double> fresh;
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    attempt(w, at);
    fresh.push_back(ms(Clock::now() - t0));
  }
  // Fill the journal to its limits: its 50 attempts, each with events whose details are long
  // (a support case after a bad day).
  std::string detail;
  for (int i = 0; detail.size() < 1200; ++i) detail += "tls handshake timeout after 12000ms tried=" + std::to_string(i) + " ";
  for (int a = 0; a < 50; ++a) {
    std::string id = diagjournal::NewAttemptID();
    if (std::string e = mobile::DiagBeginLinked(id, "system", ""); !e.empty()) {
      std::fprintf(stderr, "begin: %s\n", e.c_str());
      return 1;
    }
    for (int e = 0; e < 60; ++e) {
      std::string ev = R"({"stage":"NETWORK_CHANGED","detail":")" + detail + R"("})";
      if (std::string r = mobile::DiagEventJSON(id, ev); !r.empty()) {
        std::fprintf(stderr, "event: %s\n", r.c_str());
        return 1;
      }
    }
  }
  size_t bundle = mobile::DiagExportJSON().size();
  std::vector<double> full;
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    attempt(w, at);
    full.push_back(ms(Clock::now() - t0));
  }

  // The same through the queue the service puts between the writer and the journal.
  std::vector<double> queued;
  {
    auto q = std::make_unique<queuedSink>(newMobileSink());
    queuedSink* queue = q.get();
    diagWriter qw(std::move(q), [](base::Time) { return std::string("user"); }, [](std::string_view) {});
    for (int i = 0; i < 40; ++i) {
      auto t0 = Clock::now();
      attempt(qw, at);
      queued.push_back(ms(Clock::now() - t0));
      queue->flush();  // each attempt meets a quiet queue
    }
  }

  windowsipc::Status st;
  st.phase = "connected";
  st.desiredOn = true;
  st.protected_ = true;
  const winDiagBuild b = winDiagBuildFrom(mobile::ProvenanceJSON());
  std::vector<double> builds, bundles;
  size_t size = 0;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    std::string journal = mobile::DiagExportJSON();
    bundles.push_back(ms(Clock::now() - t0));
    auto doc = buildWinDiagExport(base::SystemClock().Now(), "{}", journal, boundaryScan, b,
                                  winDiagStatusFrom(st, "10.0.22631"));
    builds.push_back(ms(Clock::now() - t0));
    if (!doc) {
      std::fprintf(stderr, "the export did not build: %s\n", doc.error().message().c_str());
      return 1;
    }
    size = doc->size();
  }
  (void)base::RemoveAll(data);  // best effort

  const figures f0 = of(fresh), f1 = of(full), fq = of(queued), fb = of(builds), fj = of(bundles);
  std::printf("writer per connect attempt, empty journal: median %.2f ms, slowest %.2f ms (goal: under 5 ms)\n",
              f0.median, f0.slowest);
  std::printf("writer per connect attempt, full journal:  median %.2f ms, slowest %.2f ms (goal: under 5 ms)\n",
              f1.median, f1.slowest);
  std::printf("writer per connect attempt, queued (what the machine's step waits): median %.2f ms, slowest %.2f ms\n",
              fq.median, fq.slowest);
  std::printf("full-size export build (%zu bytes, journal bundle %zu bytes): median %.1f ms, slowest %.1f ms "
              "(goal: under 200 ms)\n",
              size, bundle, fb.median, fb.slowest);
  std::printf("  of which the journal's own bundle: median %.1f ms, slowest %.1f ms\n", fj.median, fj.slowest);
  return 0;
}
