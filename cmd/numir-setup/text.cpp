/*
 * Turns the state of an install or removal into the words the wizard shows, in English or Russian.
 * A page function starts from a default form and then overwrites or clears fields according to the
 * reason or the facts, so later assignments win and the order of the branches matters. Texts are
 * chosen by language and typeset first, and run-time values go in afterwards. The step lists
 * supply language-neutral keys, and the failure pages compare the failed step with those keys to
 * choose their wording. Nothing here performs a step: a page that says something was removed or
 * restored only repeats what the caller's facts claim, so the facts must be settled before the
 * page is built.
 */
#include "cmd/numir-setup/text.h"

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/support.h"
#include "internal/base/format.h"

namespace numir::setup {

namespace {

// Replaces matches from left to right, building the result in a separate buffer. Inserted text is
// not scanned again, so a replacement may itself contain the searched text. The searched text must
// not be empty: find would then match at the same position each time and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  // Copies what follows the last match. With no match at all, this is the whole string, and the
  // result equals the input.
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// Length of the UTF-8 sequence that starts with b; a stray byte counts as one.
size_t SeqLen(unsigned char b) {
  // The ranges leave out bytes that cannot start a valid sequence. 0xE2 gives 3, while 0xF5 fails
  // the first test, enters the second and gives 1. The continuation bytes 0x80 to 0xBF and the
  // leads 0xC0 and 0xC1 reach the last line and also give 1.
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

}  // namespace

// The patterns are exact and case-sensitive: only an ordinary space before a dash is replaced, and
// "Sign-in" with a capital stays as it is. A dash already preceded by a no-break space does not
// match, so a second pass changes nothing. A new phrase that must stay on one line needs its own
// entry for each language.
std::string typeset(std::string_view text) {
  std::string s(text);
  ReplaceAll(s, " \u2014", "\u00A0\u2014");
  ReplaceAll(s, " \u2013", "\u00A0\u2013");
  ReplaceAll(s, "sign-in", "sign\u2011in");
  ReplaceAll(s, "Нет интернета?", "Нет\u00A0интернета?");
  ReplaceAll(s, "No internet?", "No\u00A0internet?");
  return s;
}

// Walks the text one code point at a time and puts the joiner before each one except the first, so
// none stands at either end and an empty text stays empty. The result is for display only: with
// the invisible characters inside, it no longer names the same path.
std::string nobreak(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SeqLen(static_cast<unsigned char>(text[i]));
    // A sequence cut off by the end of the text is shortened to the bytes that exist, which keeps
    // the lookahead below within bounds.
    if (i + n > text.size()) n = text.size() - i;
    for (size_t k = 1; k < n; ++k) {
      // Continuation bytes have the form 10xxxxxx. At the first byte that does not, the unit ends
      // early: for 0xE2 followed by "A", n drops from 3 to 1 and "A" starts the next unit. n stays
      // at least 1, so the loop always advances, and no input byte is lost.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = k;
        break;
      }
    }
    if (i > 0) out += "\u2060";
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

// The text of the chosen language after the typographic pass.
std::string Tx(std::string_view en, std::string_view ru) { return typeset(English() ? en : ru); }

// A text with its placeholders filled after the pass, so that the values stay as given.
template <typename... A>
std::string Tf(std::string_view en, std::string_view ru, const A&... args) {
  // Both languages share one argument list, so their placeholders must agree in number, kind and
  // order. A translation that needs another word order has to be phrased around this.
  return base::Sprintf(Tx(en, ru), args...);
}

// Every page but the uninstalling and uninstalled ones ends with the publisher line.
Page PageOf(int kind) {
  Page p;
  p.Kind = kind;
  // This is a default that a page may replace: InstallingPage puts its own notice here during an
  // update.
  p.Foot = pubLine();
  return p;
}

// The drive a program folder lies on, "C:" when it names none.
std::string DriveOf(std::string_view dir) {
  // Looks only at the second character: "D:\Apps" gives "D:", while an empty text or a network
  // path starting with two backslashes gives "C:".
  if (dir.size() >= 2 && dir[1] == ':') return std::string(dir.substr(0, 2));
  return "C:";
}

}  // namespace

const std::string& shownDataDir() {
  // Built on the first call and then reused, which works because the path does not depend on the
  // language. The 20 characters get 19 joiners of three bytes each, 77 bytes in all, so the length
  // of this string says nothing about the width on screen.
  static const std::string shown = nobreak("C:\\ProgramData\\NUMIR");
  return shown;
}

std::string pubLine() {
  return Tf("NUMIR %s · publisher %s", "NUMIR %s · издатель %s", productVersion, kPublisher);
}

std::string ThisComputer() { return Tx("This computer", "Этот компьютер"); }

std::string secondsText(int64_t n) {
  // Zero and negative durations become 1, so a very quick install reads "1 second" and the plural
  // tests below see only positive numbers.
  if (n <= 0) n = 1;
  if (English()) return n == 1 ? std::string("1 second") : base::Sprintf("%d seconds", n);
  int64_t d = n % 10, h = n % 100;
  // Russian picks the noun form by the last digit, except for numbers ending in 11 to 14. 21 has d
  // = 1 and h = 21 and takes this form; 11 has d = 1 but h = 11 and falls through to the last
  // return. The form is the accusative that follows "Заняло", so it may not fit a sentence built
  // differently.
  if (d == 1 && h != 11) return base::Sprintf("%d секунду", n);
  // 22 to 24 take this form, but 12 to 14 do not, and neither does 112, where h is 12. The rest,
  // such as 5, 11, 20 and 112, use the last return.
  if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return base::Sprintf("%d секунды", n);
  return base::Sprintf("%d секунд", n);
}

// Fills in the plain invitation first and lets the reason adjust it. The forms with a box clear
// the body, because the box then carries the message and an empty text means the element is
// absent.
Page WelcomePage(int reason, const Facts& f) {
  Page p = PageOf(kWelcome);
  p.Title = Tx("Install NUMIR", "Установка NUMIR");
  p.Body = Tx("This installs the app and the NUMIR service — for every user of this computer. The installer adds "
              "nothing else.",
              "Установятся программа и служба NUMIR — для всех пользователей этого компьютера. Ничего другого "
              "установщик не ставит.");
  p.Primary = Tx("Install", "Установить");
  p.Secondary = Tx("Cancel", "Отмена");
  switch (reason) {
    case kReasonCancelled:
      // Cancelling was the user's own choice, so the warning flag stays off, unlike in the next
      // two cases. The primary button remains "Install", so the user can start over from this
      // page. The box says everything was removed, so the rollback must be over before this form
      // is shown.
      p.Body.clear();
      p.BoxHead = Tx("The install was cancelled.", "Установка отменена.");
      p.BoxBody = Tx("Everything installed so far has been removed: nothing on this computer has changed.",
                     "Всё, что успели поставить, убрано: на компьютере ничего не изменено.");
      p.Secondary = Tx("Close", "Закрыть");
      break;
    case kReasonDeclined:
      p.Body.clear();
      p.Warn = true;
      p.BoxHead = Tx("Windows did not give permission.", "Windows не дала разрешения.");
      p.BoxBody = Tx("The NUMIR service needs an administrator’s permission; nothing has changed. If this is not "
                     "your computer, ask its administrator.",
                     "Службу NUMIR ставят только с разрешения администратора; ничего не изменено. Если компьютер "
                     "не ваш, попросите его администратора.");
      p.Secondary = Tx("Close", "Закрыть");
      break;
    // Nothing has been started yet, so the second button keeps "Cancel" instead of changing to
    // "Close". The primary button asks for another check of the disk, not for the install itself.
    case kReasonNoSpace:
      p.Body.clear();
      p.Warn = true;
      p.BoxHead = Tx("Not enough disk space.", "Не хватает места на диске.");
      p.BoxBody = Tf("Free some space on drive %s — the install continues from this screen. Nothing has changed.",
                     "Освободите место на диске %s — установка продолжится с этого экрана. Ничего не изменено.",
                     DriveOf(f.Dir));
      p.Primary = Tx("Check again", "Проверить снова");
      break;
    // kReasonNone and unknown values keep the plain invitation.
    default:
      break;
  }
  return p;
}

Page InstallingPage(bool upgrade) {
  Page p = PageOf(kInstalling);
  // Only a first install offers "Cancel". The update form leaves Secondary empty, so it has no
  // such button, and its foot explains why.
  if (!upgrade) {
    p.Title = Tx("Installing NUMIR", "Устанавливаем NUMIR");
    p.Body = Tx("Less than a minute left. You can keep working.", "Осталось меньше минуты. Можно продолжать работать.");
    p.Secondary = Tx("Cancel", "Отмена");
    return p;
  }
  p.Title = Tx("Updating NUMIR", "Обновляем NUMIR");
  p.Body = Tx("Less than a minute. Your settings stay in place.", "Меньше минуты. Настройки остаются на месте.");
  p.Foot = Tx("The update cannot be stopped. If it fails, the installer tries to restore the previous version and "
              "says what to do.",
              "Остановить обновление нельзя. Если что-то не получится, установщик попробует вернуть прежнюю версию "
              "и скажет, что делать.");
  return p;
}

Page DonePage(const Facts& f) {
  Page p = PageOf(kDone);
  p.Title = Tx("NUMIR is installed", "NUMIR установлен");
  // When the service has to wait for a restart, the page must not suggest that the app can be
  // turned on now. Both forms pass the duration through secondsText, which already includes the
  // unit.
  if (f.StartLater) {
    p.Body = Tf("It took %s. The NUMIR service starts after the computer restarts — then NUMIR can be turned on. "
                "Your internet works as before.",
                "Заняло %s. Служба NUMIR запустится после перезагрузки компьютера — тогда NUMIR можно будет "
                "включить. Интернет работает как прежде.",
                secondsText(f.Seconds));
  } else {
    p.Body = Tf("It took %s. Your internet works as before: NUMIR does not turn itself on — turn it on when you need "
                "it.",
                "Заняло %s. Интернет работает как прежде: NUMIR сам не включится — нажмите кнопку, когда "
                "понадобится.",
                secondsText(f.Seconds));
  }
  p.Primary = Tx("Done", "Готово");
  return p;
}

Page UpdatedPage(const Facts&) {
  Page p = PageOf(kUpdated);
  // Names the version this installer carries; the installed version in the facts is not consulted
  // here.
  p.Title = Tf("Done — NUMIR %s", "Готово — NUMIR %s", productVersion);
  p.Body = Tx("The new version is already running. Your settings are in place, and if NUMIR was on, it connects "
              "again by itself.",
              "Новая версия уже работает. Настройки на месте, а если NUMIR был включён, он сам подключится снова.");
  p.Primary = Tx("Done", "Готово");
  return p;
}

Page SamePage(const Facts& f) {
  Page p = PageOf(kSame);
  // Shows the installed version from the facts. The page offers a reinstall as its main action and
  // removal as a link, so it serves both repair and uninstall.
  p.Title = Tf("NUMIR %s is already installed", "NUMIR %s уже установлен", f.Installed);
  p.Body = Tx("This is the same version. If the app misbehaves, install it again: your settings stay.",
              "Это та же версия. Если программа ведёт себя странно, поставьте её заново: настройки сохранятся.");
  p.BoxBody = Tx("If NUMIR is on, the connection drops for a few seconds and comes back by itself.",
                 "Если NUMIR включён, связь прервётся на несколько секунд и вернётся сама.");
  p.Primary = Tx("Install again", "Поставить заново");
  p.Secondary = Tx("Close", "Закрыть");
  p.Link = Tx("Remove…", "Удалить…");
  return p;
}

Page UpgradePage(const Facts& f) {
  Page p = PageOf(kUpgrade);
  p.Title = Tf("Update NUMIR to %s", "Обновить NUMIR до %s", productVersion);
  // The title names the version to be installed and the body the one present now, taken from the
  // facts. Swapping them would announce a downgrade.
  p.Body = Tf("This computer has %s now. Your settings stay; if NUMIR is on, the connection drops for a few seconds.",
              "Сейчас на компьютере %s. Настройки сохранятся; если NUMIR включён, связь прервётся на несколько "
              "секунд.",
              f.Installed);
  p.Primary = Tx("Update", "Обновить");
  p.Secondary = Tx("Cancel", "Отмена");
  return p;
}

Page NewerPage(const Facts& f) {
  Page p = PageOf(kNewer);
  p.Title = Tx("A newer NUMIR is installed", "У вас уже более новая версия");
  // The installed version comes first and this installer's version second, in both languages. The
  // text also promises that nothing was touched, so the page belongs before any change to the
  // system.
  p.Body = Tf("This computer has NUMIR %s, and this file is %s. There is nothing to change: the installer has "
              "touched nothing.",
              "На этом компьютере NUMIR %s, а этот файл — %s. Менять ничего не нужно: установщик ничего не тронул.",
              f.Installed, productVersion);
  p.BoxBody = Tx("You can delete this file. NUMIR installs new versions itself: Settings → version.",
                 "Этот файл можно удалить. Новые версии NUMIR ставит сам: Настройки → версия.");
  // There is no install button here: the main action opens the program already present, so this
  // page gives no way to put the older version over it.
  p.Primary = Tx("Open NUMIR", "Открыть NUMIR");
  p.Secondary = Tx("Close", "Закрыть");
  return p;
}

// Chooses the wording in two stages: the failed step gives a sentence about the cause, then the
// state left behind decides the body and the advice. Whether this was an update depends on
// Installed being non-empty, not on the Upgrade flag, so Installed must hold the version found
// before the run and be empty for a first install.
Page FailedPage(const Facts& f) {
  Page p = PageOf(kFailed);
  std::string m;
  // These keys must match the ones in InstallSteps; "payload" is an extra one that is not in that
  // list. A failure in "shortcuts", an empty key or an unknown one gets the general sentence at
  // the end.
  if (f.FailedStep == "files") {
    m = Tx("The app files could not be copied.", "Не удалось скопировать файлы программы.");
  } else if (f.FailedStep == "service") {
    m = Tx("The NUMIR service could not be registered.", "Не удалось зарегистрировать службу NUMIR.");
  } else if (f.FailedStep == "register") {
    m = Tx("NUMIR could not be added to the Windows list of apps.", "Не удалось добавить NUMIR в список программ Windows.");
  } else if (f.FailedStep == "payload") {
    m = Tx("This installer was built without the app files.", "Этот установщик собран без файлов программы.");
  } else if (f.FailedStep == "start") {
    m = Tx("The new version did not start.", "Новая версия не запустилась.");
  } else {
    m = Tx("The install stopped.", "Установка остановилась.");
  }
  std::string e;
  // The code goes on its own line below the advice, and the no-break space keeps it beside its
  // label. Without a code, e stays empty and adds nothing.
  if (!f.ErrorCode.empty()) e = "\n" + Tf("Error code:\u00A0%s", "Код ошибки:\u00A0%s", f.ErrorCode);
  const std::string support = Tx("A restart and a new install usually help. If not, send us the report: it holds no "
                                 "addresses or passwords.",
                                 "Обычно помогает перезагрузка и повторная установка. Не помогло — пришлите отчёт: в "
                                 "нём нет ваших адресов и паролей.");
  // Meant for the outcomes where the connection itself may be broken, which is why it gives an
  // address to write to from a phone instead of asking for the report.
  const std::string retry = Tf("Press “Try again” — the installer reinstalls NUMIR, and your settings stay in place. "
                               "No internet? Write from your phone: %s",
                               "Нажмите «Повторить» — установщик поставит NUMIR заново, настройки останутся на месте. "
                               "Нет интернета? Пишите с телефона: %s",
                               kSupportEmail);
  const bool upgrade = !f.Installed.empty();
  // Restored is tested before Interrupted: if both are set, the previous version is back and the
  // reassuring text applies.
  if (upgrade && f.Restored) {
    p.Body = m + " " + Tx("Everything works as before: the previous version is back, and so are your settings.",
                          "Всё работает как раньше: прежняя версия на месте, настройки тоже.");
    p.BoxBody = support;
  } else if (upgrade && f.Interrupted) {
    // Leaves out the sentence about the cause, because after an interruption the failed step is
    // not known.
    p.Body = Tx("The update stopped partway; it is unclear at which step. Until NUMIR is installed again, the "
                "internet may not work.",
                "Обновление прервалось, и неизвестно, на каком шаге. Пока NUMIR не поставлен заново, интернет может "
                "не работать.");
    p.BoxBody = retry;
  } else if (upgrade) {
    // The most serious outcome of an update: neither version is in working order. It is also the
    // fallback for an update with neither flag set, so a caller that restored the old version but
    // did not set Restored would alarm the user wrongly.
    p.Body = Tx("The new version could not be installed, and the previous one could not be restored. Until NUMIR is "
                "installed again, the internet may not work.",
                "Новая версия не установилась, а прежнюю восстановить не удалось. Пока NUMIR не поставлен заново, "
                "интернет может не работать.");
    p.BoxBody = retry;
  } else if (f.Interrupted) {
    // A first install that was cut short may have left parts behind, so this text does not claim
    // that they were removed, unlike the branch below.
    p.Body = Tx("The install stopped partway; it is unclear at which step.",
                "Установка прервалась, и неизвестно, на каком шаге.");
    p.BoxBody = Tx("Press “Try again” — the installer finishes the install or removes what is left. If that does not "
                   "help, send us the report.",
                   "Нажмите «Повторить» — установщик доведёт установку или уберёт её остатки. Не помогло — пришлите "
                   "нам отчёт.");
  } else {
    // Reached when a first install failed without being interrupted. The text says that everything
    // was removed, so the rollback has to be finished by then.
    p.Body = m + " " + Tx("Everything installed so far has been removed: nothing has changed, and your internet works "
                          "as before.",
                          "Всё поставленное убрано: ничего не изменено, интернет работает как прежде.");
    p.BoxBody = support;
  }
  // Added after the branches so that each of them gets the error code; an assignment to BoxBody
  // below this line would lose it.
  p.BoxBody += e;
  p.Title = upgrade ? Tx("The update did not finish", "Обновление не завершено")
                    : Tx("The install did not finish", "Установка не завершена");
  p.Primary = Tx("Try again", "Повторить");
  p.Secondary = Tx("Close", "Закрыть");
  p.Link = Tx("Save the report", "Сохранить отчёт");
  return p;
}

Page UnsupportedPage(const Facts& f) {
  Page p = PageOf(kUnsupported);
  // Only two causes have a title of their own. Too old a system, a 32-bit one and any other value
  // share the last title.
  if (f.Unsupported == kNotIntel) {
    p.Title = Tx("Needs an Intel\u00A0or\u00A0AMD PC", "Нужен процессор Intel\u00A0или\u00A0AMD");
  } else if (f.Unsupported == kBefore2004) {
    p.Title = Tx("Windows 10 version 2004 or later is required", "Нужна Windows 10 версии 2004 или новее");
  } else {
    p.Title = Tx("Windows 10 or 11 is required", "Нужна Windows 10 или 11");
  }
  // This is the one cause the user can cure by updating Windows, so only here does the body ask
  // for that and for another run.
  if (f.Unsupported == kBefore2004) {
    p.Body = Tx("Update Windows in Windows Update and run the installer again. Nothing was changed.",
                "Обновите Windows через Центр обновления и запустите установку снова. Ничего не изменено.");
  } else {
    p.Body = Tx("The install has not started: nothing on this computer has changed.",
                "Установка не начиналась: на компьютере ничего не изменено.");
  }
  // The text ends with a dash and a space so that the site name can follow directly. The name is
  // joined on afterwards and does not go through the typographic pass.
  p.BoxBody = Tx("NUMIR is also available for phones: iPhone and Android\u00A0— ",
                 "NUMIR есть и для телефона: iPhone и Android\u00A0— ") +
              std::string(kSiteDomain);
  p.Primary = Tx("Close", "Закрыть");
  return p;
}

Page UninstallPage(int reason, const Facts& f) {
  Page p = PageOf(kUninstall);
  p.Title = Tx("Remove NUMIR?", "Удалить NUMIR?");
  p.Body = Tx("Your internet will work as usual, directly.", "Интернет будет работать как обычно, напрямую.");
  p.Primary = Tx("Remove", "Удалить");
  p.Secondary = Tx("Cancel", "Отмена");
  // The device's tie stays in both cases; Purge decides only whether it is the sole thing left.
  // The text therefore must not promise a removal without traces.
  if (!f.Purge) {
    p.BoxHead = Tx("The device’s tie stays", "Привязка устройства остаётся");
    p.BoxBody = Tx("It is bound to this computer and comes back by itself when NUMIR is installed again.",
                   "Она связана с этим компьютером и вернётся сама, когда NUMIR поставят снова.");
  } else {
    p.BoxHead = Tx("Only the device’s tie stays", "Останется только привязка устройства");
    p.BoxBody = Tx("It holds none of your data; with it this device is recognised as the same one when NUMIR is "
                   "installed again.",
                   "В ней нет ваших данных; по ней устройство узнают как то же самое, когда NUMIR поставят снова.");
  }
  // Unlike on the welcome page, the refusal goes into the body, because the box already holds the
  // note about the tie. The buttons are unchanged, so the removal can be tried again. Other
  // reasons leave the plain question.
  if (reason == kReasonDeclined) {
    p.Warn = true;
    p.Body = Tx("Windows did not give permission.\nThe NUMIR service can be removed only with an administrator’s "
                "permission. NUMIR has not been removed and works as before.",
                "Windows не дала разрешения.\nУбрать службу NUMIR можно только с разрешением администратора. NUMIR "
                "не удалён и работает как прежде.");
  }
  return p;
}

Page UninstallingPage(const Facts& f) {
  // Built without PageOf, so there is no publisher line; the foot explains instead why no button
  // is offered.
  Page p;
  p.Kind = kUninstalling;
  p.Title = Tx("Removing NUMIR", "Удаляем NUMIR");
  // The text must not say that the connection is direct before the network rules are gone, so the
  // page has to be built again once RulesRemoved turns true.
  p.Body = f.RulesRemoved ? Tx("Your internet goes direct. Only the files are left.",
                               "Интернет идёт напрямую. Осталось убрать файлы.")
                          : Tx("NUMIR is off. Your internet goes direct as soon as the network rules are removed.",
                               "NUMIR отключён. Интернет пойдёт напрямую, как только уберём сетевые правила.");
  p.Foot = Tx("The removal cannot be stopped: half-way, the computer could be left without internet.",
              "Остановить удаление нельзя: на полпути компьютер мог бы остаться без интернета.");
  return p;
}

Page UninstalledPage(const Facts& f) {
  Page p;
  p.Kind = kUninstalled;
  p.Title = Tx("NUMIR has been removed", "NUMIR удалён");
  p.Body = Tx("Your internet goes direct.", "Интернет идёт напрямую.");
  p.Primary = Tx("Close", "Закрыть");
  p.Link = Tx("Didn’t like it? Tell us", "Не понравилось? Расскажите нам");
  // Without Purge the data folder was kept on purpose, so TieRemains is not looked at; it matters
  // only after a full removal.
  if (!f.Purge) {
    // The sentence is assembled from three parts because the site name stands in the middle. The
    // spaces at the joints belong to the texts on either side.
    p.BoxBody = Tf("Folder: %s. Install NUMIR again and everything comes back: ",
                   "Папка: %s. Поставите NUMIR снова\u00A0— всё вернётся: ", shownDataDir()) +
                std::string(kSiteDomain) + Tx(" → “Download”.", " → «Скачать».");
  } else if (f.TieRemains) {
    p.BoxBody = Tf("Only the device’s tie remains, in the folder %s: with it this device is recognised as the same "
                   "one when NUMIR is installed again.",
                   "Осталась только привязка устройства, в папке %s: по ней устройство узнают как то же самое, когда "
                   "NUMIR поставят снова.",
                   shownDataDir());
  } else {
    p.BoxBody = Tx("Nothing from NUMIR is left on this computer.", "На компьютере ничего от NUMIR не осталось.");
  }
  if (f.RebootFiles) {
    // Appended to whichever of the three texts was chosen, with a space between the sentences.
    p.BoxBody += " " + Tx("Windows removes a few files at the next restart.",
                          "Несколько файлов Windows удалит при следующей перезагрузке.");
  }
  if (f.LeftOver) {
    // Comes last on purpose: it replaces the title and the whole box, including the note about a
    // restart, since those texts describe a finished removal. The body stays, because a leftover
    // is reported only after the rules step, when the connection is already direct.
    p.Title = Tx("NUMIR is not removed completely", "NUMIR удалён не полностью");
    // A failed "files" step names the program folder, inserted exactly as the facts give it. Any
    // other key is taken to mean the entry in the list of programs.
    p.BoxBody = (f.FailedStep == "files"
                     ? Tf("Not everything was removed: the folder %s is still there.",
                          "Удалено не всё: папка %s осталась на месте.", f.Dir)
                     : Tx("Not everything was removed: NUMIR is still in the list of installed programs.",
                          "Удалено не всё: NUMIR остался в списке установленных программ.")) +
                " " + Tx("The removal continues at the next Windows sign-in.",
                         "Удаление продолжится при следующем входе в Windows.");
  }
  return p;
}

Page UninstallFailedPage(const Facts& f) {
  Page p = PageOf(kUninstallFailed);
  p.Title = Tx("The removal did not finish", "Удаление не завершено");
  // The default text covers the worst case, network rules still in place; the branches below
  // soften it when more is known.
  p.Body = Tx("NUMIR’s network rules were not removed. While they are in place, the internet may not work.",
              "Сетевые правила NUMIR не убрались. Пока они на месте, интернет может не работать.");
  // The button names quoted here must match the labels set at the end of the function, in both
  // languages.
  p.BoxBody = Tf("If “Try again” does not help, save your documents and press “Restart”: the removal continues by "
                 "itself — or, if you close the window, at the next Windows sign-in. No internet? Write from your "
                 "phone: %s",
                 "Если «Повторить» не помогает — сохраните документы и нажмите «Перезагрузить»: удаление продолжится "
                 "само, а если закрыть окно — при следующем входе в Windows. Нет интернета? Пишите с телефона: %s",
                 kSupportEmail);
  // Tested before Interrupted, so a stuck service wins if both are set. The rules are gone in this
  // case, so the box drops the advice to write from a phone.
  if (f.ServiceStuck) {
    p.Body = Tx("The NUMIR service would not stop. Your internet goes direct: the network rules are removed.",
                "Служба NUMIR не остановилась. Интернет работает напрямую: сетевые правила убраны.");
    p.BoxBody = Tx("If “Try again” does not help, save your documents and press “Restart”: the removal continues by "
                   "itself — or, if you close the window, at the next Windows sign-in.",
                   "Если «Повторить» не помогает — сохраните документы и нажмите «Перезагрузить»: удаление "
                   "продолжится само, а если закрыть окно — при следующем входе в Windows.");
  } else if (f.Interrupted) {
    // Only the body changes: whether the rules remain is unknown, so the advice for a broken
    // connection still applies.
    p.Body = Tx("The removal was interrupted. NUMIR’s network rules may have stayed: while they are in place, the "
                "internet may not work.",
                "Удаление прервалось. Сетевые правила NUMIR могли остаться: пока они на месте, интернет может не "
                "работать.");
  }
  p.Primary = Tx("Try again", "Повторить");
  p.Secondary = Tx("Restart", "Перезагрузить");
  // Closing is the third choice because retrying and restarting are the two ways to finish the
  // removal.
  p.Third = Tx("Close", "Закрыть");
  return p;
}

std::string FolderLabel(const Facts& f) { return Tf("Folder · %d MB needed", "Папка · нужно %d МБ", f.NeedMB); }

std::string FolderLabelNoSpace(const Facts& f) {
  return Tf("Folder · %d MB needed, %d MB free", "Папка · нужно %d МБ, свободно %d МБ", f.NeedMB, f.FreeMB);
}

std::array<std::string, 2> AutostartLabel() {
  return {Tx("Open NUMIR at Windows sign-in", "Открывать NUMIR при входе в Windows"),
          Tx("NUMIR opens but does not turn itself on; you can change this in Settings",
             "NUMIR откроется, но сам не включится; изменить можно в настройках")};
}

std::array<std::string, 4> ConsentLine() {
  // The quoted button name must match the primary label of WelcomePage. The four pieces have no
  // spaces at their edges, so the code that joins them has to supply the gaps.
  return {Tx("By pressing “Install” you accept the", "Нажимая «Установить», вы принимаете"), Tx("Terms", "Условия"),
          Tx("and the", "и"), Tx("Privacy policy", "Политику конфиденциальности")};
}

std::array<std::string, 4> RequirementRows(const Facts& f) {
  // The system's own name is passed through as given, without the typographic pass. The required
  // version follows the same kBefore2004 test as UnsupportedPage, so the row and the page title
  // agree.
  return {Tx("Here", "Здесь"), f.ThisOS, Tx("Required", "Нужно"),
          f.Unsupported == kBefore2004
              ? Tx("Windows 10 version 2004 or later", "Windows 10 версии 2004 или новее")
              : Tx("Windows 10 or 11, Intel\u00A0or\u00A0AMD", "Windows 10 или 11, Intel\u00A0или\u00A0AMD")};
}

std::vector<std::string> UninstallPreviewRows(const Facts& f) {
  // One word serves several rows because the Russian labels are all plural; a singular label would
  // need its own verb form.
  const std::string gone = Tx("will be removed", "удалятся");
  return {Tx("App and service", "Программа и служба"), gone, Tx("Network rules", "Сетевые правила"), gone,
          Tx("Settings and logs", "Настройки и журналы"), f.Purge ? gone : Tx("will stay", "останутся")};
}

std::vector<std::array<std::string, 3>> UninstalledRows(const Facts& f) {
  const std::string gone = Tx("removed", "убраны");
  std::vector<std::array<std::string, 3>> rows = {{Tx("App and service", "Программа и служба"), gone, ""},
                                                  {Tx("Network rules", "Сетевые правила"), gone, ""}};
  if (f.Purge) {
    rows.push_back({Tx("Settings and logs", "Настройки и журналы"), gone, ""});
  } else {
    // The last item is a fixed tag, the same in both languages, and must not be translated. This
    // row also mentions the tie; after a purge the rows leave it out, and the box of
    // UninstalledPage tells whether it remains.
    rows.push_back({Tx("Settings, logs and tie", "Настройки, журналы и привязка"), Tx("kept", "оставлены"), "kept"});
  }
  return rows;
}

std::vector<Step> InstallSteps() {
  // Each entry holds a key, a name and the line shown while the step runs. The keys are not
  // translated, and FailedPage compares against them, so renaming one here alone would silently
  // turn its message into the general one.
  return {
      {"files", Tx("App files", "Файлы программы"), Tx("Copying the app files…", "Копируем файлы программы…")},
      {"service", Tx("NUMIR service", "Служба NUMIR"),
       Tx("Registering the service with Windows…", "Регистрируем службу в Windows…")},
      {"shortcuts", Tx("Start menu shortcut", "Ярлык в меню «Пуск»"),
       Tx("Adding NUMIR to the Start menu…", "Добавляем NUMIR в меню «Пуск»…")},
      {"register", Tx("Installed apps", "Список программ Windows"),
       Tx("Adding NUMIR to Installed apps…", "Добавляем NUMIR в список программ Windows…")},
      {"start", Tx("Service start", "Запуск службы"), Tx("Starting the NUMIR service…", "Запускаем службу NUMIR…")},
  };
}

std::vector<Step> UninstallSteps() {
  // The network rules come before the files and the list entry. This order lets UninstalledPage
  // say that the connection is direct even when one of the last two steps left something behind.
  // "files" is also the key that page tests.
  return {
      {"stop", Tx("NUMIR turned off", "NUMIR отключён"), Tx("Turning NUMIR off…", "Отключаем NUMIR…")},
      {"service", Tx("Service stopped and removed", "Служба остановлена и убрана"),
       Tx("Removing the service…", "Убираем службу…")},
      {"rules", Tx("Network rules", "Сетевые правила"), Tx("Removing the network rules…", "Убираем сетевые правила…")},
      {"files", Tx("App files", "Файлы программы"), Tx("Deleting the app files…", "Удаляем файлы программы…")},
      {"register", Tx("Installed apps", "Список программ Windows"),
       Tx("Removing NUMIR from Installed apps…", "Убираем NUMIR из списка программ Windows…")},
  };
}

std::string StepWord(int state, bool removal) {
  // Removal has its own words only for a running and a failed step; the other states read the same
  // in both directions.
  switch (state) {
    case kRunning:
      return removal ? Tx("removing", "убираем") : Tx("in progress", "идёт");
    case kStepDone:
      return Tx("done", "готово");
    case kStepFailed:
      return removal ? Tx("not removed", "не убраны") : Tx("failed", "не удалось");
    case kRemoved:
      return Tx("removed", "убрано");
    case kNotStarted:
      return Tx("not started", "не начинали");
    default:
      // Waiting, kept and listed rows, like unknown values, get no word.
      return "";
  }
}

std::string WizardTitle(bool removing) {
  // The brackets are needed: + binds tighter than ?:, so without them the name would be added only
  // to the install title. The trailing space in each text separates it from the name.
  return (removing ? Tx("Remove ", "Удаление ") : Tx("Install ", "Установка ")) + "NUMIR";
}

std::string StepFailedLine(std::string_view label, std::string_view err) {
  // The error text is inserted after the typographic pass, so its dashes and spaces stay exactly
  // as received.
  return Tf("The step “%s” failed:\n\n%s", "Шаг «%s» не удался:\n\n%s", label, err);
}

}  // namespace numir::setup
