#include "internal/ntls/ntls.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

#include "internal/base/format.h"

namespace numir::ntls {
namespace ntls_test {

using base::testing::ErrIs;

const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPSK = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=";  // 32 bytes

std::string Ep(std::string_view addr = "192.0.2.10", int port = 443, std::string_view extra = "") {
  return base::Sprintf(R"({"addr":%q,"port":%d,"certSha256":%q%s})", addr, port, kPin, extra);
}

// A sound version-2 payload; top is appended to the top-level members.
std::string Payload(std::string_view top = "", std::string_view endpoints = "", int version = 2) {
  return base::Sprintf(R"({"version":%d,"endpoints":[%s],"psk":%q%s})", version,
                       endpoints.empty() ? Ep() : std::string(endpoints), kPSK, top);
}

void ExpectRefused(const base::Status& st, const base::Error& sentinel, std::string_view text,
                   std::string_view what) {
  ASSERT_FALSE(st) << what;
  EXPECT_THAT(st.error(), ErrIs(sentinel)) << what << ": " << st.error().message();
  EXPECT_EQ(st.error().message(), std::string(text)) << what;
}

base::Status ParseStatus(std::string_view raw) {
  auto r = Parse(raw);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::string S(const base::Error& e, std::string_view detail) { return e.message() + ": " + std::string(detail); }

TEST(Ntls, SizeVersionAndStrictness) {
  std::string at_limit = Payload();
  at_limit.append(kMaxPayload - at_limit.size(), '\n');
  EXPECT_TRUE(Parse(at_limit));
  ExpectRefused(ParseStatus(at_limit + " "), ErrPayloadTooLarge, S(ErrPayloadTooLarge, "8193 bytes, limit 8192"),
                "8193");
  ExpectRefused(ParseStatus(Payload("", "", 3)), ErrUnsupportedVersion,
                S(ErrUnsupportedVersion, "payload declares 3, this build understands 1..2"), "v3");
  ExpectRefused(ParseStatus(Payload("", "", 0)), ErrMalformedPayload,
                S(ErrMalformedPayload, "payload declares no version"), "v0");
  ExpectRefused(ParseStatus(Payload("", Ep("192.0.2.1", 443, R"(,"weight":1)"))), ErrMalformedPayload,
                S(ErrMalformedPayload, R"(json: unknown field "weight")"), "unknown in endpoint");
  ExpectRefused(ParseStatus(Payload(R"(,"awg":{"version":2,"params":{},"x":1})")), ErrMalformedPayload,
                S(ErrMalformedPayload, R"(json: unknown field "x")"), "unknown in awg");
  EXPECT_FALSE(PeekVersion(Payload() + "}"));
}

TEST(Ntls, ReaderErrorsNeverQuoteTheKey) {
  const std::string cases[] = {
      R"({"version":2,"psk":"s3cr\qet"})",
      "{\"version\":2,\"psk\":\"s3cr\x02" "et\"}",
      R"({"version":2,"psk":s3cret})",
  };
  for (const auto& raw : cases) {
    for (auto st : {ParseStatus(raw), base::Status(PeekVersion(raw) ? base::Ok() : base::Fail(PeekVersion(raw).error()))}) {
      ASSERT_FALSE(st) << raw;
      const std::string& m = st.error().message();
      EXPECT_THAT(st.error(), ErrIs(ErrMalformedPayload)) << m;
      EXPECT_TRUE(m.starts_with("ntls: malformed opaque config: invalid character ")) << m;
      EXPECT_EQ(m.find('\''), std::string::npos) << m;
    }
  }
  // A key that does not decode is named by its kind only.
  auto bad = Parse(Payload().replace(Payload().find(kPSK), kPSK.size(), "not*a*key*at*all"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), S(ErrMalformedPayload, "psk: neither base64 nor hex"));
}

TEST(Ntls, ValidateRules) {
  std::string nine;
  for (int i = 0; i < 9; i++) nine += (i ? "," : "") + Ep("192.0.2.1", 1000 + i);
  const std::string spki_only = base::Sprintf(R"({"addr":"192.0.2.2","port":443,"spkiSha256":%q})", kPin);
  const std::string colon_pin = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
                                "CC:DD:EE:FF";
  struct Case {
    std::string raw;
    const base::Error* sentinel;
    std::string text;
  } cases[] = {
      {Payload(), nullptr, ""},
      {Payload(R"(,"profileId":")" + std::string(65, 'p') + "\""), &ErrOutOfRange,
       S(ErrOutOfRange, "profileId is 65 characters, limit 64")},
      {R"({"version":2,"endpoints":[],"psk":"x"})", &ErrOutOfRange, S(ErrOutOfRange, "0 endpoints, expected 1..8")},
      {Payload("", nine), &ErrOutOfRange, S(ErrOutOfRange, "9 endpoints, expected 1..8")},
      {Payload("", Ep() + "," + Ep("2001:db8::1") + "," + Ep()), &ErrOutOfRange,
       S(ErrOutOfRange, "endpoint 192.0.2.10:443 appears twice")},
      {Payload("", Ep("relay.example.net")), &ErrOutOfRange,
       "endpoint 0: " + S(ErrOutOfRange, R"(addr "relay.example.net" is not a literal IP address)")},
      {Payload("", Ep() + "," + Ep("[2001:db8::1]")), &ErrOutOfRange,
       "endpoint 1: " + S(ErrOutOfRange, R"(addr "[2001:db8::1]" is not a literal IP address)")},
      {Payload("", Ep("fe80::1%eth0")), &ErrOutOfRange,
       "endpoint 0: " + S(ErrOutOfRange, R"(addr "fe80::1%eth0" is not a literal IP address)")},
      {Payload("", Ep("192.0.2.1", 0)), &ErrOutOfRange, "endpoint 0: " + S(ErrOutOfRange, "port 0")},
      {Payload("", Ep("192.0.2.1", 65536)), &ErrOutOfRange, "endpoint 0: " + S(ErrOutOfRange, "port 65536")},
      {Payload("", Ep("192.0.2.1", 443, R"(,"id":")" + std::string(65, 'i') + "\"")), &ErrOutOfRange,
       "endpoint 0: " + S(ErrOutOfRange, "id is 65 characters, limit 64")},
      {Payload("", Ep("192.0.2.1", 443, R"(,"serverName":")" + std::string(254, 's') + "\"")), &ErrOutOfRange,
       "endpoint 0: " + S(ErrOutOfRange, "serverName is 254 characters, limit 253")},
      {Payload("", Ep("192.0.2.1", 443, R"(,"serverName":"10.1.1.1")")), &ErrOutOfRange,
       "endpoint 0: " + S(ErrOutOfRange, R"(serverName "10.1.1.1" is an IP address)")},
      {Payload("", spki_only, 1), &ErrMalformedPayload,
       "endpoint 0: " + S(ErrMalformedPayload,
                          "spkiSha256 is a v2 field and this payload declares v1; a v1 build in the field would refuse "
                          "this endpoint, so the publisher must not write it")},
      {Payload("", spki_only, 2), nullptr, ""},
      {Payload("", R"({"addr":"192.0.2.3","port":443,"certSha256":"  "})", 2), &ErrMalformedPayload,
       "endpoint 0: " + S(ErrMalformedPayload,
                          "the endpoint carries neither certSha256 nor spkiSha256; a rung with no pin is a rung that "
                          "would accept any server")},
      {Payload("", R"({"addr":"192.0.2.3","port":443})", 1), &ErrMalformedPayload,
       "endpoint 0: " + S(ErrMalformedPayload,
                          "the endpoint carries neither certSha256 nor spkiSha256; a rung with no pin is a rung that "
                          "would accept any server")},
      {Payload("", base::Sprintf(R"({"addr":"192.0.2.3","port":443,"certSha256":%q})", colon_pin)), nullptr, ""},
      {Payload("", base::Sprintf(R"({"addr":"192.0.2.3","port":443,"certSha256":%q})", kPin.substr(2))),
       &ErrOutOfRange, "endpoint 0: " + S(ErrOutOfRange, "certSha256 is 31 bytes, expected 32")},
      {Payload("", base::Sprintf(R"({"addr":"192.0.2.3","port":443,"certSha256":%q,"spkiSha256":"zz"})", kPin)),
       &ErrMalformedPayload, "endpoint 0: " + S(ErrMalformedPayload, "spkiSha256: neither base64 nor hex")},
      {Payload(R"(,"psk":"AAAA")"), &ErrOutOfRange, S(ErrOutOfRange, "psk is 3 bytes, expected 32")},
      {Payload(R"(,"psk":"")"), &ErrMalformedPayload, S(ErrMalformedPayload, "psk: empty")},
      {Payload(R"(,"psk":")" + kPin + "\"") /* hex form */, nullptr, ""},
      {Payload(R"(,"alpn":["h2","http/1.1"])"), nullptr, ""},
      {Payload(R"(,"alpn":["a","b","c","d","e"])"), &ErrOutOfRange, S(ErrOutOfRange, "5 alpn entries, limit 4")},
      {Payload(R"(,"alpn":["h2","abcdefghijklmnopq"])"), &ErrOutOfRange,
       S(ErrOutOfRange, R"(alpn entry "abcdefghijklmnopq")")},
      {Payload(R"(,"alpn":[""])"), &ErrOutOfRange, S(ErrOutOfRange, R"(alpn entry "")")},
      {Payload(R"(,"minTlsVersion":"1.1")"), &ErrOutOfRange, S(ErrOutOfRange, R"(minTlsVersion "1.1")")},
      {Payload(R"(,"minTlsVersion":"1.3","fingerprint":"safari")"), nullptr, ""},
      {Payload(R"(,"fingerprint":"opera")"), &ErrOutOfRange,
       S(ErrOutOfRange, R"(fingerprint "opera"; this build presents [chrome chrome_2609 edge firefox ios safari])")},
      {Payload(R"(,"handshakeTimeoutMs":499)"), &ErrOutOfRange,
       S(ErrOutOfRange, "handshakeTimeoutMs=499, expected 500..60000")},
      {Payload(R"(,"handshakeTimeoutMs":60001)"), &ErrOutOfRange,
       S(ErrOutOfRange, "handshakeTimeoutMs=60001, expected 500..60000")},
      {Payload(R"(,"dialTimeoutMs":-1)"), &ErrOutOfRange, S(ErrOutOfRange, "dialTimeoutMs=-1, expected 500..60000")},
      {Payload(R"(,"handshakeTimeoutMs":500,"dialTimeoutMs":60000)"), nullptr, ""},
      {Payload(R"(,"maxBackoffMs":300000)"), nullptr, ""},
      {Payload(R"(,"maxBackoffMs":300001)"), &ErrOutOfRange, S(ErrOutOfRange, "maxBackoffMs=300001, expected 1..300000")},
      {Payload(R"(,"initialBackoffMs":5000,"maxBackoffMs":1000)"), &ErrOutOfRange,
       S(ErrOutOfRange, "initialBackoffMs 5000 exceeds maxBackoffMs 1000")},
      {Payload(R"(,"awg":{"version":1,"params":{}})"), &ErrUnsupportedVersion,
       S(ErrUnsupportedVersion, "nested awg payload declares 1, this build understands 2")},
      {Payload(R"(,"awg":{"version":2,"params":{"jc":200}})"), &awgopaque::ErrOutOfRange,
       "nested awg profile: " + S(awgopaque::ErrOutOfRange, "jc=200, allowed 0..128")},
      {Payload(R"(,"awg":{"version":2,"params":{"jc":2,"jmin":10,"jmax":20}})"), nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.sentinel == nullptr) {
      auto r = Parse(c.raw);
      EXPECT_TRUE(r) << c.raw << ": " << r.error().message();
    } else {
      ExpectRefused(ParseStatus(c.raw), *c.sentinel, c.text, c.raw);
    }
  }
  // The nested payload's refusal carries the AmneziaWG sentinel, not one of ours.
  auto nested = Parse(Payload(R"(,"awg":{"version":2,"params":{"jc":200}})"));
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error(), ::testing::Not(ErrIs(ErrOutOfRange)));
}

