#include "internal/awgopaque/awgopaque.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

#include "internal/base/format.h"

namespace numir::awgopaque {
namespace awgopaque_test {

using base::testing::ErrIs;

// A version-2 payload with sound parameters; extra members are appended to "params".
std::string Payload(std::string_view extra = "", int version = 2, std::string_view top = "") {
  return base::Sprintf(
      R"({"version":%d%s,"params":{"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"h1":1001,"h2":2002,"h3":3003,"h4":4004%s}})",
      version, top, extra);
}

// Wants an error wrapping sentinel whose text is exactly the sentinel's text, ": " and detail.
void ExpectRefused(const base::Status& st, const base::Error& sentinel, std::string_view detail,
                   std::string_view what) {
  ASSERT_FALSE(st) << what;
  EXPECT_THAT(st.error(), ErrIs(sentinel)) << what << ": " << st.error().message();
  EXPECT_EQ(st.error().message(), sentinel.message() + ": " + std::string(detail)) << what;
}

base::Status ParseStatus(std::string_view raw) {
  auto r = Parse(raw);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

TEST(Awgopaque, PresentIgnoresWhiteSpaceAndNull) {
  EXPECT_FALSE(Present(""));
  EXPECT_FALSE(Present(" \n\t"));
  EXPECT_FALSE(Present(" null "));
  EXPECT_TRUE(Present("{}"));
  EXPECT_TRUE(Present(" nul"));
}

TEST(Awgopaque, SizeVersionAndStrictness) {
  // Pad with white space after the value to reach an exact length.
  std::string at_limit = Payload();
  at_limit.append(kMaxPayload - at_limit.size(), ' ');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(Parse(at_limit)) << Parse(at_limit).error().message();
  ExpectRefused(ParseStatus(at_limit + " "), ErrPayloadTooLarge, "4097 bytes, limit 4096", "4097 bytes");
  ExpectRefused(ParseStatus(Payload("", 0)), ErrMalformedPayload, "the payload declares no version", "version 0");
  ExpectRefused(ParseStatus(R"({"params":{}})"), ErrMalformedPayload, "the payload declares no version", "missing");
  ExpectRefused(ParseStatus(Payload("", 3)), ErrUnsupportedVersion, "payload declares 3, this build understands 1..2",
                "version 3");

  const std::string unknown = Payload(R"(,"jx":1)");
  EXPECT_TRUE(PeekVersion(unknown));
  ExpectRefused(ParseStatus(unknown), ErrMalformedPayload, R"(json: unknown field "jx")", "unknown member");
  ExpectRefused(ParseStatus(Payload() + " {}"), ErrMalformedPayload,
                "invalid character after top-level value", "trailing value");
  // Member names match without regard to case.
  auto folded = Parse(R"({"VERSION":2,"Params":{"JC":0,"HWIDTH":0}})");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->Version, 2);
}

