// The help and settings pages' geometry and the widgets every secondary page is made of: list
// cards of rows, information cards, the ghost button, the back link, the title-and-body block,
// section headers, text links with a tight focus ring, and the boxes the map keeps clear of.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/text/quantities.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/base/error.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/window.h"

namespace numir::app {

using windowsui::AreaPtr;
using windowsui::RectF;
using windowsui::TextStyle;

struct pageGeo {
  bool sm = false;
  int X = 0, top = 0, colW = 0, gap = 0, cardX = 0, cardW = 0;
  friend bool operator==(const pageGeo&, const pageGeo&) = default;
};
pageGeo pageGeoFor(int W, int H);

// One row of a list card. The switch holds the value it shows: a page's areas outlive the
// builder that made them, so a row never points back into the builder's frame.
struct rowSpec {
  int h = 56;
  std::string icon;
  std::function<Colorref(const tokens&)> tone;
  std::string title, sub, end;
  std::optional<bool> toggle;
  bool tick = false, chevron = false;
  std::function<void()> click;
  bool mono = false;
  std::string linkText, name;
};

TextStyle pageTitleStyle();
TextStyle pageBodyStyle();
TextStyle rowTitleStyle();
TextStyle rowSubStyle();
TextStyle rowMonoStyle();
TextStyle linkStyle();
TextStyle backLinkStyle();
TextStyle infoTitleStyle(bool compact);
TextStyle infoBodyStyle();
TextStyle ghostStyle();
TextStyle sectionStyle();

// "<title>, on" / "<title>, off" in the language.
std::string toggleName(const lang& l, std::string_view title, bool on);

// The text measures the widgets lay out with: the app's on Windows, fixed ones in tests. An
// empty function measures nothing (widths 0, no line or ink boxes).
struct pageMeasure {
  std::function<int(int width, std::string_view, const TextStyle&)> textH;
  std::function<int(int width, std::string_view, const TextStyle&)> balanced;
  std::function<double(std::string_view, const TextStyle&)> width;
  // The ink boxes of the lines laid out left-aligned and wrapping in the box.
  std::function<std::vector<RectF>(std::string_view, const TextStyle&, Rect)> lineBoxes;
  // The glyphs' box laid out on one line, vertically centred in the box; false for none.
  std::function<std::pair<RectF, bool>(std::string_view, const TextStyle&, Rect)> inkBox;
};

// What the map's door layer adds to and takes from the keep-out list.
struct keepBead {
  RectF label;
  Rect area;
  bool end = false, edge = false, hidden = false, yield = false;
  RectF marker;  // the edge marker with its name, for an edge bead
};
struct keepDoors {
  Rect tip, endA, groupA;
  std::vector<Rect> swA;
  double cellH = 0;
  bool europe = false;
  int step = 0;
  std::vector<keepBead> beads;
};

// The page widgets and the state they keep between one page build and the next.
class pageKit {
 public:
  explicit pageKit(pageMeasure m) : m_(std::move(m)) {}

  // A page build starts: the recorded text boxes are forgotten.
  void startPage() { keep_rects_.clear(); }
  const std::vector<Rect>& keepRects() const { return keep_rects_; }
  bool probing() const { return probing_; }
  void setChipRect(Rect r) { chip_rect_ = r; }
  void setNoticeAreas(std::vector<AreaPtr> a) { notice_areas_ = std::move(a); }

  int list(std::vector<AreaPtr>& areas, int x, int y, int w, const std::vector<rowSpec>& rows);
  int infoCardEx(std::vector<AreaPtr>& areas, int x, int y, int w, bool compact, std::string_view title, int minH,
                 std::string_view body, int pad,
                 const std::function<int(std::vector<AreaPtr>&, int x, int y, int w)>& content);
  int probeCard(const std::function<int(std::vector<AreaPtr>&)>& build);
  void noteLines(std::string_view text, const TextStyle& st, Rect box);
  // The page's areas with the door layer, when there is one.
  std::vector<RectF> keepOutBoxes(const std::vector<AreaPtr>& areas, const keepDoors* doors) const;
  int backLink(std::vector<AreaPtr>& areas, int x, int y, std::string_view label, std::function<void()> click);
  int titleBody(std::vector<AreaPtr>& areas, int x, int y, int w, bool compact, std::string_view title,
                std::string_view body);
  void section(std::vector<AreaPtr>& areas, int x, int y, std::string_view title);
  void ghostButton(std::vector<AreaPtr>& areas, int x, int y, int w, std::string_view label,
                   std::function<void()> click);
  std::pair<AreaPtr, int> textLink(int x, int y, std::string_view text, std::function<void()> click);
  AreaPtr underlinedLink(int x, int y, std::string_view text, std::function<void()> click, const TextStyle& st);
  Rect ringRect(std::string_view text, const TextStyle& st, RectF extra, Rect measure, Rect fallback) const;

