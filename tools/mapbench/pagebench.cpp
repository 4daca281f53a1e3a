// Median and 95th percentile of the whole home page build of the program (the level decision
// with its trial layouts, phase 1 and phase 3 of the door layer, the notice and the cards) over
// the recording shell's fixed text measure, on statuses of 60 and 600 locations (more than ten
// of one region: the level decision takes the region level's grid), beside the
// 16.7 ms frame and the 4 ms goal of a layout:
//   cold      a new set of countries: the decision, its trials and the layout from nothing;
//   relayout  the decision kept, the door layouts from nothing (another window size's memos);
//   warm      a rebuild with nothing changed (every memo hits).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/map/phase3.h"
#include "internal/base/os.h"
#include "internal/winart/winart.h"

using namespace numir;
using namespace numir::app;

namespace {

void report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-44s p50 %9.3f ms  p95 %9.3f ms  (goal 4 ms, frame 16.7 ms)\n", what.c_str(), med, p95);
}

std::vector<double> timed(int runs, const std::function<void()>& before, const std::function<void()>& f) {
  std::vector<double> out;
  for (int r = 0; r < runs; r++) {
    before();
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

// Europe's countries first (the region's crowd), then the rest of the map's, n locations.
windowsipc::Status statusOf(int n, bool europeFirst) {
  std::vector<std::string> codes;
  for (const auto& c : winart::CodeList()) {
    std::string lc{char(std::tolower(c[0])), char(std::tolower(c[1]))};
    if (!europeFirst || winart::Region(lc) == "eu") codes.push_back(lc);
  }
  if (europeFirst)
    for (const auto& c : winart::CodeList()) {
      std::string lc{char(std::tolower(c[0])), char(std::tolower(c[1]))};
      if (winart::Region(lc) != "eu") codes.push_back(lc);
    }
  windowsipc::Status st;
  st.phase = "connected";
  st.servers.emplace();
  for (int i = 0; i < n; i++) {
    const std::string& c = codes[size_t(i) % codes.size()];
    st.servers->locations.push_back({c + "-" + std::to_string(i), c, 1, true});
  }
  st.servers->live = windowsipc::ServerPlace{codes[0], 1};
  return st;
}

}  // namespace

// pagebench [N...]: statuses of N locations only (60 and 600 without arguments).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {60, 600};
  auto dir = base::MkdirTemp("", "numir-pagebench-*");
  if (!dir) return 1;
  for (int n : sizes) {
    for (bool europe : {false, true}) {
      shell_testing::Session session;
      shell_testing::RecordingShell shell(session, *dir);
      base::Clock& clock = base::SystemClock();
      windowsipc::Status st = statusOf(n, europe);
      mapMemo memo;
      App app(shell, clock, [st](const base::Context&, const windowsipc::Request&) {
        windowsipc::Response r;
        r.v = 1;
        r.ok = true;
        r.status = st;
        return base::Result<windowsipc::Response>(r);
      });
      wireProgram(app, memo, clock);
      (void)app.start({"numir-app.exe", "--tray"});
      view v = app.link().snap();
      pageOut p = app.home().buildHome(960, 640, kKindConnected, v);
      const mapDoors* d = p.scene && p.scene->layer ? p.scene->layer.get() : nullptr;
      std::string tag = std::to_string(n) + (europe ? " europe first" : " world order");
      std::printf("%s: %d doors, %s, step %d, cellH %d\n", tag.c_str(), d ? int(d->beads.size()) : 0,
                  d && d->lv.europe ? "region level" : "world level", d ? d->step : -1, d ? d->cellH : 0);
      int runs = n <= 60 ? 15 : 3;
      auto forget = [&] {
        app.doors().memo() = {};
        app.doors().memo3() = {};
      };
      report(tag + " cold", timed(runs, [&] { memo.view.reset(); forget(); },
                                  [&] { (void)app.home().buildHome(960, 640, kKindConnected, v); }));
      report(tag + " relayout", timed(runs, forget, [&] { (void)app.home().buildHome(960, 640, kKindConnected, v); }));
      report(tag + " warm", timed(runs * 5, [] {}, [&] { (void)app.home().buildHome(960, 640, kKindConnected, v); }));
    }
  }
  (void)base::RemoveAll(*dir);
}
