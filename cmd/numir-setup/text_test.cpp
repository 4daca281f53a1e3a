/*
 * Checks the wording of the installer's pages, labels and steps in English and Russian. Small
 * tests first pin the text helpers: no-break spaces, word joiners and plural forms. Page tests
 * then build a Facts value, hand it to a page function and compare the strings that come back, and
 * a last test dumps the texts of both languages against a stored file. The language is
 * process-wide state, so each test must begin in English and put English back after a Russian
 * part.
 */
#include "cmd/numir-setup/text.h"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

#include "cmd/numir-setup/support.h"
#include "internal/base/testing.h"

namespace text_test {

using namespace numir::setup;

// The no-break space replaces the space just before a dash, which keeps the dash from starting a
// line; the space after it stays breakable. A dash at the very start has no space to replace, and
// of two spaces only the nearer one changes. The listed phrases are matched by case: "No
// internet?" is glued and "no internet?" is not.
TEST(Typeset, GluesDashesAndKeepsPhrasesWhole) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"—leading dash stays", "—leading dash stays"},
      {"one — two — three", "one\u00A0— two\u00A0— three"},
      {"range 1 – 2", "range 1\u00A0– 2"},
      {"Open NUMIR at Windows sign-in", "Open NUMIR at Windows sign\u2011in"},
      {"Нет интернета? Проверьте", "Нет\u00A0интернета? Проверьте"},
      {"No internet? Check", "No\u00A0internet? Check"},
      {"no internet? lower case is left", "no internet? lower case is left"},
      {"two  — spaces", "two \u00A0— spaces"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeset(c.in), c.want) << c.in;
}

// The joiner U+2060 goes between code points, not bytes: "яд" is four bytes in UTF-8 but gets one
// joiner, not three. Nothing is put before the first or after the last, so one character or none
// comes back unchanged.
TEST(Nobreak, JoinsEveryTwoCodePoints) {
  EXPECT_EQ(nobreak("C:\\"), "C\u2060:\u2060\\");
  EXPECT_EQ(nobreak("яд"), "я\u2060д");
  EXPECT_EQ(nobreak("x"), "x");
  EXPECT_EQ(nobreak(""), "");
}

// Switches the language for a scope and puts English back after it.
struct InLang {
  explicit InLang(Lang l) { SetLanguage(l); }
  // It sets English rather than the language that was active before, so an InLang nested inside a
  // Russian scope would leave the rest of that scope in English.
  ~InLang() { SetLanguage(Lang::kEnglish); }
};

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: find would match at every position and
// the loop would not end.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The process starts in Russian; these tests read English unless told.
struct PageTexts : ::testing::Test {
  // Runs before each TEST_F of this fixture, so the order of the tests does not matter to their
  // language. Plain TESTs do not get it.
  void SetUp() override { SetLanguage(Lang::kEnglish); }
};

// Russian picks the form by the last digits: 1 takes "секунду", 2 to 4 take "секунды" and the rest
// "секунд", but 11 to 14 take "секунд" whatever the last digit. So 21 goes with 1 and 22 with 2,
// while 111 and 112 go with 11 and 12. Anything below 1 reads as one second, down to the smallest
// int64_t, which has no positive counterpart.
TEST(SecondsText, PluralFormsInBothLanguages) {
  struct Case {
    int64_t n;
    const char* en;
    const char* ru;
  };
  const Case cases[] = {
      {1, "1 second", "1 секунду"},          {21, "21 seconds", "21 секунду"},
      {0, "1 second", "1 секунду"},          {-5, "1 second", "1 секунду"},
      {2, "2 seconds", "2 секунды"},         {4, "4 seconds", "4 секунды"},
      {22, "22 seconds", "22 секунды"},      {5, "5 seconds", "5 секунд"},
      {11, "11 seconds", "11 секунд"},       {12, "12 seconds", "12 секунд"},
      {14, "14 seconds", "14 секунд"},       {20, "20 seconds", "20 секунд"},
      {111, "111 seconds", "111 секунд"},    {112, "112 seconds", "112 секунд"},
      {101, "101 seconds", "101 секунду"},   {2147483647, "2147483647 seconds", "2147483647 секунд"},
      {std::numeric_limits<int64_t>::min(), "1 second", "1 секунду"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope ends before the English check below it. That is what returns the language
      // to English on each pass, as this test has no fixture.
      InLang ru(Lang::kRussian);
      EXPECT_EQ(secondsText(c.n), c.ru) << c.n;
    }
    EXPECT_EQ(secondsText(c.n), c.en) << c.n;
  }
}

