// The toolkit's start-up: the system libraries it binds, named against their full paths and
// loaded only at a procedure's first call, and the automation switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/windowsdll/windowsdll.h"

namespace numir::windowsui {

struct LibraryProcs {
  windowsdll::Dll dll;
  std::vector<const char*> procs;
};

// Runs once; later calls return at once. Loads nothing and cannot fail.
void Startup();
// The libraries and procedures start-up named.
const std::vector<LibraryProcs>& SystemLibraries();
// The library of a file name as start-up named it.
windowsdll::Dll Library(std::string_view file);

// Automation is off only for the value "1", exactly.
bool AutomationOffFor(const std::optional<std::string>& value);
// The switch read once from NUMIR_NO_UIA at start-up.
bool AutomationOff();

}  // namespace numir::windowsui
