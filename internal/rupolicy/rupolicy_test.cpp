#include "internal/rupolicy/rupolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"

namespace numir::rupolicy {
namespace rupolicy_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using base::testing::ReadTestdata;

base::Time Ts(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

const signing::TrustStore& Store() {
  static const signing::TrustStore s = [] {
    auto st = signing::ParseTrustStore(ReadTestdata("store.json"));
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(signing::TrustStore{});
  }();
  return s;
}

std::string Sha(std::string_view body) { return base::HexEncode(base::Sha256(body)); }

// An artifact with a header naming the digest of exactly this body.
std::string Artifact(const std::string& body, const std::string& tokens = "rev=r1") {
  return "# numir-overlay " + tokens + " sha256=" + Sha(body) + "\n" + body + "\n";
}

const base::Time kNow = Ts("2026-06-21T00:00:00Z");

TEST(Check, SignedFixtures) {
  struct Case {
    std::string name, artifact, sig;
    base::Time at;
    const base::Error* sentinel;  // nullptr: passes
    std::string message;
  };
  const std::string good = ReadTestdata("overlay.txt");
  const Case cases[] = {
      {"LF artifact", good, "overlay.txt.sig", kNow, nullptr, ""},
      {"CR LF artifact", ReadTestdata("overlay-crlf.txt"), "overlay-crlf.txt.sig", kNow, nullptr, ""},
      {"revoked key", good, "overlay.revoked.sig", kNow, &signing::ErrKeyRevoked,
       "policy signature: signing: key is revoked: k-overlay-old"},
      {"key not in the store", good, "overlay.stranger.sig", kNow, &signing::ErrUnknownKeyID,
       "policy signature: signing: unknown key id: k-stranger"},
      {"key not valid yet", good, "overlay.txt.sig", Ts("2025-12-31T23:59:59Z"), &signing::ErrKeyNotYetValid,
       "policy signature: signing: key is not valid yet: k-overlay"},
      {"bytes changed after signing", ReadTestdata("overlay-tampered.txt"), "overlay.txt.sig", kNow,
       &signing::ErrDigestMismatch, ""},
      {"signature over other bytes", good, "overlay.forged.sig", kNow, &signing::ErrVerificationFailed,
       "policy signature: signing: signature verification failed: keyId=k-overlay"},
  };
  for (const Case& c : cases) {
    base::Result<CheckResult> r = Check(c.artifact, ReadTestdata(c.sig), &Store(), c.at);
    if (!c.sentinel) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(r->Rev, "2026.06.1") << c.name;
      EXPECT_EQ(r->Sig.KeyID, "k-overlay") << c.name;
      EXPECT_EQ(r->Sig.SignedAt, Ts("2026-06-20T10:00:00Z")) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r, ErrIs(*c.sentinel)) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("policy signature: ")) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(Check, StoreIsRequired) {
  base::Result<CheckResult> r = Check(ReadTestdata("overlay.txt"), ReadTestdata("overlay.txt.sig"), nullptr, kNow);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, ErrIs(signing::ErrNoUsableKey));
  EXPECT_EQ(r.error().message(), "policy signature: signing: trust store contains no usable key: no trust store");
}

TEST(Check, CapsAndDigestComeBeforeTheSignature) {
  const std::string sig = ReadTestdata("overlay.txt.sig");
  // Pads a body with comment lines until the whole artifact is exactly n bytes.
  auto sized = [](size_t n) {
    std::string a = Artifact("10.0.0.0/8");
    a += "#";
    if (a.size() < n) a += std::string(n - a.size() - 1, 'x') + "\n";
    return a;
  };
  std::string lines4000, lines4001;
  for (int i = 0; i < 4000; ++i) lines4000 += (i ? "\n" : "") + std::string("10.0.0.0/8");
  lines4001 = lines4000 + "\n10.0.0.0/8";
  std::string with_comments = "# numir-overlay sha256=" + Sha(lines4000) + "\n# c\n" + lines4000 + "\n# c\n";
  const std::string body = "10.1.0.0/16  # comment\n2a02:6b8::/32";
  std::string upper = Artifact(body);
  for (size_t i = upper.find("sha256=") + 7, e = i + 64; i < e; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));

