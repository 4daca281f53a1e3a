// The door layer's laid-out doors and display lists against committed goldens: the world
// level with the group bead, the switch, the shelf and leaders, and the region level with its
// edge markers, in both themes and at two scales.
#include <gtest/gtest.h>

#include "cmd/numir-app/core/golden_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace layer_golden_test {

// Counts UTF-8 code points, not bytes: a byte of the form 10xxxxxx continues a character and adds
// nothing. "Корея" is 10 bytes but 5 characters, so at size 10 it measures 5 * 10 * 0.55 = 27.5.
// No font is consulted, so the layout does not vary with the fonts installed.
double fixedMeasure(std::string_view s, const windowsui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

// Prints the beads in the order they are stored, so a change of order alone changes the golden.
// The key is filled by layerFor, which therefore has to run first. A label's height is not
// printed.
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

// Escapes what matters between tags. Quotes pass through unchanged, so the result suits element
// text but not an attribute value.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (ch == '&') out += "&amp;";
    else out += ch;
  }
  return out;
}

// The style goes in unescaped as ready-made attributes, so callers pass literals only.
std::string svgRect(const RectF& r, std::string_view style) {
  return base::Sprintf("<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" %s/>\n", windowsui::Num(r.X),
                       windowsui::Num(r.Y), windowsui::Num(r.W), windowsui::Num(r.H), style);
}

// The laid-out layer as a picture, for a person looking into a golden's change: the door
// area, the switch, doors at their points, real points, leaders, labels and the shelf caption.
std::string layerSVG(const mapDoors& d, int W, int H) {
  std::string out = base::Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
      "font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"#f4f1ee\"/>\n",
      W, H);
  out += svgRect(d.area, "fill=\"none\" stroke=\"#999\" stroke-dasharray=\"4 3\"");
  for (size_t i = 0; i < d.sw.size(); i++) {
    // A half without width is not laid out and is skipped.
    if (!(d.sw[i].W > 0)) continue;
    out += svgRect(d.sw[i], "fill=\"#fff\" stroke=\"#555\"");
    out += base::Sprintf("<text x=\"%s\" y=\"%s\">%s</text>\n", windowsui::Num(d.sw[i].X + 6),
                         windowsui::Num(d.sw[i].Y + 20), xmlText(d.swText[i]));
  }
  for (const auto& b : d.beads) {
    if (b.hidden) continue;
    // SVG paints in document order, so the leader goes first and the circles drawn after it cover
    // its ends.
    if (b.leader)
      out += base::Sprintf("<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#937d76\"/>\n",
                           windowsui::Num(b.p.X), windowsui::Num(b.p.Y), windowsui::Num(b.real.X),
                           windowsui::Num(b.real.Y));
    // When a door sits on its real point, the larger filled circle that follows covers this dot; a
    // visible dot means the door was moved.
    out += base::Sprintf("<circle cx=\"%s\" cy=\"%s\" r=\"2\" fill=\"#c33\"/>\n", windowsui::Num(b.real.X),
                         windowsui::Num(b.real.Y));
    // The first match wins: an end door that is also on the shelf gets the end colour. Selection
    // shows in the stroke instead, so it can combine with each fill.
    const char* fill = b.group ? "#cde" : b.end ? "#fc9" : b.shelf ? "#ddd" : b.edge ? "#eef" : "#fff";
    out += base::Sprintf("<circle cx=\"%s\" cy=\"%s\" r=\"11.75\" fill=\"%s\" stroke=\"%s\"/>\n",
                         windowsui::Num(b.p.X), windowsui::Num(b.p.Y), fill, b.sel ? "#bf3f3a" : "#555");
    // The group bead stands for several countries and has no code of its own, hence the fixed
    // text.
    out += base::Sprintf("<text x=\"%s\" y=\"%s\" font-size=\"8\" text-anchor=\"middle\">%s</text>\n",
                         windowsui::Num(b.p.X), windowsui::Num(b.p.Y + 3), xmlText(b.group ? "grp" : b.iso));
    if (b.label.W > 0) {
      out += svgRect(b.label, "fill=\"none\" stroke=\"#7a7\"");
      out += base::Sprintf("<text x=\"%s\" y=\"%s\">%s</text>\n", windowsui::Num(b.label.X + 1),
                           windowsui::Num(b.label.Y + 12), xmlText(b.name));
    }
  }
  if (d.shelfCap.W > 0) {
    out += svgRect(d.shelfCap, "fill=\"none\" stroke=\"#77a\"");
    out += base::Sprintf("<text x=\"%s\" y=\"%s\">%s</text>\n", windowsui::Num(d.shelfCap.X + 1),
                         windowsui::Num(d.shelfCap.Y + 11), xmlText(d.shelfText));
  }
  return out + "</svg>\n";
}