// The pass runs over the stored text only: a value put in afterwards keeps its own spaces
// and hyphens, and the stored no-break spaces are in place.
TEST_F(PageTexts, ValuesAreNotTypesetAndStoredSpacesStay) {
  Facts f;
  // The value holds a plain space before a dash and the phrase "sign-in", both of which typeset
  // would change in stored text. The title below must show them untouched.
  f.Installed = "2.0 — sign-in";
  f.ErrorCode = "0x80070005";
  EXPECT_EQ(SamePage(f).Title, "NUMIR 2.0 — sign-in is already installed");
  // With no installed version the failure counts as a first install and not as an update.
  f.Installed.clear();
  Page failed = FailedPage(f);
  EXPECT_NE(failed.BoxBody.find("\nError code:\u00A00x80070005"), std::string::npos) << failed.BoxBody;
  EXPECT_EQ(AutostartLabel()[0], "Open NUMIR at Windows sign\u2011in");
  f.Unsupported = kNotIntel;
  EXPECT_EQ(UnsupportedPage(f).Title, "Needs an Intel\u00A0or\u00A0AMD PC");
  EXPECT_EQ(RequirementRows(f)[3], "Windows 10 or 11, Intel\u00A0or\u00A0AMD");
  EXPECT_EQ(UnsupportedPage(f).BoxBody,
            "NUMIR is also available for phones: iPhone and Android\u00A0— " + std::string(kSiteDomain));
  {
    InLang ru(Lang::kRussian);
    EXPECT_EQ(UnsupportedPage(f).Title, "Нужен процессор Intel\u00A0или\u00A0AMD");
    // The text from the last newline on is the box's final line. A code of "-" is not empty, so it
    // is still printed.
    EXPECT_EQ(FailedPage(Facts{.ErrorCode = "-"}).BoxBody.substr(FailedPage(Facts{.ErrorCode = "-"}).BoxBody.rfind('\n')),
              "\nКод ошибки:\u00A0-");
    Facts kept;
    EXPECT_EQ(UninstalledPage(kept).BoxBody, "Папка: " + shownDataDir() + ". Поставите NUMIR снова\u00A0— всё вернётся: " +
                                                 std::string(kSiteDomain) + " → «Скачать».");
    // The third column is a fixed key that stays English in the Russian run; the second column is
    // the translated word.
    EXPECT_EQ(UninstalledRows(kept)[2][2], "kept");
    EXPECT_EQ(UninstalledRows(kept)[2][1], "оставлены");
    EXPECT_EQ(WizardTitle(true), "Удаление NUMIR");
    // Only the template is stored text, so the message passed in keeps the plain space before its
    // dash.
    EXPECT_EQ(StepFailedLine("Служба NUMIR", "x — y"), "Шаг «Служба NUMIR» не удался:\n\nx — y");
  }
  EXPECT_EQ(shownDataDir(), nobreak("C:\\ProgramData\\NUMIR"));
  // The first and last characters are compared alone to show that no joiner stands at either end
  // of the folder name.
  EXPECT_EQ(shownDataDir().substr(0, 1), "C");
  EXPECT_EQ(shownDataDir().substr(shownDataDir().size() - 1), "R");
  EXPECT_EQ(WizardTitle(false), "Install NUMIR");
  EXPECT_EQ(pubLine(), "NUMIR " + std::string(productVersion) + " · publisher Quillo Labs");
}

