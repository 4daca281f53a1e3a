/*
 * Checks the directory lookup, path joining and lazy loading with fake sources and a recording
 * loader, and on Windows against real libraries too. The states behind Sys live as long as the
 * process, while a LoaderWatch lasts one test, so a name loaded in one test stays loaded for the
 * next. Tests that expect a fresh load depend on no earlier test having asked that library for a
 * procedure.
 */
#include "internal/windowsdll/windowsdll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace windowsdll_test {
using namespace numir::windowsdll;

struct ResolveCase {
  const char* name;
  int sysdir_result;  // -1: the call fills "X:\Sys32"; else its result with nothing filled
  std::string want;
};

// Whoever starts the program sets its environment, so the directory never comes from there:
// with SystemRoot and windir set, a failing call leaves it unknown.
TEST(SystemDirectoryTest, ComesFromTheSystemAlone) {
  ASSERT_TRUE(numir::base::Setenv("SystemRoot", "D:\\Planted"));
  ASSERT_TRUE(numir::base::Setenv("windir", "D:\\Planted"));
  const std::vector<ResolveCase> cases = {
      {"call succeeds", -1, "X:\\Sys32"},
      {"call fails", 0, ""},
      {"does not fit the buffer", 300, ""},
      {"exactly the buffer", 260, ""},
  };
  for (const auto& c : cases) {
    DirectorySources src;
    // The filled case returns 8, the length of "X:\Sys32" without a terminator; the others return
    // their number and leave the buffer zeroed.
    src.system_directory = [&](char16_t* buf, uint32_t) -> uint32_t {
      if (c.sysdir_result >= 0) return c.sysdir_result;
      std::u16string v = u"X:\\Sys32";
      std::copy(v.begin(), v.end(), buf);
      return v.size();
    };
    EXPECT_EQ(ResolveSystemDirectory(src), c.want) << c.name;
  }
  EXPECT_EQ(SystemDirectory().find("Planted"), std::string::npos) << SystemDirectory();
  (void)numir::base::Unsetenv("SystemRoot");  // best effort; nothing later reads them
  (void)numir::base::Unsetenv("windir");
}

// In the fifth row the joined text splits into Windows, x, ".." and System32, and the ".." takes x
// back out.
TEST(SystemDirectoryTest, JoinCleansWithWindowsRules) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"C:\\Windows\\System32", "advapi32.dll"}, "C:\\Windows\\System32\\advapi32.dll"},
      {{"C:\\Windows\\\\System32\\", "a.dll"}, "C:\\Windows\\System32\\a.dll"},
      {{"C:\\Windows\\.\\System32", ".\\a.dll"}, "C:\\Windows\\System32\\a.dll"},
      {{"C:/Windows", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\x\\..", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\..", "System32"}, "C:\\System32"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JoinPath(in.first, in.second), want) << in.first;
}

// Replaces the process-wide loader while it lives and records the loads and lookups. The functions
// it installs hold this, so the destructor must put the platform's loader back. Two watches must
// not overlap, since the first to end would remove the other's loader.
struct LoaderWatch {
  std::vector<std::string> loads;
  std::vector<std::string> procs;
  LoaderWatch() {
    Loader l;
    l.load = [this](const std::string& p) -> void* {
      loads.push_back(p);
      // The watch's own address serves as a non-null handle; it is compared with null or passed
      // along, never read through.
      return p.ends_with("present.dll") ? reinterpret_cast<void*>(this) : nullptr;
    };
    l.proc = [this](void*, const char* name) -> void* {
      procs.push_back(name);
      return std::string(name) == "Known" ? reinterpret_cast<void*>(this) : nullptr;
    };
    SetLoaderForTesting(l);
  }
  ~LoaderWatch() { SetLoaderForTesting({}); }
};

