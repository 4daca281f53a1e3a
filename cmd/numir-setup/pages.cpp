/*
 * Lays out the part of a wizard page that differs by kind: status rows, text boxes, panels and
 * check boxes. content copies the facts under mu, picks the row height, and each case then stacks
 * its areas downwards, passing y from one to the next. Areas are painted after content has
 * returned, so their callbacks own copies of the texts they draw, and lock mu to read what may
 * change meanwhile, such as step states and check box flags.
 */
#include <algorithm>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/wizard.h"

namespace numir::setup {

namespace {

// Words of the page contents that the page texts do not hold.
std::string Wd(std::string_view en, std::string_view ru) { return typeset(English() ? en : ru); }

TextStyle PageStyle(double size, bool medium = false) {
  TextStyle st;
  st.Size = size;
  st.Medium = medium;
  return st;
}

// Row heights by kind, normal and compact; 0 keeps the frame's default.
std::pair<int, int> RowHeights(int kind) {
  switch (kind) {
    case kInstalling:
    case kUninstalling:
      return {31, 25};
    case kDone:
      return {28, 22};
    case kUpdated:
      return {36, 25};
    case kUpgrade:
      return {34, 28};
    case kFailed:
      return {28, 23};
    case kUninstall:
      return {26, 24};
    case kUninstallFailed:
      return {32, 25};
    default:
      return {38, 30};
  }
}

}  // namespace

// Returns the y below the stacked content. A kind outside the range adds no areas and gives y0
// back; the test relies on the page kinds being consecutive from kWelcome to kUninstallFailed.
int wizard::content(const Page& p, int y0) {
  if (p.Kind < kWelcome || p.Kind > kUninstallFailed) return y0;
  auto [normal, small] = RowHeights(p.Kind);
  // Kept in the member as well as in r: addRow is passed the height, addStepList is not.
  row_ = compact_ ? small : normal;
  const int r = row_;
  Facts f;
  {
    // One snapshot serves the whole layout. The lock must end with this block, since the kFailed
    // case locks mu again and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu);
    f = facts;
  }
  int y = y0;
  switch (p.Kind) {
    case kWelcome: {
      // The no-space form is known only by its heading, so this text must match the page's in both
      // languages. Otherwise the page is laid as an ordinary warning: plain folder label, and no
      // folder panel in the compact window.
      const bool no_space = p.Warn && p.BoxHead == Wd("Not enough disk space.", "Не хватает места на диске.");
      if (!p.BoxHead.empty() || !p.BoxBody.empty()) y = addBox(y, p.BoxHead, p.BoxBody, p.Warn) + 12;
      // In the compact window a warning takes the folder panel's place, except when disk space is
      // the problem and the panel carries the figures.
      if (!(compact_ && p.Warn && !no_space)) {
        const int height = compact_ ? 50 : 56;
        const std::string label = no_space ? FolderLabelNoSpace(f) : FolderLabel(f);
        Area a;
        a.rect = {292, y, 356, height};
        a.Name = label + " " + f.Dir;
        // Texts and position are captured by value because f and the locals are gone by the time
        // this runs. The palette is fetched at each paint, so a theme change needs no new layout.
        a.Paint = [top = y, height, label, dir = f.Dir, no_space](Canvas& c, bool, bool) {
          Palette pal = pp();
          Rect panel{292, top, 356, height};
          if (!pal.Dark || highContrast()) {
            edged(c, panel, 12, group(), pal.Outline);
          } else {
            c.RoundRect(panel.X, panel.Y, panel.W, panel.H, 12, group(), pal.Outline, false);
          }
          c.Text({308, top + 7, 324, 20}, label, no_space ? pal.StateWarning : pal.TextSecondary,
                 windowsui::kAlignLeft, PageStyle(13));
          // Placed from the panel's bottom edge, so it follows the height: top + 29 at 56, top +
          // 23 at 50.
          c.Text({308, top + height - 27, 324, 22}, dir, pal.TextPrimary, windowsui::kAlignLeft,
                 PageStyle(14, true));
        };
        addArea(std::move(a));
        y += height + 12;
      }
      auto [label, hint] = AutostartLabel();
      // A box with a heading leaves the check box without its hint.
      return addCheckbox(y, label, p.BoxHead.empty() ? hint : "",
                         [this] {
                           std::lock_guard<std::mutex> lock(mu);
                           return autostart;
                         },
                         [this] {
                           {
                             // The lock is released before Repaint, so painting that reads the
                             // flag through the getter above does not meet a mutex this thread
                             // still holds.
                             std::lock_guard<std::mutex> lock(mu);
                             autostart = !autostart;
                           }
                           if (win) win->Repaint();
                         });
    }
    case kInstalling:
    case kUninstalling: {
      const bool removal = p.Kind == kUninstalling;
      y = addStepList(compact_ ? y0 : y0 + 4, true, removal);
      Area doing;
      doing.rect = {324, y + 4, 324, 20};
      // Steps and states are read at paint time, so a repaint is enough to show progress. During a
      // removal the line stays empty.
      doing.Paint = [this, r = doing.rect, removal](Canvas& c, bool, bool) {
        if (removal) return;
        std::string text;
        {
          std::lock_guard<std::mutex> lock(mu);
          // There is no break: if several steps are running, the last in list order is named. A
          // cancel then replaces that text.
          for (const auto& s : steps) {
            auto it = state.find(s.Key);
            if (it != state.end() && it->second == kRunning) text = s.Doing;
          }
          if (cancel) text = Wd("Cancelling and removing what was done…", "Отменяем и убираем сделанное…");
        }
        c.Text(r, text, quiet(), windowsui::kAlignLeft, PageStyle(13));
      };
      addArea(std::move(doing));
      return y + 22;
    }
    case kDone:
    case kUpdated: {
      y = addStepList(y0, false, false);
      if (p.Kind == kUpdated) return y;
      const int top = y + (compact_ ? 4 : 8);
      const std::string hint = Wd("The NUMIR icon is next to the clock, under the arrow. You can pin it to the taskbar.",
                                  "Значок NUMIR — рядом с часами, под стрелкой. Его можно закрепить на панели.");
      Area tray;
      tray.rect = {292, top, 356, 36};
      tray.Name = hint;
      tray.Paint = [top, hint](Canvas& c, bool, bool) {
        Palette pal = pp();
        Colorref chip = highContrast() ? pal.Surface : pal.Dark ? swapRB(0x1C1D22) : swapRB(0xEEF0F4);
        edged(c, {292, top + 3, 58, 30}, 6, chip, pal.Outline);
        c.Text({300, top + 3, 14, 30}, "˄", pal.TextSecondary, windowsui::kAlignCentre, PageStyle(12));
        trayGlyph(c, 322, top + 10, 16);
        c.Text({362, top, 286, 38}, hint, pal.TextSecondary, windowsui::kAlignWrap, PageStyle(13));
      };
      addArea(std::move(tray));
      // Stands at a fixed distance from the window's bottom, at y 399 in a window 452 high, so it
      // is not counted in the returned y.
      addCheckbox(h - 53, Wd("Open NUMIR now", "Открыть NUMIR сейчас"), "",
                  [this] {
                    std::lock_guard<std::mutex> lock(mu);
                    return openNow;
                  },
                  [this] {
                    {
                      std::lock_guard<std::mutex> lock(mu);
                      openNow = !openNow;
                    }
                    if (win) win->Repaint();
                  });
      return top + 36;
    }
    case kSame:
    case kNewer: {
      const std::string app = Wd("App", "Программа");
      addRow(y0, r, app, kStepDone, f.Installed);
      addRow(y0 + r, r, Wd("NUMIR service", "Служба NUMIR"), kStepDone,
             p.Kind == kSame ? Wd("installed", "установлена") : Wd("in place", "на месте"));
      return addBox(y0 + 2 * r + 10, p.BoxHead, p.BoxBody, false);
    }
    case kUpgrade:
      // The steps come from InstallSteps, not from the steps member, and all are merely listed: no
      // run state is looked up.
      for (const auto& s : InstallSteps()) {
        addRow(y, r, s.Label, kListed, "");
        y += r;
      }
      return y;
    case kFailed: {
      // Without a known old version there is nothing to name in the version row, so such a failed
      // upgrade is shown like a failed first install.
      const bool from_known = f.Upgrade && !f.Installed.empty();
      const std::string update_to = Wd("Update to ", "Обновление до ") + std::string(productVersion);
      // Holds for an interrupted update too, as this is tested before Interrupted.
      if (compact_ && from_known && !f.Restored) {
        // no rows: the box says it all
      } else if (from_known) {
        if (f.Interrupted) {
          addRow(y, r, update_to, kStepFailed, Wd("interrupted", "прервалось"));
          y += r;
        } else {
          addRow(y, r, update_to, kStepFailed, StepWord(kStepFailed, false));
          y += r;
          const std::string version = Wd("Version ", "Версия ") + f.Installed;
          if (f.Restored) {
            addRow(y, r, version, kStepDone, Wd("restored, working", "вернули, работает"));
          } else {
            addRow(y, r, version, kStepFailed, Wd("not restored", "не вернулась"));
          }
          y += r;
        }
      } else if (f.Interrupted) {
        addRow(y, r, Wd("Install", "Установка"), kStepFailed, Wd("interrupted", "прервалась"));
        y += r;
      } else if (f.FailedStep != "payload") {
        // Any failed step but "payload" gets rows; that one leaves the box alone on the page.
        // Copies are taken so that mu is not held while the rows are added.
        std::vector<Step> list;
        std::map<std::string, int> states;
        {
          std::lock_guard<std::mutex> lock(mu);
          list = steps;
          states = state;
        }
        // With no recorded steps the standard list stands in; steps without a state count as
        // waiting.
        if (list.empty()) list = InstallSteps();
        bool left = false;
        for (const auto& s : list) {
          auto it = states.find(s.Key);
          int st = it == states.end() ? kWaiting : it->second;
          // The first step not begun ends the list, and it and all after it share one closing row.
          // If the second of four steps failed, the page shows two rows and "The other steps"; the
          // compact window drops that last row.
          if (st == kWaiting || st == kNotStarted) {
            left = true;
            break;
          }
          addRow(y, r, s.Label, st, StepWord(st, false));
          y += r;
        }
        if (left && !compact_) {
          addRow(y, r, Wd("The other steps", "Остальные шаги"), kNotStarted, StepWord(kNotStarted, false));
          y += r;
        }
      }
      return addBox(y + (compact_ ? 4 : 8), "", p.BoxBody, false);
    }
    case kUnsupported: {
      // Two pairs of label and value, read without a size check, so RequirementRows must give at
      // least four strings. The first pair is the requirement shown as failed.
      auto rows = RequirementRows(f);
      addRow(y0, r, rows[0] + ": " + rows[1], kStepFailed, "");
      addRow(y0 + r, r, rows[2] + ": " + rows[3], kListed, "");
      return addBox(y0 + 2 * r + 10, "", p.BoxBody, false);
    }
    case kUninstall: {
      if (p.Warn) {
        // The body's first line becomes the box's heading: "A\nB\nC" gives "A" and "B\nC". Without
        // a line break the whole body is the heading and the rest is empty.
        size_t nl = p.Body.find('\n');
        std::string head = p.Body.substr(0, nl);
        std::string rest = nl == std::string::npos ? "" : p.Body.substr(nl + 1);
        int y1 = addBox(y0, head, rest, true);
        y = addBox(y1 + 10, p.BoxHead, compact_ ? "" : p.BoxBody, false) + 12;
      } else {
        auto rows = UninstallPreviewRows(f);
        // Labels and values alternate in one flat list; a label without a value at the end would
        // be skipped.
        for (size_t i = 0; i + 1 < rows.size(); i += 2) {
          addRow(y, r, rows[i], kListed, rows[i + 1]);
          y += r;
        }
        y += compact_ ? 6 : 8;
        // Measures the box with and without purging and uses the greater height as the minimum for
        // either: if they need 60 and 78, both get 78, and the check box below keeps its y.
        Facts kept = f, purged = f;
        kept.Purge = false;
        purged.Purge = true;
        Page a = UninstallPage(kReasonNone, kept), b = UninstallPage(kReasonNone, purged);
        int minimum = std::max(boxHeight(a.BoxHead, a.BoxBody).first, boxHeight(b.BoxHead, b.BoxBody).first);
        y = addBox(y, p.BoxHead, p.BoxBody, false, minimum) + (compact_ ? 10 : 12);
      }
      // The getter reads the live facts.Purge, not the copy f. The toggle is a hook, unlike the
      // other check boxes: the box above was laid from the old value, so a repaint alone would
      // leave its text behind.
      return addCheckbox(y, Wd("Also remove settings and logs", "Удалить также настройки и журналы"), "",
                         [this] {
                           std::lock_guard<std::mutex> lock(mu);
                           return facts.Purge;
                         },
                         hooks_.togglePurge);
    }
    case kUninstalled: {
      for (const auto& row : UninstalledRows(f)) {
        // row[2] is a fixed key compared as is in either language; the words shown are row[0] and
        // row[1].
        addRow(y, r, row[0], row[2] == "kept" ? kKept : kStepDone, row[1]);
        y += r;
      }
      return addBox(y + 10, "", p.BoxBody, false);
    }
    case kUninstallFailed: {
      // A stuck service is tested first, so it decides the rows even when the removal was also
      // interrupted.
      if (f.ServiceStuck) {
        addRow(y, r, Wd("Network rules", "Сетевые правила"), kStepDone, Wd("removed", "убраны"));
        y += r;
        addRow(y, r, Wd("NUMIR service", "Служба NUMIR"), kStepFailed, Wd("did not stop", "не остановилась"));
        y += r;
      } else if (f.Interrupted) {
        addRow(y, r, Wd("Removal", "Удаление"), kStepFailed, Wd("interrupted", "прервалось"));
        y += r;
      } else {
        addRow(y, r, Wd("Service stopped and removed", "Служба остановлена и убрана"), kStepDone, "");
        y += r;
        addRow(y, r, Wd("Network rules", "Сетевые правила"), kStepFailed, StepWord(kStepFailed, true));
        y += r;
      }
      return addBox(y + 6, "", p.BoxBody, false);
    }
    default:
      return y0;
  }
}

}  // namespace numir::setup
