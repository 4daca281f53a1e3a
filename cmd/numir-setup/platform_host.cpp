// This system installs nothing: the engine runs here over the test model only.
#include "cmd/numir-setup/platform.h"

namespace numir::setup {

std::vector<PayloadItem> EmbeddedPayload(const std::string&) { return {}; }
std::unique_ptr<Fs> SystemFs() { return nullptr; }
std::unique_ptr<Host> SystemHost() { return nullptr; }
WindowsVersion systemVersion() { return {}; }
uint16_t nativeMachine() { return 0; }
uint16_t uiLanguage() { return 0; }
bool IsElevated() { return false; }
ElevateResult ElevateWait(void*, const std::vector<std::string>&) {
  return {false, 0, base::NewError("setup: elevation exists on Windows only")};
}
int64_t freeMB(std::string_view) { return 0; }
bool FreeSpaceOK(std::string_view, int64_t) { return true; }
void restartComputer() {}
void showInExplorer(std::string_view) {}
void launchApp(std::string_view) {}

}  // namespace numir::setup
