#include "internal/logx/logx.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/duration.h"

namespace numir::logx {
namespace logx_test {

TEST(Logx, SecretKeys) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"Authorization", true}, {"db_secret", true},  {"PASSWD", true},     {"api_token", true},
      {"AccessKey", true},     {"x-amz-security-token", true}, {"private_key", true},
      {"SIGNATURE", true},     {"credentials", true}, {"key", false},     {"rung", false},
      {"why", false},          {"", false},           {"pass", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
}

TEST(Logx, RedactValue) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"Authorization", "abc", "<redacted:3 bytes>"},
      {"db_secret", "abc", "<redacted:3 bytes>"},
      {"token", "héllo", "<redacted:6 bytes>"},
      {"token", "", ""},
      {"key", "abc", "abc"},
      {"u", "https://alice:pw@example.com/a/b?x=1&y=2#frag", "https://example.com/a/b?<redacted>"},
      {"u", "http://bob@example.com:8080/p#top", "http://example.com:8080/p"},
      {"u", "https://example.com", "https://example.com"},
      {"u", "https://example.com/?", "https://example.com/?"},
      {"u", "https://[2001:db8::1]:443/x?q", "https://[2001:db8::1]:443/x?<redacted>"},
      {"u", "https://example.com/a b", "https://example.com/a%20b"},
      {"u", "https://example.com/a%2Fb", "https://example.com/a%2Fb"},
      // Not the exact lower-case prefix: written as it is.
      {"u", "HTTPS://alice:pw@example.com/?x=1", "HTTPS://alice:pw@example.com/?x=1"},
      {"u", "ftp://alice:pw@example.com/?x=1", "ftp://alice:pw@example.com/?x=1"},
      {"u", " https://alice:pw@example.com/", " https://alice:pw@example.com/"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactValue(c.key, c.value), c.want) << c.key << " " << c.value;
}

TEST(Logx, RedactURLThatDoesNotParse) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"https://example.com:bad/p?token=1", "https://example.com:bad/p?<redacted>"},
      {"https://example.com/%zz?x", "https://example.com/%zz?<redacted>"},
      {"https://example.com/%zz#frag", "https://example.com/%zz#frag"},
      // The user information goes even when the URL does not parse.
      {"https://alice:pw@example.com:bad/p?x", "https://example.com:bad/p?<redacted>"},
      {":nothing?x", ":nothing?<redacted>"},
      {"relative/path?x=1", "relative/path?<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Logx, Quote) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"héllo", "héllo"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed", "\"line\\nfeed\""},
      // Bytes that would reach a terminal raw are quoted as well.
      {"cr\rreturn", "\"cr\\rreturn\""},
      {"esc\x1b[31mred", "\"esc\\x1b[31mred\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nel\xc2\x85", "\"nel\\u0085\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Logx, LineFormat) {
  struct Case {
    const char* level;
    const char* msg;
    std::vector<Field> fields;
    const char* want;
  };
  const Case cases[] = {
      {"info", "rung skipped", {{"rung", 2}, {"why", "no route"}}, "info msg=\"rung skipped\" rung=2 why=\"no route\""},
      {"info", "x", {{"z", 1}, {"a", true}, {"m", base::Duration(1500 * base::Millisecond)}}, "info msg=x z=1 a=true m=1.5s"},
      {"warn", "", {{"empty", ""}, {"password", "hunter2"}}, "warn msg=\"\" empty=\"\" password=\"<redacted:7 bytes>\""},
      {"info", "u", {{"url", "https://u:p@h/x?q=1"}}, "info msg=u url=https://h/x?<redacted>"},
      {"info", "k", {{"we ird", "v"}}, "info msg=k we ird=v"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(c.level, c.msg, c.fields), c.want);
}

TEST(Logx, WholeLinesNeverInterleave) {
  std::string got;
  SetSinkForTest([&](std::string_view line) { got += line; });
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Info("tick", {{"writer", t}, {"i", i}});
    });
  }
  writers.clear();
  SetSinkForTest(nullptr);
  size_t lines = 0;
  for (size_t start = 0; start < got.size();) {
    size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = got.substr(start, nl - start);
    EXPECT_TRUE(line.starts_with("info msg=tick writer=")) << line;
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace numir::logx
