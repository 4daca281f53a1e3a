// The program's command line: the sub-command table, the usage text, the exit codes, and the
// sub-commands that administer the service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-windows-service/service.h"
#include "internal/windowsipc/pipe.h"

namespace numir::service {

extern const std::string_view kUsage;

// What the sub-commands reach of the machine; the program fills it with the real system.
struct Env {
  std::function<void(std::string_view)> out;  // standard output, whole lines
  std::function<void(std::string_view)> err;  // standard error
  Pieces pieces;
  std::string data_dir;
  windowsipc::ClientOptions pipe;
  siteOverrides overrides;  // what the console honours
  // Installs the console's interrupt: the function cancels the run. Returns the remover.
  std::function<std::function<void()>(std::function<void()> cancel)> onInterrupt;
  // Which account may write the file and its folders (the service's image); empty: nobody else.
  std::function<base::Status(std::string_view path)> imageSafe;
  base::Duration shutdown_limit = 25 * base::Second;
  // What full-carry waits by between its status polls; none: the system's clock and sleep.
  base::Clock* clock = nullptr;
  std::function<void(base::Duration)> sleep;
};

Env SystemEnv();

// The exit code.
int Main(const std::vector<std::string>& args, Env& env);

windowsscm::Spec spec(bool manual, std::string image);

// The machine's tables, the registration, the pipe, the data directory and the judge, for the
// support engineer; it reads nothing and cannot fail.
void tablesReport(Env& env);

// What this device would enforce: the firewall set and a sample route plan from the control
// port's bootstrap (-full adds every rule). Installs nothing and needs no privilege; a state
// directory it cannot read is named in the first line.
base::Status planReport(Env& env, bool full);

// Refuses an image that a non-administrator could replace (host: not root's, or group- or
// world-writable, file or any folder above it).
base::Status imageIsSafe(std::string_view path);

}  // namespace numir::service