TEST(SysTest, LoadsAtTheFirstProcedureOnceAndLooksEachUpOnce) {
  LoaderWatch w;
  Dll a = Sys("present.dll");
  EXPECT_EQ(a.Path(), JoinPath(SystemDirectory(), "present.dll"));
  LazyProc<int()> known(a, "Known"), missing(a, "Missing");
  EXPECT_TRUE(w.loads.empty()) << "naming a library or procedure loads nothing";
  EXPECT_NE(known.Get(), nullptr);
  EXPECT_NE(known.Get(), nullptr);
  EXPECT_EQ(missing.Get(), nullptr);
  EXPECT_EQ(missing.Get(), nullptr);
  EXPECT_EQ(w.loads.size(), 1u);
  // The second Get of the missing name adds no entry, since LazyProc remembers a null as well.
  EXPECT_EQ(w.procs, (std::vector<std::string>{"Known", "Missing"}));
  // A second Sys of the same name shares the load.
  EXPECT_TRUE(Sys("present.dll").Loaded());
}

TEST(SysTest, AMissingLibraryFailsOnlyAtItsFirstProcedure) {
  LoaderWatch w;
  Dll d = Sys("absent-library.dll");
  EXPECT_FALSE(d.Loaded());
  EXPECT_EQ(d.Proc("Known"), nullptr);
  // Loaded turns true though the load gave null, and without a module proc is not called.
  EXPECT_TRUE(d.Loaded());
  EXPECT_TRUE(w.procs.empty());
}

TEST(SysTest, WhatIsMissingIsNamed) {
  LoaderWatch w;
  LazyProc<int()> gone(Sys("absent-library.dll"), "Known");
  auto r = gone.Find();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, numir::base::testing::ErrIs(ErrNoLibrary));
  // The path before the file name depends on the machine, so only this part of the message is
  // matched.
  EXPECT_NE(r.error().message().find("absent-library.dll could not be loaded"), std::string::npos)
      << r.error().message();
  LazyProc<int()> missing(Sys("present.dll"), "Missing"), known(Sys("present.dll"), "Known");
  auto m = missing.Find();
  EXPECT_THAT(m, numir::base::testing::ErrIs(ErrNoProcedure));
  EXPECT_EQ(m.error().message(), "windowsdll: " + Sys("present.dll").Path() + " has no procedure Missing");
  EXPECT_THAT(known.Find(), numir::base::testing::IsOk());
}

#ifdef _WIN32
// A library planted beside the program is found by the ordinary search, never by ours, even by
// a bare name (which is what is loaded when the system does not name its directory).
TEST(SysTest, PlantedLibraryIsNotLoaded) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring dir(self);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::wstring planted = dir + L"numirplanted.dll";
  std::wstring real = numir::base::UTF8ToWide(JoinPath(SystemDirectory(), "version.dll"));
  // The plant is a copy of a real library, so a null from our loader comes from where it looks,
  // not from a broken file.
  ASSERT_TRUE(CopyFileW(real.c_str(), planted.c_str(), FALSE)) << GetLastError();
  HMODULE ordinary = LoadLibraryW(L"numirplanted.dll");
  EXPECT_NE(ordinary, nullptr) << "the plant is where the ordinary search looks";
  // Freed before our own load, since a bare name can match a module already in the process.
  if (ordinary) FreeLibrary(ordinary);
  Loader l = PlatformLoader();
  void* ours = l.load("numirplanted.dll");
  EXPECT_EQ(ours, nullptr);
  if (ours) FreeLibrary(static_cast<HMODULE>(ours));
  DeleteFileW(planted.c_str());
}

TEST(SysTest, RealSystemLibrary) {
  std::string dir = SystemDirectory();
  std::string lower = dir;
  // tolower is undefined for negative values other than EOF, so each character is taken as
  // unsigned.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(lower.ends_with("\\system32")) << dir;
  LazyProc<unsigned long __stdcall()> tick(Sys("kernel32.dll"), "GetTickCount");
  EXPECT_NE(tick.Get(), nullptr);
  // kernel32 itself loads, so this reaches the message about the procedure, not the one about the
  // library.
  LazyProc<void()> nope(Sys("kernel32.dll"), "NoSuchProcedureAnywhere");
  auto r = nope.Find();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("has no procedure NoSuchProcedureAnywhere"), std::string::npos);
}
#endif

}  // namespace windowsdll_test
