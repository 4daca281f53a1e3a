// The named pipe itself: its access list, its message mode, and a server in another process.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/sync.h"
#include "internal/base/testing.h"
#include "internal/windowsipc/pipe.h"

namespace pipe_windows_test {

using namespace numir;
using namespace numir::windowsipc;
using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::HasSubstr;

std::string Address(const char* tag) {
  static std::atomic<int> n{0};
  return std::string("\\\\.\\pipe\\numir-wtest-") + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(n++);
}

Response Echo(const Request& req, const Role& role) {
  Status s;
  s.phase = "connected";
  s.lastError = req.op + " " + req.reason + " as " + role;
  return OK(s);
}

// Interactive users may read and write the pipe, but not create instances of it.
TEST(NamedPipe, AccessListGrantsInteractiveUsersNoNewInstances) {
  std::string address = Address("acl");
  ServerOptions o;
  o.address = address;
  auto s = Serve(Echo, nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(s, IsOk());
  std::wstring w = base::UTF8ToWide(address);
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL | GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::map<std::string, std::pair<bool, DWORD>> entries;  // sid -> allow, mask
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* hdr = static_cast<ACE_HEADER*>(ace);
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<PSID>(&a->SidStart), &text));
    entries[text] = {hdr->AceType == ACCESS_ALLOWED_ACE_TYPE, a->Mask};
    LocalFree(text);
  }
  LocalFree(sd);
  ASSERT_TRUE(entries.count("S-1-5-4")) << "interactive users";
  EXPECT_TRUE(entries["S-1-5-4"].first);
  EXPECT_EQ(entries["S-1-5-4"].second, kClientAccess);
  EXPECT_EQ(entries["S-1-5-4"].second & FILE_CREATE_PIPE_INSTANCE, 0u);
  ASSERT_TRUE(entries.count("S-1-5-2")) << "network logons";
  EXPECT_FALSE(entries["S-1-5-2"].first);
  EXPECT_TRUE(entries.count("S-1-5-18"));
  EXPECT_TRUE(entries.count("S-1-5-32-544"));
  // What the client asks for is exactly that grant, and it is enough for a call.
  ClientOptions c;
  c.address = address;
  auto r = Call(base::Background(), "status", "acl", c);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status.lastError, "status acl as admin");
}

// The client reads the pipe object's owner through its own handle: LocalSystem or the
// Administrators are the service; any other owner is somebody else's pipe, and nothing is sent.
TEST(NamedPipe, ServerIsJudgedByThePipesOwner) {
  struct Case {
    const char* owner;
    bool trusted;
  };
  const Case cases[] = {{"SY", true}, {"BA", true}, {"S-1-5-21-1004336348-1177238915-682003330-1001", false},
                        {"IU", false}};
  for (const auto& c : cases) {
    ServerOptions o;
    o.address = Address("owner");
    std::atomic<int> served{0};
    auto s = Serve(
        [&](const Request& req, const Role& role) {
          ++served;
          return Echo(req, role);
        },
        nullptr, std::string("O:") + c.owner + "G:SYD:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)", o);
    ASSERT_THAT(s, IsOk()) << c.owner;
    ClientOptions cl;
    cl.address = o.address;
    auto r = Call(base::Background(), "status", "owner", cl);
    if (c.trusted) {
      EXPECT_THAT(r, IsOk()) << c.owner;
      continue;
    }
    ASSERT_THAT(r, ErrIs(ErrImpostor)) << c.owner;
    EXPECT_THAT(r.error().message(), HasSubstr("whose pipe is owned by S-1-5-")) << c.owner;
    EXPECT_THAT(r.error().message(), HasSubstr("process " + std::to_string(GetCurrentProcessId()))) << c.owner;
    (*s)->Close();
    EXPECT_EQ(served.load(), 0) << c.owner << ": the request reached the impostor";
  }
}