TEST(Awgopaque, ReaderErrorsDoNotQuoteTheKey) {
  // A control byte inside the key's text must not reach the message.
  auto r = Parse(R"({"version":2,"params":{"headerProtectionKey":"sec)" + std::string("\x01") + R"(ret"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "awgopaque: malformed opaque config: invalid character in string literal");
  auto bad = Parse(Payload(R"(,"s3":12,"s4":12,"s1":12,"headerProtectionKey":"c2VjcmV0!c2VjcmV0")"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("c2Vj"), std::string::npos) << bad.error().message();
}

TEST(Awgopaque, ValidateRules) {
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  struct Case {
    std::string raw;
    const base::Error* sentinel;  // nullptr: accepted
    std::string detail;
  } cases[] = {
      {Payload(), nullptr, ""},
      {Payload(R"(,"hWidth":100)", 1), &ErrMalformedPayload,
       "hWidth is a version 2 field and this payload declares version 1"},
      {Payload(R"(,"hWidth":100)"), nullptr, ""},  // bands 1001..1101, 2002.. are far apart
      {Payload("", 2, R"(,"profileId":"office-7_b.2")"), nullptr, ""},
      {Payload("", 2, R"(,"profileId":")" + std::string(65, 'a') + "\""), &ErrOutOfRange,
       "profileId is 65 characters, limit 64"},
      {Payload("", 2, R"(,"profileId":"a b")"), &ErrOutOfRange, "profileId carries ' '; use [A-Za-z0-9._-]"},
      {Payload("", 2, R"(,"profileId":"caf\u00e9")"), &ErrOutOfRange, "profileId carries 'é'; use [A-Za-z0-9._-]"},
      {Payload(R"(,"jc":129)"), &ErrOutOfRange, "jc=129, allowed 0..128"},
      {Payload(R"(,"jmin":-1)"), &ErrOutOfRange, "jmin=-1, allowed 0..1280"},
      {Payload(R"(,"jmax":1281)"), &ErrOutOfRange, "jmax=1281, allowed 0..1280"},
      {Payload(R"(,"jmin":71)"), &ErrOutOfRange, "jmin=71 exceeds jmax=70"},
      {Payload(R"(,"jc":3,"jmin":0,"jmax":50)"), &ErrOutOfRange, "jc=3 needs 0 < jmin <= jmax, got jmin=0 jmax=50"},
      {Payload(R"(,"jc":0,"jmin":0,"jmax":0)"), nullptr, ""},
      {Payload(R"(,"s1":1281)"), &ErrOutOfRange, "s1=1281, allowed 0..1280"},
      {Payload(R"(,"s4":-5)"), &ErrOutOfRange, "s4=-5, allowed 0..1280"},
      {Payload(R"(,"h1":0,"h2":0,"h3":0,"h4":0)"), nullptr, ""},
      {Payload(R"(,"h4":0)"), &ErrOutOfRange, "h1..h4 must be all set or all unset, 3 are set"},
      {Payload(R"(,"h3":1001)"), &ErrOutOfRange, "h1 and h3 are both 1001; the four headers must differ"},
      {Payload(R"(,"h4":3003)"), &ErrOutOfRange, "h3 and h4 are both 3003; the four headers must differ"},
      {Payload(R"(,"h1":0,"h2":0,"h3":0,"h4":0,"hWidth":5)"), &ErrOutOfRange,
       "hWidth=5 with no headers set; a band is a band of something"},
      {Payload(R"(,"hWidth":16777217)"), &ErrOutOfRange, "hWidth=16777217 exceeds 16777216"},
      {Payload(R"(,"h1":100,"h2":110,"hWidth":10)"), &ErrOutOfRange,
       "the bands of h1 (100-110) and h2 (110-120) overlap; the engine refuses such a device outright"},
      {Payload(R"(,"h1":100,"h2":111,"hWidth":10)"), nullptr, ""},
      {Payload(R"(,"h4":4294967290,"hWidth":10)"), &ErrOutOfRange,
       "h4=4294967290 plus hWidth=10 runs past the end of uint32"},
      {Payload(R"(,"h4":4294967290,"hWidth":5)"), nullptr, ""},
      {Payload(R"(,"i1":"<b 0x0102><t><r 10>")"), nullptr, ""},
      {Payload(R"(,"i2":"<d>")"), &ErrMalformedPayload, "i2 would emit an empty datagram"},
      {Payload(R"(,"s1":12,"s2":12,"s3":12,"s4":12,"headerProtectionKey":" )" + key32 + R"(\n")"), nullptr, ""},
      {Payload(R"(,"s1":11,"s2":12,"s3":12,"s4":12,"headerProtectionKey":")" + key32 + "\""), &ErrOutOfRange,
       "headerProtectionKey needs s1 >= 12 to carry the cipher nonce, got 11"},
      {Payload(R"(,"s1":12,"s2":12,"s3":12,"headerProtectionKey":")" + key32 + "\""), &ErrOutOfRange,
       "headerProtectionKey needs s4 >= 12 to carry the cipher nonce, got 0"},
      {Payload(R"(,"s1":12,"s2":12,"s3":12,"s4":12,"headerProtectionKey":")" + key31 + "\""), &ErrOutOfRange,
       "headerProtectionKey is 31 bytes, must be 32"},
      {Payload(R"(,"headerProtectionKey":"AAEC*wQF")"), &ErrMalformedPayload,
       "headerProtectionKey is not base64: illegal base64 data at input byte 4"},
      {Payload(R"(,"contentPaddingAddition":1281)"), &ErrOutOfRange, "contentPaddingAddition=1281, allowed 0..1280"},
      {Payload(R"(,"rekeyAfterSeconds":86401)"), &ErrOutOfRange, "rekeyAfterSeconds=86401, allowed 0..86400"},
      {Payload(R"(,"keepaliveTimeoutSeconds":3601)"), &ErrOutOfRange,
       "keepaliveTimeoutSeconds=3601, allowed 0..3600"},
      {Payload(R"(,"rejectAfterSeconds":-1)"), &ErrOutOfRange, "rejectAfterSeconds=-1, allowed 0..86400"},
      {Payload(R"(,"maxHandshakeAttempts":1001)"), &ErrOutOfRange, "maxHandshakeAttempts=1001, allowed 0..1000"},
      {Payload(R"(,"rekeyAfterSeconds":86400,"maxHandshakeAttempts":1000,"keepaliveTimeoutSeconds":3600)"), nullptr,
       ""},
  };
  for (const auto& c : cases) {
    if (c.sentinel == nullptr) {
      auto r = Parse(c.raw);
      EXPECT_TRUE(r) << c.raw << ": " << r.error().message();
    } else {
      ExpectRefused(ParseStatus(c.raw), *c.sentinel, c.detail, c.raw);
    }
  }
}

