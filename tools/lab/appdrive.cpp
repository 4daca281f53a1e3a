// appdrive: the desktop app's real core (its start-up, poller, pages, map and tray model) over
// the suites' recording shell and the host's control-socket client, against the lab's running
// service. Test-only, never shipped. Input goes in as a user's does, through the names the
// page exposes to UI Automation; what the app shows comes back from its own areas, painted
// into display lists that tools/refrender turns into PNGs.
//   appdrive SOCKET ROAMING OUTDIR        then one command a line on stdin:
//     wait TEXT [MS]     until an element's name holds TEXT (default 10000 ms)
//     gone TEXT [MS]     until no element's name holds TEXT
//     click NAME         UI Automation's Invoke of the element named NAME (else the first whose
//                        name starts with it): its area's click, on the window thread
//     tree               the automation tree: role, enabled, name per element
//     paint TEXT         the texts the first area whose name holds TEXT paints
//     shot STEP          the frame as OUTDIR/app-STEP.{txt,png} and its tree as app-STEP.uia.txt
//     tray               the tray model: tip and icon state
//     view               the app's own view: kind, phase, reachable, live and selected place
//     idle S             S seconds untouched: frame wake-ups, ticks, page builds, CPU, RSS
//     quit               ends the message loop (the app saves and stops as on Windows)
// Every answer ends with one line starting "ok " or "err "; lines before it start "| ".
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/status/model.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsui/uia.h"

using namespace numir::app;
namespace base = numir::base;
namespace ipc = numir::windowsipc;
namespace ui = numir::windowsui;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The frame clock's system: a monotonic counter, no compositor grid, and the waitable timer and
// window timer as deadlines the loop keeps.
struct loopPace : paceSystem {
  std::optional<Clock::time_point> once;
  int every_ms = 0;
  Clock::time_point next_every{};
  double qpf() override { return 1e9; }
  int64_t counter() override { return Clock::now().time_since_epoch().count(); }
  // A compositor at 60 Hz whose last vertical blank is on the counter's 1/60 s grid.
  dwmTiming dwmClock() override {
    int64_t now = counter(), period = 1000000000 / 60;
    return {now - now % period, uint64_t(now / period), true, 60};
  }
  uint64_t processCycles() override {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  }
  void frameAt(base::Duration ahead) override {
    once = Clock::now() + std::chrono::nanoseconds(ahead.Nanoseconds());
  }
  void cancelFrameAt() override { once.reset(); }
  void setFrameTimer(int ms) override {
    every_ms = ms;
    next_every = Clock::now() + std::chrono::milliseconds(ms);
  }
  void killFrameTimer() override { every_ms = 0; }
  void timerResolution(bool) override {}
  int64_t wallMs() override { return base::SystemClock().Now().UnixMilli(); }
};

struct labShell : shell_testing::RecordingShell {
  using RecordingShell::RecordingShell;
  App* app = nullptr;
  loopPace pace;
  // The command queue the stdin reader fills; it outlives the shell (the reader is never joined).
  struct queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool done = false;
  };
  static queue& q() {
    static queue* q = new queue;
    return *q;
  }
  std::mutex& mu = q().mu;
  std::condition_variable& cv = q().cv;
  std::deque<std::string>& lines = q().lines;
  bool& stdin_done = q().done;
  int tick_ms = 0;
  Clock::time_point next_tick{};
  int repaints = 0, paints = 0;

  base::Status createWindow(const windowSpec& spec) override {
    base::Status st = RecordingShell::createWindow(spec);
    if (st && app) app->setPaceSystem(pace);
    return st;
  }
  void setTick(int ms) override {
    RecordingShell::setTick(ms);
    if (ms != tick_ms) next_tick = Clock::now() + std::chrono::milliseconds(ms);
    tick_ms = ms;
  }
  bool post(std::function<void()> fn) override {
    RecordingShell::post(std::move(fn));
    cv.notify_all();
    return true;
  }
  animPorts windowPorts() {
    animPorts p;
    p.repaintRect = [this](Rect) { ++repaints; };
    p.paintNow = [this] { ++paints; };
    p.updatePending = [] { return false; };
    p.sizing = [] { return false; };
    return p;
  }
};

struct driver {
  driver(labShell& s, App& a, std::string o) : shell(s), app(a), out(std::move(o)) {}
  labShell& shell;
  App& app;
  std::string out;
  std::optional<Clock::time_point> clicked;
  int frames = 0, ticks = 0;
  // The page's title (its first text) at each change since the last click, with the ms.
  std::string titles, last_title;

  std::string title() {
    auto s = snap();
    for (const auto& e : s->elems)
      if (e.ctl == 50020) return shell_testing::plain(e.name);
    return "";
  }
  void traceTitle() {
    if (!clicked) return;
    std::string t = title();
    if (t == last_title) return;
    last_title = t;
    titles += base::Sprintf(", %s @%.0f", t, msSince(*clicked));
  }

