// The program's entry on Windows: the real shell under the app's start-up.
#pragma once

#include "internal/base/error.h"

namespace numir::app {

int RunWindows(int argc, char** argv);

// The per-user Run value: on writes "<exe>" --tray, off deletes it (a missing value is fine).
base::Status setAutostart(bool on);
// The account that made the named mutex, as DOMAIN\name, when it is not this process's
// user; "" when it is, or when the system cannot say.
std::string lockHolderAccount(std::string_view name);
bool autostartOn();
// Names the process for the shell; does nothing when the procedure is missing.
void setAppUserModelID();

}  // namespace numir::app
