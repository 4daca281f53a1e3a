// The Wintun adapter layer against the stand-in library built beside this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/awginproc/awginproc.h"
#include "internal/awginproc/testutil_test.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::awginproc {
namespace wintun_windows_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using namespace std::chrono_literals;

// The stand-in's test calls, found in the library the layer loaded.
struct Standin {
  using InjectFn = BOOL (*)(LPCWSTR, const BYTE*, DWORD);
  using TakeFn = DWORD (*)(LPCWSTR, BYTE*, DWORD);
  using FailFn = void (*)(DWORD);
  using LimitFn = void (*)(DWORD);
  using OpenFn = int (*)();
  using CapFn = DWORD (*)(LPCWSTR);
  using LastFn = BOOL (*)(WCHAR*, DWORD, WCHAR*, DWORD);
  HMODULE m = nullptr;
  InjectFn Inject = nullptr;
  TakeFn Take = nullptr;
  FailFn FailNextCreate = nullptr;
  LimitFn SetRingLimit = nullptr;
  OpenFn OpenSessions = nullptr;
  CapFn Capacity = nullptr;
  LastFn LastCreate = nullptr;

  static Standin Get() {
    Standin s;
    s.m = ::GetModuleHandleW(L"wintun.dll");
    if (!s.m) return s;
    auto f = [&](const char* n) { return reinterpret_cast<void*>(::GetProcAddress(s.m, n)); };
    s.Inject = reinterpret_cast<InjectFn>(f("StandinInject"));
    s.Take = reinterpret_cast<TakeFn>(f("StandinTake"));
    s.FailNextCreate = reinterpret_cast<FailFn>(f("StandinFailNextCreate"));
    s.SetRingLimit = reinterpret_cast<LimitFn>(f("StandinSetRingLimit"));
    s.OpenSessions = reinterpret_cast<OpenFn>(f("StandinOpenSessions"));
    s.Capacity = reinterpret_cast<CapFn>(f("StandinCapacity"));
    s.LastCreate = reinterpret_cast<LastFn>(f("StandinLastCreate"));
    return s;
  }
};

