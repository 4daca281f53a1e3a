#include "internal/diagjournal/vocab.h"

#include <fstream>
#include <sstream>

#include "internal/base/testing.h"

namespace numir::diagjournal {
namespace vocab_test {

TEST(WordList, CountAndShape) {
  const auto& words = T().word_list;
  // The list proper, then the words our own run time's error texts use.
  ASSERT_EQ(words.size(), 1018u + 6u);
  EXPECT_EQ(T().vocab_words.size(), words.size()) << "duplicates in the list";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    EXPECT_TRUE(w.size() >= 1 && w.size() <= 21) << w;
    for (char c : w) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << w;
    EXPECT_FALSE(HexLike(w)) << w;
    if (i > 0 && i < 1018) {
      EXPECT_LT(words[i - 1], w) << "not in ascending order";
    }
  }
  EXPECT_EQ(words.front(), "abandoning");
  EXPECT_EQ(words[1017], "z");
  for (auto w : {"format", "strconv", "netip", "filesystem", "thread", "omitempty"}) {
    EXPECT_TRUE(T().vocab_words.contains(w)) << w;
  }
  // Every word a placeholder or an address class is made of survives the word test.
  for (auto w : {"ip4", "ip6", "private", "loopback", "link", "local", "cgnat", "unspecified",
                 "url", "redacted", "mac", "id", "host", "blob", "code", "num"}) {
    EXPECT_TRUE(vocabAtom(w)) << w;
  }
}

TEST(WordList, EmbeddedBytesMatchTheCheckedInText) {
  std::ifstream in(base::testing::HostPath(std::string(NUMIR_TEST_DIR) + "/words.txt"), std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string joined;
  for (const auto& w : T().word_list) joined += w + " ";
  const std::string text = ss.str();
  std::string fromFile;
  for (auto w : Fields(text)) fromFile += std::string(w) + " ";
  EXPECT_EQ(joined, fromFile);
}

TEST(Vocab, KnownDigitTokens) {
  std::set<std::string, std::less<>> want = {
      "0-1h", "1-6h", "6-24h", "24-72h", "72h+", "probe_64k", "v2_race", "v2_fast_proof",
      "v2_sustain", "win_fast_64k", "1-1k", "1k-16k", "16k-256k", "256k-4m", "4m+"};
  EXPECT_EQ(T().known_digit_tokens, want);
}

TEST(Vocab, HexLikeAndAtoms) {
  struct Case {
    std::string s;
    bool hex;
  } cases[] = {{"ab", true},    {"a", false},    {"bad", false}, {"DEAD", false},
               {"12", false},   {"12g", false},  {"ab12", true}, {"cafe", true},
               {"1234", false}, {"0xff", false}, {"Fe80", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(HexLike(c.s), c.hex) << c.s;
  struct NumCase {
    std::string atom;
    bool number;
  } nums[] = {{"12", true},   {"300s", true},  {"64k", true},  {"2KiB", true}, {"5MIN", true},
              {"x509", false}, {"ip4", false}, {"v2", false},  {"12g", false}, {"", false}};
  for (const auto& c : nums) EXPECT_EQ(IsNumberAtom(c.atom), c.number) << c.atom;
  EXPECT_EQ(Atoms("a_b-c.d:e=f<g>h"), (std::vector<std::string_view>{"a", "b", "c", "d", "e",
                                                                      "f", "g", "h"}));
  // Unicode white space separates words; a zero-width space does not.
  EXPECT_EQ(Fields("a\u00a0b\u3000c\u200bd"),
            (std::vector<std::string_view>{"a", "b", "c\u200bd"}));
}

TEST(Vocab, FactAtoms) {
  struct Case {
    std::string atom;
    bool ok;
  } cases[] = {{"timeout", true},       {"TIMEOUT", true},   {"tls13", true},
               {"abcdefghijklmnopqrst", true}, {"abcdefghijklmnopqrstu", false},
               {"cafe", false},         {"abcdefghi1", false}, {"abcd1234", false},
               {"x509", true}};
  for (const auto& c : cases) EXPECT_EQ(factAtom(c.atom), c.ok) << c.atom;
}

TEST(Vocab, TypedNumbers) {
  struct Case {
    std::string word;
    bool typed;
  } details[] = {{"after=30s", true},      {"pending=3", true},     {"lkg=1", true},
                 {"lkg=0", true},          {"after=30", false},     {"pending=12345", false},
                 {"vpn_error=123", false}, {"vpn_error=12", true},  {"lkg=2", false},
                 {"probe_64k", true},      {"4m+", true},           {"4M+", false},
                 {"bogus=1", false},       {"after=1234567s", false}};
  for (const auto& c : details) EXPECT_EQ(detailNumberTyped(c.word), c.typed) << c.word;
  struct FactCase {
    std::string key, word;
    bool typed;
  } facts[] = {{"rotation", "walks=12", true},      {"rotation", "age=300s", true},
               {"rotation", "walks=12345", false},  {"exit", "status=137", true},
               {"exit", "pid=4242", false},         {"autoRestart", "on=1", true},
               {"autoRestart", "auto=3/boot_completed", true},
               {"autoRestart", "refused=0/-", true}, {"dormancies", "end=CONNECTED+45s", true},
               {"dormancies", "back=2", true},      {"sync", "4M+", true},
               {"sync", "walks=1", false}};
  for (const auto& c : facts) {
    EXPECT_EQ(factNumberTyped(c.key, c.word), c.typed) << c.key << " " << c.word;
  }
  EXPECT_TRUE(numericFactValue("powerSave", "1"));
  EXPECT_FALSE(numericFactValue("powerSave", "2"));
  EXPECT_TRUE(numericFactValue("dormantNextS", "3600"));
  EXPECT_FALSE(numericFactValue("dormantNextS", "1234567"));
  EXPECT_FALSE(numericFactValue("sync", "1"));
}

TEST(Vocab, RedactAndKeep) {
  EXPECT_EQ(redactNumbers("12000ms", false), "<num>");
  EXPECT_EQ(redactNumbers("<ip4>:443", false), "<ip4>:<num>");
  EXPECT_EQ(redactNumbers("id=7", false), "id=<num>");
  EXPECT_EQ(redactNumbers("at=2025-03-04T05:06Z/7", true), "at=2025-03-04T05:06Z/<num>");
  EXPECT_EQ(redactNumbers("at=2025-03-04T05:06Z", false), "at=<num>-<num>-04T05:06Z");
  auto keep = [](std::string_view s) {
    return keepKnownTokens(s, vocabAtom, false, detailNumberTyped);
  };
  EXPECT_EQ(keep("after=30s"), "after=30s");
  EXPECT_EQ(keep("after=30"), "after=<num>");
  EXPECT_EQ(keep("timeout qwerty after"), "timeout after");
  EXPECT_EQ(keep(""), "");
  EXPECT_TRUE(untypedNumber("after 12000ms", detailNumberTyped, false));
  EXPECT_FALSE(untypedNumber("after=30s", detailNumberTyped, false));
  EXPECT_TRUE(FactNumbersUntyped("sync", "tries 3"));
  EXPECT_FALSE(FactNumbersUntyped("build", "2.0.8 (20008)"));
  EXPECT_FALSE(FactNumbersUntyped("rotation", "since 2025-03-04T05:06Z"));
}

TEST(Vocab, RedactionPassesInOrder) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"link=\"wlan0\" up", "  up"},
      {"to 10.0.0.1 now", "to <ip4:private> now"},
      {"a 1:2:3:4:5 b", "a  <ip6>  b"},
      {"get https://x.example/p?q ok", "get  <url>  ok"},
      {"from bob@example.org ok", "from  <redacted>  ok"},
      // A colon-separated hardware address is taken by the ip6 pass first.
      {"hw 00:11:22:33:44:55 ok", "hw  <ip6>  ok"},
      {"hw 00-11-22-33-44-55 ok", "hw  <mac>  ok"},
      {"acct_12ab ok", " <id>  ok"},
      {"via cdn.example.net ok", "via  <host>  ok"},
      {"dev abc-def-123 x", "dev  <code>  x"},
      {"dev abc-def-ghi x", "dev abc-def-ghi x"},
      {"n 1234567 m", "n  <num>  m"},
      {"n 123456 m", "n 123456 m"},
  };
  for (const auto& c : cases) EXPECT_EQ(FactPasses(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace numir::diagjournal
