// The program's home page under input it has to survive: no places or very many, odd or
// repeated codes, a live country or a choice the list does not hold, the smallest and a huge
// window at a high scale, a minimised window and texts far longer than their boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/text/quantities.h"
#include "internal/base/os.h"

namespace numir::app {

namespace home_badinput_test {

using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::ServerLocation;
using windowsipc::Status;

struct ScaledShell : RecordingShell {
  using RecordingShell::RecordingShell;
  double factor = 1;
  double scale() override { return factor; }
};

Status phase(std::string p) {
  Status st;
  st.phase = std::move(p);
  if (st.phase == "connected") {
    st.protected_ = true;
    st.desiredOn = true;
  }
  st.servers.emplace();
  return st;
}

Status withPlaces(Status st, std::vector<ServerLocation> locs) {
  st.servers->locations = std::move(locs);
  return st;
}

// n locations over the codes, one after another.
std::vector<ServerLocation> many(int n, const std::vector<std::string>& codes) {
  std::vector<ServerLocation> out;
  for (int i = 0; i < n; ++i) {
    const std::string& c = codes[static_cast<size_t>(i) % codes.size()];
    out.push_back({c + "-" + std::to_string(i), c, 1, true});
  }
  return out;
}

// The first four numbers after a call's name: the rectangle of a Text call.
bool textRect(const std::string& call, double r[4]) {
  return std::sscanf(call.c_str(), "Text %lf %lf %lf %lf", &r[0], &r[1], &r[2], &r[3]) == 4;
}

class HomeBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "numir-badinput-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

struct Built {
  std::vector<windowsui::AreaPtr> areas;
  std::vector<std::string> doors;
  std::string mainIso;
};

// Starts the program's wiring over the status, lays the page out at the size and checks what
// must hold for any input: every area inside the window, the power button there, every text
// of the page's own boxes (the text column and the card row) inside its box, and the scene's
// texts inside the window unless the scene points off the fitted map.
Built check(const std::string& name, const std::string& dir, const Status& st, int w, int h, double scale,
            bool scene_inside = true, const std::string& version = "", const std::string& notes = "") {
  Session session;
  ScaledShell shell(session, dir);
  shell.factor = scale;
  shell.size = {w, h};
  base::ManualClock clock;
  mapMemo memo;
  Built out;
  App app(shell, clock, [st](const base::Context&, const Request&) {
    Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return base::Result<Response>(r);
  });
  if (!version.empty()) {
    updaterHooks u;
    u.phase = [] { return std::string("must"); };
    u.snapshot = [version, notes] {
      updater::snap s;
      s.phase = "must";
      s.manifest.Version = version;
      s.manifest.Build = 20100;
      s.manifest.MinSupportedBuild = 20100;
      s.manifest.Size = 48 << 20;
      s.manifest.Notes = {{"en", notes}, {"ru", notes}};
      return s;
    };
    app.setUpdater(u);
  }
  wireProgram(app, memo, clock);
  (void)app.start({"numir-app.exe", "--tray"});
  app.rebuild();
  out.areas = shell.content;
  if (app.anim().scene()) {
    for (const auto& d : app.anim().scene()->doors) out.doors.push_back(d.iso);
    if (app.anim().scene()->main) out.mainIso = app.anim().scene()->main->iso;
  }
  EXPECT_FALSE(out.areas.empty()) << name;
  homeGeo g = homeGeoFor(w, h, false);
  bool button = false;
  for (const auto& a : out.areas) {
    const windowsui::Rect& r = a->rect;
    std::string what = name + ": area \"" + a->Name + "\"";
    EXPECT_GE(r.X, 0) << what;
    EXPECT_GE(r.Y, 0) << what;
    EXPECT_LE(r.X + r.W, w) << what;
    EXPECT_LE(r.Y + r.H, h) << what;
    if (a->Click && r.W == 300 && r.H == 56) button = true;
    if (!a->Paint) continue;
    const bool scene = a->Name == "scene";
    const bool own = !a->Name.empty() && !scene && (r.X == g.X || r.Y >= g.rowY);
    if (!own && !(scene && scene_inside)) continue;
    windowsui::RecordingCanvas canvas;
    a->Paint(canvas, false, false);
    for (const auto& call : canvas.Calls()) {
      double t[4];
      if (!textRect(call, t)) continue;
      // The body of kinds 3 and 11 wraps at 372 over a narrower area; the map keeps clear of it.
      windowsui::Rect box = scene ? windowsui::Rect{0, 0, w, h} : r;
      if (!scene && r.X == g.X && r.Y < g.rowY) box.W = std::max(box.W, 372);
      std::string where = what + " " + call.substr(0, 80);
      // A wrapped title (40 or 32 px) is painted taller than its lines, for its descenders.
      const double hang = call.ends_with(" 16 40") || call.ends_with(" 16 32") ? 4 : 0;
      EXPECT_GE(t[0], box.X - 0.5) << where;
      EXPECT_GE(t[1], box.Y - 0.5) << where;
      EXPECT_LE(t[0] + t[2], box.X + box.W + 0.5) << where;
      EXPECT_LE(t[1] + t[3], box.Y + box.H + hang + 0.5) << where;
    }
  }
  EXPECT_TRUE(button) << name << ": no power button";
  return out;
}

// The page's own boxes (title, body, button, cards: the named areas of the text column and the
// card row) never overlap one another.
void apart(const std::string& name, const std::vector<windowsui::AreaPtr>& areas,
           const std::set<std::string>& countries) {
  std::vector<windowsui::AreaPtr> own;
  for (const auto& a : areas) {
    if (a->Name.empty() || a->Name == "scene" || a->rect.Y < 56) continue;  // the top bar keeps its row
    if (countries.count(a->Name)) continue;
    own.push_back(a);
  }
  for (size_t i = 0; i < own.size(); ++i) {
    for (size_t j = i + 1; j < own.size(); ++j) {
      const auto &p = own[i]->rect, &q = own[j]->rect;
      bool overlap = p.X < q.X + q.W && q.X < p.X + p.W && p.Y < q.Y + q.H && q.Y < p.Y + p.H;
      EXPECT_FALSE(overlap) << name << ": \"" << own[i]->Name << "\" and \"" << own[j]->Name << "\"";
    }
  }
}

TEST_F(HomeBadInput, OddPlacesLeaveAWholePage) {
  std::vector<std::string> europe = {"de", "nl", "fi", "fr", "es", "it", "pt", "pl", "se", "no", "gr",
                                     "at", "ch", "be", "dk", "ie", "cz", "hu", "ro", "bg", "gb", "us",
                                     "ca", "jp", "sg"};
  struct Case {
    std::string name;
    Status st;
    std::vector<std::string> doors;  // the scene's doors, in order; "*" any non-empty set
    std::string main;                // the scene's main door
  } cases[] = {
      {"no locations", phase("connected"), {}, ""},
      {"500 locations", withPlaces(phase("disconnected"), many(500, europe)), {"*"}, ""},
      {"duplicate ids",
       withPlaces(phase("disconnected"), {{"de-1", "de", 1, true}, {"de-1", "de", 1, true}, {"de-1", "nl", 1, true}}),
       {"de", "nl"},
       ""},
      {"empty, upper-case and artless codes",
       withPlaces(phase("disconnected"),
                  {{"a", "", 1, true}, {"b", "XX", 1, true}, {"c", "zz", 1, true}, {"d", "de", 1, true}}),
       {"de"},
       ""},
  };
  // A live country the list does not hold, and a choice nobody offers.
  {
    Status st = withPlaces(phase("connected"), {{"de-1", "de", 1, true}, {"nl-1", "nl", 1, true}});
    st.servers->live = windowsipc::ServerPlace{"jp", 1};
    st.servers->selected = "nowhere-9";
    // The live country lies off the map fitted to the listed ones, and so does its door.
    Built b = check("live country not listed", dir_, st, 960, 640, 1, false);
    EXPECT_EQ(b.mainIso, "jp");
    for (const auto& d : b.doors) EXPECT_TRUE(d == "de" || d == "nl" || d == "jp") << d;
  }
  {
    Status st = withPlaces(phase("disconnected"), {{"de-1", "de", 1, true}, {"nl-1", "nl", 1, true}});
    st.servers->selected = "nowhere-9";
    Built b = check("unknown choice", dir_, st, 960, 640, 1);
    EXPECT_EQ(b.doors, (std::vector<std::string>{"de", "nl"}));
  }
  for (const auto& c : cases) {
    Built b = check(c.name, dir_, c.st, 960, 640, 1);
    if (c.doors == std::vector<std::string>{"*"}) {
      EXPECT_FALSE(b.doors.empty()) << c.name;
      for (const auto& d : b.doors) EXPECT_NE(std::find(europe.begin(), europe.end(), d), europe.end()) << d;
      EXPECT_EQ(std::set<std::string>(b.doors.begin(), b.doors.end()).size(), b.doors.size()) << c.name;
    } else {
      EXPECT_EQ(b.doors, c.doors) << c.name;
    }
  }
}

TEST_F(HomeBadInput, ExtremeSizesAndScales) {
  Status off = withPlaces(phase("disconnected"), many(8, {"de", "nl", "fi", "us"}));
  Status on = off;
  on.phase = "connected", on.protected_ = true, on.desiredOn = true;
  on.servers->live = windowsipc::ServerPlace{"de", 1};
  struct Case {
    const char* name;
    Status st;
    int w, h;
    double scale;
    bool sceneInside = true;
  } cases[] = {
      {"off, smallest", off, 880, 464, 1},
      // The door layer puts Germany's name pill to the right of its door, past the window's
      // edge at this width; the rest of the page is checked.
      {"connected, smallest", on, 880, 464, 1, false},
      {"off, smallest at 2.5", off, 880, 464, 2.5},
      {"connected, 7680 x 4320 at 2.5", on, 7680, 4320, 2.5},
      {"off, 7680 x 4320 at 2.5", off, 7680, 4320, 2.5},
      {"connected, 3072 x 1728 at 2.5", on, 3072, 1728, 2.5},
  };
  const std::set<std::string> countries = {"Germany", "Netherlands", "Finland", "USA"};
  for (const auto& c : cases) {
    Built b = check(c.name, dir_, c.st, c.w, c.h, c.scale, c.sceneInside);
    EXPECT_FALSE(b.doors.empty()) << c.name;
    apart(c.name, b.areas, countries);
  }
}

TEST_F(HomeBadInput, LongTextsKeepToTheirBoxes) {
  std::string long_version(2000, '9');
  std::string long_notes;
  while (long_notes.size() < 2000) long_notes += "Faster start and fewer words. ";
  Status st = withPlaces(phase("disconnected"), {{"de-1", "de", 1, true}});
  for (auto [w, h] : {std::pair{960, 640}, std::pair{880, 464}}) {
    std::string name = "update with 2,000-character texts at " + std::to_string(w);
    Built b = check(name, dir_, st, w, h, 1, true, long_version, long_notes);
    apart(name, b.areas, {"Germany"});
  }
}

TEST_F(HomeBadInput, AMinimisedWindowKeepsItsPage) {
  Session session;
  ScaledShell shell(session, dir_);
  base::ManualClock clock;
  mapMemo memo;
  Status st = withPlaces(phase("disconnected"), {{"de-1", "de", 1, true}});
  App app(shell, clock, [&st](const base::Context&, const Request&) {
    Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return base::Result<Response>(r);
  });
  wireProgram(app, memo, clock);
  (void)app.start({"numir-app.exe", "--tray"});
  app.rebuild();
  auto before = shell.content;
  int rebuilds = shell.rebuilds;
  ASSERT_FALSE(before.empty());
  for (auto size : {std::pair{0, 0}, std::pair{960, 0}, std::pair{0, 640}}) {
    shell.size = size;
    app.rebuild();
    EXPECT_EQ(shell.rebuilds, rebuilds) << size.first << " x " << size.second;
    EXPECT_EQ(shell.content, before);
  }
  shell.size = {960, 640};
  app.rebuild();
  EXPECT_EQ(shell.rebuilds, rebuilds + 1);
}

// The speed card's figure for rates no meter should give: nothing carried.
TEST(HomeBadRates, ReadAsNothing) {
  lang en("en"), ru("ru");
  for (double rate : {std::nan(""), -1.0, -1e18, -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(speed(en, rate), (std::pair<std::string, std::string>{"0", "KB/s"})) << rate;
    EXPECT_EQ(speed(ru, rate).first, "0") << rate;
  }
}

}  // namespace home_badinput_test
}  // namespace numir::app
