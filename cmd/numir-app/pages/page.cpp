// The page rebuild, the top bar, navigation between screens and the text measures every page
// builder uses.
#include <algorithm>
#include <cmath>

#include "cmd/numir-app/core/app.h"

namespace numir::app {

namespace {

windowsui::TextStyle tabStyle() {
  windowsui::TextStyle st;
  st.Size = 14;
  st.Weight = 500;
  return st;
}

windowsui::TextStyle wordmarkStyle() {
  windowsui::TextStyle st;
  st.Size = 15;
  st.Weight = 700;
  st.Kerning = 4;
  return st;
}

windowsui::AreaPtr area(Rect r) {
  auto a = std::make_shared<windowsui::Area>();
  a->rect = r;
  return a;
}

}  // namespace

void App::rebuild() {
  auto [w, h] = shell_.clientSize();
  if (w < 1 || h < 1) return;  // minimised: the old page stays, the size in the key rebuilds later
  std::string iso = pages_.focusedBeadISO ? pages_.focusedBeadISO() : std::string();
  // Setting the content clears the focus; a keyboard user who pressed the power button keeps
  // it on the button that replaces it.
  const bool on_main = home_.mainButton() && shell_.isFocused(home_.mainButton());
  home_.startPage();
  view v = link_.snap();
  anim_->setScene(nullptr);
  pageOut page;
  int content = h;
  if (screen_ == kScreenHelp || screen_ == kScreenArticle || screen_ == kScreenSettings) {
    const auto& build = screen_ == kScreenSettings ? pages_.settings : pages_.help;
    if (build) page = build(w, h, v);
    content = std::max(h, page.height + 52);
  } else {
    page = pages_.home ? pages_.home(w, h, kindOf(v), v) : home_.buildHome(w, h, kindOf(v), v);
    anim_->setScene(page.scene);
  }
  anim_->setLiveRects(home_.liveRects());
  std::vector<windowsui::AreaPtr> list = topBar(w, content > h);
  list.insert(list.end(), page.areas.begin(), page.areas.end());
  areas_ = list;
  shell_.setContent(std::move(list), content);
  if (!iso.empty() && pages_.refocusBead) pages_.refocusBead(iso);
  if (on_main && home_.mainButton()) shell_.focusArea(home_.mainButton());
}

std::vector<windowsui::AreaPtr> App::topBar(int width, bool scrolls) {
  std::vector<windowsui::AreaPtr> out;
  if (scrolls) {
    auto band = area({0, 0, width, kTopBarHeight});
    band->Pinned = true;
    band->Paint = [width](Canvas& c, bool, bool) {
      const tokens& t = tok();
      c.FillA(0, 0, width, kTopBarHeight, t.surface, 1);
      c.FillA(0, kTopBarHeight - 1, width, 1, t.ink, 0.75 * t.hairA);
    };
    out.push_back(band);
  }
  auto brand = area({14, 4, 120, 48});
  brand->Pinned = true;
  brand->Paint = [this](Canvas& c, bool, bool) {
    // The first-run intro draws the mark from 1.25 s and fades the wordmark in.
    double t = first_->splashOn() ? first_->splashT() : kSplashLength;
    if (t >= 1.25) lockMark(c, 22, 14);
    splashLayer(c, splashState(0, t).opacity, [&] {
      c.Text({60, 4, 90, 48}, "NUMIR", tok().tp, windowsui::kAlignLeft, wordmarkStyle());
    });
  };
  out.push_back(brand);
  numir::app::lang l(link_.snap().l);
  static constexpr std::pair<std::string_view, int> kTabs[] = {
      {"tab_home", kScreenHome}, {"tab_help", kScreenHelp}, {"tab_settings", kScreenSettings}};
  int x = 148;
  for (const auto& [key, id] : kTabs) {
    std::string label = l.t(key);
    int w = static_cast<int>(std::lround(shell_.measureWidth(label, tabStyle()))) + 28;
    bool selected = tab_ == id;
    auto a = area({x, 8, w, 40});
    a->Pinned = true;
    a->FocusRadius = 8;
    a->Name = label;
    if (selected) a->Says = label + ", " + l.t("uia_selected");
    a->Paint = [label, selected, r = a->rect](Canvas& c, bool hot, bool) {
      const tokens& t = tok();
      if (hot && !selected) c.RRect(r.X, r.Y, r.W, r.H, 8, t.ink, 0.04);
      c.Text(r, label, selected || hot ? t.tp : t.ts, windowsui::kAlignCentre, tabStyle());
      if (selected) c.RRect(r.X + 14, r.Y + r.H - 6, r.W - 28, 3, 1.5, t.accent, 1);
    };
    a->Click = [this, tab = id] { goTab(tab); };
    out.push_back(a);
    x += w + 2;
  }
  if (first_->splashOn()) {
    // The rest of the bar fades in late in the intro.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == brand) continue;
      out[i]->Paint = [this, plain = out[i]->Paint](Canvas& c, bool hot, bool pressed) {
        double t = first_->splashOn() ? first_->splashT() : kSplashLength;
        splashLayer(c, splashState(2, t).opacity, [&] { plain(c, hot, pressed); });
      };
    }
  }
  return out;
}

