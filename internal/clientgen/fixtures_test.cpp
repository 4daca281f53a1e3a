// Documents signed by an independent signer (tools/signfixtures/clientgen_fixtures.py):
// each one reaches one check of Verify, and the expected activation identifiers come from
// that script's own canonical encoder.
#include <gtest/gtest.h>

#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/clientgen/clientgen.h"
#include "internal/clientgen/testutil_test.h"

namespace numir::clientgen {
namespace fixtures_test {

using base::testing::ErrIs;

using base::testing::ReadTestdata;

struct CaseInput {
  std::string now, clientId, deviceKey, nonce, buildVersion, haveDigest;
  std::optional<std::vector<std::string>> capabilities;
  uint64_t haveGeneration = 0, haveRevision = 0, trustBundleVersion = 0, havePublicationRevision = 0;
  std::optional<lineage::Floor> floor;
  std::optional<lineage::LegacyWindow> legacyWindow;

  static auto JsonFields() {
    using base::json::Field;
    using C = CaseInput;
    return std::tuple{Field("now", &C::now),
                      Field("clientId", &C::clientId),
                      Field("deviceKey", &C::deviceKey),
                      Field("nonce", &C::nonce),
                      Field("buildVersion", &C::buildVersion),
                      Field("haveDigest", &C::haveDigest),
                      Field("capabilities", &C::capabilities),
                      Field("haveGeneration", &C::haveGeneration),
                      Field("haveRevision", &C::haveRevision),
                      Field("trustBundleVersion", &C::trustBundleVersion),
                      Field("havePublicationRevision", &C::havePublicationRevision),
                      Field("floor", &C::floor),
                      Field("legacyWindow", &C::legacyWindow)};
  }
};

struct Want {
  std::string sentinel, also, text, keyId, lineageRefusal, notBefore;
  std::optional<std::string> verdict, why;
  std::optional<std::map<std::string, std::vector<std::string>>> skipped;
  bool withResult = false;

  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("sentinel", &Want::sentinel),     Field("also", &Want::also),
                      Field("text", &Want::text),             Field("keyId", &Want::keyId),
                      Field("lineageRefusal", &Want::lineageRefusal), Field("notBefore", &Want::notBefore),
                      Field("verdict", &Want::verdict),       Field("why", &Want::why),
                      Field("skipped", &Want::skipped),       Field("withResult", &Want::withResult)};
  }
};

struct Case {
  std::string name, note, activationId;
  base::json::Raw input;
  Want want;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("name", &Case::name), Field("note", &Case::note),
                      Field("activationId", &Case::activationId), Field("input", &Case::input),
                      Field("want", &Case::want)};
  }
};

struct Manifest {
  base::json::Raw defaults;
  std::vector<Case> cases;
  std::map<std::string, std::string> activationIds;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("defaults", &Manifest::defaults), Field("cases", &Manifest::cases),
                      Field("activationIds", &Manifest::activationIds)};
  }
};

const base::Error* SentinelNamed(const std::string& name) {
  static const std::map<std::string, const base::Error*> kByName{
      {"ErrMalformedDocument", &ErrMalformedDocument},
      {"ErrWrongClient", &ErrWrongClient},
      {"ErrWrongDeviceKey", &ErrWrongDeviceKey},
      {"ErrNonceMismatch", &ErrNonceMismatch},
      {"ErrOutsideWindow", &ErrOutsideWindow},
      {"ErrNotYetValid", &ErrNotYetValid},
      {"ErrOlderGeneration", &ErrOlderGeneration},
      {"ErrRestartClass", &ErrRestartClass},
      {"ErrOlderTrustBundle", &ErrOlderTrustBundle},
      {"ErrBuildTooOld", &ErrBuildTooOld},
      {"ErrRequiredTransport", &ErrRequiredTransport},
      {"ErrNoViableLadder", &ErrNoViableLadder},
      {"ErrEmergencyDisable", &ErrEmergencyDisable},
      {"signing.ErrDigestMismatch", &signing::ErrDigestMismatch},
      {"signing.ErrVerificationFailed", &signing::ErrVerificationFailed},
      {"signing.ErrUnknownKeyID", &signing::ErrUnknownKeyID},
      {"signing.ErrEmptyPayload", &signing::ErrEmptyPayload},
  };
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

class Fixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = base::json::Decode<Manifest>(ReadTestdata("cases.json"));
    ASSERT_TRUE(m) << m.error().message();
    manifest_ = std::move(*m);
    store_ = MustStore();
  }

  VerifyInput InputFor(const Case& c) {
    CaseInput ci;
    EXPECT_TRUE(base::json::Unmarshal(manifest_.defaults.bytes, ci));
    if (!c.input.empty()) { EXPECT_TRUE(base::json::Unmarshal(c.input.bytes, ci)) << c.name; }
    VerifyInput in;
    in.Payload = ReadTestdata(c.name + ".json");
    in.Signature = ReadTestdata(c.name + ".sig");
    in.Store = &store_;
    in.ClientID = ci.clientId;
    in.DeviceKey = ci.deviceKey;
    in.Nonce = ci.nonce;
    in.HaveGeneration = ci.haveGeneration;
    in.HaveRevision = ci.haveRevision;
    in.HaveDigest = ci.haveDigest;
    in.TrustBundleVersion = ci.trustBundleVersion;
    in.HavePublicationRevision = ci.havePublicationRevision;
    if (ci.floor) in.Floor = *ci.floor;
    if (ci.legacyWindow) in.LegacyWindow = *ci.legacyWindow;
    in.BuildVersion = ci.buildVersion;
    if (ci.capabilities) in.Capabilities.emplace(ci.capabilities->begin(), ci.capabilities->end());
    in.Now = Ts(ci.now);
    in.VerifyTransition = TransitionChecker(&store_, in.Now);
    return in;
  }

  Manifest manifest_;
  signing::TrustStore store_;
};

