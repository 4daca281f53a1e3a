// The secondary screens, the version card and the notice card as committed area lists and
// display lists, per screen, theme and size; NUMIR_UPDATE_GOLDENS=1 rewrites them.
#include <gtest/gtest.h>

#include "cmd/numir-app/core/golden_testing.h"
#include "cmd/numir-app/pages/notice.h"
#include "cmd/numir-app/pages/pages_testing.h"
#include "cmd/numir-app/pages/widgets.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace widgets_golden_test {

// Each area's box, role and name, then what it paints at rest.
std::string dump(const std::vector<AreaPtr>& areas, int height) {
  // The height line goes first, then one header per area in list order, so a reordered list
  // changes the golden as much as a moved box does.
  std::string out = base::Sprintf("height %d\n", height);
  for (const auto& a : areas) {
    out += base::Sprintf("area %d,%d,%d,%d role %d%s%s name %q\n", a->rect.X, a->rect.Y, a->rect.W, a->rect.H, a->Role,
                         a->Click ? " click" : "", a->Disabled ? " disabled" : "", a->Name);
    // An area without a painter still leaves its header line in the dump.
    if (!a->Paint) continue;
    // A new canvas per area keeps one area's calls out of the next one's text.
    windowsui::RecordingCanvas c;
    a->Paint(c, false, false);
    out += c.Text();
  }
  return out;
}

constexpr std::pair<int, int> kSizes[] = {{960, 640}, {880, 464}, {1440, 900}};
constexpr const char* kThemes[] = {"dark", "light"};

// A reachable, connected view with a fixed client id and build, so two views differ by language
// alone.
view viewIn(std::string l) {
  view v;
  v.l = std::move(l);
  v.reachable = true;
  v.st.phase = "connected";
  v.st.clientId = "c-0123456789";
  v.st.build = "20008";
  return v;
}

// Ports for the version card with a pinned clock. The updater lambda holds this rig's address and
// reads phase and manifest when called, so the rig must outlive the ports it hands out.
struct versionRig {
  std::string phase, manifest = "2.1.0";
  versionPorts ports() {
    versionPorts p;
    p.version = "2.0.8";
    p.updater = [this] { return std::pair{phase, manifest}; };
    p.lastChecked = [] { return std::optional<base::Time>(base::Time::FromUnix(1767225600)); };
    // Now is 3600 seconds after the last check and the zone offset is zero, so text made from
    // these times depends on neither the host's clock nor its zone.
    p.now = [] { return base::Time::FromUnix(1767225600 + 3600); };
    p.zone = [](base::Time t) { return t.WithOffset(0); };
    return p;
  }
};

TEST(PagesGolden, HelpAndSettingsScreensPerThemeAndSize) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  for (const char* theme : kThemes) {
    // The mode is not handed to the kit or the page, so it is set before either builds or paints.
    windowsui::SetThemeMode(theme);
    for (auto [W, H] : kSizes) {
      std::string tag = base::Sprintf("%s-%dx%d", theme, W, H);
      pageKit kit(pages_testing::fixedMeasure());
      view v = viewIn("en");
      helpPorts hp;
      hp.email = "support@numir.app";
      std::string article;
      // Both lambdas read article by reference. Assigning it in the loop below switches between
      // the list (empty id) and an open article without making new ports.
      hp.articleOpen = [&] { return !article.empty(); };
      hp.articleID = [&] { return article; };
      std::string help;
      for (std::string id : {"", "a1"}) {
        article = id;
        auto [areas, height] = buildHelp(kit, hp, W, H, v);
        help += "== " + (id.empty() ? std::string("list") : "article " + id) + "\n" + dump(areas, height);
      }
      golden("pages/help-" + tag + ".txt", help);

      versionRig ver{"none"};
      versionPorts vp = ver.ports();
      settingsPorts sp;
      sp.themeMode = [&] { return std::string(theme); };
      sp.langMode = [] { return std::string("en"); };
      // The settings page gets its version card through this port, which passes on the areas, y
      // and geometry it is given. It holds kit and vp by reference, so both are declared before
      // the page and outlive it.
      sp.versionCard = [&](std::vector<AreaPtr>& areas, int, int y, int, const pageGeo& g, const view& vv) {
        return versionCard(kit, vp, areas, y, g.sm, g.gap, g, vv);
      };
      settingsPage page(kit, sp, true);
      std::string settings;
      for (std::string sub : {"", "theme", "lang", "advanced"}) {
        // One page object serves the four builds, so the sub page has to be set before each; the
        // empty name is the main screen. The four dumps share one golden, split by their == lines.
        page.setSubPage(sub);
        auto [areas, height] = page.buildSettings(W, H, v);
        settings += "== " + (sub.empty() ? std::string("main") : sub) + "\n" + dump(areas, height);
      }
      golden("pages/settings-" + tag + ".txt", settings);
    }
  }
}

