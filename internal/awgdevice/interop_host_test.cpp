// Our device against Debian's wireguard-go (and against itself with obfuscation on), each in
// a network namespace the test creates. Skipped with the script's reason where the machine
// has no namespaces, no TUN device or no wireguard tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string Runner() {
  // The runner is built beside the test tree: <build>/tools/awgbench/awgrun.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = exe.parent_path().parent_path().parent_path() / "tools" / "awgbench" / "awgrun";
  return std::filesystem::exists(p) ? p.string() : "";
}

// Runs the script in a mode, against the wireguard-go binary named (empty: the one on PATH).
void RunScript(const std::string& mode, const std::string& wggo) {
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "awgrun was not built beside the tests";
  std::string env = wggo.empty() ? "" : "WIREGUARD_GO=" + wggo + " ";
  std::string cmd = env + "bash " + NUMIR_SOURCE_DIR + "/tools/awgcheck/netns_interop.sh " + runner + " " + mode + " 2>&1";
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

class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, Runs) { RunScript(GetParam(), ""); }

// The same against the newer wireguard-go that tools/awgbench/fetch-wireguard-go.sh puts
// beside the bench (it offloads segmentation on its TUN and UDP sides).
TEST(InteropNewer, Basic) {
  std::string wggo = std::string(NUMIR_SOURCE_DIR) + "/tools/awgbench/.wireguard-go/usr/bin/wireguard-go";
  if (!std::filesystem::exists(wggo)) GTEST_SKIP() << "no " << wggo << " (run tools/awgbench/fetch-wireguard-go.sh)";
  RunScript("basic", wggo);
}

// basic: handshake, ping, TCP and UDP both ways with wireguard-go, wg show on our socket;
// rekey: shortened timers; cookie: our side demands cookies; obfs: our device against
// itself with every obfuscation key in use.
INSTANTIATE_TEST_SUITE_P(Namespaces, Interop, ::testing::Values("basic", "rekey", "cookie", "obfs"));

}  // namespace
