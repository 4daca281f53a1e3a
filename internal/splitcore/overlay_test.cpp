#include "internal/splitcore/overlay.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::splitcore {
namespace overlay_test {

const Limits& Fixture() {
  static const Limits l = Limits::FromTexts("10.0.0.0/16\n10.1.0.0/16\n100.64.0.0/13\n", "2001:db8:0:0:0:0:0:0/32\n",
                                            "198.51.100.0/24\n", "8.8.8.0/24\n");
  return l;
}

std::string Sha(std::string_view body) { return base::HexEncode(base::Sha256(body)); }

// An overlay whose header names the digest of exactly this body (lines joined by LF).
std::string Overlay(const std::string& body, const std::string& eol = "\n") {
  std::string text = "# numir-overlay rev=r1 sha256=" + Sha(body) + eol;
  for (char c : body) {
    if (c == '\n') text += eol;
    else text.push_back(c);
  }
  return text + eol;
}

std::string Lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "\n" : "") + line;
  return out;
}

std::vector<std::string> Texts(const Policy& set) {
  std::vector<std::string> out;
  for (const Prefix& p : set) out.push_back(p.String());
  return out;
}

TEST(Overlay, Words) {
  const std::string body = "10.0.1.0/24  # a comment is part of the digest\n2001:db8:1::/48\n10.0.1.0/24";
  std::string upper = Overlay(body);
  for (size_t i = upper.find("sha256=") + 7, e = i + 64; i < e; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string name, text, why;
  };
  const Case cases[] = {
      {"passes", Overlay(body), ""},
      {"CR LF line ends", Overlay(body, "\r\n"), ""},
      {"lone CR line ends", Overlay(body, "\r"), ""},
      {"upper-case digest", upper, ""},
      {"comments and blank lines around", "# numir-overlay sha256=" + Sha(body) + "\n\n  # note\n" + body + "\n\n# end\n", ""},
      {"unreadable lines are skipped", Overlay("10.0.1.0/24\nnot a prefix"), ""},
      {"no header", body + "\n", "header"},
      {"a comment above the header", "# note\n" + Overlay(body), "header"},
      {"header without a digest", "# numir-overlay rev=r1\n" + body + "\n", "header"},
      {"short digest", "# sha256=" + Sha(body).substr(0, 63) + "\n" + body + "\n", "header"},
      {"one trailing space more on a line", "# sha256=" + Sha(body) + "\n10.0.1.0/24  # a comment is part of the digest \n2001:db8:1::/48\n10.0.1.0/24\n", "sha"},
      {"no prefix reads", Overlay("nothing\n1.2.3"), "empty"},
      {"only comments", Overlay(""), "empty"},
      {"IPv4 /7", Overlay("10.0.0.0/7"), "wide"},
      {"IPv6 /15", Overlay("2001::/15"), "wide"},
      {"IPv4 /8 passes the wide test but not the limits", Overlay("10.0.0.0/8"), "width"},
      {"1500 prefixes", Overlay(Lines("10.0.1.0/24", 1500)), ""},
      {"1501 prefixes", Overlay(Lines("10.0.1.0/24", 1501)), "count"},
      {"wide before count", Overlay(Lines("10.0.1.0/24", 1501) + "\n10.0.0.0/7"), "wide"},
      {"anchor", Overlay("10.0.1.0/24\n8.8.8.8/32"), "anchor"},
      {"space", Overlay(Lines("100.64.0.0/13", 33)), "space"},
      {"unregistered", Overlay(Lines("203.0.113.0/24", 11)), "unregistered"},
  };
  for (const Case& c : cases) {
    OverlayCheck got = parseOverlayWhy(c.text, Fixture());
    EXPECT_EQ(got.why, c.why) << c.name;
    EXPECT_EQ(got.passed, c.why.empty()) << c.name;
    if (!got.passed) {
      EXPECT_TRUE(got.prefixes.empty()) << c.name;
    }
  }
  EXPECT_EQ(Texts(parseOverlayWhy(Overlay(body), Fixture()).prefixes),
            (std::vector<std::string>{"10.0.1.0/24", "2001:db8:1:0:0:0:0:0/48", "10.0.1.0/24"}));
}

TEST(Overlay, ShippedLimitsJudgeTheOverlay) {
  OverlayResult ok = ParseOverlay(Overlay("77.88.0.0/18\n87.250.224.0/19"));
  EXPECT_TRUE(ok.passed);
  EXPECT_EQ(ok.prefixes.size(), 2u);
  EXPECT_EQ(parseOverlayWhy(Overlay("77.88.0.0/18\n1.1.1.0/24")).why, "anchor");
  OverlayResult bad = ParseOverlay("10.0.0.0/8\n");
  EXPECT_FALSE(bad.passed);
  EXPECT_TRUE(bad.prefixes.empty());
}

}  // namespace
}  // namespace numir::splitcore