TEST(Ntls, AccessorsDecodeKeysAndPins) {
  auto cfg = Parse(Payload("", Ep("2001:db8::7", 8443, R"(,"id":"fra-1")") + "," + Ep("192.0.2.9", 443)));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Endpoints[0].Address(), "[2001:db8::7]:8443");
  EXPECT_EQ(cfg->Endpoints[0].Label(), "fra-1");
  EXPECT_EQ(cfg->Endpoints[1].Label(), "192.0.2.9:443");
  EXPECT_EQ(cfg->PSKBytes().size(), 32u);
  EXPECT_EQ(base::HexEncode(cfg->Endpoints[0].PinBytes()), kPin);
  EXPECT_TRUE(cfg->Endpoints[0].SPKIBytes().empty());

  struct Case {
    std::string text;
    std::string hex;  // "" with an error
    std::string err;
  } cases[] = {
      {kPin, kPin, ""},
      {" " + kPin + "\n", kPin, ""},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", kPin, ""},
      {"ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=", kPin, ""},  // base64 of the same bytes
      {"abcd", "69b71d", ""},        // 4 hex digits are 2 bytes, but base64 decodes: base64 wins
      {"ab:cd", "abcd", ""},         // not base64: the short hex result
      {"", "", "empty"},
      {" \t", "", "empty"},
      {"zz!", "", "neither base64 nor hex"},
  };
  for (const auto& c : cases) {
    auto r = DecodeKey(c.text, 32);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(base::HexEncode(*r), c.hex) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Ntls, CheckRung) {
  const std::string v2 = Payload();
  const std::string v1 = Payload("", "", 1);
  using Caps = std::vector<std::string>;
  struct Case {
    std::string id, kind;
    bool required, primary;
    Caps caps;
    bool engine;
    std::string raw;
    std::string text;  // "" passes
  } cases[] = {
      {"x", "xray", true, true, {}, false, "", ""},
      {"n", "NTLS", true, true, {}, false, "", ""},
      {"n1", "ntls", false, false, {"ntls.v2"}, true, v2, ""},
      {"n1", "ntls", false, false, {"ntls.v1"}, true, v1, ""},
      {"n1", "ntls", false, false, {"ntls.v2"}, true, " null ",
       "rung n1 is kind ntls and carries no configuration; there is nothing to dial"},
      {"n1", "ntls", true, false, {"ntls.v2"}, true, v2,
       "rung n1 is kind ntls and is marked required; an installed base that cannot climb it would reject the whole "
       "document"},
      {"n1", "ntls", false, true, {"ntls.v2"}, true, v2,
       "rung n1 is kind ntls and is marked primary; an optional rung may never be the primary"},
      {"n1", "ntls", false, false, {"ntls.v2"}, true, R"({"version":"2"})",
       "rung n1: ntls: malformed opaque config: json: cannot unmarshal string into Go struct field .version of type "
       "int64"},
      {"n1", "ntls", false, false, {"ntls.v1"}, true, v2,
       "rung n1 carries a v2 payload and declares [ntls.v1] rather than exactly [ntls.v2]"},
      {"n1", "ntls", false, false, {"ntls.v2", "xray.v1"}, true, v2,
       "rung n1 carries a v2 payload and declares [ntls.v2 xray.v1] rather than exactly [ntls.v2]"},
      {"n1", "ntls", false, false, {}, true, R"({"version":5})",
       "rung n1 carries a v5 payload and declares [] rather than exactly [ntls.v2]"},
      {"n1", "ntls", false, false, {"ntls.v2"}, false, v2,
       "rung n1 carries no engine block; the inner tunnel is still AmneziaWG and still needs its parameters"},
      {"n1", "ntls", false, false, {"ntls.v2"}, true, R"({"version":5})",
       "rung n1: ntls: unsupported opaque config version: payload declares 5, this build understands 1..2"},
      {"n1", "ntls", false, false, {"ntls.v2"}, true, Payload(R"(,"alpn":[""])"),
       R"(rung n1: ntls: parameter out of range: alpn entry "")"},
  };
  for (const auto& c : cases) {
    auto st = CheckRung(c.id, c.kind, c.required, c.primary, c.caps, c.engine, Read(c.raw));
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.raw << ": " << st.error().message();
    } else {
      ExpectRefused(st, ErrNotClimbable, S(ErrNotClimbable, c.text), c.text);
    }
  }
}

