// Every packet we build, read by dnspython (python3-dnspython), a DNS decoder we did not write.
#include "internal/tunproof/tunproof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::tunproof {
namespace tunproof_host_test {

using base::testing::IsOk;

const base::IPAddr kSrc = *base::ParseAddr("10.8.0.2");
const base::IPAddr kDns = *base::ParseAddr("10.8.0.1");

TEST(OracleTest, DnspythonParsesEveryPacket) {
  std::string lines;
  int count = 0;
  for (int i = 0; i < 60; ++i) {
    std::string name = std::string(size_t(1 + i % 40), char('a' + i % 26)) + ".probe" + std::to_string(i) + ".test";
    auto plain = BuildQuery(kSrc, kDns, 53, name, 0);
    auto padded = BuildQuery(kSrc, kDns, 53, name, 60 + i * 997);
    auto edns = BuildEDNSQuery(kSrc, kDns, 53, name, uint16_t(i % 2 ? 16 : 28), uint16_t(512 + i));
    ASSERT_THAT(plain, IsOk());
    ASSERT_THAT(padded, IsOk());
    ASSERT_THAT(edns, IsOk());
    lines += "plain " + base::HexEncode(plain->packet) + "\npadded " + base::HexEncode(padded->packet) + "\nedns " +
             base::HexEncode(edns->packet) + "\n";
    count += 3;
  }
  auto path = std::filesystem::temp_directory_path() / ("numir-tunproof-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << lines;
  std::string cmd = std::string("/usr/bin/python3 ") + NUMIR_TEST_DIR + "/testdata/parse_packets.py " + path.string();
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int status = ::pclose(f);
  std::filesystem::remove(path);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77 || code == 127) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "ok " + std::to_string(count) + "\n");
}

}  // namespace tunproof_host_test
}  // namespace numir::tunproof