  struct Case {
    std::string name, artifact, message;  // "" message: gets to the signature check
  };
  const Case cases[] = {
      {"empty", "", "empty artifact"},
      {"exactly the size cap", sized(262144), ""},
      {"one byte over", sized(262145), "artifact is 262145 bytes, over the 262144 cap"},
      {"exactly 4000 body lines, comments not counted", with_comments, ""},
      {"4001 body lines", Artifact(lines4001), "artifact body has 4001 lines, over the 4000 cap"},
      {"no header", body + "\n",
       "header sha256 does not match the body; a phone would refuse this and so does this relay"},
      {"a comment above the header", "# note\n" + Artifact(body),
       "header sha256 does not match the body; a phone would refuse this and so does this relay"},
      {"upper-case digest", upper, ""},
      {"one trailing space more on a line", "# sha256=" + Sha(body) + "\n10.1.0.0/16  # comment \n2a02:6b8::/32\n",
       "header sha256 does not match the body; a phone would refuse this and so does this relay"},
      {"short digest", "# sha256=abc\n10.0.0.0/8\n",
       "header sha256 does not match the body; a phone would refuse this and so does this relay"},
  };
  ASSERT_EQ(sized(262144).size(), 262144u);
  ASSERT_EQ(sized(262145).size(), 262145u);
  for (const Case& c : cases) {
    base::Result<CheckResult> r = Check(c.artifact, sig, &Store(), kNow);
    ASSERT_FALSE(r) << c.name;  // none of these is signed by the fixture key
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("policy signature: ")) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_THAT(Check("", sig, &Store(), kNow), ErrIs(ErrEmptyArtifact));
  EXPECT_THAT(Check(body, sig, &Store(), kNow), ErrIs(ErrHeaderDigest));
}

