// The servers screen's two heavy paths, timed (not a test):
//   view:  ServersViewJSON over a status book of 16 network contexts x 300 doors, with a
//          catalogue of 300 locations (one door each) and an issued rung per door;
//   sweep: one user sweep of 80 doors whose checks a fake answers at once, so what is timed
//          is the sweep's own work (plan, jobs, width, bookkeeping and the book's save).
//   serversbench [view rounds] [sweep rounds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/os.h"
#include "internal/routecheck/routecheck.h"
#include "internal/serverdir/serverdir.h"
#include "internal/serverstatus/book.h"
#include "mobile/board.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"

namespace {

using namespace numir;

class Quiet : public mobile::Logger {
 public:
  void Log(const std::string&) override {}
};

constexpr std::string_view kCtx =
    R"({"facts":{"transport":"wifi","ssid":"home","bssid":"00:11:22:33:44:55","hasV4":true},"netId":"att-1",)"
    R"("validated":true,"phase":"off"})";

serverdir::Catalogue catalogueOf(int doors, base::Time now) {
  serverdir::Catalogue k;
  k.SchemaVersion = serverdir::kSchemaVersion;
  k.Kind = std::string(serverdir::kKind);
  k.Revision = 7;
  k.IssuedAt = now.Add(-base::Hour);
  k.ExpiresAt = now.Add(24 * base::Hour);
  for (int i = 0; i < doors; ++i) {
    serverdir::Location l;
    l.ID = "loc_" + std::to_string(i);
    l.Country = i % 2 ? "DE" : "AT";
    l.N = i + 1;
    l.Nodes = {"n-" + std::to_string(i)};
    l.Available = true;
    k.Locations.push_back(std::move(l));
  }
  return k;
}

struct Rig {
  std::string dir;
  serverdir::Catalogue cat;
  mobile::issuedMap issued;
  std::atomic<int> checks{0};
  std::unique_ptr<mobile::Client> c;