std::wstring ModuleDir(HMODULE m) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(m, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

TEST(Wintun, AdapterByNameFromTheProgramsOwnLibrary) {
  auto t = TUNNamed("numir-test0", 1420);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  Standin s = Standin::Get();
  ASSERT_NE(s.m, nullptr);
  ASSERT_NE(s.Inject, nullptr) << "the loaded wintun.dll is not the test's stand-in";
  EXPECT_EQ(ModuleDir(s.m), ModuleDir(nullptr));  // loaded from beside the program
  WCHAR name[64], type[64];
  EXPECT_TRUE(s.LastCreate(name, 64, type, 64));  // no GUID was requested
  EXPECT_EQ(std::wstring(name), L"numir-test0");
  EXPECT_EQ(std::wstring(type), L"NUMIR");
  EXPECT_EQ(s.Capacity(L"numir-test0"), 0x800000u);
  EXPECT_EQ((*t)->Name(), "numir-test0");
  EXPECT_EQ((*t)->Mtu(), 1420);
  ASSERT_NE((*t)->Events(), nullptr);
  EXPECT_EQ((*t)->Events()->TryReceive(), awgdevice::TunEvent::kUp);
  int open = s.OpenSessions();
  ASSERT_THAT((*t)->Close(), IsOk());
  ASSERT_THAT((*t)->Close(), IsOk());
  EXPECT_EQ(s.OpenSessions(), open - 1);
  EXPECT_TRUE((*t)->Events()->Closed());
}

TEST(Wintun, PacketsBothWays) {
  auto made = TUNNamed("numir-test1", 1380);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  TunPtr t = *made;
  Standin s = Standin::Get();
  // A read waits on the session's read event until the system sends a packet.
  std::vector<uint8_t> in = testutil::Udp4({10, 0, 0, 2}, {10, 0, 0, 1}, 1000, 2000, std::vector<uint8_t>(1200, 7));
  std::vector<uint8_t> b(1016);
  std::span<uint8_t> bufs[1] = {b};
  size_t sizes[1] = {0};
  base::Result<size_t> got = size_t(0);
  std::jthread reader([&] { got = t->Read(bufs, sizes, 16); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(s.Inject(L"numir-test1", in.data(), DWORD(in.size())));
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(sizes[0], 1000u);  // cut to the room after the offset
  EXPECT_TRUE(std::equal(b.begin() + 16, b.end(), in.begin()));

  std::vector<uint8_t> o1(20, 1), o2(40, 2), tiny(8, 3);
  for (size_t i = 8; i < o1.size(); i++) o1[i] = uint8_t(i);
  std::span<uint8_t> out[3] = {o1, tiny, o2};
  auto w = t->Write(out, 8);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 2u);  // the buffer no longer than the offset is skipped
  BYTE buf[100];
  ASSERT_EQ(s.Take(L"numir-test1", buf, 100), 12u);
  EXPECT_TRUE(std::equal(buf, buf + 12, o1.begin() + 8));
  ASSERT_EQ(s.Take(L"numir-test1", buf, 100), 32u);
  EXPECT_EQ(s.Take(L"numir-test1", buf, 100), 0u);

  // A full ring drops the packet as a congested link would; the write still counts it.
  s.SetRingLimit(20);
  std::span<uint8_t> two[2] = {o1, o2};
  EXPECT_EQ(*t->Write(two, 8), 2u);
  EXPECT_EQ(s.Take(L"numir-test1", buf, 100), 12u);
  EXPECT_EQ(s.Take(L"numir-test1", buf, 100), 0u);
  s.SetRingLimit(0);

  // Closing wakes a blocked read with the closed-file error.
  base::Error err;
  std::jthread blocked([&] { err = t->Read(bufs, sizes, 16).error(); });
  std::this_thread::sleep_for(30ms);
  ASSERT_THAT(t->Close(), IsOk());
  blocked.join();
  EXPECT_TRUE(base::Is(err, base::ErrFileClosed)) << err.message();
  EXPECT_THAT(t->Write(two, 8), ErrIs(base::ErrFileClosed));
}

TEST(Wintun, AdapterThatCannotBeCreated) {
  ASSERT_TRUE(TUNNamed("numir-warm", 1420).has_value());  // loads the library
  Standin s = Standin::Get();
  s.FailNextCreate(ERROR_ACCESS_DENIED);
  auto t = TUNNamed("numir \"bad\"", 1420);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "awginproc: create TUN \"numir \\\"bad\\\"\": wintun: create adapter: Windows error 5");
  EXPECT_EQ(base::OSCode(t.error()), 5);

  // The engine reports it at its adapter stage.
  s.FailNextCreate(ERROR_ACCESS_DENIED);
  auto e = std::make_shared<Engine>();
  e->Iface = "numir-eng-fail";
  e->UseNamedTUN("numir-eng-fail", 1420);
  auto st = e->Start(base::Background());
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(base::As<StartError>(st.error()), nullptr);
  EXPECT_EQ(base::As<StartError>(st.error())->Stage, "tun-adopt");
}

TEST(Wintun, EngineOnANamedAdapterSeesItsOwnLoop) {
  testutil::Lines lines;
  auto e = std::make_shared<Engine>();
  e->Iface = "numir-eng0";
  e->WireTrace = true;
  e->LogTo = lines.Sink();
  e->UseNamedTUN("numir-eng0", 1420);
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  Standin s = Standin::Get();
  auto pkt = testutil::Udp4({10, 0, 0, 2}, {203, 0, 113, 9}, e->BoundPort(), 51820, std::vector<uint8_t>(10));
  ASSERT_TRUE(s.Inject(L"numir-eng0", pkt.data(), DWORD(pkt.size())));
  for (int i = 0; i < 200 && e->LoopsSeen() < 1; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(e->LoopsSeen(), 1);
  EXPECT_EQ(lines.Matching("^engine trace: the engine's own datagram 1 \\(from port [0-9]+ to 203\\.0\\.113\\.9:51820, "
                           "38 bytes\\)")
                .size(),
            1u);
  int open = s.OpenSessions();
  ASSERT_THAT(e->Stop(), IsOk());
  EXPECT_EQ(s.OpenSessions(), open - 1);  // stopping the engine ended the adapter's session
  EXPECT_EQ(lines.Matching("own-datagrams-looped 1\\)$").size(), 1u);
}

}  // namespace
}  // namespace numir::awginproc