TEST(Ntls, NarrowTo) {
  auto cfg = Parse(Payload("", Ep("192.0.2.1", 443, R"(,"id":"a")") + "," + Ep("192.0.2.2", 8443, R"(,"id":"b")")));
  ASSERT_TRUE(cfg);
  const Config before = *cfg;
  struct Case {
    std::string exit;
    int64_t exit_port;
    std::string dial;
    int64_t dial_port;
    std::string id, addr;  // id "" wants the error in addr
    int64_t port;
  } cases[] = {
      {"192.0.2.2", 8443, "", 0, "b", "192.0.2.2", 8443},
      {"192.0.2.2", 8443, "127.0.0.1", 5000, "b", "127.0.0.1", 5000},
      {"192.0.2.2", 443, "", 0, "a", "192.0.2.2", 443},     // the port must match too
      {"198.51.100.7", 9000, "", 0, "a", "198.51.100.7", 9000},
      {"198.51.100.7", 9000, "198.51.100.7", 1, "a", "198.51.100.7", 1},
      {"198.51.100.7", 9000, "127.0.0.1", 5000, "", "ntls: neither the exit 198.51.100.7:9000 nor the rung's endpoints match", 0},
      {"", 0, "127.0.0.1", 5000, "a", "127.0.0.1", 5000},
      {"", 0, "", 0, "a", "192.0.2.1", 443},
  };
  for (const auto& c : cases) {
    auto r = NarrowTo(&*cfg, c.exit, c.exit_port, c.dial, c.dial_port);
    if (c.id.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.addr);
      continue;
    }
    ASSERT_TRUE(r) << c.exit;
    auto& [narrowed, ep] = *r;
    EXPECT_EQ(ep.ID, c.id) << c.exit;
    EXPECT_EQ(ep.Addr, c.addr) << c.exit;
    EXPECT_EQ(ep.Port, c.port) << c.exit;
    ASSERT_EQ(narrowed.Endpoints.size(), 1u);
    EXPECT_EQ(narrowed.Endpoints[0], ep);
    EXPECT_EQ(narrowed.PSK, cfg->PSK);
  }
  EXPECT_EQ(*cfg, before);
  EXPECT_EQ(NarrowTo(nullptr, "", 0, "", 0).error().message(), "ntls: no configuration to narrow");
  Config empty = *cfg;
  empty.Endpoints.clear();
  EXPECT_EQ(NarrowTo(&empty, "", 0, "", 0).error().message(), "ntls: the configuration names no endpoint");
}

}  // namespace
}  // namespace numir::ntls