  std::shared_ptr<const ui::uiaSnap> snap() {
    int focus = -1;
    for (size_t i = 0; i < shell.content.size(); ++i)
      if (shell.content[i] == shell.focused) focus = int(i);
    return ui::buildSnap(shell.content, focus, 0, shell.size.first, shell.size.second, 1, nullptr);
  }
  static std::string role(const ui::uiaElem& e) {
    return e.ctl == 50000 ? "button" : e.ctl == 50005 ? "link" : e.ctl == 50020 ? "text" : std::to_string(e.ctl);
  }
  bool has(std::string_view text) {
    auto s = snap();
    for (const auto& e : s->elems)
      if (shell_testing::plain(e.name).find(text) != std::string::npos) return true;
    return false;
  }
  // With rects: each element's rectangle in the client area after the name, "@x,y,w,h".
  std::string treeText(bool rects = false) {
    std::string t;
    auto s = snap();
    for (const auto& e : s->elems) {
      t += role(e) + (e.enabled ? "" : " disabled") + " | " + shell_testing::plain(e.name);
      if (rects) t += base::Sprintf(" @%d,%d,%d,%d", e.rect.X, e.rect.Y, e.rect.W, e.rect.H);
      t += "\n";
    }
    return t;
  }
  ui::AreaPtr areaWith(std::string_view text) {
    for (const auto& a : shell.content)
      if (a && !a->Hidden && shell_testing::plain(a->Says.empty() ? a->Name : a->Says).find(text) != std::string::npos)
        return a;
    return nullptr;
  }
  // What UI Automation's Invoke does: the element's area clicked on the window thread, when it
  // is a clickable element and enabled.
  std::string click(const std::string& name) {
    auto s = snap();
    const ui::uiaElem* hit = nullptr;
    for (const auto& e : s->elems)
      if (e.click && shell_testing::plain(e.name) == name) hit = hit ? hit : &e;
    for (const auto& e : s->elems)
      if (!hit && e.click && shell_testing::plain(e.name).starts_with(name)) hit = &e;
    if (!hit) return "err no clickable element named \"" + name + "\"";
    if (!hit->enabled) return "err \"" + name + "\" is not enabled";
    ui::AreaPtr a = hit->area.lock();
    if (!a || !a->Click) return "err \"" + name + "\" went";
    // Within the busy window after a command the power button takes no click; say so.
    bool busy = app.link().snap().busy;
    clicked = Clock::now();
    titles = title() + " @0";
    last_title = title();
    int64_t at = base::SystemClock().Now().UnixMilli();
    a->Click();
    view v = app.link().snap();
    return base::Sprintf("ok click %s at %d%s, %.0f ms on the window thread, then phase %s desiredOn %v",
                         shell_testing::plain(hit->name), at, busy ? " (the app was busy)" : "", msSince(*clicked),
                         v.st.phase, v.st.desiredOn);
  }
  // The page painted as the window paints it, area by area, with Direct2D's calls.
  std::string frameList() {
    std::string t = "height " + std::to_string(shell.content_height) + "\n";
    // The pinned areas (the top bar) paint over the page, as in the window.
    std::vector<size_t> order;
    for (bool pinned : {false, true})
      for (size_t i = 0; i < shell.content.size(); ++i)
        if (shell.content[i]->Pinned == pinned) order.push_back(i);
    for (size_t i : order) {
      const auto& a = *shell.content[i];
      t += "area " + std::to_string(i) + (a.Hidden ? " hidden" : "") + " name \"" + a.Name + "\"\n";
      if (!a.Paint) continue;
      map_testing::d2dCanvas d;
      a.Paint(d.c, false, false);
      for (const auto& l : d.res.calls)
        if (l.starts_with("Create ")) t += "  " + l + "\n";
      for (const auto& call : d.c.Calls()) t += "  " + call + "\n";
    }
    return t;
  }
  std::string paintTexts(std::string_view text) {
    ui::AreaPtr a = areaWith(text);
    if (!a) return "err no area holds \"" + std::string(text) + "\"";
    if (!a->Paint) return "ok " + shell_testing::plain(a->Name);
    ui::RecordingCanvas c;
    c.Reset(1);
    a->Paint(c, false, false);
    std::string got;
    // "Text x y w h TEXT BBGGRR [opacity] align size"
    static const std::regex line(R"(^TextA? -?[0-9.]+ -?[0-9.]+ -?[0-9.]+ -?[0-9.]+ (.*) [0-9A-F]{6}( [-+0-9.eNaInf]+)? \d+ [-+0-9.eNaInf]+$)");
    for (const auto& l : c.Calls()) {
      std::smatch m;
      if (std::regex_match(l, m, line)) got += (got.empty() ? "" : " / ") + shell_testing::plain(m[1].str());
    }
    return "ok " + got;
  }
  std::string shot(const std::string& step) {
    std::string stem = out + "/app-" + step;
    std::ofstream(stem + ".txt", std::ios::binary) << frameList();
    std::ofstream(stem + ".uia.txt", std::ios::binary) << treeText(true);
    const char* render = std::getenv("APPDRIVE_REFRENDER");
    if (render && *render) {
      // Painted beside the run, so that the loop keeps its pace.
      std::string cmd = "/usr/bin/python3 '" + std::string(render) + "' '" + stem + ".txt' '" + stem + "' --size " +
                        std::to_string(shell.size.first) + "x" + std::to_string(shell.size.second) +
                        " --surface light >/dev/null 2>>'" + out + "/refrender.log' &";
      if (std::system(cmd.c_str()) != 0) return "err refrender did not start";
    }
    return "ok shot " + stem + ".png";
  }
  std::string viewText() {
    view v = app.link().snap();
    bKind k = bKindFor(v.reachable, v.st);
    std::string places;
    if (v.st.servers)
      for (const auto& l : v.st.servers->locations) places += (places.empty() ? "" : ",") + l.country;
    std::string selected = v.st.servers && !v.st.servers->selected.empty() ? v.st.servers->selected : "-";
    return base::Sprintf("ok view kind %d phase %s reachable %v desiredOn %v live %s selected %s places %s", int(k),
                         v.st.phase, v.reachable, v.st.desiredOn,
                         v.st.servers && v.st.servers->live ? v.st.servers->live->country : std::string("-"), selected,
                         v.st.servers ? (places.empty() ? "none" : places) : "no-servers");
  }
};

