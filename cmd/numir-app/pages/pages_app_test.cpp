// The help and settings pages, the notice card and the support report inside the real app over
// the recording shell, wired as the program wires it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/pages/connection_log.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::app {
namespace pages_app_test {

using shell_testing::plain;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

// Strips the English text with plain, as Named and NamedFrom do with the area names, so both sides
// of a comparison have the same form.
std::string T(std::string_view key) { return plain(lang("en").t(key)); }

// Runs the whole app over a recording shell, with a fake service behind it and HOME pointed at a
// temporary folder, where the support report writes its files. HOME belongs to the whole process,
// so the old value is kept and put back.
class PagesApp : public shell_testing::appSuite {
 protected:
  PagesApp() : appSuite("numir-pagesapp-*") {}
  void SetUp() override {
    appSuite::SetUp();
    auto home = base::MkdirTemp("", "numir-pageshome-*");
    ASSERT_TRUE(home.has_value());
    home_ = *home;
    // The report saves into Documents under the home folder, and a new temporary folder has none.
    ASSERT_TRUE(base::MkdirAll(home_ + "/Documents", 0700));
    if (auto old = base::LookupEnv("HOME")) old_home_ = *old;
    ASSERT_TRUE(base::Setenv("HOME", home_));
  }
  void TearDown() override {
    appSuite::TearDown();
    if (old_home_) (void)base::Setenv("HOME", *old_home_);  // the next test sets its own
    (void)base::RemoveAll(home_);
  }

  // Starts an app whose service answers each request with ok and the current status_, plus a piece
  // of export_ for diag-export. The preferences file is written and the parts are wired before
  // start, so the content that start shows already has the notice card in it.
  App& Start(Status st, std::pair<int, int> size = {960, 640}) {
    status_ = std::move(st);
    shell_.size = size;
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      if (req.op == "diag-export") {
        ops_.push_back(req.op + " " + std::to_string(req.chunk));
        windowsipc::DiagChunk c;
        c.index = req.chunk;
        c.size = int64_t(export_.size());
        // Rounds up to whole chunks. The 66-byte default export gives 1 for any chunk size of 66
        // or more, and an empty one gives 0.
        c.count = (c.size + kDiagChunkBytes - 1) / kDiagChunkBytes;
        // The hash covers the whole export, not this chunk, so it is the same in every reply.
        c.sha256 = base::HexEncode(base::Sha256(std::string_view(export_)));
        size_t from = size_t(req.chunk * kDiagChunkBytes);
        // substr shortens the last chunk by itself, but throws when from lies past the end, so a
        // request for a chunk beyond the export fails loudly.
        c.data = base::Base64Std.Encode(std::string_view(export_).substr(from, size_t(kDiagChunkBytes)));
        r.diag = c;
      }
      return base::Result<Response>(r);
    });
    // Past the first-run intro, which hides the notice card.
    prefs seen;
    seen.first_run_seen = true;
    EXPECT_TRUE(writePrefs(prefsPath(roaming_), seen));
    wireProgram(*app_, memo_, clock_);
    (void)app_->start({"numir-app.exe"});
    return *app_;
  }
  // Returns the first area whose whole name matches, or null. A relayout replaces the shell's
  // content, so tests look an area up again after a click instead of keeping the old pointer.
  windowsui::AreaPtr Named(std::string_view name) {
    for (const auto& a : shell_.content)
      if (a && plain(a->Name) == name) return a;
    return nullptr;
  }
  // For rows whose name goes on after the label, for example with the current value.
  windowsui::AreaPtr NamedFrom(std::string_view prefix) {
    for (const auto& a : shell_.content)
      if (a && plain(a->Name).starts_with(prefix)) return a;
    return nullptr;
  }
  // Runs what the tasks posted until the test holds, for at most ten seconds.
  bool RunPostedUntil(const std::function<bool()>& done) {
    // Uses real time because the report task runs outside the test's fake clock. Posted work runs
    // here, on the test's own thread, before each check, so done can read the shell's content
    // directly.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      shell_.runPosted();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  mapMemo memo_;
  Status status_;
  std::string export_ = "{\"kind\":\"numir.windows.diagnostics\",\"schemaVersion\":1,\"events\":[]}";
  // Holds the diag-export requests alone, each with its chunk number.
  std::vector<std::string> ops_;
  std::string home_;
  std::optional<std::string> old_home_;
};