TEST(Awgopaque, RangesComeBeforeLaterRules) {
  // jc out of range is named even though the headers are also wrong.
  ExpectRefused(ParseStatus(Payload(R"(,"jc":200,"h4":0)")), ErrOutOfRange, "jc=200, allowed 0..128", "order");
  // The nested i-packet check runs before the key check.
  ExpectRefused(ParseStatus(Payload(R"(,"i5":"<x>","headerProtectionKey":"!")")), ErrMalformedPayload,
                "i5 carries unknown tag <x>", "order");
}

TEST(ValidateObfSpec, Chains) {
  const std::string r1280 = "<r 1280>";
  std::string tags17;
  for (int i = 0; i < 17; i++) tags17 += "<t>";
  std::string tags16;
  for (int i = 0; i < 16; i++) tags16 += "<r 80>";
  struct Case {
    std::string spec;
    const base::Error* sentinel;
    std::string detail;
  } cases[] = {
      {"<b 0x0102><t><r 10>", nullptr, ""},                 // 2 + 4 + 10
      {"  text <b ABcd> between <rc 3> <rd 2> <dz 1> <ds> <d 9> ", nullptr, ""},
      {"<b 0102 ignored words>", nullptr, ""},
      {"<\tt\n>", nullptr, ""},
      {r1280, nullptr, ""},
      {tags16, nullptr, ""},  // 16 tags, exactly 1280 bytes
      {std::string(513, ' '), &ErrPayloadTooLarge, "i1 is 513 bytes, limit 512"},
      {"no tags here", &ErrMalformedPayload, "i1 carries no <tag>; an empty chain is not an i-packet"},
      {"", &ErrMalformedPayload, "i1 carries no <tag>; an empty chain is not an i-packet"},
      {"<d>", &ErrMalformedPayload, "i1 would emit an empty datagram"},
      {"<d><ds><t 5", &ErrMalformedPayload, "i1 has a '<' with no closing '>'"},
      {"<t>< >", &ErrMalformedPayload, "i1 carries an empty <>"},
      {"<x>", &ErrMalformedPayload, "i1 carries unknown tag <x>"},
      {"<B 00>", &ErrMalformedPayload, "i1 carries unknown tag <B>"},
      {"<b>", &ErrMalformedPayload, "i1: <b> needs hex bytes"},
      {"<b 0x>", &ErrMalformedPayload, "i1: <b> needs hex bytes"},
      {"<b 0X01>", &ErrMalformedPayload, "i1: <b 0X01> is not hex"},
      {"<b 0x012>", &ErrMalformedPayload, "i1: <b 0x012> has an odd number of hex digits"},
      {"<b 0xzz>", &ErrMalformedPayload, "i1: <b 0xzz> is not hex"},
      {"<r>", &ErrMalformedPayload, "i1: <r > needs a number"},
      {"<rc ten>", &ErrMalformedPayload, "i1: <rc ten> needs a number"},
      {"<r 0>", &ErrOutOfRange, "i1: <r 0> must be between 1 and 1280"},
      {"<rd 1281>", &ErrOutOfRange, "i1: <rd 1281> must be between 1 and 1280"},
      {"<dz -3>", &ErrOutOfRange, "i1: <dz -3> must be between 1 and 1280"},
      {tags17, &ErrPayloadTooLarge, "i1 carries more than 16 tags"},
      {r1280 + "<t>", &ErrPayloadTooLarge, "i1 would emit 1284 bytes, limit 1280"},
  };
  for (const auto& c : cases) {
    auto st = ValidateObfSpec("i1", c.spec);
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(st) << c.spec << ": " << st.error().message();
    } else {
      ExpectRefused(st, *c.sentinel, c.detail, c.spec);
    }
  }
}

TEST(CheckProjection, ItemsInFixedOrder) {
  auto cfg = Parse(Payload(R"(,"s3":30,"s4":40,"hWidth":9)"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Legacy same = cfg->Params.Projection();
  EXPECT_EQ(same, (Legacy{4, 40, 70, 15, 20, 1001, 2002, 3003, 4004}));
  EXPECT_TRUE(CheckProjection(same, cfg->Params));

  Params p = cfg->Params;
  p.Jc = 3;
  p.H2 = 2100;
  ExpectRefused(CheckProjection(same, p), ErrContradictsEngine, "jc 3\u22604, h2 2100\u22602002", "jc and h2");
  Legacy zero{};
  ExpectRefused(CheckProjection(zero, cfg->Params), ErrContradictsEngine,
                "jc 4\u22600, jmin 40\u22600, jmax 70\u22600, s1 15\u22600, s2 20\u22600, h1 1001\u22600, "
                "h2 2002\u22600, h3 3003\u22600, h4 4004\u22600",
                "all nine");
}

}  // namespace
}  // namespace numir::awgopaque
