// The app's updater: a small state machine over winupdate that checks at most once a day and
// downloads, verifies and launches a new installer on request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-app/b_home.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/winupdate/winupdate.h"

namespace numir::app {

// The network and the installer as the updater reaches them; tests put fakes here.
struct updaterDeps {
  std::function<base::Result<winupdate::Manifest>()> fetch;
  // Downloads the manifest's installer; the path of the complete file.
  std::function<base::Result<std::string>(const winupdate::Manifest&)> download;
  std::function<base::Status(const std::string& path, const winupdate::Manifest&)> launch;
  // Runs a task off the window thread; empty runs it in place.
  std::function<void(std::function<void()>)> spawn;
};

// The network and installer of the real system: the manifest of the channel within 45 s, the
// download within 20 minutes into the updates folder after cleaning it, the elevated launch
// owned by window. The task runner is the caller's.
updaterDeps systemUpdaterDeps(std::string version, std::string channel, void* window);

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
  void run(std::function<void()> task);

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

// The update-required row: the information cards, then, while the user wants protection on
// (it blocks the update's download and the website), the turn-off card, then the contact card.
std::vector<cardSpec> updateCardRow(std::vector<cardSpec> info, bool desiredOn, cardSpec turnOff,
                                    cardSpec contact);

}  // namespace numir::app
