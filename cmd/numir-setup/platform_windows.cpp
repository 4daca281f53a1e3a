// The installer's seams over Windows. Libraries other than kernel32 are loaded from the
// system directory by full path and bound by name at first use; the folders come from the
// system's known folders, never from the environment that an elevated process inherits
// from the user.
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <propsys.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmd/numir-setup/guids_windows.h"
#include "cmd/numir-setup/platform.h"
#include "cmd/numir-setup/text.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsscm/scm.h"

namespace numir::setup {

namespace {

#define NUMIR_SETUP_PROC(dll, name)                                                            \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                                    \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys(dll), #name);        \
    return p;                                                                                  \
  }
NUMIR_SETUP_PROC("advapi32.dll", RegCreateKeyExW)
NUMIR_SETUP_PROC("advapi32.dll", RegOpenKeyExW)
NUMIR_SETUP_PROC("advapi32.dll", RegSetValueExW)
NUMIR_SETUP_PROC("advapi32.dll", RegQueryValueExW)
NUMIR_SETUP_PROC("advapi32.dll", RegDeleteTreeW)
NUMIR_SETUP_PROC("advapi32.dll", RegDeleteValueW)
NUMIR_SETUP_PROC("advapi32.dll", RegCloseKey)
NUMIR_SETUP_PROC("advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)
NUMIR_SETUP_PROC("advapi32.dll", GetNamedSecurityInfoW)
NUMIR_SETUP_PROC("advapi32.dll", ConvertSidToStringSidW)
NUMIR_SETUP_PROC("advapi32.dll", OpenProcessToken)
NUMIR_SETUP_PROC("advapi32.dll", GetTokenInformation)
NUMIR_SETUP_PROC("advapi32.dll", CreateWellKnownSid)
NUMIR_SETUP_PROC("shell32.dll", SHGetKnownFolderPath)
NUMIR_SETUP_PROC("shell32.dll", ShellExecuteExW)
NUMIR_SETUP_PROC("user32.dll", AllowSetForegroundWindow)
NUMIR_SETUP_PROC("user32.dll", FindWindowW)
NUMIR_SETUP_PROC("user32.dll", PostMessageW)
NUMIR_SETUP_PROC("ole32.dll", CoInitializeEx)
NUMIR_SETUP_PROC("ole32.dll", CoUninitialize)
NUMIR_SETUP_PROC("ole32.dll", CoCreateInstance)
NUMIR_SETUP_PROC("ole32.dll", CoTaskMemFree)
#undef NUMIR_SETUP_PROC

using namespace guids;

std::wstring W(std::string_view s) { return base::UTF8ToWide(s); }

// The handle on the installer's own image, opened at start and never closed.
HANDLE g_image = INVALID_HANDLE_VALUE;
std::mutex g_image_mu;

std::string U(const wchar_t* s) { return base::WideToUTF8(s ? std::wstring_view(s) : std::wstring_view()); }

base::Error PathErr(std::string_view op, std::string_view path, DWORD code) {
  return base::PathError(op, path, base::OSError(code));
}

std::string KnownFolder(const GUID& id) {
  auto get = PSHGetKnownFolderPath().Get();
  auto free_mem = PCoTaskMemFree().Get();
  if (!get) return "";
  wchar_t* path = nullptr;
  HRESULT hr = get(id, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) ? U(path) : std::string();
  if (path && free_mem) free_mem(path);
  return out;
}

HKEY Root(Hive hive) { return hive == Hive::kMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// One argument by the rules CommandLineToArgvW reads back.
void AppendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
}

std::wstring CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::wstring cmd;
  AppendQuoted(cmd, W(program));
  for (const auto& a : args) {
    cmd += L' ';
    AppendQuoted(cmd, W(a));
  }
  return cmd;
}

// What a child may leave in memory: a tool that writes without end keeps only its start.
constexpr size_t kOutputKeep = 64 * 1024;

// Reads a child's output until every writer has closed the pipe.
struct Drain {
  HANDLE read;
  std::string output;
  static DWORD WINAPI Main(void* arg) {
    auto* d = static_cast<Drain*>(arg);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(d->read, buf, sizeof buf, &n, nullptr) && n > 0) {
      if (d->output.size() < kOutputKeep) d->output.append(buf, std::min<size_t>(n, kOutputKeep - d->output.size()));
    }
    return 0;
  }
};

