// The app's side of the updater: its cards on the home page and the page rebuild when its
// phase changes.
#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/text/quantities.h"
#include "cmd/numir-app/update/updater.h"

namespace numir::app {

void App::updateChanged() {
  updater::snap s = upd_.snapshot ? upd_.snapshot() : updater::snap{updPhase(), {}, {}};
  // The notice hook is asked only in these two phases, as the phase test comes first. Its answer,
  // given the window's visibility, decides whether the balloon appears.
  if ((s.phase == "available" || s.phase == "must") && upd_.notice && upd_.notice(shell_.windowVisible())) {
    numir::app::lang l(link_.snap().l);
    tray_.notify(kUpdateBalloon, l.raw("win_update_title"), l.trf("win_update_body", {s.manifest.Version}));
  }
  last_layout_.clear();
  if (upd_.changed) upd_.changed();
}

// Gives no cards without a snapshot hook or a version, otherwise up to two: the download size,
// then the release note.
std::vector<cardSpec> App::updateCards(const view& v) {
  std::vector<cardSpec> out;
  if (!upd_.snapshot) return out;
  const winupdate::Manifest m = upd_.snapshot().manifest;
  if (m.Version.empty()) return out;
  numir::app::lang l(v.l);
  // A manifest without a positive size gets no download card, but may still get the note.
  if (m.Size > 0) {
    cardSpec c;
    c.name = l.f("b_upd_size", {bytes(l, m.Size)});
    c.paint = actionCard("download", c.name, l.t("b_upd_admin"));
    out.push_back(std::move(c));
  }
  auto note_of = [&m](const std::string& code) {
    auto it = m.Notes.find(code);
    return it == m.Notes.end() ? std::string() : it->second;
  };
  std::string note = note_of(l.code());
  if (note.empty()) note = note_of("en");
  // Only the first line fits the card: "One\r\nTwo" becomes "One". Without a line break,
  // find_first_of returns npos and the whole note stays.
  note = note.substr(0, note.find_first_of("\r\n"));
  if (!note.empty()) {
    cardSpec c;
    c.name = l.f("b_whats_new", {m.Version});
    c.paint = actionCard("list", c.name, note);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace numir::app
