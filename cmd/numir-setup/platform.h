// The machine as the installer meets it: the payload in its own image and the real file
// system and host behind the engine's seams.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-setup/payload.h"
#include "cmd/numir-setup/seam.h"
#include "cmd/numir-setup/support.h"

namespace numir::setup {

// The items an image carries (empty when the build carried none or the image cannot be
// opened): this image's own when `image` is empty, else the executable at that path.
std::vector<PayloadItem> EmbeddedPayload(const std::string& image = {});

// Opens this installer's own image, sharing reads alone, so that from then on nobody writes,
// renames or deletes the file; main does it first. Host::OwnImage reads through it and
// refuses a file that is not the image that runs (one put at the path before the hold).
base::Status HoldOwnImage();
// Whether file's bytes are those of the module mapped at module, apart from what the
// loader changes (relocations, import tables, writable sections).
bool ImageIsFile(const void* module, std::string_view file);

// The machine-wide engine lock: one install or removal at a time, whatever session or role.
// A thread of its own holds it until the lock is destroyed (or the process ends); it lives
// in a private namespace bounded by the administrators, which no one else can create or open
// first. A holder that does not let go within limit is a refusal in a sentence.
class EngineLock {
 public:
  virtual ~EngineLock() = default;
};
inline constexpr base::Duration kEngineLockWait = 2 * base::Minute;
base::Result<std::unique_ptr<EngineLock>> LockEngine(base::Duration limit);
// The same over a mutex that make creates on the holding thread (a HANDLE, or null with
// the error in GetLastError), for tests where the system offers no private namespace.
base::Result<std::unique_ptr<EngineLock>> LockEngineWith(std::function<void*()> make, base::Duration limit);
// The refusal when another run holds the lock past the wait.
std::string EngineBusyText();

std::unique_ptr<Fs> SystemFs();
std::unique_ptr<Host> SystemHost();

// The true version numbers (RtlGetVersion) and the native processor (IsWow64Process2; 0 when
// the system cannot say).
WindowsVersion systemVersion();
uint16_t nativeMachine();
// The user's default interface language (GetUserDefaultUILanguage).
uint16_t uiLanguage();

// Whether this process's token is elevated.
bool IsElevated();
// Starts this installer again with administrator rights ("runas") and waits for it.
ElevateResult ElevateWait(void* owner_window, const std::vector<std::string>& args);
// Free space available to the user on the folder's volume, in whole MiB; 0 when unknown.
int64_t freeMB(std::string_view folder);
// Whether at least bytes are free there; yes when the question fails.
bool FreeSpaceOK(std::string_view folder, int64_t bytes);
// shutdown.exe /r /t 0 from the system directory; not waited for.
void restartComputer();
// Explorer with the file selected; not waited for.
void showInExplorer(std::string_view path);
// The installed application, started through Explorer so that it runs with the user's own
// rights; nothing when app does not exist.
void launchApp(std::string_view app);

}  // namespace numir::setup