TEST(NamedPipe, BadDescriptorIsRefused) {
  ServerOptions o;
  o.address = Address("sddl");
  auto s = Serve(Echo, nullptr, "D:(this is not SDDL)", o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("windowsipc: the pipe's security descriptor does not convert ("));
  EXPECT_THAT(s.error().message(), HasSubstr("; the descriptor is D:(this is not SDDL)"));
  auto zero = Serve(Echo, nullptr, std::string("D:P\0(A;;GA;;;SY)", 16), o);
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().message(), HasSubstr("holds a zero character"));
  // Neither left an instance behind: the name is free.
  EXPECT_THAT(Serve(Echo, nullptr, std::string(kPipeSDDL), o), IsOk());
}

// Each write is one message: two requests sent back to back are read as two, the first answered.
TEST(NamedPipe, MessageBoundariesAreKept) {
  ServerOptions o;
  o.address = Address("msg");
  auto s = Serve(Echo, nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(s, IsOk());
  ClientOptions c;
  c.address = o.address;
  auto conn = dial(base::Background(), c, kDialDeadline);
  ASSERT_THAT(conn, IsOk());
  ASSERT_THAT(conn->Send(base::Background(), R"({"v":1,"op":"status","reason":"one"})"), IsOk());
  ASSERT_THAT(conn->Send(base::Background(), R"({"v":1,"op":"status","reason":"two"})"), IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3 * base::Second);
  auto got = conn->Receive(ctx);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, HasSubstr(R"("lastError":"status one as admin")"));
}

// A server in a process of its own: this same program, started with the address to serve.
TEST(PeerProcess, DISABLED_Serve) {
  std::string address = base::Getenv("NUMIR_PIPE_PEER_ADDRESS");
  ASSERT_FALSE(address.empty()) << "runs only as the peer of SeparateProcesses";
  base::Event quit;
  ServerOptions o;
  o.address = address;
  auto s = Serve(
      [&](const Request& req, const Role& role) {
        if (req.op == "disconnect" && req.reason == "quit") quit.Set();
        Status st;
        st.phase = "connected";
        st.lastError = "peer " + std::to_string(GetCurrentProcessId()) + " " + req.reason + " as " + role;
        return OK(st);
      },
      nullptr, std::string(kPipeSDDL), o);
  ASSERT_THAT(s, IsOk());
  ASSERT_TRUE(quit.WaitFor(60 * base::Second));
}

TEST(NamedPipe, SeparateProcesses) {
  std::string address = Address("proc");
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"NUMIR_PIPE_PEER_ADDRESS", base::UTF8ToWide(address).c_str()));
  std::wstring cmd = std::wstring(L"\"") + self + L"\" --gtest_also_run_disabled_tests --gtest_filter=PeerProcess.DISABLED_Serve --gtest_brief=1";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"NUMIR_PIPE_PEER_ADDRESS", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(pi.hThread);

  ClientOptions c;
  c.address = address;
  // The peer needs a moment to start under Wine; past that, every call is answered by it.
  base::Result<Response> r = base::Fail(base::Error("not yet"));
  for (int i = 0; i < 100 && !r; ++i) {
    r = Call(base::Background(), "status", "hello", c);
    if (!r && base::Is(r.error(), ErrNotRunning)) continue;
    break;
  }
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status.lastError, "peer " + std::to_string(pi.dwProcessId) + " hello as admin");

  // This process cannot take the name while the peer holds it, and says who does.
  ServerOptions o;
  o.address = address;
  auto second = Serve(Echo, nullptr, std::string(kPipeSDDL), o);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("as the FIRST instance failed"));
  EXPECT_THAT(second.error().message(), HasSubstr("process " + std::to_string(pi.dwProcessId)));

  auto bye = Call(base::Background(), "disconnect", "quit", c);
  ASSERT_THAT(bye, IsOk());
  EXPECT_TRUE(bye->ok);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_THAT(Call(base::Background(), "status", "", c), ErrIs(ErrNotRunning));
}

}  // namespace pipe_windows_test