Status disconnected() {
  Status st;
  st.phase = "disconnected";
  return st;
}

TEST_F(PagesApp, TheHelpAndSettingsTabsOpenTheirPagesAndEscClosesASubPage) {
  App& app = Start(disconnected());
  app.goTab(kScreenHelp);
  EXPECT_NE(Named(T("b_report_file")), nullptr) << "the help page with its report card";
  EXPECT_GT(shell_.content_height, 0);

  app.goTab(kScreenSettings);
  auto theme = NamedFrom(T("theme_title"));
  ASSERT_NE(theme, nullptr) << "the settings list";
  theme->Click();
  EXPECT_EQ(NamedFrom(T("theme_title")), nullptr) << "the appearance sub-page replaces the list";
  EXPECT_NE(NamedFrom(T("theme_dark")), nullptr);
  // Going back is used up by closing the sub-page, which is why the screen is still settings
  // below.
  app.back();
  EXPECT_NE(NamedFrom(T("theme_title")), nullptr) << "Esc returns to the list";
  EXPECT_EQ(app.screen(), kScreenSettings);

  // A tab change leaves the sub-page too.
  NamedFrom(T("theme_title"))->Click();
  app.goTab(kScreenHome);
  app.goTab(kScreenSettings);
  EXPECT_NE(NamedFrom(T("theme_title")), nullptr);
}

// "Copy ID" puts the device's id on the clipboard, and says "Copied" only when it is there.
class CopyId : public PagesApp, public ::testing::WithParamInterface<bool> {};

// Runs once with a working clipboard and once with a failing one. The failing run must leave the
// clipboard empty and the label unchanged, so the page has to act on the result of the copy.
TEST_P(CopyId, PutsTheIdOnTheClipboard) {
  const bool fails = GetParam();
  Status st = disconnected();
  st.clientId = "c-4242";
  shell_.clipboard_fails = fails;
  App& app = Start(st);
  app.goTab(kScreenSettings);
  ASSERT_NE(NamedFrom(T("b_advanced")), nullptr);
  NamedFrom(T("b_advanced"))->Click();
  auto row = NamedFrom(T("b_device_number"));
  ASSERT_NE(row, nullptr);
  // The row has a click action only when the status carries a client id.
  ASSERT_TRUE(row->Click);
  row->Click();
  EXPECT_EQ(shell_.clipboard, fails ? std::vector<std::string>{} : std::vector<std::string>{"c-4242"});
  windowsui::RecordingCanvas c;
  // The "Copied" text is painted and is not looked for in the area's name, so the row is found
  // again and drawn on a recording canvas.
  NamedFrom(T("b_device_number"))->Paint(c, false, false);
  EXPECT_EQ(c.Text().find(lang("en").t("settings_device_copied")) != std::string::npos, !fails) << c.Text();
}

INSTANTIATE_TEST_SUITE_P(PagesApp, CopyId, ::testing::Bool());

TEST_F(PagesApp, ANoticeFromTheStatusShowsItsCardUnfoldsFoldsAndIsDismissed) {
  // A compact window with two available countries: the card can only be the one-line row.
  Status st = disconnected();
  st.servers.emplace();
  st.servers->locations = {{"de-1", "de", 1, true}, {"nl-1", "nl", 1, true}};
  windowsipc::NoticeCard c;
  c.key = "svc:maint";
  c.severity = "warning";
  c.dismissible = true;
  c.titleEn = "Maintenance tonight";
  c.bodyEn = "Connections may drop for a minute";
  st.notices = {c};
  App& app = Start(st, {880, 464});
  // The one-line row joins title and body with a full stop into a single name.
  auto title = Named("Maintenance tonight. Connections may drop for a minute");
  ASSERT_NE(title, nullptr) << "the card's title button";
  ASSERT_NE(Named("Close: Maintenance tonight"), nullptr);

  title->Click();
  EXPECT_NE(Named("Collapse"), nullptr) << "the unfolded card";
  app.back();
  EXPECT_EQ(Named("Collapse"), nullptr) << "Esc folds the card first";
  EXPECT_EQ(app.screen(), kScreenHome);

  // The key reaches the preferences file at the click, before the fade-out has run.
  Named("Close: Maintenance tonight")->Click();
  prefs saved = loadPrefs(prefsPath(roaming_));
  EXPECT_EQ(saved.dismissed_notices, std::vector<std::string>{"svc:maint"});
  // Once the fade-out has run, the next status shows no card.
  clock_.Advance(base::Second);
  // status_ still carries the notice, so it is the dismissed key that keeps the card away.
  app.applyStatus();
  EXPECT_EQ(Named("Close: Maintenance tonight"), nullptr);
}

