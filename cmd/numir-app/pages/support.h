// The support report: a short text of the app's and the service's state and the connection
// log, written side by side into the user's Documents folder, and the message to support that
// names them (a Telegram draft when the client is installed, else an e-mail draft). The files
// are written on a task of the report's own, so the window keeps painting meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/pages/connection_log.h"
#include "cmd/numir-app/text/quantities.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/base/context.h"
#include "internal/base/time.h"

namespace numir::app {

inline constexpr std::string_view kSupportTelegram = "numir_support";
inline constexpr std::string_view kLogUnavailable = "Connection log: not available";

std::string pctEncode(std::string_view s);
std::string telegramDraftURI(std::string_view handle, std::string_view text);
// "2026-12-14 2038" of a time already in the local zone.
std::string reportStamp(base::Time local);

struct appBuild {
  std::string version, build;
};
std::string reportHead(base::Time local, const view& v, const appBuild& app);
std::string supportDraft(const lang& l, std::string_view version, std::string_view report, std::string_view log,
                         const windowsipc::Status& st, const zoneFn& zone);

// The registry's answer for a key's default value: none when the key does not open or the
// value does not read as a string.
using regDefault = std::function<std::optional<std::string>(bool per_user, std::string_view subkey)>;
bool telegramInstalledIn(const regDefault& read);

// What the report asks of the system.
struct supportSystem {
  // The profile folder; empty when it cannot be found.
  std::function<std::string()> homeFolder;
  std::function<bool()> telegramInstalled;
  std::function<void(std::string_view url)> openURL;
};
#ifdef _WIN32
supportSystem windowsSupportSystem();
#endif

struct reportFiles {
  std::string folder, report, log;
};

// One report's writing, off the window thread: the export fetch and both files.
struct reportJob {
  base::Clock* clock = nullptr;
  zoneFn zone;
  appBuild app;
  diagCall call;
  base::Duration fetchLimit = kDiagFetchLimit;
};
// The folder is home + "Documents" when that exists, else home. Fails only when the report
// file cannot be written; a failed write keeps what the file held before.
base::Result<reportFiles> writeReportIn(const base::Context& ctx, const reportJob& job, std::string_view home,
                                        std::string head);

// The save and send actions of the help screen's report card.
class supportReport {
 public:
  struct hooks {
    supportSystem sys;
    std::function<view()> snap;
    // Runs fn on the window thread; false when the window is gone.
    std::function<bool(std::function<void()>)> post;
    std::function<void()> refreshLayout;
  };
  supportReport(reportJob job, hooks h);
  ~supportReport();
  supportReport(const supportReport&) = delete;
  supportReport& operator=(const supportReport&) = delete;

  void saveReport();
  void sendReport();
  // A report is being written: the card's links are disabled.
  bool busy() const { return busy_; }
  bool reportSaved() const { return saved_; }
  bool reportSent() const { return sent_; }
  // The tab changed.
  void clearFlags() { saved_ = sent_ = false; }
  // Cancels a report under way and waits for its task; the app calls it on close. What the
  // task posted is dropped.
  void stop();

 private:
  void start(bool send);
  void finished(bool send, const base::Result<reportFiles>& r);
  reportJob job_;
  hooks h_;
  bool busy_ = false, saved_ = false, sent_ = false;
  std::shared_ptr<int> alive_;
  base::CancelableContext ctx_;
  std::thread task_;
};

}  // namespace numir::app