class WinFs : public Fs {
 public:
  base::Result<FsInfo> Stat(std::string_view path) override {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &d)) {
      return base::Fail(PathErr("stat", path, GetLastError()));
    }
    FsInfo info;
    info.is_dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    info.is_link = d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    info.size = static_cast<int64_t>((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    return info;
  }
  base::Result<std::string> ReadFile(std::string_view path) override { return base::ReadFile(path); }
  base::Status WriteDurable(std::string_view path, std::string_view data, uint32_t mode) override {
    return durable::WriteFile(path, data, mode);
  }
  base::Status WritePlain(std::string_view path, std::string_view data, uint32_t mode) override {
    return base::WriteFile(path, data, mode);
  }
  base::Status Rename(std::string_view from, std::string_view to) override {
    if (!MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Fail(base::PathError("rename", std::string(from) + " " + std::string(to), base::OSError(GetLastError())));
    }
    return base::Ok();
  }
  base::Status Remove(std::string_view path) override {
    std::wstring w = W(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(PathErr("remove", path, GetLastError()));
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    // A junction or a directory link is removed as a directory: the point itself goes.
    BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
    if (!ok) return base::Fail(PathErr("remove", path, GetLastError()));
    return base::Ok();
  }
  base::Result<std::vector<FsEntry>> ReadDir(std::string_view path) override {
    std::wstring pattern = W(windowsdll::JoinPath(path, "*"));
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // No entries at all, or no folder: only the latter is an error.
      if (code == ERROR_FILE_NOT_FOUND && GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return std::vector<FsEntry>{};
      }
      return base::Fail(PathErr("open", path, code));
    }
    std::vector<FsEntry> out;
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      out.push_back({U(name.c_str()), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                     (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
    return out;
  }
  base::Status MkdirAll(std::string_view path) override { return base::MkdirAll(path, 0755); }
  base::Status MkdirPrivate(std::string_view path) override {
    auto convert = PConvertStringSecurityDescriptorToSecurityDescriptorW().Get();
    if (!convert) return base::Fail(base::NewError("setup: the security descriptor cannot be made"));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!convert(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr)) {
      return base::Fail(PathErr("mkdir", path, GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    BOOL ok = CreateDirectoryW(W(path).c_str(), &sa);
    DWORD code = GetLastError();
    LocalFree(sd);
    if (!ok) return base::Fail(PathErr("mkdir", path, code));
    return base::Ok();
  }
  void MoveOnReboot(std::string_view path) override {
    MoveFileExW(W(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);  // its outcome is not known now
  }
  void KeepAtReboot(std::string_view path) override {
    // MoveFileExW queues its deletions in this value; only administrators may change it.
    auto open = PRegOpenKeyExW().Get();
    auto query = PRegQueryValueExW().Get();
    auto set = PRegSetValueExW().Get();
    auto del = PRegDeleteValueW().Get();
    auto close = PRegCloseKey().Get();
    if (!open || !query || !set || !del || !close) return;
    HKEY key = nullptr;
    if (open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
             KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
      return;
    }
    for (const wchar_t* name : {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"}) {
      DWORD type = 0, size = 0;
      if (query(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ) continue;
      std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
      DWORD got = DWORD(buf.size() * sizeof(wchar_t));
      if (query(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS) continue;
      buf.resize(got / sizeof(wchar_t));
      // Source and destination in turn, each ended by a zero; a whole pair may be empty.
      std::vector<std::string> queue;
      size_t at = 0;
      while (at < buf.size()) {
        size_t end = buf.find(L'\0', at);
        if (end == std::wstring::npos) end = buf.size();
        queue.push_back(U(std::wstring(buf, at, end - at).c_str()));
        at = end + 1;
      }
      while (!queue.empty() && queue.back().empty() && queue.size() % 2 == 1) queue.pop_back();
      std::vector<std::string> kept = withoutRebootDelete(queue, path);
      if (kept.size() == queue.size()) continue;
      if (kept.empty()) {
        (void)del(key, name);  // a queue left as it was deletes what it names at the restart
        continue;
      }
      std::wstring out;
      for (const auto& e : kept) {
        out += W(e);
        out += L'\0';
      }
      out += L'\0';
      (void)set(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(out.data()),
                DWORD(out.size() * sizeof(wchar_t)));  // see above
    }
    close(key);
  }
  bool WritableByOthers(std::string_view path) override {
    auto get = PGetNamedSecurityInfoW().Get();
    auto sid_text = PConvertSidToStringSidW().Get();
    if (!get || !sid_text) return true;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = W(path);
    if (get(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS) {
      return true;
    }
    bool open = dacl == nullptr;  // no list: everyone may do anything
    constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                             FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; !open && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & kWrite) == 0) continue;
      wchar_t* text = nullptr;
      if (!sid_text(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
        open = true;
        break;
      }
      std::wstring sid = text;
      LocalFree(text);
      // The system, the administrators, the trusted installer and the creator-owner
      // placeholder (which names only whoever the above let create).
      if (sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == L"S-1-3-0" ||
          sid == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") {
        continue;
      }
      open = true;
    }
    LocalFree(sd);
    return open;
  }
};

base::Result<std::string> ReadOwnImage() {
  if (auto held = HoldOwnImage(); !held) return base::Fail(held.error());
  std::lock_guard lock(g_image_mu);
  std::string out;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(g_image, &size)) return base::Fail(base::OSError(GetLastError()));
  out.resize(size_t(size.QuadPart));
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at{};
    at.Offset = DWORD(done);
    at.OffsetHigh = DWORD(uint64_t(done) >> 32);
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(out.size() - done, 1 << 20));
    if (!::ReadFile(g_image, out.data() + done, want, &n, &at)) return base::Fail(base::OSError(GetLastError()));
    if (n == 0) return base::Fail(base::NewError("setup: the installer's image ended early"));
    done += n;
  }
  // The file at the path is held now, but it may have been put there after the process
  // started (a running image can be renamed): it must be the image that runs.
  if (!ImageIsFile(GetModuleHandleW(nullptr), out)) {
    return base::Fail(base::NewError("setup: the installer's file is not the image that runs"));
  }
  return out;
}

class WinHost : public Host {
 public:
  std::string ProgramFiles() override { return KnownFolder(kFolderProgramFiles); }
  std::string ProgramData() override { return KnownFolder(kFolderProgramData); }
  std::string CommonPrograms() override { return KnownFolder(kFolderCommonPrograms); }
  std::string RoamingAppData() override { return KnownFolder(kFolderRoamingAppData); }
  std::string WindowsDir() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return "C:\\Windows";
    return U(buf);
  }
  std::string SystemDir() override {
    const std::string& d = windowsdll::SystemDirectory();
    return d.empty() ? "C:\\Windows\\System32" : d;
  }
  base::Result<std::string> OwnExecutable() override {
    std::wstring buf(512, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return base::Fail(base::OSError(GetLastError()));
      if (n < buf.size()) return U(std::wstring(buf.data(), n).c_str());
      if (buf.size() > 32768) return base::Fail(base::OSError(ERROR_INSUFFICIENT_BUFFER));
      buf.resize(buf.size() * 2);
    }
  }
  base::Result<std::string> OwnImage() override { return ReadOwnImage(); }
  uint32_t ProcessId() override { return GetCurrentProcessId(); }

  RunResult Run(std::string_view program, const std::vector<std::string>& args,
                std::optional<base::Duration> limit) override {
    RunResult r;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) {
      r.start_error = base::OSError(GetLastError());
      return r;
    }
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul;
    si.hStdOutput = write;
    si.hStdError = write;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = CommandLine(program, args);
    std::wstring exe = W(program);
    BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi);
    DWORD start_code = GetLastError();
    CloseHandle(write);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
      CloseHandle(read);
      r.start_error = base::OSError(start_code);
      return r;
    }
    Drain drain{read, {}};
    HANDLE reader = CreateThread(nullptr, 0, &Drain::Main, &drain, 0, nullptr);
    DWORD wait_ms = INFINITE;
    if (limit) wait_ms = static_cast<DWORD>(std::clamp<int64_t>(limit->Milliseconds(), 0, 0xFFFFFFFEll));
    if (WaitForSingleObject(pi.hProcess, wait_ms) == WAIT_TIMEOUT) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      r.timed_out = true;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.exit_code = code;
    if (reader) {
      // A grandchild may still hold the pipe open: give it a moment, then stop reading.
      if (WaitForSingleObject(reader, 5000) == WAIT_TIMEOUT) {
        CancelSynchronousIo(reader);
        WaitForSingleObject(reader, INFINITE);
      }
      CloseHandle(reader);
    }
    CloseHandle(read);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.output = std::move(drain.output);
    return r;
  }

  void Spawn(std::string_view program, const std::vector<std::string>& args) override {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = CommandLine(program, args);
    std::wstring exe = W(program);
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  void Sleep(base::Duration d) override { ::Sleep(static_cast<DWORD>(std::max<int64_t>(d.Milliseconds(), 0))); }
  base::Duration Monotonic() override { return static_cast<int64_t>(GetTickCount64()) * base::Millisecond; }

  uint32_t KeyCreate(Hive hive, std::string_view key) override {
    auto create = PRegCreateKeyExW().Get();
    auto close = PRegCloseKey().Get();
    if (!create || !close) return ERROR_PROC_NOT_FOUND;
    HKEY k = nullptr;
    LONG rc = create(Root(hive), W(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k, nullptr);
    if (rc == ERROR_SUCCESS) close(k);
    return static_cast<uint32_t>(rc);
  }
  uint32_t KeyOpen(Hive hive, std::string_view key, bool write) override {
    HKEY k = nullptr;
    uint32_t rc = Open(hive, key, write ? KEY_WRITE : KEY_READ, &k);
    if (rc == 0) PRegCloseKey().Get()(k);
    return rc;
  }
  uint32_t ValueSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) override {
    std::wstring v = W(value);
    // The terminating zero is counted in the stored size.
    return Set(hive, key, name, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
               static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }
  uint32_t ValueSetDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) override {
    DWORD v = value;
    return Set(hive, key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  uint32_t ValueGetString(Hive hive, std::string_view key, std::string_view name, size_t room,
                        std::string* out) override {
    HKEY k = nullptr;
    if (uint32_t rc = Open(hive, key, KEY_READ, &k)) return rc;
    std::wstring buf(room, L'\0');
    DWORD size = static_cast<DWORD>(room * sizeof(wchar_t));
    DWORD type = 0;
    LONG rc = PRegQueryValueExW().Get()(k, W(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    PRegCloseKey().Get()(k);
    if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
    buf.resize(std::min<size_t>(size / sizeof(wchar_t), room));
    *out = U(std::wstring(buf.c_str()).c_str());
    return 0;
  }
  uint32_t KeyDeleteTree(Hive hive, std::string_view key) override {
    auto del = PRegDeleteTreeW().Get();
    if (!del) return ERROR_PROC_NOT_FOUND;
    // The key itself goes too: RegDeleteTreeW of the parent with the last element named.
    std::string parent(key), leaf;
    if (size_t at = parent.find_last_of('\\'); at != std::string::npos) {
      leaf = parent.substr(at + 1);
      parent.resize(at);
    }
    HKEY k = nullptr;
    if (uint32_t rc = Open(hive, parent, KEY_ALL_ACCESS, &k)) return rc;
    LONG rc = del(k, W(leaf).c_str());
    PRegCloseKey().Get()(k);
    return static_cast<uint32_t>(rc);
  }
  uint32_t ValueDelete(Hive hive, std::string_view key, std::string_view name) override {
    HKEY k = nullptr;
    if (uint32_t rc = Open(hive, key, KEY_WRITE, &k)) return rc;
    LONG rc = PRegDeleteValueW().Get()(k, W(name).c_str());
    PRegCloseKey().Get()(k);
    return static_cast<uint32_t>(rc);
  }

  std::pair<int, base::Error> QueryService() override {
    auto [st, err] = windowsscm::Query("NumirService");
    if (err) return {0, err};
    return {static_cast<int>(st.state), {}};
  }

  uint64_t FindAppWindow() override {
    auto find = PFindWindowW().Get();
    if (!find) return 0;
    return reinterpret_cast<uint64_t>(find(L"NumirAppWindow", nullptr));
  }
  void PostClose(uint64_t window) override {
    if (auto post = PPostMessageW().Get()) post(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
  }

  base::Status CreateShortcut(std::string_view link, std::string_view target, std::string_view dir,
                              std::string_view icon, std::string_view description,
                              std::string_view app_id) override {
    auto init = PCoInitializeEx().Get();
    auto uninit = PCoUninitialize().Get();
    auto create = PCoCreateInstance().Get();
    if (!init || !uninit || !create) return base::Fail(base::Errorf("не удалось создать ярлык (0x%x)", 0x8007007Fu));
    HRESULT hr = init(nullptr, COINIT_APARTMENTTHREADED);
    bool ours = hr == S_OK || hr == S_FALSE;
    base::Status result = Link(create, link, target, dir, icon, description, app_id);
    if (ours) uninit();
    return result;
  }

  std::string SystemMessage(uint32_t code) override {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || !buf) return "";
    std::wstring text(buf, n);
    LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return U(text.c_str());
  }

 private:
  uint32_t Open(Hive hive, std::string_view key, REGSAM access, HKEY* out) {
    auto open = PRegOpenKeyExW().Get();
    if (!open || !PRegCloseKey().Get()) return ERROR_PROC_NOT_FOUND;
    return static_cast<uint32_t>(open(Root(hive), W(key).c_str(), 0, access, out));
  }
  uint32_t Set(Hive hive, std::string_view key, std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    HKEY k = nullptr;
    if (uint32_t rc = Open(hive, key, KEY_WRITE, &k)) return rc;
    LONG rc = PRegSetValueExW().Get()(k, W(name).c_str(), 0, type, data, size);
    PRegCloseKey().Get()(k);
    return static_cast<uint32_t>(rc);
  }

  static base::Status Link(decltype(&::CoCreateInstance) create, std::string_view link, std::string_view target,
                           std::string_view dir, std::string_view icon, std::string_view description,
                           std::string_view app_id) {
    IShellLinkW* sl = nullptr;
    HRESULT hr = create(kClsidShellLink, nullptr, CLSCTX_INPROC_SERVER, kIidShellLinkW, reinterpret_cast<void**>(&sl));
    if (FAILED(hr) || !sl) return base::Fail(base::Errorf("не удалось создать ярлык (0x%x)", static_cast<uint32_t>(hr)));
    auto release_link = [&] { sl->Release(); };
    if (hr = sl->SetPath(W(target).c_str()); FAILED(hr)) {
      release_link();
      return base::Fail(base::Errorf("ярлык: SetPath 0x%x", static_cast<uint32_t>(hr)));
    }
    (void)sl->SetWorkingDirectory(W(dir).c_str());  // results ignored
    (void)sl->SetDescription(W(description).c_str());
    if (!icon.empty()) (void)sl->SetIconLocation(W(icon).c_str(), 0);
    if (!app_id.empty()) (void)SetAppID(sl, app_id);
    IPersistFile* pf = nullptr;
    if (hr = sl->QueryInterface(kIidPersistFile, reinterpret_cast<void**>(&pf)); FAILED(hr) || !pf) {
      release_link();
      return base::Fail(base::Errorf("ярлык: QueryInterface 0x%x", static_cast<uint32_t>(hr)));
    }
    base::Status result = base::Ok();
    if (auto st = base::MkdirAll(base::Dir(link), 0755); !st) {
      result = st;
    } else if (hr = pf->Save(W(link).c_str(), TRUE); FAILED(hr)) {
      result = base::Fail(base::Errorf("ярлык: не удалось сохранить (0x%x)", static_cast<uint32_t>(hr)));
    }
    pf->Release();
    release_link();
    return result;
  }

  static bool SetAppID(IShellLinkW* sl, std::string_view app_id) {
    IPropertyStore* store = nullptr;
    if (FAILED(sl->QueryInterface(kIidPropertyStore, reinterpret_cast<void**>(&store))) || !store) return false;
    std::wstring id = W(app_id);
    PROPVARIANT v{};
    v.vt = VT_LPWSTR;
    v.pwszVal = id.data();
    bool ok = SUCCEEDED(store->SetValue(kKeyAppUserModelID, v)) && SUCCEEDED(store->Commit());
    store->Release();
    return ok;
  }
};

}  // namespace

base::Status HoldOwnImage() {
  std::lock_guard lock(g_image_mu);
  if (g_image != INVALID_HANDLE_VALUE) return base::Ok();
  std::wstring buf(512, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return base::Fail(base::OSError(GetLastError()));
    if (n < buf.size()) break;
    if (buf.size() > 32768) return base::Fail(base::OSError(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
  buf.resize(n);
  // Reads alone are shared: while this handle lives nobody writes, renames or deletes it.
  HANDLE h = CreateFileW(buf.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(PathErr("open", U(buf.c_str()), GetLastError()));
  g_image = h;
  return base::Ok();
}

bool ImageIsFile(const void* module, std::string_view file) {
  const auto* mapped = static_cast<const uint8_t*>(module);
  auto take = [&file](size_t at, auto& out) {
    if (at > file.size() || file.size() - at < sizeof out) return false;
    std::memcpy(&out, file.data() + at, sizeof out);
    return true;
  };
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS64 nt{};
  if (!mapped || !take(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      !take(size_t(dos.e_lfanew), nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return false;
  }
  const IMAGE_OPTIONAL_HEADER64& opt = nt.OptionalHeader;
  const auto* live = reinterpret_cast<const IMAGE_NT_HEADERS64*>(mapped + dos.e_lfanew);
  if (live->OptionalHeader.SizeOfImage != opt.SizeOfImage || opt.SizeOfHeaders > file.size()) return false;
  // What the loader changes: the recorded base, the relocated words and the import tables.
  std::vector<bool> moved(opt.SizeOfImage, false);
  auto mark = [&moved](uint64_t rva, uint64_t n) {
    for (uint64_t i = rva; i < rva + n && i < moved.size(); ++i) moved[i] = true;
  };
  mark(uint64_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase),
       sizeof opt.ImageBase);
  const size_t first_section = size_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                               nt.FileHeader.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!take(first_section + i * sizeof(IMAGE_SECTION_HEADER), sections[i])) return false;
  }
  auto file_at = [&sections](uint64_t rva) -> std::optional<uint64_t> {
    for (const auto& sec : sections) {
      if (rva >= sec.VirtualAddress && rva < uint64_t(sec.VirtualAddress) + sec.SizeOfRawData) {
        return uint64_t(sec.PointerToRawData) + (rva - sec.VirtualAddress);
      }
    }
    return std::nullopt;
  };
  if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    const IMAGE_DATA_DIRECTORY& rel = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    auto at = file_at(rel.VirtualAddress);
    uint64_t end = at ? *at + rel.Size : 0;
    while (at && *at + sizeof(IMAGE_BASE_RELOCATION) <= end) {
      IMAGE_BASE_RELOCATION block{};
      if (!take(*at, block) || block.SizeOfBlock < sizeof block) break;
      for (uint64_t e = *at + sizeof block; e + 2 <= *at + block.SizeOfBlock && e + 2 <= end; e += 2) {
        uint16_t entry = 0;
        if (!take(e, entry)) break;
        int type = entry >> 12;
        if (type == IMAGE_REL_BASED_DIR64) mark(block.VirtualAddress + (entry & 0xfff), 8);
        if (type == IMAGE_REL_BASED_HIGHLOW) mark(block.VirtualAddress + (entry & 0xfff), 4);
      }
      *at += block.SizeOfBlock;
    }
  }
  if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_IAT) {
    const IMAGE_DATA_DIRECTORY& iat = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
    mark(iat.VirtualAddress, iat.Size);
  }
  auto same = [&](uint64_t rva, uint64_t off, uint64_t n) {
    if (off > file.size() || file.size() - off < n || rva + n > moved.size()) return false;
    for (uint64_t i = 0; i < n; ++i) {
      if (!moved[rva + i] && mapped[rva + i] != uint8_t(file[off + i])) return false;
    }
    return true;
  };
  if (!same(0, 0, opt.SizeOfHeaders)) return false;
  // Writable sections change as the program runs; the rest is the file's bytes.
  for (const auto& sec : sections) {
    if (sec.Characteristics & IMAGE_SCN_MEM_WRITE) continue;
    uint64_t n = std::min<uint64_t>(sec.SizeOfRawData, sec.Misc.VirtualSize);
    if (!same(sec.VirtualAddress, sec.PointerToRawData, n)) return false;
  }
  return true;
}

std::string EngineBusyText() {
  return typeset(English() ? "Another installation or removal of NUMIR is running. Wait until it ends and try again."
                           : "Сейчас идёт другая установка или удаление NUMIR. Дождитесь её окончания и попробуйте снова.");
}

namespace {

class HeldEngineLock : public EngineLock {
 public:
  // Takes the lock on a thread of its own, which holds it until the destructor lets go:
  // a mutex belongs to the thread that took it and is released when that thread ends.
  explicit HeldEngineLock(std::function<void*()> make) : make_(std::move(make)) {}
  base::Status Take(base::Duration limit) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready || !release_) {
      if (ready) CloseHandle(ready);
      return base::Fail(base::OSError(GetLastError()));
    }
    holder_ = std::thread([this, ready, limit] {
      result_ = Hold(limit);
      SetEvent(ready);
      if (!result_) return;
      WaitForSingleObject(release_, INFINITE);
      ReleaseMutex(mutex_);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    return result_;
  }
  ~HeldEngineLock() override {
    if (release_) SetEvent(release_);
    if (holder_.joinable()) holder_.join();
    if (mutex_) CloseHandle(mutex_);
    if (space_) ClosePrivateNamespace(space_, 0);
    if (boundary_) DeleteBoundaryDescriptor(boundary_);
    if (release_) CloseHandle(release_);
  }

 private:
  base::Status Hold(base::Duration limit) {
    if (make_) {
      mutex_ = make_();
      if (!mutex_) return base::Fail(base::OSError(GetLastError()));
      return Wait(limit);
    }
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    auto well_known = PCreateWellKnownSid().Get();
    if (!well_known || !well_known(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
      return base::Fail(base::OSError(well_known ? GetLastError() : ERROR_PROC_NOT_FOUND));
    }
    boundary_ = CreateBoundaryDescriptorW(L"NUMIR-Setup", 0);
    if (!boundary_ || !AddSIDToBoundaryDescriptor(&boundary_, admins)) return base::Fail(base::OSError(GetLastError()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    auto convert = PConvertStringSecurityDescriptorToSecurityDescriptorW().Get();
    if (!convert || !convert(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &sd, nullptr)) {
      return base::Fail(base::OSError(convert ? GetLastError() : ERROR_PROC_NOT_FOUND));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The namespace ends with its last creator's handle: one found closing is made again.
    for (int attempt = 0; attempt < 8 && !space_; ++attempt) {
      space_ = CreatePrivateNamespaceW(&sa, boundary_, L"NUMIR-Setup");
      if (!space_ && GetLastError() == ERROR_ALREADY_EXISTS) space_ = OpenPrivateNamespaceW(boundary_, L"NUMIR-Setup");
    }
    DWORD code = space_ ? ERROR_SUCCESS : GetLastError();
    if (space_) {
      mutex_ = CreateMutexW(&sa, FALSE, L"NUMIR-Setup\\Engine");
      if (!mutex_) code = GetLastError();
    }
    LocalFree(sd);
    if (!mutex_) return base::Fail(base::Error("setup: the engine lock cannot be made", {base::OSError(code)}));
    return Wait(limit);
  }

  base::Status Wait(base::Duration limit) {
    DWORD w = WaitForSingleObject(mutex_, DWORD(std::min<int64_t>(limit.Milliseconds(), INFINITE - 1)));
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return base::Ok();  // abandoned: its holder died
    if (w == WAIT_TIMEOUT) return base::Fail(base::NewError(EngineBusyText()));
    return base::Fail(base::OSError(GetLastError()));
  }

  std::function<void*()> make_;
  HANDLE release_ = nullptr;
  HANDLE mutex_ = nullptr;
  HANDLE space_ = nullptr;
  HANDLE boundary_ = nullptr;
  std::thread holder_;
  base::Status result_ = base::Ok();
};

}  // namespace

base::Result<std::unique_ptr<EngineLock>> LockEngine(base::Duration limit) { return LockEngineWith({}, limit); }

base::Result<std::unique_ptr<EngineLock>> LockEngineWith(std::function<void*()> make, base::Duration limit) {
  auto lock = std::make_unique<HeldEngineLock>(std::move(make));
  if (auto st = lock->Take(limit); !st) return base::Fail(st.error());
  return std::unique_ptr<EngineLock>(std::move(lock));
}

std::vector<PayloadItem> EmbeddedPayload(const std::string& image) {
  HMODULE module = nullptr;
  if (!image.empty()) {
    // Resources only: nothing of the other image runs or resolves its imports.
    module = LoadLibraryExW(W(image).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) return {};
  }
  auto resource = [module](int id) -> std::optional<std::string> {
    HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!r) return std::nullopt;
    HGLOBAL g = LoadResource(module, r);
    DWORD size = SizeofResource(module, r);
    const void* p = g ? LockResource(g) : nullptr;
    if (!p) return std::nullopt;
    return std::string(static_cast<const char*>(p), size);
  };
  std::vector<PayloadItem> items;
  if (auto manifest = resource(100)) {
    items = parseManifest(*manifest);
    for (size_t i = 0; i < items.size(); ++i) items[i].bytes = resource(101 + static_cast<int>(i));
  }
  if (module) FreeLibrary(module);
  return items;
}

std::unique_ptr<Fs> SystemFs() { return std::make_unique<WinFs>(); }

WindowsVersion systemVersion() {
  using RtlGetVersionFn = LONG WINAPI(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn*>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return {};
  return {v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber};
}

uint16_t nativeMachine() {
  // Missing before Windows 10 1709: the processor then counts as not ARM64.
  using IsWow64Process2Fn = BOOL WINAPI(HANDLE, USHORT*, USHORT*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto is_wow = kernel ? reinterpret_cast<IsWow64Process2Fn*>(GetProcAddress(kernel, "IsWow64Process2")) : nullptr;
  USHORT process = 0, native = 0;
  if (!is_wow || !is_wow(GetCurrentProcess(), &process, &native)) return 0;
  return native;
}

uint16_t uiLanguage() { return GetUserDefaultUILanguage(); }

bool IsElevated() {
  auto open = POpenProcessToken().Get();
  auto info = PGetTokenInformation().Get();
  if (!open || !info) return false;
  HANDLE token = nullptr;
  if (!open(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = info(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

ElevateResult ElevateWait(void* owner_window, const std::vector<std::string>& args) {
  WinHost host;
  auto self = host.OwnExecutable();
  if (!self) return {false, 0, self.error()};
  auto exec = PShellExecuteExW().Get();
  if (!exec) return elevationRefused(ERROR_PROC_NOT_FOUND);
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];  // the caller quotes what needs it
  }
  std::wstring file = W(*self), params = W(joined);
  SHELLEXECUTEINFOW sei{};
  static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the 64-bit structure");
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS;
  sei.hwnd = static_cast<HWND>(owner_window);
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  if (!exec(&sei)) return elevationRefused(GetLastError());
  if (!sei.hProcess) return {true, 0, base::NewError("the elevated half gave no process to wait on")};
  WaitForSingleObject(sei.hProcess, INFINITE);
  DWORD code = 0;
  ElevateResult r{true, 0, {}};
  if (!GetExitCodeProcess(sei.hProcess, &code)) r.err = base::OSError(GetLastError());
  else r.exit_code = code;
  CloseHandle(sei.hProcess);
  return r;
}

namespace {

std::optional<uint64_t> FreeBytes(std::string_view folder) {
  std::string volume = base::VolumeName(folder);
  if (volume.empty()) return std::nullopt;
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(W(volume + "\\").c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return avail.QuadPart;
}

// A program started with a command line written out whole, its window hidden.
void StartRaw(const std::string& program, const std::wstring& cmdline) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = cmdline;
  if (CreateProcessW(W(program).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

int64_t freeMB(std::string_view folder) {
  auto bytes = FreeBytes(folder);
  return bytes ? static_cast<int64_t>(*bytes / 1048576) : 0;
}

bool FreeSpaceOK(std::string_view folder, int64_t bytes) {
  auto free_bytes = FreeBytes(folder);
  return !free_bytes || *free_bytes >= static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
}

void restartComputer() {
  WinHost host;
  std::string shutdown = windowsdll::JoinPath(host.SystemDir(), "shutdown.exe");
  StartRaw(shutdown, L"\"" + W(shutdown) + L"\" /r /t 0");
}

void showInExplorer(std::string_view path) {
  WinHost host;
  std::string explorer = windowsdll::JoinPath(host.WindowsDir(), "explorer.exe");
  StartRaw(explorer, L"\"" + W(explorer) + L"\" /select,\"" + W(path) + L"\"");
}

void launchApp(std::string_view app) {
  WinFs fs;
  if (!fs.Exists(app)) return;
  if (auto allow = PAllowSetForegroundWindow().Get()) allow(ASFW_ANY);
  WinHost host;
  std::string explorer = windowsdll::JoinPath(host.WindowsDir(), "explorer.exe");
  StartRaw(explorer, L"\"" + W(explorer) + L"\" \"" + W(app) + L"\"");
}
std::unique_ptr<Host> SystemHost() { return std::make_unique<WinHost>(); }

}  // namespace numir::setup
