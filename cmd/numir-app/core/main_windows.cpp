/*
 * Builds the Windows program on one stack frame and runs it until start returns its exit code. The
 * locals are destroyed in reverse order: app, then upd, memo and shell, so whatever borrows an
 * object goes before it.
 */
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_windows.h"
#include "cmd/numir-app/core/windows_entry.h"
#include "cmd/numir-app/map/level.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsui/startup.h"

namespace numir::app {

int RunWindows(int argc, char** argv) {
  windowsui::Startup();
  std::vector<std::string> args(argv, argv + argc);
  WindowsShell shell;
  // Before the app, which reads it, and whose end stops and joins the updater's tasks first.
  mapMemo memo;
  programUpdater upd(base::SystemClock(), NUMIR_VERSION, NUMIR_APP_BUILD,
                     systemUpdaterDeps(NUMIR_VERSION, NUMIR_UPDATE_CHANNEL, [&shell] { return shell.windowHandle(); }));
  App app(shell, base::SystemClock(), [](const base::Context& ctx, const windowsipc::Request& req) {
    return windowsipc::CallReq(ctx, req);
  });
  // The shell takes the finished app by reference, and the hooks, ports and sound are attached
  // before start.
  shell.bind(app);
  app.setUpdater(upd.hooks());
  wireProgram(app, memo, base::SystemClock());
  app.setAnimPorts(shell.windowPorts());
  app.setSoundSystem(processSound());
  return app.start(args);
}

}  // namespace numir::app
