/*
 * Fills a ServicesApi with lambdas over the real Windows calls, so the steps built on it can run
 * against the system or against a test's own lambdas. Handles travel as uintptr_t and are cast
 * back here, which keeps Windows types out of the interface. The lambdas go through sys::Call and
 * lazily bound procedures, so a missing procedure yields zero, which is passed on as a failure, no
 * value or nothing done.
 */
#include <windows.h>
#include <dxgi.h>
#include <shellapi.h>

#include <cstring>

#include "internal/windowsui/services.h"
#include "internal/windowsui/sys_windows.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

namespace {

// Defines an accessor whose P prefix keeps it apart from the SDK function of the same name.
// decltype takes the signature from the header, and the local static puts off the Library() lookup
// until the accessor is first called.
#define NUMIR_SVC(lib, name)                                                                   \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                                   \
    static const windowsdll::LazyProc<decltype(::name)> p(Library(lib), #name);              \
    return p;                                                                                 \
  }
NUMIR_SVC("shell32.dll", ShellExecuteW)
NUMIR_SVC("user32.dll", OpenClipboard)
NUMIR_SVC("user32.dll", CloseClipboard)
NUMIR_SVC("user32.dll", EmptyClipboard)
NUMIR_SVC("user32.dll", SetClipboardData)
NUMIR_SVC("user32.dll", SystemParametersInfoW)
NUMIR_SVC("kernel32.dll", GlobalAlloc)
NUMIR_SVC("kernel32.dll", GlobalLock)
NUMIR_SVC("kernel32.dll", GlobalUnlock)
NUMIR_SVC("kernel32.dll", GlobalFree)
NUMIR_SVC("user32.dll", FindWindowW)
NUMIR_SVC("user32.dll", GetWindowThreadProcessId)
NUMIR_SVC("user32.dll", AllowSetForegroundWindow)
NUMIR_SVC("user32.dll", PostMessageW)
NUMIR_SVC("kernel32.dll", GetTickCount64)
NUMIR_SVC("kernel32.dll", Sleep)
#undef NUMIR_SVC

using CreateDXGIFactory1Fn = HRESULT WINAPI(REFIID, void**);

// Describes adapter 0 only. The identity stays at its default, with available false, unless
// factory, adapter and description are all obtained; the two COM objects are released on each path
// that got them.
AdapterIdentity QueryAdapter() {
  static const windowsdll::LazyProc<CreateDXGIFactory1Fn> create(Library("dxgi.dll"), "CreateDXGIFactory1");
  AdapterIdentity id;
  auto* fn = create.Get();
  if (!fn) return id;
  void* f = nullptr;
  if (FAILED(fn(__uuidof(IDXGIFactory1), &f)) || !f) return id;
  auto* factory = static_cast<IDXGIFactory1*>(f);
  IDXGIAdapter1* adapter = nullptr;
  if (SUCCEEDED(factory->EnumAdapters1(0, &adapter)) && adapter) {
    DXGI_ADAPTER_DESC1 desc = {};
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      id = {desc.VendorId, desc.DeviceId, desc.Flags, true};
    }
    adapter->Release();
  }
  factory->Release();
  return id;
}

}  // namespace

ServicesApi PlatformServices() {
  ServicesApi api;
  api.shell_open = [](const std::u16string& target) {
    sys::Call(PShellExecuteW(), (HWND) nullptr, (LPCWSTR)L"open", (LPCWSTR)target.c_str(), (LPCWSTR) nullptr,
              (LPCWSTR) nullptr, INT(SW_SHOW));
  };
  api.open_clipboard = [](uintptr_t hwnd) { return sys::Call(POpenClipboard(), reinterpret_cast<HWND>(hwnd)) != 0; };
  api.empty_clipboard = [] { sys::Call(PEmptyClipboard()); };
  api.close_clipboard = [] { sys::Call(PCloseClipboard()); };
  // SetClipboardData needs a movable block, and the handle of such a block is not its address, so
  // writing goes through global_lock.
  api.global_alloc = [](size_t bytes) {
    return reinterpret_cast<uintptr_t>(sys::Call(PGlobalAlloc(), UINT(GMEM_MOVEABLE), SIZE_T(bytes)));
  };
  api.global_lock = [](uintptr_t block) -> void* { return sys::Call(PGlobalLock(), reinterpret_cast<HGLOBAL>(block)); };
  api.global_unlock = [](uintptr_t block) { sys::Call(PGlobalUnlock(), reinterpret_cast<HGLOBAL>(block)); };
  api.set_clipboard_text = [](uintptr_t block) {
    // Not null means the system now owns the block, so the caller must not free it.
    return sys::Call(PSetClipboardData(), UINT(CF_UNICODETEXT), reinterpret_cast<HANDLE>(block)) != nullptr;
  };
  api.global_free = [](uintptr_t block) { sys::Call(PGlobalFree(), reinterpret_cast<HGLOBAL>(block)); };
  api.client_area_animation = []() -> std::optional<uint32_t> {
    DWORD v = 1;
    if (!sys::Call(PSystemParametersInfoW(), UINT(0x1042), UINT(0), (PVOID)&v, UINT(0))) return std::nullopt;
    return uint32_t(v);
  };
  api.query_adapter = QueryAdapter;
  api.find_window = [](const std::u16string& cls) {
    return reinterpret_cast<uintptr_t>(sys::Call(PFindWindowW(), (LPCWSTR)cls.c_str(), (LPCWSTR) nullptr));
  };
  api.window_process = [](uintptr_t h) {
    // Stays 0 when the window is gone or the procedure is missing, which tells the caller that the
    // owner is unknown.
    DWORD pid = 0;
    sys::Call(PGetWindowThreadProcessId(), reinterpret_cast<HWND>(h), &pid);
    return uint32_t(pid);
  };
  api.allow_foreground = [](uint32_t pid) { sys::Call(PAllowSetForegroundWindow(), DWORD(pid)); };
  // Posting returns without waiting for the other process to handle the message.
  api.post_show = [](uintptr_t h) {
    return sys::Call(PPostMessageW(), reinterpret_cast<HWND>(h), UINT(msgShowWindow), WPARAM(0), LPARAM(0)) != 0;
  };
  api.monotonic_ms = [] { return int64_t(sys::Call(PGetTickCount64())); };
  api.pause_ms = [](int ms) { sys::Call(PSleep(), DWORD(ms)); };
  return api;
}

}  // namespace numir::windowsui
