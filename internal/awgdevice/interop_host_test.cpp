// Our device against Debian's wireguard-go (and against itself with obfuscation on), each in
// a network namespace the test creates. Skipped with the script's reason where the machine
// has no namespaces, no TUN device or no wireguard tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace interop_host_test {

std::string Runner() {
  // The runner is built beside the test tree: <build>/tools/awgbench/awgrun.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = exe.parent_path().parent_path().parent_path() / "tools" / "awgbench" / "awgrun";
  return std::filesystem::exists(p) ? p.string() : "";
}

// Runs the script in a mode with extra environment settings ("NAME=value ..."). A skip or
// a fatal failure here ends only this call: a test that runs several checks sees it through
// Ran().
void RunScript(const std::string& mode, const std::string& env_settings) {
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "awgrun was not built beside the tests";
  std::string env = env_settings.empty() ? "" : "env " + env_settings + " ";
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

// After RunScript: whether the test may go on to its next run.
bool Ran() { return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure(); }

class Interop : public ::testing::TestWithParam<const char*> {};

TEST_P(Interop, Runs) { RunScript(GetParam(), ""); }

// Against the newer wireguard-go that tools/awgbench/fetch-wireguard-go.sh puts beside the
// bench (it offloads segmentation on its TUN and UDP sides) and with our TUN offload on and
// off; two of ours with it off on both ends.
TEST(InteropVariants, NewerPeerAndTunOffloadOnAndOff) {
  std::string wggo = std::string(NUMIR_SOURCE_DIR) + "/tools/awgbench/.wireguard-go/usr/bin/wireguard-go";
  struct Run {
    std::string mode, env;
    bool newer_peer;
  } runs[] = {
      {"obfs", "AWGRUN_TUN_OFFLOAD=0", false},
      {"basic", "AWGRUN_TUN_OFFLOAD=0", false},
      {"basic", "WIREGUARD_GO=" + wggo, true},
      {"basic", "WIREGUARD_GO=" + wggo + " AWGRUN_TUN_OFFLOAD=0", true},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.mode + " " + r.env);
    if (r.newer_peer && !std::filesystem::exists(wggo))
      GTEST_SKIP() << "no " << wggo << " (run tools/awgbench/fetch-wireguard-go.sh)";
    RunScript(r.mode, r.env);
    if (!Ran()) return;
  }
}

// basic: handshake, ping, TCP and UDP both ways with wireguard-go, wg show on our socket;
// rekey: shortened timers; cookie: our side demands cookies; obfs: our device against
// itself with every obfuscation key in use.
INSTANTIATE_TEST_SUITE_P(Namespaces, Interop, ::testing::Values("basic", "rekey", "cookie", "obfs"));

}  // namespace
