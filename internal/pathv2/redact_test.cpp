#include "internal/pathv2/redact.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/regex.h"
#include "internal/base/testing.h"

namespace numir::pathv2 {
namespace redact_test {

using base::testing::ReadTestdata;
using base::testing::TabLines;

std::string Unhex(const std::string& h) {
  auto b = base::HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? std::string(base::AsText(*b)) : std::string();
}

TEST(RedactDetail, NamedExamples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"dial 10.0.0.5:443 failed", "dial <ip4:private>:443 failed"},
      {"100.64.3.9", "<ip4:cgnat>"},
      {"203.0.113.9", "<ip4>"},
      {"fe80::1%eth0", "<ip6:link-local>"},
      {"[::1]:53", "<ip6:loopback>:53"},
      {"::", "<ip6:unspecified>"},
      {"1.2.3.4", "<ip4>"},
      {"2.0.8", "2.0.8"},
      {"999.1.1.1", "999.1.1.1"},
      {"12:30:45", "12:30:45"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"::ffff:10.0.0.1", "::ffff:<ip4:private>"},
      {"::ffff:a00:1", "<ip4:private>"},
      {"std::string", "st<ip6>string"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactDetail(in), want) << in;
}

// Adversarial inputs (mapped and compatible forms, zones, brackets with ports, upper
// case, leading zeros, eight full groups, addresses glued to words or inside URLs, bytes
// that are not UTF-8), with the results of the reference regexp and netip packages.
// Some inputs keep an address in the clear by the rules ("host10.0.0.1" has no word
// boundary, "010.000.000.001" is not an address, a run that starts like a hardware
// address swallows the colon of "fe80::1"): the journal's scanner is the gate for those.
TEST(RedactDetail, MatchesTheReferenceOnAdversarialInput) {
  auto lines = TabLines(ReadTestdata("redact.txt"));
  ASSERT_GT(lines.size(), 50u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 2u);
    std::string in = Unhex(f[0]);
    EXPECT_EQ(RedactDetail(in), Unhex(f[1])) << base::HexEncode(in) << " " << in;
  }
}

// The journal keeps only words of its vocabulary: every token written is made of these.
TEST(RedactDetail, TokensUseOnlyTheClassWords) {
  const std::set<std::string> words = {"ip4", "ip6", "loopback", "link", "local",
                                       "cgnat", "private", "unspecified"};
  base::Regex token = base::Regex::MustCompile("<([^<>]*)>");
  for (const auto& f : TabLines(ReadTestdata("redact.txt"))) {
    std::string out = RedactDetail(Unhex(f[0]));
    for (auto s : token.FindAll(out)) {
      std::string inner = out.substr(s.begin + 1, s.end - s.begin - 2);
      size_t start = 0;
      while (start <= inner.size()) {
        size_t cut = inner.find_first_of(":-", start);
        std::string w = inner.substr(start, cut - start);
        EXPECT_TRUE(words.count(w)) << w << " in " << out;
        if (cut == std::string::npos) break;
        start = cut + 1;
      }
    }
  }
}

TEST(RedactDetail, LongDetails) {
  std::string in;
  for (int i = 0; i < 5000; i++) in += "peer 10.0.0." + std::to_string(i % 250) + " fe80::" + std::to_string(i % 9) + "%eth0; ";
  std::string out = RedactDetail(in);
  EXPECT_EQ(out.find("10.0.0."), std::string::npos);
  EXPECT_EQ(out.find("fe80"), std::string::npos);
}

}  // namespace
}  // namespace numir::pathv2