TEST(PagesGolden, TheVersionCardPerPhase) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  for (const char* theme : kThemes) {
    windowsui::SetThemeMode(theme);
    for (const char* l : {"en", "ru"}) {
      std::string out;
      for (const char* phase : {"", "checking", "none", "available", "must", "downloading", "verifying", "failed"}) {
        // A new kit per phase, so nothing an earlier card left in it can reach the next dump.
        pageKit kit(pages_testing::fixedMeasure());
        versionRig ver{phase};
        std::vector<AreaPtr> areas;
        int bottom = versionCard(kit, ver.ports(), areas, 144, false, 16, pageGeoFor(960, 640), viewIn(l));
        out += base::Sprintf("== phase %q\n", phase) + dump(areas, bottom);
      }
      golden(base::Sprintf("pages/version-%s-%s.txt", theme, l), out);
    }
  }
}

TEST(PagesGolden, TheNoticeCardPerToneCompactAndUnfolded) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  struct tone {
    std::string name;
    windowsipc::Status st;
  };
  auto service = [](std::string severity, bool dismissible, std::string action) {
    windowsipc::Status st;
    windowsipc::NoticeCard c;
    // The key is made first, as "svc:info" for info, because the next line moves severity away and
    // leaves its content unspecified.
    c.key = "svc:" + severity;
    c.severity = std::move(severity);
    c.dismissible = dismissible;
    c.titleEn = "Planned maintenance tonight";
    c.bodyEn = "Connections may drop for about a minute between two and three in the morning.";
    c.action = std::move(action);
    st.notices = {c};
    return st;
  };
  std::vector<tone> tones{{"info", service("info", true, "servers")},
                          {"warning", service("warning", true, "help")},
                          {"critical", service("critical", false, "")}};
  windowsipc::Status clock;
  // This case carries no notice entry, just a clock flagged bad. The value has to be emplaced
  // before its field can be written.
  clock.clock.emplace();
  clock.clock->bad = true;
  tones.push_back({"clock", clock});
  for (const char* theme : kThemes) {
    windowsui::SetThemeMode(theme);
    for (auto [W, H] : kSizes) {
      std::string out;
      for (const auto& t : tones) {
        for (bool compact : {false, true}) {
          for (bool unfolded : {false, true}) {
            // Unfolding is tried on the compact row alone. That leaves three variants per tone, so
            // twelve sections in each golden.
            if (unfolded && !compact) continue;
            // Clock, ports and slot are made anew for each variant, so an unfolded notice does not
            // stay unfolded in the next one.
            base::ManualClock mc;
            noticePorts np;
            np.homeShown = [] { return true; };
            np.reduceMotion = [] { return true; };
            noticeSlot slot(mc, np);
            pageKit kit(pages_testing::fixedMeasure());
            noticeCardIn in;
            in.W = W, in.H = H;
            in.kind = kKindConnected;
            in.g = homeGeoFor(W, H, false);
            // The first column box is 300 px wide from the same X, so the card's left edge starts
            // where that box ends.
            in.left = in.g.X + 300;
            // With compact set, a third box joins these two and ends at W - X - 380, which leaves
            // 380 px before a right margin of X.
            in.column = {{in.g.X, in.g.top, 300, 32}, {in.g.X, in.g.top + 40, 300, 40}};
            // A column reaching far right leaves room only for the one-line row.
            if (compact) in.column.push_back({in.g.X, 40, W - 2 * in.g.X - 380, 200});
            in.colPaint = in.column;
            in.v = viewIn("en");
            in.v.st = t.st;
            // The status goes into the slot before unfold needs the current notice's key. If the
            // slot has no current notice, the key passed is empty.
            slot.noticeSync(in.v, in.kind);
            if (unfolded) slot.unfold(slot.current() ? slot.current()->key : "", "");
            auto areas = noticeCard(slot, kit, in);
            out += base::Sprintf("== %s%s%s\n", t.name, compact ? " compact" : "", unfolded ? " unfolded" : "") +
                   dump(areas, slot.card().rect.H);
          }
        }
      }
      golden(base::Sprintf("pages/notice-%s-%dx%d.txt", theme, W, H), out);
    }
  }
}

}  // namespace widgets_golden_test
}  // namespace numir::app