TEST_F(PagesApp, TheSupportReportRunsOverThePipeAndItsFlagsClearOnATabChange) {
#ifdef _WIN32
  // On Windows, HOME does not redirect the report, so the temporary folder would stay empty.
  GTEST_SKIP() << "the program's report goes to the profile's own Documents folder";
#endif
  App& app = Start(disconnected());
  app.goTab(kScreenHelp);
  auto save = Named(T("b_report_file"));
  ASSERT_NE(save, nullptr);
  save->Click();
  ASSERT_TRUE(RunPostedUntil([&] { return Named(T("b_report_saved")) != nullptr; }))
      << "the saved label once the task has written the files";
  // The export fits in one chunk, so a single request for chunk 0 is expected.
  EXPECT_EQ(ops_, std::vector<std::string>{"diag-export 0"});
  ops_.clear();
  auto files = base::ReadDir(home_ + "/Documents");
  ASSERT_TRUE(files.has_value());
  int reports = 0, logs = 0;
  for (const auto& f : *files) {
    // The condition adds 1 for a report text file and 0 for any other name.
    reports += f.name.starts_with("NUMIR report ") && f.name.ends_with(".txt");
    if (f.name.ends_with(".json")) {
      ++logs;
      auto body = base::ReadFile(home_ + "/Documents/" + f.name);
      ASSERT_TRUE(body.has_value());
      // Equality here also proves that the chunk was decoded from Base64 without loss.
      EXPECT_EQ(*body, export_);
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(logs, 1);
  ASSERT_FALSE(shell_.urls.empty());
  EXPECT_EQ(shell_.urls.back(), home_ + "/Documents") << "the folder is shown";

  // Sending writes the same minute's files again and opens the e-mail draft.
  Named(T("b_report_send"))->Click();
  ASSERT_TRUE(RunPostedUntil([&] { return Named(T("b_report_sent")) != nullptr; }));
  ASSERT_TRUE(shell_.urls.back().starts_with("mailto:support@numir.app?subject=")) << shell_.urls.back();
#ifndef _WIN32
  // The independent check of the files and the draft.
  std::string urls = home_ + "/urls.txt";
  {
    // The inner block closes the stream, so every line is on disk before the script opens the
    // file.
    std::ofstream f(urls);
    for (const auto& u : shell_.urls) f << u << "\n";
  }
  // The script gets the expected size and hash of the export, so it can check the saved files
  // without the program's own code. The paths stand in single quotes and must not contain one.
  std::string cmd = base::Sprintf("python3 '%s/../../tools/reportcheck.py' '%s/Documents' --size %d --sha256 %s --urls '%s'",
                                  std::string(NUMIR_TEST_DIR), home_, int(export_.size()),
                                  base::HexEncode(base::Sha256(std::string_view(export_))), urls);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
#endif

  // Two tab changes are needed, because the help page has to be left and built again for its
  // labels to be read afresh.
  app.goTab(kScreenHome);
  app.goTab(kScreenHelp);
  EXPECT_NE(Named(T("b_report_file")), nullptr) << "another tab clears the saved label";
  EXPECT_NE(Named(T("b_report_send")), nullptr) << "and the sent one";
}

}  // namespace pages_app_test
}  // namespace numir::app