// Only a folder that starts with a letter and a colon names its own drive. A network share, a lone
// "D" and an empty folder fall back to "C:".
TEST_F(PageTexts, NoSpaceBoxNamesTheFolderDrive) {
  struct Case {
    const char* dir;
    const char* drive;
  } cases[] = {{"D:\\Programs\\NUMIR", "D:"}, {"C:\\Program Files\\NUMIR", "C:"}, {"\\\\server\\share", "C:"},
               {"D", "C:"},
               {"", "C:"}};
  for (const auto& c : cases) {
    Page p = WelcomePage(kReasonNoSpace, Facts{.Dir = c.dir});
    EXPECT_EQ(p.BoxBody, "Free some space on drive " + std::string(c.drive) +
                             "\u00A0— the install continues from this screen. Nothing has changed.")
        << c.dir;
    EXPECT_TRUE(p.Warn);
    EXPECT_EQ(p.Primary, "Check again");
    EXPECT_EQ(p.Body, "");
  }
}

// The failed page's cases are taken in order: a restored upgrade outweighs an interruption,
// an upgrade is told by the installed version.
TEST_F(PageTexts, FailedPageCasesInOrder) {
  // A box that starts with this sentence belongs to failures where trying again is not the first
  // advice: a restored upgrade, or a first install that was rolled back.
  const std::string support =
      "A restart and a new install usually help. If not, send us the report: it holds no addresses or passwords.";
  const std::string retry_start = "Press “Try again”\u00A0— the installer reinstalls NUMIR";
  // The expected strings are beginnings only. Some rows set more facts than their result needs, to
  // prove the order: "interrupted install" sets Restored and a failed step too, yet reads as an
  // interruption, because a restore counts only when an installed version is given.
  struct Case {
    const char* name;
    Facts f;
    std::string body_start, box_start, title;
  } cases[] = {
      {"restored upgrade",
       {.Installed = "2.0.1", .FailedStep = "start", .Interrupted = true, .Restored = true},
       "The new version did not start. Everything works as before: the previous version is back",
       support,
       "The update did not finish"},
      {"interrupted upgrade",
       {.Installed = "2.0.1", .Interrupted = true},
       "The update stopped partway; it is unclear at which step.",
       retry_start,
       "The update did not finish"},
      {"unrestored upgrade",
       {.Installed = "2.0.1", .FailedStep = "files"},
       "The new version could not be installed, and the previous one could not be restored.",
       retry_start,
       "The update did not finish"},
      {"interrupted install",
       {.FailedStep = "files", .Interrupted = true, .Restored = true},
       "The install stopped partway; it is unclear at which step.",
       "Press “Try again”\u00A0— the installer finishes the install or removes what is left.",
       "The install did not finish"},
      {"unknown step",
       {.FailedStep = "shortcuts"},
       "The install stopped. Everything installed so far has been removed:",
       support,
       "The install did not finish"},
      {"empty step",
       {},
       "The install stopped. Everything installed so far has been removed:",
       support,
       "The install did not finish"},
      {"payload",
       {.FailedStep = "payload"},
       "This installer was built without the app files. Everything",
       support,
       "The install did not finish"},
  };
  for (const auto& c : cases) {
    Page p = FailedPage(c.f);
    EXPECT_EQ(p.Body.substr(0, c.body_start.size()), c.body_start) << c.name;
    EXPECT_EQ(p.BoxBody.substr(0, c.box_start.size()), c.box_start) << c.name;
    // None of the rows gives an ErrorCode, so the box must stay on one line; the code would follow
    // a newline.
    EXPECT_EQ(p.BoxBody.find('\n'), std::string::npos) << c.name << ": no code, no error line";
    EXPECT_EQ(p.Title, c.title) << c.name;
  }
  // An upgrade that was neither restored nor interrupted and names no step must still offer the
  // support address. The phrase is searched with its no-break space, as typeset leaves it.
  Page up = FailedPage({.Installed = "2.0.1"});
  EXPECT_NE(up.BoxBody.find("No\u00A0internet? Write from your phone: " + std::string(kSupportEmail)),
            std::string::npos);
}

