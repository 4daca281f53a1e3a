// The tunnel on a named Linux TUN interface against Debian's wireguard-go, each in a network
// namespace the script creates, carrying TCP and UDP. Skipped with the script's reason
// where the machine has no namespaces, no /dev/net/tun or no wireguard tools.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace numir::mobile {
namespace tunnel_netns_host_test {

std::string Runner() {
  // Built beside the test tree: <build>/tools/mobilebench/tunrun.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = exe.parent_path().parent_path() / "tools" / "mobilebench" / "tunrun";
  return std::filesystem::exists(p) ? p.string() : "";
}

// Runs the script in `mode`; skips with the script's reason (exit 77).
void RunScript(const char* mode) {
  std::string runner = Runner();
  if (runner.empty()) GTEST_SKIP() << "tunrun was not built beside the tests";
  std::string cmd =
      std::string("bash ") + NUMIR_SOURCE_DIR + "/mobile/testdata/netns_tunnel.sh " + runner + " " + mode + " 2>&1";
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

// StartNamed, the engine on the TUN, ApplyJSON, the wire and StatusJSON.
TEST(TunnelNamespaces, ApplyJSONAgainstWireguardGo) { RunScript("apply"); }

// The same settings given as the engine's own configuration text, without replace_peers: tells
// a fault of ApplyJSON's rendering apart from one of the engine or the TUN.
TEST(TunnelNamespaces, EngineTextAgainstWireguardGo) { RunScript("uapi"); }

}  // namespace tunnel_netns_host_test
}  // namespace numir::mobile
