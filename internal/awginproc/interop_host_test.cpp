// The engine on a named Linux TUN interface against Debian's wireguard-go, each in a network
// namespace the script creates. Skipped with the script's reason where the machine has no
// namespaces, no /dev/net/tun or no wireguard tools.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace interop_host_test {

std::string Runner() {
  // Built beside the test tree: <build>/tools/enginebench/engrun.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = exe.parent_path().parent_path().parent_path() / "tools" / "enginebench" / "engrun";
  return std::filesystem::exists(p) ? p.string() : "";
}

TEST(EngineInterop, AgainstWireguardGoInNamespaces) {
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "engrun was not built beside the tests";
  std::string cmd = std::string("bash ") + NUMIR_SOURCE_DIR + "/tools/awgcheck/netns_interop.sh " + runner + " basic 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  std::printf("%s", out.c_str());
}

}  // namespace