  Rig(int doors, base::Time now) : cat(catalogueOf(doors, now)) {
    dir = *base::MkdirTemp("", "serversbench-*");
    for (int i = 0; i < doors; ++i) {
      const std::string n = "n-" + std::to_string(i);
      issued[n] = {{n, "k-" + std::to_string(i), ""}};
    }
    c = mobile::NewClientWithHooks(dir, std::make_shared<Quiet>(), mobile::clientHooks{.servers = [this](mobile::serversSeam& s) {
      s.catalogue = [this](base::Time) -> base::Result<std::optional<serverdir::Catalogue>> { return cat; };
      s.localMissing = [](base::Time) { return std::string(); };
      s.constraint = [this](base::Time t) {
        serverdir::Store store{dir, nullptr, ""};
        return serverdir::ConstraintFor([this]() -> base::Result<std::optional<serverdir::Catalogue>> { return cat; },
                                        t, store.Selection());
      };
      s.placeLeads = [](const serverdir::Constraint&) { return false; };
      s.issued = [this] { return issued; };
      s.peerWindow = [](std::string_view, base::Time) { return base::Duration{}; };
      s.fetch = [](const base::Context&, base::Time) -> base::Status { return base::Ok(); };
      s.salt = [] { return std::string("salt-1"); };
      s.offline = [](const base::Context&) -> base::Result<clientflow::Accepted> { return clientflow::Accepted{}; };
      s.profiles = [](const clientflow::Accepted&, std::string_view door)
          -> base::Result<std::vector<clientflow::Profile>> {
        clientflow::Profile p;
        p.TransportID = "k-" + std::string(door.substr(2));
        p.HandshakeBudgetMs = 5000;
        p.FirstHopAddrs = 1;
        return std::vector<clientflow::Profile>{p};
      };
      s.check = [this](const base::Context&, const routecheck::Rung&, const routecheck::Env&) {
        ++checks;
        routecheck::Result r;
        r.Outcome = checks % 7 ? "ok" : "no-answer";
        r.Stage = r.Outcome == "ok" ? "" : "tcp";
        return r;
      };
      s.sleep = [](const base::Context&, base::Duration) {};  // settle waits are not the sweep's work
    }});
  }
  ~Rig() {
    c.reset();
    (void)base::RemoveAll(dir);
  }
};

// A book of contexts x doors, the first context being the one viewed.
void writeBook(const Rig& rig, const std::string& viewed_key, int contexts, int doors, base::Time now) {
  serverstatus::Book book;
  const int64_t t = now.UnixMilli();
  for (int k = 0; k < contexts; ++k) {
    const std::string key = k == 0 ? viewed_key : "t=wifi;w=" + std::to_string(k) + ";e=" + std::to_string(k);
    auto& ctx = book.Contexts[key];
    ctx.Since = t - 3600000;
    ctx.Seen = t - 1000 * k;
    ctx.LastSweep = t - 60000;
    for (int i = 0; i < doors; ++i) {
      serverstatus::Door d;
      serverstatus::RungResult r;
      r.Family = "awg";
      r.Outcome = (i + k) % 5 ? "ok" : "no-answer";
      r.Stage = r.Outcome == "ok" ? "" : "handshake";
      r.At = t - 1000 * (i % 600);
      r.Ms = 300 + i;
      d.Rungs["k-" + std::to_string(i)] = r;
      if (r.Outcome == "ok") {
        d.OKAt = r.At;
      } else {
        d.Fails = 1;
        d.FirstFailAt = d.FailAt = r.At;
        d.FailKind = "handshake";
      }
      d.Seen = r.At;
      ctx.Doors["n-" + std::to_string(i)] = std::move(d);
    }
  }
  for (int i = 0; i < 40; ++i) book.Spent.push_back({t - 1000 * i, false});
  (void)base::WriteFile(rig.dir + "/" + std::string(serverstatus::kBookFile), book.Marshal(), 0600);
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

template <class F>
std::vector<double> timed(int rounds, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

void report(const char* what, const std::vector<double>& ms, const std::string& extra) {
  if (ms.empty()) return;
  std::printf("%s: median %.1f ms, min %.1f ms, max %.1f ms over %zu rounds%s\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size(), extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int view_rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int sweep_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  routecheck::Register();
  const base::Time now = base::SystemClock().Now();
  std::printf("load average at start: %.2f\n", loadAverage());

  {
    Rig rig(300, now);
    auto [sc, empty] = mobile::parseServersCtx(kCtx);
    writeBook(rig, rig.c->board(now, empty, sc).key, 16, 300, now);
    size_t bytes = base::ReadFile(rig.dir + "/" + std::string(serverstatus::kBookFile)).value_or("").size();
    size_t rows = 0, answer = 0;
    auto ms = timed(view_rounds, [&](int) {
      const std::string v = rig.c->ServersViewJSON(kCtx);
      answer = v.size();
      rows = 0;
      for (size_t p = v.find("\"status\":"); p != std::string::npos; p = v.find("\"status\":", p + 1)) ++rows;
    });
    report("view, 16 contexts x 300 doors", ms,
           ", book " + std::to_string(bytes) + " bytes, answer " + std::to_string(answer) + " bytes, " +
               std::to_string(rows) + " status members");
  }
  {
    int checked = 0;
    auto ms = timed(sweep_rounds, [&](int) {
      Rig rig(80, now);
      const std::string v = rig.c->CheckServersJSON(R"({"reason":"user","ctx":)" + std::string(kCtx) + "}");
      checked = rig.checks.load();
      if (v.find("\"error\"") != std::string::npos) std::printf("sweep error: %s\n", v.c_str());
    });
    report("sweep, 80 doors on a fake check", ms, ", " + std::to_string(checked) + " doors checked per sweep");
  }
  std::printf("load average at end: %.2f\n", loadAverage());
  return 0;
}