  const pageMeasure& measure() const { return m_; }
  int textH(int w, std::string_view s, const TextStyle& st) const { return m_.textH ? m_.textH(w, s, st) : 0; }
  int balanced(int w, std::string_view s, const TextStyle& st) const {
    return m_.balanced ? m_.balanced(w, s, st) : w;
  }
  double width(std::string_view s, const TextStyle& st) const { return m_.width ? m_.width(s, st) : 0; }

 private:
  pageMeasure m_;
  std::vector<Rect> keep_rects_;
  bool probing_ = false;
  Rect chip_rect_;
  std::vector<AreaPtr> notice_areas_;
};

// ---- the version card ----

// The product site: its privacy and terms pages lie under it ("/en/" for every language but
// Russian).
inline constexpr std::string_view kSiteRoot = "https://numir.app/";

struct versionPorts {
  std::string version;  // the app's own
  // The updater's phase and the last manifest's version text.
  std::function<std::pair<std::string, std::string>()> updater;
  // The last finished check; none before one.
  std::function<std::optional<base::Time>()> lastChecked;
  std::function<base::Time()> now;
  zoneFn zone;
  std::function<void()> startUpdate;
  std::function<void()> refreshLayout;
  std::function<void(std::string_view url)> openURL;
};
TextStyle smallTextStyle();
// Appends the card at the card column's top y0; returns the card's bottom.
int versionCard(pageKit& kit, const versionPorts& p, std::vector<AreaPtr>& areas, int y0, bool compact, int gap,
                const pageGeo& g, const view& v);

// ---- the settings screen ----

// What the settings screen reads and calls of the app; an empty function reads as the
// default and does nothing.
struct settingsPorts {
  std::function<std::string()> themeMode, langMode;
  std::function<void(std::string_view)> setTheme, setLang;
  // The connection sound's setting as the app holds it (read from the saved settings once).
  std::function<bool()> soundOff;
  std::function<void()> toggleSound;
  // Writes or deletes the per-user Run value.
  std::function<base::Status(bool on)> setAutostart;
  // False when the text could not be put on the clipboard.
  std::function<bool(std::string_view)> copyText;
  std::function<void()> refreshLayout;
  // The version card at the card column's (x, y) with width w; returns its bottom.
  std::function<int(std::vector<AreaPtr>&, int x, int y, int w, const pageGeo&, const view&)> versionCard;
};

class settingsPage {
 public:
  settingsPage(pageKit& kit, settingsPorts ports, bool autostart)
      : kit_(kit), p_(std::move(ports)), autostart_(autostart) {}

  // The page's areas in order and the content height.
  std::pair<std::vector<AreaPtr>, int> buildSettings(int W, int H, const view& v);
  void toggleAutostart();

  const std::string& subPage() const { return sub_page_; }
  void setSubPage(std::string s) { sub_page_ = std::move(s); }
  bool autostart() const { return autostart_; }
  bool copiedDevice() const { return copied_device_; }

 private:
  void relayout() {
    if (p_.refreshLayout) p_.refreshLayout();
  }
  pageKit& kit_;
  settingsPorts p_;
  bool autostart_ = false;
  std::string sub_page_;
  bool copied_device_ = false;
};

// ---- the help screen ----

struct helpPorts {
  // An article is open (screen 4); its id.
  std::function<bool()> articleOpen;
  std::function<std::string()> articleID;
  std::function<void(std::string id)> openArticle;
  std::function<void()> back;
  std::function<void(std::string_view url)> openURL;
  std::string email;
  // The report card's state and actions; empty ones read as false and do nothing.
  std::function<bool()> reportBusy, reportSent, reportSaved;
  std::function<void()> sendReport, saveReport;
};

std::pair<std::vector<AreaPtr>, int> buildHelp(pageKit& kit, const helpPorts& p, int W, int H, const view& v);

}  // namespace numir::app
