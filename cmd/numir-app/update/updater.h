// The app's updater: a small state machine over winupdate that checks at most once a day and
// downloads, verifies and launches a new installer on request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-app/draw/home_geometry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/winupdate/winupdate.h"

namespace numir::app {

// The network and the installer as the updater reaches them; tests put fakes here.
struct updaterDeps {
  std::function<base::Result<winupdate::Manifest>(const base::Context&)> fetch;
  // Downloads the manifest's installer; the path of the complete file.
  std::function<base::Result<std::string>(const base::Context&, const winupdate::Manifest&)> download;
  // Verifies and starts the installer; the updater stops waiting for it when ctx ends.
  std::function<base::Status(const base::Context&, const std::string& path, const winupdate::Manifest&)> launch;
  // Runs a task off the window thread with the context that ends it; empty runs it in place.
  std::function<void(std::function<void(const base::Context&)>)> spawn;
};

// The network and installer of the real system: the manifest of the channel within 45 s, the
// download into the updates folder after cleaning it, the elevated launch owned by the window
// that window gives at the time. The task runner is the caller's; the updater bounds the
// download, verification and launch together by kUpdateLimit.
updaterDeps systemUpdaterDeps(std::string version, std::string channel, std::function<void*()> window);

// The whole of an update started from the card: download, signature check and the elevation
// prompt.
inline constexpr base::Duration kUpdateLimit = base::Duration(std::chrono::minutes(20));

// Runs fn on a thread of its own and waits for it while ctx lives: a signature check or an
// elevation prompt that does not answer never keeps the caller (and a quitting app) waiting.
// Its answer is ctx's error when ctx ended first; fn then runs on until it returns or the
// process ends.
base::Status boundedCall(const base::Context& ctx, std::function<base::Status()> fn);

// The running build number: 0 for anything but digits or above 1,000,000,000.
int64_t runningBuild(std::string_view build);

// A failure message for the version card: at most 200 bytes, cut where a character starts,
// and "…" when anything was cut.
std::string cutErr(std::string_view msg);

// Removes earlier installers and part files from the updates folder, keeping the one named by
// digest; names compare in lower case, folders and other files stay.
void cleanUpdates(const std::string& dir, std::string_view digest);

class updater {
 public:
  updater(base::Clock& clock, std::string version, std::string build, updaterDeps deps);

  struct snap {
    std::string phase, lastErr;
    winupdate::Manifest manifest;
  };
  snap snapshot() const;
  base::Time lastChecked() const;
  bool due(base::Time now) const;
  void check(std::function<void()> done);
  void start(std::function<void()> done);
  // Marks the current manifest's build as considered; true when a balloon is due for it.
  bool notice(bool visible);

 private:
  void fail(const std::string& msg, const std::function<void()>& done);
  void run(std::function<void(const base::Context&)> task);

  base::Clock& clock_;
  std::string version_;
  int64_t build_;
  updaterDeps deps_;
  mutable std::mutex mu_;
  std::string phase_, last_err_;
  winupdate::Manifest manifest_;
  base::Time checked_at_;
  int64_t notified_ = 0;
};

// The updater as the app core sees it; every function may be empty.
struct updaterHooks {
  std::function<std::string()> phase;
  std::function<bool(base::Time now)> due;
  // Starts a check on a task of the updater's; it calls done whenever its state changes.
  std::function<void(std::function<void()> done)> check;
  // Phase, last failure and manifest, read together.
  std::function<updater::snap()> snapshot;
  std::function<base::Time()> lastChecked;
  // Marks the manifest's build as considered; true when its balloon is due.
  std::function<bool(bool visible)> notice;
  // Starts the download, verification and launch; done as for check.
  std::function<void(std::function<void()> done)> start;
  // On the window thread after a change, once the balloon and the page have followed it.
  std::function<void()> changed;
  // Cancels and joins the updater's tasks.
  std::function<void()> stop;
};

// The hooks over an updater; stop is left to the owner of its tasks.
updaterHooks hooksOf(updater& u);

// The program's updater, whose tasks run on threads of a group of its own: stop ends their
// contexts and joins them, and the group goes before the updater it works on.
class programUpdater {
 public:
  // The runner of deps is the group's.
  programUpdater(base::Clock& clock, std::string version, std::string build, updaterDeps deps);
  ~programUpdater() { stop(); }
  programUpdater(const programUpdater&) = delete;
  programUpdater& operator=(const programUpdater&) = delete;

  updaterHooks hooks();
  updater& get() { return upd_; }
  void stop();

 private:
  static updaterDeps onGroup(updaterDeps deps, base::TaskGroup& group);

  base::TaskGroup tasks_;
  updater upd_;
};

// The update-required row: the information cards, then, while the user wants protection on
// (it blocks the update's download and the website), the turn-off card, then the contact card.
std::vector<cardSpec> updateCardRow(std::vector<cardSpec> info, bool desiredOn, cardSpec turnOff,
                                    cardSpec contact);

}  // namespace numir::app