TEST(Body, BothLineEndsGiveOneBody) {
  struct Case {
    std::string artifact, body;
  };
  const Case cases[] = {
      {"# h\n10.0.0.0/8\n\n  # c\n\t#c\n11.0.0.0/8 # x \n", "10.0.0.0/8\n\n11.0.0.0/8 # x"},
      {"# h\r\n10.0.0.0/8\r\n\r\n  # c\r\n11.0.0.0/8 # x \r\r\n", "10.0.0.0/8\n\n11.0.0.0/8 # x"},
      {"\n\n  10.0.0.0/8  \n\n", "10.0.0.0/8"},
      {"# only a header", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(c.artifact), c.body) << base::Quote(c.artifact);
  EXPECT_EQ(header("  # indented\n#h1\n#h2\n"), "#h1");
  EXPECT_EQ(header("10.0.0.0/8\n"), "");
  EXPECT_TRUE(HeaderOK(ReadTestdata("overlay.txt")));
  EXPECT_TRUE(HeaderOK(ReadTestdata("overlay-crlf.txt")));
  EXPECT_TRUE(HeaderOK(ReadTestdata("overlay-tampered.txt")));  // only a comment changed
}

TEST(Header, TokensAndRevision) {
  struct Case {
    std::string artifact;
    std::string rev;
    std::map<std::string, std::string> tokens;
  };
  const Case cases[] = {
      {"# prev=p9 rev=r2\n", "r2", {{"prev", "p9"}, {"rev", "r2"}}},
      {"# prev=p9\n", "unversioned", {{"prev", "p9"}}},
      {"10.0.0.0/8\n", "unversioned", {}},
      {"##\t# rev=2026.06_1-a\n", "2026.06_1-a", {{"rev", "2026.06_1-a"}}},
      {"#rev=1.2/x?\n", "1.2", {{"rev", "1.2/x?"}}},
      {"# rev=!bad rev=good\n", "good", {{"rev", "good"}}},
      {"# rev= rev=x\n", "x", {{"rev", "x"}}},
      {"# =v novalue a=b=c a=2 Rev=R\n", "unversioned", {{"a", "2"}, {"Rev", "R"}}},
      {"# x=1\xc2\xa0y=2\n", "unversioned", {{"x", "1"}, {"y", "2"}}},
      {"# comment\n# rev=late\n", "unversioned", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RevOf(c.artifact), c.rev) << base::Quote(c.artifact);
    EXPECT_EQ(HeaderTokens(c.artifact), c.tokens) << base::Quote(c.artifact);
  }
  EXPECT_EQ(HeaderTokens("# a=b=c")["a"], "b=c");
}

TEST(Header, MetaDefaultsAndValues) {
  OverlayMeta m = ParseMeta(ReadTestdata("overlay.txt"));
  EXPECT_EQ(m.Rev, "2026.06.1");
  EXPECT_EQ(m.SHA256, "d1cc62e4b739fce2e6efc8cb4b7d91be66dcf6d0628b1f7377da8d593bbb6df6");
  EXPECT_EQ(m.Schema, 2);
  EXPECT_EQ(m.Generated.FormatRFC3339Nano(), "2026-06-20T06:30:00.5Z");
  EXPECT_EQ(m.Expires.FormatRFC3339Nano(), "2026-07-20T09:30:00Z");
  EXPECT_EQ(m.Prev, "2026.06.0");
  EXPECT_EQ(m.Rollout, 25);
  EXPECT_EQ(m.Key, "k-overlay");

  OverlayMeta none = ParseMeta("10.0.0.0/8\n");
  EXPECT_EQ(none.Rev, "unversioned");
  EXPECT_EQ(none.SHA256, "");
  EXPECT_EQ(none.Schema, 1);
  EXPECT_TRUE(none.Generated.IsZero());
  EXPECT_TRUE(none.Expires.IsZero());
  EXPECT_EQ(none.Rollout, 100);

  struct Case {
    std::string tokens;
    int64_t schema, rollout;
    std::string sha, prev, key;
    bool generated_zero;
  };
  const Case cases[] = {
      {"schema=0 rollout=101", 1, 100, "", "", "", true},
      {"schema=x rollout=-1", 1, 100, "", "", "", true},
      {"schema=-3 rollout=abc", 1, 100, "", "", "", true},
      {"schema=+7 rollout=0", 7, 0, "", "", "", true},
      {"rollout=100 rollout=40", 1, 40, "", "", "", true},
      {"sha256=ABCDEF prev=REV-Ä key=K-Upper", 1, 100, "abcdef", "rev-Ä", "K-Upper", true},
      {"generated=2026-06-20T09:30:00Z", 1, 100, "", "", "", false},
      {"generated=2026-06-20", 1, 100, "", "", "", true},
      {"generated=yesterday", 1, 100, "", "", "", true},
  };
  for (const Case& c : cases) {
    OverlayMeta got = ParseMeta("# " + c.tokens + "\n10.0.0.0/8\n");
    EXPECT_EQ(got.Schema, c.schema) << c.tokens;
    EXPECT_EQ(got.Rollout, c.rollout) << c.tokens;
    EXPECT_EQ(got.SHA256, c.sha) << c.tokens;
    EXPECT_EQ(got.Prev, c.prev) << c.tokens;
    EXPECT_EQ(got.Key, c.key) << c.tokens;
    EXPECT_EQ(got.Generated.IsZero(), c.generated_zero) << c.tokens;
  }
  EXPECT_EQ(parseTime("2026-06-20T12:00:00.123456789+02:00").FormatRFC3339Nano(), "2026-06-20T10:00:00.123456789Z");
  EXPECT_EQ(parseTime("2026-06-20T12:00:00+02:00").Offset(), 0);
  EXPECT_TRUE(parseTime("").IsZero());
}

}  // namespace
}  // namespace numir::rupolicy