// Both facts are set on the first page, so its text shows which is tested first. A stuck service
// also drops the support sentence, which the interrupted page keeps.
TEST_F(PageTexts, RemovalFailedServiceStuckWinsOverInterrupted) {
  Page stuck = UninstallFailedPage({.ServiceStuck = true, .Interrupted = true});
  EXPECT_EQ(stuck.Body, "The NUMIR service would not stop. Your internet goes direct: the network rules are removed.");
  EXPECT_EQ(stuck.BoxBody.find("internet?"), std::string::npos) << "no support sentence";
  Page cut = UninstallFailedPage({.Interrupted = true});
  // 28 is the length of the expected sentence, so the text after it is not compared.
  EXPECT_EQ(cut.Body.substr(0, 28), "The removal was interrupted.");
  EXPECT_NE(cut.BoxBody.find(std::string(kSupportEmail)), std::string::npos);
  EXPECT_EQ(UninstallFailedPage({}).Third, "Close");
}

// A waiting or kept step has no word at all. The flag chooses the removal's wording: the same
// failed state reads "not removed" there and "failed" in an install.
TEST_F(PageTexts, StepWordsAndLists) {
  EXPECT_EQ(StepWord(kWaiting, false), "");
  EXPECT_EQ(StepWord(kKept, true), "");
  EXPECT_EQ(StepWord(kRunning, true), "removing");
  EXPECT_EQ(StepWord(kStepFailed, true), "not removed");
  EXPECT_EQ(StepWord(kStepFailed, false), "failed");
  std::vector<std::string> keys;
  for (const auto& s : InstallSteps()) keys.push_back(s.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "service", "shortcuts", "register", "start"}));
  keys.clear();
  for (const auto& s : UninstallSteps()) keys.push_back(s.Key);
  // This is the order in which engineRemoval::uninstall reports its steps to the hook, and the
  // keys are the same strings.
  EXPECT_EQ(keys, (std::vector<std::string>{"stop", "service", "rules", "files", "register"}));
}

