#include "internal/windowsdll/windowsdll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace windowsdll_test {
using namespace numir::windowsdll;

struct ResolveCase {
  const char* name;
  int sysdir_result;  // -1: the call fills "X:\Sys32"; else its result with nothing filled
  std::map<std::string, std::string> env;
  std::string want;
};

TEST(SystemDirectoryTest, FallsBackThroughTheEnvironment) {
  const std::vector<ResolveCase> cases = {
      {"call succeeds", -1, {{"SystemRoot", "D:\\Win"}}, "X:\\Sys32"},
      {"call fails, SystemRoot", 0, {{"SystemRoot", "D:\\Win"}}, "D:\\Win\\System32"},
      {"trailing backslash", 0, {{"SystemRoot", "D:\\Win\\"}}, "D:\\Win\\System32"},
      {"does not fit the buffer", 300, {{"SystemRoot", "D:\\Win"}}, "D:\\Win\\System32"},
      {"exactly the buffer", 260, {{"windir", "E:\\W"}}, "E:\\W\\System32"},
      {"windir after an empty SystemRoot", 0, {{"SystemRoot", ""}, {"windir", "E:\\W"}}, "E:\\W\\System32"},
      {"nothing set", 0, {{"SystemRoot", ""}, {"windir", ""}}, "C:\\Windows\\System32"},
  };
  for (const auto& c : cases) {
    DirectorySources src;
    src.system_directory = [&](char16_t* buf, uint32_t size) -> uint32_t {
      if (c.sysdir_result >= 0) return c.sysdir_result;
      std::u16string v = u"X:\\Sys32";
      std::copy(v.begin(), v.end(), buf);
      return v.size();
    };
    src.getenv = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ResolveSystemDirectory(src), c.want) << c.name;
  }
}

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

struct LoaderWatch {
  std::vector<std::string> loads;
  std::vector<std::string> procs;
  LoaderWatch() {
    Loader l;
    l.load = [this](const std::string& p) -> void* {
      loads.push_back(p);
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
  EXPECT_EQ(w.procs, (std::vector<std::string>{"Known", "Missing"}));
  // A second Sys of the same name shares the load.
  EXPECT_TRUE(Sys("present.dll").Loaded());
}

TEST(SysTest, AMissingLibraryFailsOnlyAtItsFirstProcedure) {
  LoaderWatch w;
  Dll d = Sys("absent-library.dll");
  EXPECT_FALSE(d.Loaded());
  EXPECT_EQ(d.Proc("Known"), nullptr);
  EXPECT_TRUE(d.Loaded());
  EXPECT_TRUE(w.procs.empty());
}

#ifdef _WIN32
TEST(SysTest, RealSystemLibrary) {
  std::string dir = SystemDirectory();
  std::string lower = dir;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(lower.ends_with("\\system32")) << dir;
  LazyProc<unsigned long __stdcall()> tick(Sys("kernel32.dll"), "GetTickCount");
  EXPECT_NE(tick.Get(), nullptr);
}
#endif

}  // namespace windowsdll_test
