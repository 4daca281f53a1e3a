// The program's entry against the system Wine provides: its service manager, registry and
// console; there is no filtering engine there.
// Our headers come first: the platform's headers define the engine's result codes as macros.
#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/stubfirewall_test.h"
#include "internal/base/os.h"
#include "internal/base/privdir.h"
#include "internal/base/testing.h"

#include <windows.h>

#include <gtest/gtest.h>

// windows.h spells these as macros of its own functions; ours keep their names.
#undef OpenEventLog
#undef RegisterEventSource
#undef ReportEvent

namespace numir::service {
namespace commands_windows_test {

struct Rig {
  std::string root, out, err;
  Env env = SystemEnv();
  Rig() {
    root = *base::MkdirTemp(base::TempDir(), "commands-*");
    env.out = [this](std::string_view l) { out += std::string(l) + "\n"; };
    env.err = [this](std::string_view t) { err += t; };
    env.data_dir = base::Join(root, "NUMIR");
    env.onInterrupt = nullptr;
  }
  ~Rig() { (void)base::RemoveAll(root); }  // best effort
  int run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return Main(args, env);
  }
};

TEST(WineEntry, VersionUsageStatusRun) {
  Rig r;
  EXPECT_EQ(r.run({"version"}), 0);
  EXPECT_EQ(r.out, "2.0.8\n");
  EXPECT_EQ(r.run({}), 2);
  EXPECT_EQ(r.err, std::string(kUsage));
  EXPECT_EQ(r.run({"status"}), 0);
  EXPECT_TRUE(r.out.starts_with("SCM: not installed\nservice: ")) << r.out;
  // The report names the pipe the service really serves, and the registration with this image.
  EXPECT_EQ(r.run({"tables"}), 0);
  EXPECT_NE(r.out.find("\n  name : \\\\.\\pipe\\numir-service\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\numir_service_test.exe run\n"), std::string::npos) << r.out;
  // Wine has no filtering engine: with a firewall double the rest of the build is real (the
  // data directory, the log, the pipe, the event source) and only the dispatcher says no.
  r.env.pieces.openFirewall = [](const LogFunc&) -> base::Result<std::unique_ptr<serviceFirewall>> {
    return std::unique_ptr<serviceFirewall>(std::make_unique<stubfirewall_test::StubFirewall>());
  };
  EXPECT_EQ(r.run({"run"}), 1);
  EXPECT_EQ(r.err,
            "numir-windows-service: this process was not started by the Service Control Manager. Use `console` to run "
            "the same machine here, or `install` and `start` to run it as a service\n");
}

TEST(WineEntry, ConsoleStopsAtTheFirewall) {
  Rig r;
  EXPECT_EQ(r.run({"console", "-for", "1s"}), 1);
  EXPECT_TRUE(r.err.starts_with("numir-windows-service: the Windows Filtering Platform could not be opened (")) << r.err;
  EXPECT_TRUE(r.err.ends_with("); this command needs Administrator\n")) << r.err;
  EXPECT_EQ(r.out.find("--- journal ---"), std::string::npos);
}

TEST(WineDirectories, DescriptorsReadBack) {
  Rig r;
  ASSERT_THAT(ensureDirSDDL(r.env.data_dir, kDataDirSDDL), base::testing::IsOk());
  // Again over an existing folder: through its handle this time.
  ASSERT_THAT(ensureDirSDDL(r.env.data_dir, kDataDirSDDL), base::testing::IsOk());
  auto data = base::ReadDirAccess(r.env.data_dir);
  ASSERT_THAT(data, base::testing::IsOk());
  std::vector<std::pair<std::string, uint32_t>> got;
  std::string seen;
  for (const auto& e : data->entries) {
    got.emplace_back(e.sid, e.mask);
    seen += " " + e.sid;
  }
  if (!data->protectedList) {
    // Wine 8 answers with a list made from the Unix mode bits where the file system keeps none.
    GTEST_SKIP() << "this Wine keeps no access list on this file system; it reads back" << seen;
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{
                     {"S-1-5-18", 0x1f01ff}, {"S-1-5-32-544", 0x1f01ff}, {"S-1-5-32-545", 0x1200a9}}));
  auto state = EnsureStateDir(r.env.data_dir);
  ASSERT_THAT(state, base::testing::IsOk());
  auto st = base::ReadDirAccess(*state);
  ASSERT_THAT(st, base::testing::IsOk());
  EXPECT_EQ(st->entries.size(), 2u);
}

TEST(WineEventSource, RegistryValuesReadBack) {
  ASSERT_THAT(windowsscm::RegisterEventSource("NumirServiceWineTest"), base::testing::IsOk());
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\NumirServiceWineTest";
  wchar_t buf[256] = {};
  DWORD size = sizeof(buf), type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(std::wstring(buf), L"%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  size = sizeof(types);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, &type, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);
  EXPECT_THAT(windowsscm::UnregisterEventSource("NumirServiceWineTest"), base::testing::IsOk());
  EXPECT_THAT(windowsscm::UnregisterEventSource("NumirServiceWineTest"), base::testing::IsOk());
}

// The program reads its words from the wide command line: a Cyrillic word typed by an
// administrator arrives whole, not as the ANSI code page's question marks.
TEST(WineEntry, ACyrillicWordReachesTheProgramWhole) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring exe(self);
  exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"numir-windows-service.exe";
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "the program is not built beside the suite";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe + L"\" console -\u043F\u0440\u0438\u0432\u0435\u0442";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(wr);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_NE(code, 0u);
  EXPECT_NE(out.find("flag provided but not defined: -\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"),
            std::string::npos)
      << out;
}

}  // namespace commands_windows_test
}  // namespace numir::service
