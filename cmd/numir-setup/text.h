// The wizard's records and every text it shows, in English and Russian, with the installer's
// typographic pass and the unbreakable display form of a path. The page functions are pure:
// they read the language, the facts of the run and the installer's version.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace numir::setup {

// The version text the installer carries.
inline constexpr std::string_view productVersion = NUMIR_VERSION;
// Build settings the pages name.
inline constexpr std::string_view kSupportEmail = "support@numir.app";
inline constexpr std::string_view kSiteDomain = "numir.quillolabs.com";
inline constexpr std::string_view kTermsURL = "https://numir.quillolabs.com/terms";
inline constexpr std::string_view kPrivacyURL = "https://numir.quillolabs.com/privacy";

// The wizard's pages.
enum PageKind : int {
  kWelcome = 0,
  kInstalling = 1,
  kDone = 2,
  kUpdated = 3,
  kSame = 4,
  kUpgrade = 5,
  kNewer = 6,
  kFailed = 7,
  kUnsupported = 8,
  kUninstall = 9,
  kUninstalling = 10,
  kUninstalled = 11,
  kUninstallFailed = 12,
};

// What one page says; an empty text is an absent element.
struct Page {
  int Kind = kWelcome;  // a PageKind; kept as an int so that any value can be carried
  std::string Title, Body, BoxHead, BoxBody;
  bool Warn = false;
  std::string Foot, Primary, Secondary, Third, Link;
  bool operator==(const Page&) const = default;
};

// Why this Windows is refused: 0 it is not.
enum Unsupported : int {
  kSupported = 0,
  kTooOld = 1,
  kNot64Bit = 2,
  kNotIntel = 3,
  kBefore2004 = 4,
};

// What the pages put into words.
struct Facts {
  std::string Dir;
  int64_t NeedMB = 0;
  int64_t FreeMB = 0;
  std::string Installed;
  int64_t Seconds = 0;
  std::string FailedStep;
  std::string ErrorCode;
  std::string ThisOS;
  int Unsupported = kSupported;
  bool Purge = false;
  bool TieRemains = false;
  bool RebootFiles = false;
  bool RulesRemoved = false;
  bool Upgrade = false;
  bool ServiceStuck = false;
  bool Interrupted = false;
  bool Restored = false;
  bool StartLater = false;
  bool LeftOver = false;  // a removal ended after its rules step with files or records left
};

// One install or removal step.
struct Step {
  std::string Key, Label, Doing;
  bool operator==(const Step&) const = default;
};

// The state of a step; the layout also draws kKept and kListed for rows that are no steps.
enum stepState : int {
  kWaiting = 0,
  kRunning = 1,
  kStepDone = 2,
  kStepFailed = 3,
  kRemoved = 4,
  kNotStarted = 5,
  kKept = 6,
  kListed = 7,
};

// Glues dashes to the word before them and keeps "sign-in" and the "No internet?" phrases
// on one line. Applied to a text before its placeholders are filled.
std::string typeset(std::string_view text);

// The text with a word joiner (U+2060) between every two code points.
std::string nobreak(std::string_view text);

// The service's data folder as the pages show it.
const std::string& shownDataDir();

// Reasons for the welcome and uninstall pages' forms.
inline constexpr int kReasonNone = 0, kReasonCancelled = 1, kReasonDeclined = 2, kReasonNoSpace = 3;

Page WelcomePage(int reason, const Facts& f);
Page InstallingPage(bool upgrade);
Page DonePage(const Facts& f);
Page UpdatedPage(const Facts& f);
Page SamePage(const Facts& f);
Page UpgradePage(const Facts& f);
Page NewerPage(const Facts& f);
Page FailedPage(const Facts& f);
Page UnsupportedPage(const Facts& f);
Page UninstallPage(int reason, const Facts& f);
Page UninstallingPage(const Facts& f);
Page UninstalledPage(const Facts& f);
Page UninstallFailedPage(const Facts& f);

std::string FolderLabel(const Facts& f);
std::string FolderLabelNoSpace(const Facts& f);
// The check box's label and its hint.
std::array<std::string, 2> AutostartLabel();
// The lead-in, the first link, the joining word and the second link.
std::array<std::string, 4> ConsentLine();
// The label and value of the first row, then of the second.
std::array<std::string, 4> RequirementRows(const Facts& f);
// Three pairs of row label and row word.
std::vector<std::string> UninstallPreviewRows(const Facts& f);
// Three rows of label, word and tag.
std::vector<std::array<std::string, 3>> UninstalledRows(const Facts& f);
std::vector<Step> InstallSteps();
std::vector<Step> UninstallSteps();
std::string StepWord(int state, bool removal);
std::string WizardTitle(bool removing);
std::string StepFailedLine(std::string_view label, std::string_view err);
std::string secondsText(int64_t n);
std::string pubLine();
// "This computer" under the side panel's route.
std::string ThisComputer();

}  // namespace numir::setup
