// The door layer's laid-out doors and display lists against committed goldens: the world
// level with the group bead, the switch, the shelf and leaders, and the region level with its
// edge markers, in both themes and at two scales.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cmd/numir-app/b_doors_layer.h"
#include "internal/base/testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace b_doors_golden_test {

double fixedMeasure(std::string_view s, const windowsui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

void golden(const std::string& name, const std::string& got) {
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, base::testing::ReadTestdata(name)) << name;
}

std::string layerText(const mapDoors& d) {
  std::string out = "key " + d.key + "\n";
  for (const auto& b : d.beads)
    out += base::Sprintf("bead %q p=%s,%s real=%s,%s label=%s,%s,%s sel=%v end=%v edge=%v shelf=%v leader=%v group=%v\n",
                         b.iso, windowsui::Num(b.p.X), windowsui::Num(b.p.Y), windowsui::Num(b.real.X),
                         windowsui::Num(b.real.Y), windowsui::Num(b.label.X), windowsui::Num(b.label.Y),
                         windowsui::Num(b.label.W), b.sel, b.end, b.edge, b.shelf, b.leader, b.group);
  out += base::Sprintf("shelfCap %s,%s,%s spreadOK=%v\n", windowsui::Num(d.shelfCap.X),
                       windowsui::Num(d.shelfCap.Y), windowsui::Num(d.shelfCap.W), d.spreadOK);
  return out;
}

TEST(DoorGoldens, TheLayerAndItsDisplayList) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's arithmetic";
#endif
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    bool europe, group;
    double scale;
  } cases[] = {
      {"world", {"de", "fr", "nl", "it", "es", "us", "br", "jp", "au", "zz"}, false, true, 1},
      {"world-1.5", {"de", "fr", "nl", "it", "es", "us", "br", "jp", "au", "zz"}, false, true, 1.5},
      {"region", {"de", "fr", "nl", "it", "es", "pl", "us", "jp", "zz"}, true, false, 1},
  };
  for (const auto& c : cases) {
    doorIn in;
    in.kind = kKindOff;
    in.W = 960, in.H = 640;
    in.europe = c.europe, in.step = c.europe ? 1 : 0, in.group = c.group, in.sw = true;
    in.v.l = "en";
    in.v.st.servers.emplace();
    for (const auto& k : c.codes) in.v.st.servers->locations.push_back({k + "-1", k, 1, true});
    in.v.st.servers->selected = "fr-1";
    in.g = homeGeoFor(960, 640, false);
    in.scale = c.scale;
    in.measure = fixedMeasure;
    in.keep = doorColumn({{56, 120, 300, 40}}, {56, 400, 120, 32});
    sceneSpec s;
    s.o = {189, 400};
    s.view = {10, 50, 5};
    auto d = layDoors1Now(in, s);
    ASSERT_TRUE(d) << c.name;
    namedIn ni;
    ni.bounds = {8, 60, 944, 504};
    ni.measure = fixedMeasure;
    layDoorsNamed(*d, ni);
    layerFor(*d, 960, 640, "en", s.view);
    doorHost host;
    base::ManualClock clock;
    doorLayers layers(host, clock);
    auto areas = layers.doorAreas(d, kKindOff, 960, 640, in.v);
    s.layer = d;
    std::string out = layerText(*d);
    for (const char* theme : {"light", "dark"}) {
      windowsui::SetThemeMode(theme);
      windowsui::RecordingCanvas canvas;
      canvas.Reset(c.scale);
      paintDoorLayer(canvas, s);
      for (const auto& a : areas)
        if (a->Paint && !a->Pinned) a->Paint(canvas, false, false);
      out += std::string("-- ") + theme + "\n" + canvas.Text();
    }
    windowsui::SetThemeMode("light");
    golden("doors/" + c.name + ".txt", out);
  }
}

}  // namespace b_doors_golden_test
}  // namespace numir::app
