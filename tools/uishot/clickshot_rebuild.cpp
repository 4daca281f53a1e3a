// Median and 95th percentile of a home page rebuild (App::rebuild) of the real app over the
// suites' recording shell, for a few sets of countries in the off and the connected kind:
// with the level decided afresh (the level memo and the first phase's memo emptied, so the
// level trials lay the door layer out again) and with both memos warm, as at a status that
// changes only the page; with no map level chosen by the user and with "world". Prints the
// level the page shows.
//   ninja -C <build> tools/uishot/clickshot_rebuild && <build>/tools/uishot/clickshot_rebuild
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "internal/base/os.h"
#include "internal/winart/winart.h"

using namespace numir::app;
namespace base = numir::base;
namespace ipc = numir::windowsipc;

namespace {

std::pair<double, double> medianP95(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

ipc::Status statusOf(const std::vector<std::string>& codes, bool connected) {
  ipc::Status st;
  st.phase = connected ? "connected" : "disconnected";
  st.protected_ = connected;
  st.desiredOn = connected;
  st.servers.emplace();
  for (size_t i = 0; i < codes.size(); ++i)
    st.servers->locations.push_back({codes[i] + "-" + std::to_string(i), codes[i], 1, true});
  st.servers->selected = codes[0] + "-0";
  if (connected) st.servers->live = ipc::ServerPlace{codes[0], 1};
  return st;
}

void measure(const std::string& name, const std::vector<std::string>& codes, const std::string& level_pref,
             bool connected, int runs) {
  auto dir = base::MkdirTemp("", "numir-rebuildbench-*");
  if (!dir) return;
  base::ManualClock clock;
  shell_testing::Session session;
  shell_testing::RecordingShell shell(session, *dir);
  shell.place = placed{100, 100, 960, 640, false};
  shell.size = {960, 640};
  prefs p;
  p.first_run_seen = true;
  p.tray_hint = true;
  p.map_level = level_pref;
  (void)writePrefs(prefsPath(*dir), p);
  ipc::Status st = statusOf(codes, connected);
  {
    mapMemo memo;
    App app(shell, clock, [&st](const base::Context&, const ipc::Request&) {
      ipc::Response r;
      r.v = 1;
      r.ok = true;
      r.status = st;
      return base::Result<ipc::Response>(r);
    });
    wireProgram(app, memo, clock);
    (void)app.start({"numir-app.exe"});
    app.onShowState();
    auto time = [&](bool fresh) {
      std::vector<double> ms;
      for (int i = 0; i < runs; ++i) {
        if (fresh) {
          memo.view.reset();
          app.doors().memo() = {};
        }
        auto t0 = std::chrono::steady_clock::now();
        app.rebuild();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      return medianP95(ms);
    };
    auto [fm, fp] = time(true);
    auto [wm, wp] = time(false);
    std::string level = "no layer";
    if (scenePtr s = app.homeScene(); s && s->layer)
      level = std::string(s->layer->lv.europe ? "region" : "world") + " step " + std::to_string(s->layer->lv.step) +
              (s->layer->lv.group ? " group" : "") + ", " + std::to_string(s->layer->beads.size()) + " doors";
    std::printf("%-26s %-6s %-9s %-30s afresh %7.2f / %7.2f ms   warm %5.2f / %5.2f ms\n", name.c_str(),
                level_pref.empty() ? "-" : level_pref.c_str(), connected ? "connected" : "off", level.c_str(), fm,
                fp, wm, wp);
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace

int main() {
  std::vector<std::string> sixty;
  const auto& all = numir::winart::CodeList();
  for (size_t i = 0; i < 60; ++i) sixty.push_back(all[i % all.size()]);
  const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
      {"4 countries", {"de", "nl", "fi", "us"}},
      {"14, Europe and the world", {"de", "nl", "be", "lu", "fr", "ch", "at", "cz", "it", "dk", "us", "jp", "nz", "is"}},
      {"60 locations", sixty},
  };
  std::printf("home rebuild, 960 x 640, median / p95 of 40 runs; the user's map level, the kind, the level shown\n");
  for (const auto& [name, codes] : sets)
    for (const char* pref : {"", "world"})
      for (bool connected : {false, true}) measure(name, codes, pref, connected, 40);
  return 0;
}