// Every page, form, label, row and step of both languages, against the committed text;
// NUMIR_UPDATE_GOLDENS=1 rewrites it. The installer's version stands as "<version>".
TEST_F(PageTexts, EveryTextInBothLanguages) {
  // The lambda reads whatever language is current, so one body serves both halves of the stored
  // text.
  auto dump = [] {
    std::string out;
    auto page = [&](const std::string& name, const Page& p) {
      out += "== " + name + " kind " + std::to_string(p.Kind) + (p.Warn ? " warn" : "") + "\n";
      const std::pair<const char*, const std::string*> fields[] = {
          {"Title", &p.Title},     {"Body", &p.Body},           {"BoxHead", &p.BoxHead},
          {"BoxBody", &p.BoxBody}, {"Foot", &p.Foot},           {"Primary", &p.Primary},
          {"Secondary", &p.Secondary}, {"Third", &p.Third},     {"Link", &p.Link}};
      for (const auto& [k, v] : fields) {
        // Empty fields are left out, so a text that becomes empty shows up as a missing line in
        // the comparison.
        if (!v->empty()) out += std::string(k) + ": " + *v + "\n";
      }
    };
    // Designated initializers must follow the order in which Facts declares its fields; those not
    // named keep their defaults.
    Facts f{.Dir = "C:\\Program Files\\NUMIR", .NeedMB = 48, .FreeMB = 12, .Installed = "2.0.1", .Seconds = 23,
            .FailedStep = "service", .ErrorCode = "0x80070005", .ThisOS = "Windows 8.1"};
    for (int r = 0; r <= 3; ++r) page("welcome reason " + std::to_string(r), WelcomePage(r, f));
    page("installing", InstallingPage(false));
    page("updating", InstallingPage(true));
    page("done", DonePage(f));
    page("done later", DonePage({.Seconds = 1, .StartLater = true}));
    page("updated", UpdatedPage(f));
    page("same", SamePage(f));
    page("upgrade", UpgradePage(f));
    page("newer", NewerPage(f));
    page("failed restored", FailedPage({.Installed = "2.0.1", .FailedStep = "start", .Restored = true}));
    page("failed interrupted upgrade", FailedPage({.Installed = "2.0.1", .ErrorCode = "-", .Interrupted = true}));
    page("failed upgrade", FailedPage(f));
    page("failed interrupted install", FailedPage({.Interrupted = true}));
    // The empty string stands for a failure with no named step, which takes the general wording.
    for (const char* step : {"files", "service", "register", "payload", "start", ""}) {
      page(std::string("failed install ") + step, FailedPage({.FailedStep = step}));
    }
    for (int u = 0; u <= 4; ++u) {
      Facts g = f;
      g.Unsupported = u;
      page("unsupported " + std::to_string(u), UnsupportedPage(g));
      auto rows = RequirementRows(g);
      out += "requirement rows: " + rows[0] + " | " + rows[1] + " | " + rows[2] + " | " + rows[3] + "\n";
    }
    for (bool purge : {false, true}) {
      Facts g{.Purge = purge};
      page(std::string("uninstall purge ") + (purge ? "on" : "off"), UninstallPage(0, g));
      page(std::string("uninstall declined purge ") + (purge ? "on" : "off"), UninstallPage(kReasonDeclined, g));
      auto rows = UninstallPreviewRows(g);
      out += "preview rows:";
      for (const auto& r : rows) out += " | " + r;
      out += "\n";
      for (const auto& r : UninstalledRows(g)) out += "uninstalled row: " + r[0] + " | " + r[1] + " | " + r[2] + "\n";
    }
    page("uninstalling", UninstallingPage({}));
    page("uninstalling rules gone", UninstallingPage({.RulesRemoved = true}));
    page("uninstalled kept", UninstalledPage({}));
    page("uninstalled tie", UninstalledPage({.Purge = true, .TieRemains = true}));
    page("uninstalled nothing reboot", UninstalledPage({.Purge = true, .RebootFiles = true}));
    page("removal failed", UninstallFailedPage({}));
    page("removal failed interrupted", UninstallFailedPage({.Interrupted = true}));
    page("removal failed stuck", UninstallFailedPage({.ServiceStuck = true}));
    out += "folder: " + FolderLabel(f) + "\nfolder no space: " + FolderLabelNoSpace(f) + "\n";
    auto auto_label = AutostartLabel();
    out += "autostart: " + auto_label[0] + " | " + auto_label[1] + "\n";
    auto consent = ConsentLine();
    out += "consent: " + consent[0] + " | " + consent[1] + " | " + consent[2] + " | " + consent[3] + "\n";
    for (const auto& s : InstallSteps()) out += "install step " + s.Key + ": " + s.Label + " | " + s.Doing + "\n";
    for (const auto& s : UninstallSteps()) out += "removal step " + s.Key + ": " + s.Label + " | " + s.Doing + "\n";
    // A step state numbered above 7 would need this bound raised before its words reach the stored
    // text.
    for (int st = 0; st <= 7; ++st) {
      out += "word " + std::to_string(st) + ": " + StepWord(st, false) + " | " + StepWord(st, true) + "\n";
    }
    out += "titles: " + WizardTitle(false) + " | " + WizardTitle(true) + "\n";
    out += "failed line: " + StepFailedLine("App files", "disk full") + "\n";
    out += "this computer: " + ThisComputer() + "\n";
    // Keeps the stored text valid when the product's version changes. Each occurrence is replaced,
    // so the sample version "2.0.1" in the facts stays readable only while it differs from the
    // product's own.
    return Replace(out, productVersion, "<version>");
  };
  std::string got = dump();
  {
    InLang ru(Lang::kRussian);
    got += "\n#### ru\n" + dump();
  }
  const std::string name = "pagetexts.txt";
  // Only the exact value "1" rewrites the file; "0" or an empty value still compares. The null
  // test comes first because getenv returns null for an unset variable.
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    // Binary mode keeps each newline a single byte on Windows too, so the file is the same
    // wherever it is written.
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    // A rewriting run ends before the comparison, so it passes whatever the texts say; the changed
    // file has to be read by a person.
    return;
  }
  EXPECT_EQ(got, numir::base::testing::ReadTestdata(name));
}

}  // namespace text_test
