// Door sets signed by an independent signer (tools/signfixtures/make_door_fixtures.py).
#include <gtest/gtest.h>

#include <map>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/door/door.h"

namespace numir::door {
namespace fixture_test {

using base::testing::ReadTestdata;

base::Time T(std::string_view s) { return *base::ParseRFC3339(s); }
const base::Time kNow = T("2026-03-01T12:00:00Z");

signing::TrustStore Store() {
  auto ts = signing::ParseTrustStore(ReadTestdata("fleet-store.json"));
  EXPECT_TRUE(ts) << ts.error().message();
  return ts ? *ts : signing::TrustStore{};
}

Set Load(const std::string& name) {
  auto s = base::json::Decode<Set>(ReadTestdata(name + ".json"));
  EXPECT_TRUE(s) << name << ": " << s.error().message();
  return s ? *s : Set{};
}

std::map<std::string, std::string> Expect() {
  auto e = base::json::Decode<std::map<std::string, std::string>>(ReadTestdata("set-full.expect.json"));
  EXPECT_TRUE(e);
  return e ? *e : std::map<std::string, std::string>{};
}

std::string Hex(const base::Result<std::string>& r) { return r ? base::HexEncode(*r) : "error: " + r.error().message(); }

TEST(SignedFixtures, SigningBytesMatchTheIndependentSigner) {
  Set s = Load("set-full");
  auto want = Expect();
  EXPECT_EQ(Hex(s.SigningBytes()), want["signingBytes"]);
  EXPECT_EQ(Hex(s.NameSigningBytes()), want["nameSigningBytes"]);
  EXPECT_EQ(Hex(s.PathsSigningBytes()), want["pathsSigningBytes"]);
  EXPECT_EQ(s.Digest(), want["digest"]);

  // The same set signed here gives the same three documents, byte for byte.
  auto seeds = base::json::Decode<std::map<std::string, std::string>>(ReadTestdata("seeds.json"));
  ASSERT_TRUE(seeds);
  auto seed = base::HexDecode(seeds->at("f-active"));
  ASSERT_TRUE(seed);
  auto signer = signing::Signer::New("f-active", *seed);
  ASSERT_TRUE(signer);
  Set resigned = s;
  resigned.Signature.clear();
  resigned.NameSignature.clear();
  resigned.PathsSignature.clear();
  ASSERT_TRUE(resigned.Sign(*signer, T(want["signedAt"])));
  EXPECT_EQ(base::Base64Std.Encode(resigned.Signature), want["signature"]);
  EXPECT_EQ(base::Base64Std.Encode(resigned.NameSignature), want["nameSignature"]);
  EXPECT_EQ(base::Base64Std.Encode(resigned.PathsSignature), want["pathsSignature"]);
}

TEST(SignedFixtures, VerifyKeepsOffsetsAndEscapes) {
  signing::TrustStore trust = Store();
  Set s = Load("set-full");
  auto v = Verify(&s, &trust, kNow, {}, nullptr);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->NamesVerified);
  EXPECT_TRUE(v->PathsVerified);
  EXPECT_EQ(v->Digest, Expect()["digest"]);
  EXPECT_EQ(v->Set.ByID("d-b")->ServerName, "cdn.numir-edge.net");
  EXPECT_EQ(v->Set.PathsAuthority.size(), 2u);
  auto text = base::json::Marshal(v->Set);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("issuedAt":"2026-03-01T01:00:00+01:00","expiresAt":"2026-03-02T00:00:00.5Z")"),
            std::string::npos);
  EXPECT_NE(text->find(R"("comment":"\u003c\u0026\u003e \u2028 é \"quoted\" \t end")"), std::string::npos);
  EXPECT_EQ(text->find("futureMember"), std::string::npos);
}

TEST(SignedFixtures, TamperingIsCaughtInItsRegion) {
  signing::TrustStore trust = Store();
  const std::string digest = Expect()["digest"];
  struct Case {
    std::string file;
    std::string refused;  // message prefix; "" when accepted
    bool names = false;
    bool paths = false;
    size_t authorities = 0;
    bool same_digest = true;
  } cases[] = {
      {"set-full", "", true, true, 2},
      {"tamper-door-port", "door set signature: signing: digest does not match payload"},
      {"tamper-comment", "door set signature: signing: digest does not match payload"},
      {"tamper-transition", "door set signature: signing: digest does not match payload"},
      {"signer-mismatch", R"(the door set names signer "f-next" but is signed by "f-active")"},
      {"tamper-server-name", "", false, true, 2},
      {"tamper-paths-authority", "", true, false, 0},
      {"tamper-paths-trust", "", true, false, 0},
      {"tamper-unknown-member", "", true, true, 2},
      {"names-by-other-key", "", false, true, 2},
      {"signed-dirty-names-and-paths", "", true, false, 0, false},
      {"stray-name-signature", "", false, false, 0, false},
  };
  for (const auto& c : cases) {
    Set s = Load(c.file);
    const Set given = s;
    auto v = Verify(&s, &trust, kNow, {}, nullptr);
    if (!c.refused.empty()) {
      ASSERT_FALSE(v) << c.file;
      EXPECT_TRUE(v.error().message().starts_with(c.refused)) << c.file << ": " << v.error().message();
      EXPECT_EQ(s, given) << c.file;
      continue;
    }
    ASSERT_TRUE(v) << c.file << ": " << v.error().message();
    EXPECT_EQ(v->NamesVerified, c.names) << c.file;
    EXPECT_EQ(v->PathsVerified, c.paths) << c.file;
    EXPECT_EQ(v->Set.PathsAuthority.size(), c.authorities) << c.file;
    if (!c.paths) {
      EXPECT_TRUE(v->Set.PathsTrust.empty()) << c.file;
      EXPECT_TRUE(v->Set.PathsSignature.empty()) << c.file;
    }
    if (c.same_digest) {
      EXPECT_EQ(v->Digest, digest) << c.file;
    }
    EXPECT_EQ(v->Digest, given.Digest()) << c.file;  // cleaning never moves the digest
    EXPECT_EQ(s, v->Set) << c.file;
  }
}

TEST(SignedFixtures, NamesThatFailTheirChecksAreDroppedOneByOne) {
  signing::TrustStore trust = Store();
  Set s = Load("signed-dirty-names-and-paths");
  auto v = Verify(&s, &trust, kNow, {}, nullptr);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->NamesVerified);
  EXPECT_EQ(v->Set.ByID("d-a")->ServerName, "a_b.numir-edge.net");
  EXPECT_EQ(v->Set.ByID("d-b")->ServerName, "cdn.numir-edge.net");
  EXPECT_EQ(v->Set.ByID("d-c")->ServerName, "");  // under example.com
  EXPECT_FALSE(v->Set.NameSignature.empty());

  Set stray = Load("stray-name-signature");
  const base::Bytes stray_sig = stray.NameSignature;
  auto sv = Verify(&stray, &trust, kNow, {}, nullptr);
  ASSERT_TRUE(sv) << sv.error().message();
  EXPECT_FALSE(sv->NamesVerified);
  EXPECT_EQ(sv->Set.NameSignature, stray_sig);
}

}  // namespace
}  // namespace numir::door
