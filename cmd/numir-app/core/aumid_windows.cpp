#include <windows.h>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/windows_entry.h"
#include "internal/base/encoding.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::app {

void setAppUserModelID() {
  using Fn = HRESULT(WINAPI*)(PCWSTR);
  // Bound at run time from the system directory: older systems lack the procedure.
  auto proc = reinterpret_cast<Fn>(windowsdll::Sys("shell32.dll").Proc("SetCurrentProcessExplicitAppUserModelID"));
  if (!proc) return;
  std::wstring id = base::UTF8ToWide(kAppUserModelID);
  if (id.empty()) return;
  (void)proc(id.c_str());
}

}  // namespace numir::app