void App::splashLayer(Canvas& c, double opacity, const std::function<void()>& paint) {
  if (!(opacity > 0)) return;
  if (opacity >= 1) return paint();
  // Without an opacity layer (GDI) the area is painted plainly.
  bool layer = c.PushAlpha(opacity);
  paint();
  if (layer) c.PopAlpha();
}

void App::goTab(int t) {
  tab_ = screen_ = t;
  sub_page_ = 0;
  route_pick_ = false;
  report_saved_ = report_sent_ = false;
  if (pages_.tabChanged) pages_.tabChanged();
  shell_.scrollTo(0);
  refreshLayout();
}

void App::openArticle(std::string id) {
  article_id_ = std::move(id);
  screen_ = kScreenArticle;
  shell_.scrollTo(0);
  refreshLayout();
}

void App::back() {
  if (pages_.foldNotice && pages_.foldNotice()) return;
  if (screen_ == kScreenArticle) {
    screen_ = kScreenHelp;
  } else if (sub_page_ != 0) {
    sub_page_ = 0;
  } else if (pages_.closeSubPage && pages_.closeSubPage()) {
    // the settings sub-page is closed
  } else if (route_pick_) {
    route_pick_ = false;
  } else {
    if (screen_ == kScreenHome && pages_.groupBead && pages_.groupBead()) {
      bool focused = pages_.mapFocused && pages_.mapFocused();
      if (pages_.switchLevel) pages_.switchLevel(false);
      shell_.scrollTo(0);
      refreshLayout();
      if (focused && pages_.focusSwitch) pages_.focusSwitch(0);
    }
    return;
  }
  shell_.scrollTo(0);
  refreshLayout();
}

int App::measureText(int width, std::string_view text, const windowsui::TextStyle& st) {
  textKey key{width, std::string(text), st.Size, st.Bold, st.Medium, st.Mono, st.Kerning, st.Weight, st.Face,
              st.Line, shell_.scale()};
  if (auto it = text_memo_.find(key); it != text_memo_.end()) return it->second;
  int h = shell_.measureText(width, text, st);
  if (text_memo_.size() >= kTextMemoCap) text_memo_.clear();
  text_memo_.emplace(std::move(key), h);
  return h;
}

int App::textH(int width, std::string_view text, const windowsui::TextStyle& st) {
  int m = measureText(width, text, st);
  if (st.Line > 0) {
    int n = std::max(1, windowsui::SatInt(m / st.Line + 0.5));
    return windowsui::SatInt(st.Line * n);
  }
  int size = windowsui::SatInt(st.Size);
  return m < size ? windowsui::SatInt(1.4 * st.Size) : m;
}

int App::balanced(int width, std::string_view text, const windowsui::TextStyle& st) {
  int m = measureText(width, text, st);
  if (m < 1 || text.empty()) return width;
  int lo = width / 3, hi = width;
  while (hi - lo > 2) {
    int mid = (lo + hi) / 2;
    if (measureText(mid, text, st) > m) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::min(hi + 2, width);
}

}  // namespace numir::app