long rssKB() {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.starts_with("VmRSS:")) return std::atol(l.c_str() + 6);
  return 0;
}
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The message loop: posted work, the UI tick, the frame timer, and the commands.
base::Status loop(labShell& shell, App& app, driver& d) {
  app.onShowState();
  struct pending {
    std::string verb, arg;
    double ms = 0;
    Clock::time_point since;
  };
  std::optional<pending> waiting;
  bool idle_on = false;
  Clock::time_point idle_until{}, idle_slice{};
  int slice_frames = 0;
  std::string slices;
  int idle_frames = 0, idle_ticks = 0, idle_builds = 0, idle_repaints = 0;
  double idle_cpu = 0;
  long idle_rss = 0;
  Clock::time_point idle_from{};
  auto answer = [](const std::string& s) {
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  for (;;) {
    shell.runPosted();
    auto now = Clock::now();
    if (shell.tick_ms > 0 && now >= shell.next_tick) {
      shell.next_tick = now + std::chrono::milliseconds(shell.tick_ms);
      ++d.ticks;
      app.tick();
    }
    bool frame = false;
    if (shell.pace.once && now >= *shell.pace.once) {
      shell.pace.once.reset();
      frame = true;
    }
    if (shell.pace.every_ms > 0 && now >= shell.pace.next_every) {
      shell.pace.next_every = now + std::chrono::milliseconds(shell.pace.every_ms);
      frame = true;
    }
    if (frame) {
      ++d.frames;
      app.frame();
    }
    if (waiting) {
      bool want_gone = waiting->verb == "gone";
      bool seen = d.has(waiting->arg);
      double took = msSince(waiting->since);
      d.traceTitle();
      if (seen != want_gone) {
        answer(base::Sprintf("ok %s %.0f ms%s", waiting->verb, took,
                             d.clicked ? base::Sprintf(", %.0f ms from the click; titles since: %s", msSince(*d.clicked),
                                                       d.titles)
                                       : ""));
        waiting.reset();
      } else if (took > waiting->ms) {
        answer(base::Sprintf("err %s \"%s\" not within %.0f ms", waiting->verb, waiting->arg, waiting->ms));
        waiting.reset();
      }
    }
    // The frame wake-ups of each 10 s of the idle stretch, as the calm plan moves and rests.
    if (idle_on && now >= idle_slice) {
      slices += (slices.empty() ? "" : " ") + std::to_string(d.frames - slice_frames);
      slice_frames = d.frames;
      idle_slice += std::chrono::seconds(10);
    }
    if (idle_on && now >= idle_until) {
      double secs = msSince(idle_from) / 1000;
      answer(base::Sprintf("ok idle %.1f s: %d frame wake-ups (per 10 s: %s), %d ticks, %d page builds, %d repaints, "
                           "CPU %.0f ms (%.2f %% of one core), RSS %d -> %d kB",
                           secs, d.frames - idle_frames, slices, d.ticks - idle_ticks, shell.rebuilds - idle_builds,
                           shell.repaints - idle_repaints, cpuMs() - idle_cpu, (cpuMs() - idle_cpu) / (secs * 10),
                           idle_rss, rssKB()));
      idle_on = false;
    }
    std::string line;
    {
      std::unique_lock lock(shell.mu);
      if (!waiting && !idle_on && !shell.lines.empty()) {
        line = std::move(shell.lines.front());
        shell.lines.pop_front();
      } else if (!waiting && !idle_on && shell.stdin_done) {
        return base::Ok();
      } else {
        // The stdin reader and post() notify; a wait polls the page every 5 ms.
        auto until = Clock::now() + std::chrono::milliseconds(waiting ? 5 : 1000);
        if (shell.tick_ms > 0) until = std::min(until, shell.next_tick);
        if (shell.pace.once) until = std::min(until, *shell.pace.once);
        if (shell.pace.every_ms > 0) until = std::min(until, shell.pace.next_every);
        if (idle_on) until = std::min({until, idle_until, idle_slice});
        shell.cv.wait_until(lock, until, [&] {
          std::lock_guard p(shell.posted_mu);
          return !shell.posted.empty() || (!waiting && !idle_on && !shell.lines.empty());
        });
        continue;
      }
    }
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (verb == "wait" || verb == "gone") {
      double ms = 10000;
      // A trailing number is the time limit.
      if (size_t sp = arg.rfind(' '); sp != std::string::npos && arg.find_first_not_of("0123456789", sp + 1) == std::string::npos) {
        ms = std::atof(arg.c_str() + sp + 1);
        arg = arg.substr(0, sp);
      }
      waiting = pending{verb, arg, ms, Clock::now()};
    } else if (verb == "click") {
      answer(d.click(arg));
    } else if (verb == "tree") {
      std::istringstream t(d.treeText());
      int n = 0;
      for (std::string l; std::getline(t, l); ++n) answer("| " + l);
      answer("ok tree " + std::to_string(n) + " elements");
    } else if (verb == "paint") {
      answer(d.paintTexts(arg));
    } else if (verb == "shot") {
      answer(d.shot(arg));
    } else if (verb == "tray") {
      answer(base::Sprintf("ok tray icon %d tip %s", shell.icons_set.empty() ? -1 : shell.icons_set.back(), shell.tip));
    } else if (verb == "view") {
      answer(d.viewText());
    } else if (verb == "idle") {
      idle_from = Clock::now();
      idle_on = true;
      idle_slice = idle_from + std::chrono::seconds(10);
      slice_frames = d.frames;
      slices.clear();
      idle_until = idle_from + std::chrono::milliseconds(int64_t(std::atof(arg.c_str()) * 1000));
      idle_frames = d.frames, idle_ticks = d.ticks, idle_builds = shell.rebuilds, idle_repaints = shell.repaints;
      idle_cpu = cpuMs();
      idle_rss = rssKB();
    } else if (verb == "quit") {
      answer("ok quit");
      return base::Ok();
    } else if (!verb.empty()) {
      answer("err unknown command " + verb);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: appdrive SOCKET ROAMING OUTDIR\n");
    return 2;
  }
  std::string sock = argv[1], roaming = argv[2], out = argv[3];
  // A first start's intro is not what the lab looks at: the prefs say it was seen, once.
  if (!base::ReadFile(prefsPath(roaming))) {
    prefs p;
    p.first_run_seen = true;
    p.tray_hint = true;
    if (auto st = writePrefs(prefsPath(roaming), p); !st) {
      std::fprintf(stderr, "appdrive: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  int rc = 0;
  {
  shell_testing::Session session;
  labShell shell(session, roaming);
  shell.place = placed{100, 100, 960, 640, false};
  shell.size = {960, 640};
  mapMemo memo;
  App app(shell, base::SystemClock(), [sock](const base::Context& ctx, const ipc::Request& req) {
    ipc::ClientOptions o;
    o.address = sock;
    return ipc::CallReq(ctx, req, o);
  });
  shell.app = &app;
  wireProgram(app, memo, base::SystemClock());
  app.setAnimPorts(shell.windowPorts());
  driver d(shell, app, out);
  std::thread reader([] {
    auto& q = labShell::q();
    for (std::string l; std::getline(std::cin, l);) {
      std::lock_guard lock(q.mu);
      q.lines.push_back(l);
      q.cv.notify_all();
    }
    std::lock_guard lock(q.mu);
    q.done = true;
    q.cv.notify_all();
  });
  reader.detach();
  shell.on_run = [&] { return loop(shell, app, d); };
  rc = app.start({"numir-app.exe"});
  app.shutdown();
  }
  std::fflush(stdout);
  // The reader may still block on stdin: leave without waiting for it.
  std::_Exit(rc);
}
