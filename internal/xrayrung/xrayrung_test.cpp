#include "internal/xrayrung/xrayrung.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

#include <map>

#include "internal/base/format.h"

namespace numir::xrayrung {
namespace xrayrung_test {

using base::testing::ErrIs;

const std::string kUUID = "3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c";
const std::string kPub = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE";  // 43 characters, 32 bytes

using Members = std::map<std::string, std::string>;

// params as JSON from the sound vision set with some members replaced ("" drops one).
std::string ParamsJSON(const Members& changes = {}, bool xhttp = false) {
  Members m{{"uuid", kUUID},           {"serverName", "www.example.com"}, {"publicKey", kPub},
            {"shortId", "0123abcd"},   {"fingerprint", "chrome_2609"},    {"target", "127.0.0.1:10443"}};
  if (!xhttp) m["flow"] = "xtls-rprx-vision";
  for (const auto& [k, v] : changes) {
    if (v == "\x01") {
      m.erase(k);
    } else {
      m[k] = v;
    }
  }
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + base::Sprintf("%q:%q", k, v);
  return out + "}";
}

std::string Payload(const Members& changes = {}, std::string_view family = "vision", std::string_view top = "") {
  return base::Sprintf(R"({"version":1,"family":%q,"params":%s%s})", family, ParamsJSON(changes, family == "xhttp"),
                       top);
}

base::Status ParseStatus(std::string_view raw) {
  auto r = Parse(raw);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::string M(std::string_view detail) { return ErrMalformedPayload.message() + ": " + std::string(detail); }

TEST(Xrayrung, ParseRules) {
  std::string at_limit = Payload();
  at_limit.append(kMaxPayload - at_limit.size(), ' ');
  const std::string drop = "\x01";
  struct Case {
    std::string raw;
    std::string text;  // "" accepted
  } cases[] = {
      {at_limit, ""},
      {at_limit + " ", M("8193 bytes, limit 8192")},
      {R"({"version":2,"family":"vision"})", M("payload declares version 2, this build understands 1")},
      {R"({"family":"vision"})", M("payload declares version 0, this build understands 1")},
      {Payload() + "}", M("invalid character '}' after top-level value")},
      {Payload() + " x", M("invalid character 'x' after top-level value")},
      {Payload() + " \n\t", ""},
      {Payload({}, "vision", R"(,"extra":1)"), M(R"(json: unknown field "extra")")},
      {Payload({}, "VISION"), M(R"(family "VISION")")},
      {R"({"version":1,"family":"vision"})", M("no params")},
      {R"({"version":1,"family":"vision","params":null})", M("no params")},
      {Payload({{"port", "1"}}), M(R"(params: json: unknown field "port")")},
      {Payload({{"uuid", "3f2b8c1e9a4d4e7fb1c20d9e8f7a6b5c"}}), M("params: uuid is not a canonical UUID")},
      {Payload({{"uuid", kUUID + "0"}}), M("params: uuid is not a canonical UUID")},
      {Payload({{"uuid", "3F2B8C1E-9A4D-4E7F-B1C2-0D9E8F7A6B5C"}}), ""},
      {Payload({{"serverName", "cdn.NuMiR.example"}}), M(R"(params: serverName "cdn.NuMiR.example" is empty or branded)")},
      {Payload({{"serverName", drop}}), M(R"(params: serverName "" is empty or branded)")},
      {Payload({{"publicKey", kPub + "="}}), M("params: publicKey is not 32 base64url bytes")},
      {Payload({{"publicKey", kPub.substr(1)}}), M("params: publicKey is not 32 base64url bytes")},
      {Payload({{"shortId", "0123456789abcdef0"}}), M("params: shortId length")},
      {Payload({{"shortId", "abc"}}), M("params: shortId length")},
      {Payload({{"shortId", "zz"}}), M("params: shortId is not hex")},
      {Payload({{"shortId", drop}}), ""},
      {Payload({{"fingerprint", drop}}),
       M(R"(params: fingerprint "" is not one of [chrome_2609]: an xray rung presents NUMIR's browser-current hello, never an upstream parrot)")},
      {Payload({{"fingerprint", "chrome"}}),
       M(R"(params: fingerprint "chrome" is not one of [chrome_2609]: an xray rung presents NUMIR's browser-current hello, never an upstream parrot)")},
      {Payload({{"spiderX", "x"}}), M("params: spiderX must start with /")},
      {Payload({{"spiderX", "/x"}}), ""},
      {Payload({{"target", "[::1]:443"}}), ""},
      {Payload({{"target", "127.9.9.9:1"}}), ""},
      {Payload({{"target", "10.0.0.1:443"}}), M(R"(params: target "10.0.0.1:443" must be a loopback IP literal)")},
      {Payload({{"target", "localhost:443"}}), M(R"(params: target "localhost:443" must be a loopback IP literal)")},
      {Payload({{"target", "127.0.0.1:0"}}), M(R"(params: target port "0")")},
      {Payload({{"target", "127.0.0.1:65536"}}), M(R"(params: target port "65536")")},
      {Payload({{"target", "127.0.0.1:https"}}), M(R"(params: target port "https")")},
      {Payload({{"target", "127.0.0.1"}}), M("params: target: address 127.0.0.1: missing port in address")},
      {Payload({{"flow", drop}}), ""},
      {Payload({{"flow", "xtls-rprx-direct"}}), M(R"(params: flow "xtls-rprx-direct")")},
      {Payload({{"mode", "auto"}}), M("params: vision takes no path or mode")},
      {Payload({{"path", "/a"}}), M("params: vision takes no path or mode")},
      {Payload({{"mode", "stream-one"}, {"path", "/api/v2"}}, "xhttp"), ""},
      {Payload({{"flow", "xtls-rprx-vision"}}, "xhttp"), M("params: xhttp takes no flow")},
      {Payload({{"path", "p"}}, "xhttp"), M("params: path is not an absolute, unbranded path")},
      {Payload({{"path", "/Numir/x"}}, "xhttp"), M("params: path is not an absolute, unbranded path")},
      {Payload({{"mode", "stream"}}, "xhttp"), M(R"(params: mode "stream")")},
      {Payload({}, "vision", R"(,"awg":{"version":1,"params":{"jc":1,"jmin":10,"jmax":20}})"), ""},
      {Payload({}, "vision", R"(,"awg":{"version":2,"params":{"jc":300}})"),
       M("awg: awgopaque: parameter out of range: jc=300, allowed 0..128")},
      {Payload({}, "vision", R"(,"awg":{"version":2,"params":{},"z":0})"), M(R"(json: unknown field "z")")},
  };
  for (const auto& c : cases) {
    auto st = ParseStatus(c.raw);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.raw << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.raw;
    EXPECT_THAT(st.error(), ErrIs(ErrMalformedPayload)) << c.raw;
    EXPECT_EQ(st.error().message(), c.text) << c.raw;
  }
}

TEST(Xrayrung, FamilyHelpers) {
  EXPECT_EQ(FamilyOf(Payload({}, "xhttp")), "xhttp");
  EXPECT_EQ(FamilyOf(R"({"FAMILY":"vision","other":[1]})"), "vision");
  EXPECT_EQ(FamilyOf(Payload({}, "xhttp") + "}"), "");
  EXPECT_EQ(FamilyOf(R"({"family":7})"), "");
  std::string big = Payload({}, "xhttp");
  big.append(kMaxPayload + 1 - big.size(), ' ');
  EXPECT_EQ(FamilyOf(big), "");
  EXPECT_EQ(FamilyRank("vision"), 0);
  EXPECT_EQ(FamilyRank("xhttp"), 1);
  EXPECT_EQ(FamilyRank(""), 1);
  EXPECT_EQ(CapabilityFor("xhttp"), "xray.xhttp.v1");
  EXPECT_EQ(CapabilityFor("vision"), "xray.v1");
  EXPECT_EQ(CapabilityFor(""), "xray.v1");
  EXPECT_FALSE(Present(" null\n"));
  EXPECT_TRUE(Present("{}"));
  EXPECT_TRUE(branded("xNUMIRx"));
  EXPECT_FALSE(branded("numi r"));
}

TEST(Xrayrung, CheckRung) {
  const std::string vision = Payload();
  const std::string xhttp = Payload({}, "xhttp");
  using Caps = std::vector<std::string>;
  struct Case {
    std::string kind;
    bool required, primary;
    Caps caps;
    bool engine;
    std::string addr;
    int64_t port;
    std::string proto, raw, text;  // text "" passes
  } cases[] = {
      {"ntls", true, true, {}, false, "", 0, "", "", ""},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", vision, ""},
      {"xray", false, false, {"xray.xhttp.v1"}, true, "2001:db8::5", 443, "tcp", xhttp, ""},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", " ",
       "rung x1 is kind xray and carries no configuration"},
      {"xray", true, false, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", vision,
       "rung x1 is kind xray and is marked required; an installed base that cannot climb it would reject the whole "
       "document"},
      {"xray", false, true, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", vision,
       "rung x1 is kind xray and is the primary (order 0); an installed base that cannot climb its primary rejects the "
       "whole document \u2014 the preference for Xray is the device's climb order, not the document's"},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", xhttp,
       "rung x1 declares [xray.v1] rather than exactly [xray.xhttp.v1]; a shipped client matches capabilities with OR "
       "and would climb it on another token, and a build that predates its family must skip it"},
      {"xray", false, false, {"xray.xhttp.v1", "xray.v1"}, true, "203.0.113.5", 443, "tcp", xhttp,
       "rung x1 declares [xray.xhttp.v1 xray.v1] rather than exactly [xray.xhttp.v1]; a shipped client matches "
       "capabilities with OR and would climb it on another token, and a build that predates its family must skip it"},
      {"xray", false, false, {"xray.v1"}, false, "203.0.113.5", 443, "tcp", vision,
       "rung x1 carries no engine block; the inner tunnel is still AmneziaWG and an old client's restart-class check "
       "compares it"},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "udp", vision,
       R"(rung x1 ingress proto "udp"; an xray rung's first hop is TCP, and an unstated proto makes an old client allow it as UDP in its kill switch)"},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "", vision,
       R"(rung x1 ingress proto ""; an xray rung's first hop is TCP, and an unstated proto makes an old client allow it as UDP in its kill switch)"},
      {"xray", false, false, {"xray.v1"}, true, "edge.example.com", 443, "tcp", vision,
       R"(rung x1 ingress "edge.example.com" is not an IP literal)"},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 0, "tcp", vision, "rung x1 ingress port 0"},
      {"xray", false, false, {"xray.v1"}, true, "203.0.113.5", 443, "tcp", Payload({{"mode", "auto"}}),
       "rung x1: xrayrung: malformed payload: params: vision takes no path or mode"},
  };
  for (const auto& c : cases) {
    auto st = CheckRung("x1", c.kind, c.required, c.primary, c.caps, c.engine, c.addr, c.port, c.proto, Read(c.raw));
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.raw << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.text;
    EXPECT_THAT(st.error(), ErrIs(ErrNotClimbable));
    EXPECT_EQ(st.error().message(), ErrNotClimbable.message() + ": " + c.text);
  }
}

TEST(Xrayrung, Redact) {
  const std::string std_key = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFy+/A=";  // 43 + "="
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dial " + kUUID + "@203.0.113.5 key " + kPub + " failed", "dial <uuid>@203.0.113.5 key <key> failed"},
      {"UPPER 3F2B8C1E-9A4D-4E7F-B1C2-0D9E8F7A6B5C.", "UPPER <uuid>."},
      {"a" + kUUID + "b", "a<uuid>b"},
      {"std " + std_key + " end", "std <key> end"},
      {"long xx" + kPub + "!", "long <key>mE!"},  // 45 characters: the first 43 are masked
      {"GET /0a1b2c/0123456789abcdef?x", "GET /<path>abcdef?x"},
      {"GET /0A1B2C/0123456789", "GET /0A1B2C/0123456789"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace numir::xrayrung
