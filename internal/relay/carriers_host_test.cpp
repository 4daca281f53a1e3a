// End to end: our engine on a Linux TUN in one namespace behind each carrier, the carrier's
// server (and nginx where the scenario has it) and wireguard-go in another; ping, TCP and
// UDP both ways. The script skips with its reason where the machine cannot host it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace carriers_host_test {

std::string BuildDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // <build>/internal/relay/numir_relay_test
  return exe.parent_path().parent_path().parent_path().string();
}

class CarrierScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(CarrierScenario, TrafficBothWays) {
  std::string cmd = std::string("bash ") + NUMIR_SOURCE_DIR + "/tools/carrierbench/netns_carriers.sh " + BuildDir() +
                    " " + GetParam() + " basic 2>&1";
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

INSTANTIATE_TEST_SUITE_P(Carriers, CarrierScenario,
                         ::testing::Values("ntls", "ntls12", "relay-nginx", "web", "web-nginx"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