// Beside the build's other output, never compared.
void writeSVG(const std::string& name, const std::string& svg) {
  std::string dir = std::string(NUMIR_SOURCE_DIR) + "/out/map";
  if (base::MkdirAll(dir, 0755).has_value())
    (void)base::WriteFile(dir + "/doors-" + name + ".svg", svg, 0644);  // a debugging aid only
}

// Each case runs the phases in their required order: phase 1 places the doors, layDoorsNamed adds
// the names, layerFor derives the key from the result, and only then is the layer painted. One
// golden per case holds the layout text followed by the display list of each theme.
TEST(DoorGoldens, TheLayerAndItsDisplayList) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's arithmetic";
#endif
  // The rows are filled by position. The last three flags default to false, so a row names them
  // only up to the last one it needs: "region" stops after edge.
  struct Case {
    std::string name;
    std::vector<std::string> codes;
    bool europe, group;
    double scale;
    // What the fixture is there to show, so that a rewritten golden still shows it.
    bool edge = false, leader = false, caption = false;
  } cases[] = {
      {"world", {"de", "fr", "nl", "it", "es", "us", "br", "jp", "au", "zz"}, false, true, 1},
      {"world-1.5", {"de", "fr", "nl", "it", "es", "us", "br", "jp", "au", "zz"}, false, true, 1.5},
      {"region", {"de", "fr", "nl", "it", "es", "pl", "us", "jp", "zz"}, true, false, 1, true},
      {"region-1.5", {"de", "fr", "nl", "it", "es", "pl", "us", "jp", "zz"}, true, false, 1.5, true},
      // Neighbours pushed apart get leaders; three unknown codes make a shelf with its caption.
      {"world-crowd",
       {"de", "fr", "nl", "it", "es", "be", "at", "gt", "sv", "hn", "ni", "cr", "pa", "ae", "qa", "bh", "us", "xa", "xb", "xc"},
       false, true, 1, false, true, true},
  };
  for (const auto& c : cases) {
    doorIn in;
    in.kind = kKindOff;
    in.W = 960, in.H = 640;
    // The region level is europe together with step 1, the world level is step 0.
    in.europe = c.europe, in.step = c.europe ? 1 : 0, in.group = c.group, in.sw = true;
    in.v.l = "en";
    // The servers are optional and have to exist before the next lines reach through them.
    in.v.st.servers.emplace();
    for (const auto& k : c.codes) in.v.st.servers->locations.push_back({k + "-1", k, 1, true});
    // Place ids are the code plus "-1", and every case lists "fr", so the selection always finds
    // its door.
    in.v.st.servers->selected = "fr-1";
    in.g = homeGeoFor(960, 640, false);
    in.scale = c.scale;
    in.measure = fixedMeasure;
    in.keep = doorColumn({{56, 120, 300, 40}}, {56, 400, 120, 32});
    sceneSpec s;
    s.o = {189, 400};
    s.view = {10, 50, 5};
    auto d = layDoors1Now(in, s);
    // A missing layer ends the whole test, because everything below dereferences it.
    ASSERT_TRUE(d) << c.name;
    namedIn ni;
    ni.bounds = {8, 60, 944, 504};
    ni.measure = fixedMeasure;
    layDoorsNamed(*d, ni);
    // Takes s.view after phase 1, which may have replaced the view set above.
    layerFor(*d, 960, 640, "en", s.view);
    doorHost host;
    base::ManualClock clock;
    doorLayers layers(host, clock);
    auto areas = layers.doorAreas(d, kKindOff, 960, 640, in.v);
    // The painter receives only the scene, so the doors have to be attached before the theme loop.
    s.layer = d;
    writeSVG(c.name, layerSVG(*d, 960, 640));
    bool group = false, edge = false, leader = false;
    for (const auto& b : d->beads) {
      group = group || b.group;
      edge = edge || b.edge;
      leader = leader || b.leader;
    }
    // These are expectations, not assertions, so a mismatch here still lets the golden comparison
    // below run and report.
    EXPECT_EQ(group, c.group) << c.name;
    EXPECT_EQ(d->sw[0].W > 0, true) << c.name;
    EXPECT_EQ(edge, c.edge) << c.name;
    EXPECT_EQ(leader, c.leader) << c.name;
    EXPECT_EQ(d->shelfCap.W > 0, c.caption) << c.name;
    std::string out = layerText(*d);
    for (const char* theme : {"light", "dark"}) {
      windowsui::SetThemeMode(theme);
      // A new canvas for each theme keeps the light calls out of the dark section.
      windowsui::RecordingCanvas canvas;
      canvas.Reset(c.scale);
      paintDoorLayer(canvas, s);
      for (const auto& a : areas)
        if (a->Paint && !a->Pinned) a->Paint(canvas, false, false);
      out += std::string("-- ") + theme + "\n" + canvas.Text();
    }
    // The theme mode outlives the loop, which ends on dark; without this the next case would be
    // laid out under it.
    windowsui::SetThemeMode("light");
    golden("doors/" + c.name + ".txt", out);
  }
}

}  // namespace layer_golden_test
}  // namespace numir::app
