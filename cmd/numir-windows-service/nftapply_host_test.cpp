#include "cmd/numir-windows-service/nftapply_host.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/testing.h"

namespace numir::service {
namespace nftapply_host_test {

// What nft lists for the table, as seen from the calling thread's namespace.
std::string listTable(const std::string& table) {
  std::string out;
  FILE* p = ::popen(("nft list table inet " + table + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string script(const std::string& table, const std::string& rules) {
  return "table inet " + table + "\ndelete table inet " + table + "\ntable inet " + table +
         " {\n  chain out {\n    type filter hook output priority 0; policy accept;\n" + rules + "  }\n}\n";
}

// Runs body on a thread of its own in a network namespace of its own, which goes with it.
void inFreshNamespace(const std::function<void()>& body) {
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    body();
  }).join();
}

class NftApplierTest : public ::testing::TestWithParam<bool> {};

// The mirror's contract: once Apply returns true the script's table is in force whole, the one
// before gone; a refused script reports why and leaves what was in force.
TEST_P(NftApplierTest, ReplacesTheTableWholeAndKeepsItWhenRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  const std::string dir = ::testing::TempDir() + "/nftapply-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/filters.nft";
  const std::string t = "numir_apply_test";
  inFreshNamespace([&] {
    NftApplier nft(GetParam());
    if (GetParam() && !nft.InProcess()) GTEST_SKIP() << "libnftables is not installed";
    ASSERT_EQ(nft.InProcess(), GetParam());
    std::string why;
    ASSERT_TRUE(nft.Apply(script(t, "    meta l4proto udp counter drop comment \"first\"\n"), path, &why)) << why;
    EXPECT_NE(listTable(t).find("\"first\""), std::string::npos) << listTable(t);
    ASSERT_TRUE(nft.Apply(script(t, "    meta l4proto tcp counter accept comment \"second\"\n"), path, &why)) << why;
    std::string now = listTable(t);
    EXPECT_NE(now.find("\"second\""), std::string::npos) << now;
    EXPECT_EQ(now.find("\"first\""), std::string::npos) << now;
    EXPECT_EQ(base::testing::ReadWholeFile(path), script(t, "    meta l4proto tcp counter accept comment \"second\"\n"));

    why.clear();
    EXPECT_FALSE(nft.Apply(script(t, "    meta l4proto udp counter drop comment \"third\"\n    no such statement\n"),
                           path, &why));
    EXPECT_FALSE(why.empty());
    now = listTable(t);
    EXPECT_NE(now.find("\"second\""), std::string::npos) << "a refused script took the table away:\n" << now;
    EXPECT_EQ(now.find("\"third\""), std::string::npos) << now;
  });
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Ways, NftApplierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Library" : "Program"; });

}  // namespace nftapply_host_test
}  // namespace numir::service