TEST_F(Fixtures, EachDocumentReachesItsCheck) {
  ASSERT_GE(manifest_.cases.size(), 1u);
  for (const Case& c : manifest_.cases) {
    SCOPED_TRACE(c.name + (c.note.empty() ? "" : " (" + c.note + ")"));
    VerifyInput in = InputFor(c);
    VerifyOutcome out = Verify(in);
    const Want& w = c.want;
    if (w.sentinel.empty()) {
      ASSERT_FALSE(out.Err) << out.Err.message();
      ASSERT_TRUE(out.Result);
    } else {
      ASSERT_TRUE(out.Err);
      const base::Error* sentinel = SentinelNamed(w.sentinel);
      ASSERT_NE(sentinel, nullptr) << w.sentinel;
      EXPECT_THAT(out.Err, ErrIs(*sentinel)) << out.Err.message();
      if (!w.also.empty()) { EXPECT_THAT(out.Err, ErrIs(*SentinelNamed(w.also))); }
      EXPECT_EQ(out.Err.message(), w.text);
      EXPECT_EQ(out.Result.has_value(), w.withResult);
      auto [nb, has_nb] = NotBeforeOf(out.Err);
      EXPECT_EQ(has_nb, !w.notBefore.empty());
      if (has_nb) {
        EXPECT_TRUE(nb == Ts(w.notBefore));
        EXPECT_EQ(nb.FormatRFC3339(), w.notBefore);
      }
      const LineageRefusal* lr = base::As<LineageRefusal>(out.Err);
      EXPECT_EQ(lr != nullptr, !w.lineageRefusal.empty());
      if (lr) {
        EXPECT_EQ(lr->Verdict.String(), w.lineageRefusal);
        EXPECT_EQ(lr->Error(), out.Err.message());
        EXPECT_TRUE(lr->Floor == in.Floor);
        EXPECT_TRUE(lr->Unwrap().same(ErrOlderGeneration));
      }
    }
    if (!out.Result) continue;
    const Verified& v = *out.Result;
    EXPECT_EQ(v.KeyID, w.keyId);
    EXPECT_EQ(v.Digest, signing::Digest(in.Payload));
    if (w.skipped) { EXPECT_EQ(v.SkippedRungs, *w.skipped); }
    if (w.verdict) { EXPECT_EQ(v.LineageVerdict.String(), *w.verdict); }
    if (w.why) { EXPECT_EQ(v.LineageWhy, *w.why); }
    EXPECT_EQ(v.Doc.ActivationID(), c.activationId.empty() ? v.Doc.ActivationID() : c.activationId);
  }
}

TEST_F(Fixtures, ActivationIdentifiersMatchTheIndependentEncoder) {
  int named = 0;
  for (const Case& c : manifest_.cases) {
    if (c.activationId.empty()) continue;
    named++;
    EXPECT_EQ(ActivationIDOf(ReadTestdata(c.name + ".json")), c.activationId) << c.name;
  }
  EXPECT_GT(named, 0);
  const std::string valid = manifest_.cases.front().activationId;
  ASSERT_EQ(manifest_.cases.front().name, "valid");
  // The script's canonical bytes hash to the same identifier.
  base::Sha256Digest sum = base::Sha256(ReadTestdata("valid.canonical"));
  EXPECT_EQ("act1:" + base::HexEncode(base::ByteView(sum.data(), sum.size())), valid);
  EXPECT_EQ(valid.size(), 69u);

  // Generation, nonce, timestamps, floors, expiry and rung order do not name content;
  // a port does. Case-folded member names and trailing white space read the same.
  EXPECT_EQ(ActivationIDOf(ReadTestdata("same-content.json")), valid);
  EXPECT_EQ(manifest_.activationIds.at("same-content"), valid);
  const std::string moved = ActivationIDOf(ReadTestdata("port-changed.json"));
  EXPECT_EQ(moved, manifest_.activationIds.at("port-changed"));
  EXPECT_NE(moved, valid);
  EXPECT_EQ(ActivationIDOf(ReadTestdata("next-key.json")), valid);
}

}  // namespace
}  // namespace numir::clientgen
