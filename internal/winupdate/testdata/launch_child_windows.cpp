// The installer's stand-in in the launch suite, a window program as the installer is. First
// thing it tells whether its image is still held against deletion by the one who started it,
// then holds its own image as the installer does, writes "<held|free> <pid>" to the file named
// by NUMIR_LAUNCH_CHILD_REPORT and sets the event NUMIR_LAUNCH_CHILD_EVENT"-reported". Then it
// waits for the event NUMIR_LAUNCH_CHILD_EVENT"-release": with NUMIR_LAUNCH_CHILD_MODE=idle
// waiting for messages too (so that its starter sees it waiting for input), otherwise not
// (never input idle, so that its starter's wait runs out).
#include <windows.h>

#include <string>

namespace {

std::wstring Env(const wchar_t* name) {
  std::wstring v(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size()));
  v.resize(n < v.size() ? n : 0);
  return v;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  HANDLE probe = CreateFileW(self.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool held = probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  HANDLE own = CreateFileW(self.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);

  std::string line = std::string(held ? "held" : "free") + " " + std::to_string(GetCurrentProcessId()) +
                     (own == INVALID_HANDLE_VALUE ? " unopened" : "");
  HANDLE report = CreateFileW(Env(L"NUMIR_LAUNCH_CHILD_REPORT").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (report == INVALID_HANDLE_VALUE) return 2;
  DWORD wrote = 0;
  WriteFile(report, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
  CloseHandle(report);

  std::wstring name = Env(L"NUMIR_LAUNCH_CHILD_EVENT");
  HANDLE reported = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + L"-reported").c_str());
  HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, (name + L"-release").c_str());
  if (!reported || !release) return 3;
  SetEvent(reported);
  if (Env(L"NUMIR_LAUNCH_CHILD_MODE") == L"idle") {
    for (;;) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      if (MsgWaitForMultipleObjects(1, &release, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0) break;
    }
  } else {
    WaitForSingleObject(release, INFINITE);
  }
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  return 0;
}
