// Parameters of the two families, the engine configuration built from them, the instance key,
// the hello hook and the scrubbing of secrets.
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/nhello/nhello.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::xraycarrier {
namespace params_test {

using base::testing::IsOk;

params Base() {
  params p;
  p.uuid = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";
  p.serverName = "www.example.com";
  p.publicKey = "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek";
  p.shortId = "3f9c0e71a2d4b856";
  p.target = "127.0.0.1:51820";
  return p;
}

TEST(Normalise, RefusalsInCheckOrder) {
  struct Case {
    std::string name, family;
    std::function<void(params&)> change;
    std::string error;
  } cases[] = {
      {"no uuid", "vision", [](params& p) { p.uuid = ""; }, "vision params need uuid, serverName and publicKey"},
      {"no key, xhttp", "xhttp", [](params& p) { p.publicKey = ""; }, "xhttp params need uuid, serverName and publicKey"},
      {"uuid without dashes", "vision", [](params& p) { p.uuid = "5e7f0c2a91b347d68e05c3a1f9d27b64"; },
       "uuid is not a canonical UUID"},
      {"padded standard base64 key", "vision", [](params& p) { p.publicKey = "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek="; },
       "publicKey is not 32 base64url bytes"},
      {"short key", "vision", [](params& p) { p.publicKey = "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr"; },
       "publicKey is not 32 base64url bytes"},
      {"odd short id", "vision", [](params& p) { p.shortId = "abc"; }, "shortId is not 0-16 even hex digits"},
      {"long short id", "vision", [](params& p) { p.shortId = "0123456789abcdef01"; },
       "shortId is not 0-16 even hex digits"},
      {"short id not hex", "vision", [](params& p) { p.shortId = "zz"; }, "shortId is not hex"},
      {"unsafe in capitals", "vision", [](params& p) { p.fingerprint = "UNSAFE"; },
       "fingerprint \"unsafe\" is not one this build carries"},
      {"plain library hello", "vision", [](params& p) { p.fingerprint = "HelloGolang"; },
       "fingerprint \"hellogolang\" is not one this build carries"},
      {"unknown hello", "vision", [](params& p) { p.fingerprint = "netscape"; },
       "fingerprint \"netscape\" is not one this build carries"},
      {"spiderX without slash", "vision", [](params& p) { p.spiderX = "search"; }, "spiderX \"search\""},
      {"no target", "vision", [](params& p) { p.target = ""; }, "target \"\": missing port in address"},
      {"domain target", "vision", [](params& p) { p.target = "node.example:51820"; },
       "target \"node.example:51820\" must be an IP literal"},
      {"port 0", "vision", [](params& p) { p.target = "127.0.0.1:0"; }, "target port \"0\""},
      {"port 65536", "vision", [](params& p) { p.target = "[::1]:65536"; }, "target port \"65536\""},
      {"vision with path", "vision", [](params& p) { p.path = "/"; }, "vision takes no path, mode or uplink shape"},
      {"vision with uplink method", "vision", [](params& p) { p.uplinkMethod = "POST"; },
       "vision takes no path, mode or uplink shape"},
      {"other flow", "vision", [](params& p) { p.flow = "xtls-rprx-direct"; }, "flow \"xtls-rprx-direct\""},
      {"flow is case-sensitive", "vision", [](params& p) { p.flow = "XTLS-RPRX-VISION"; }, "flow \"XTLS-RPRX-VISION\""},
      {"xhttp with flow", "xhttp", [](params& p) { p.flow = "xtls-rprx-vision"; }, "xhttp takes no flow"},
      {"xhttp mode", "xhttp", [](params& p) { p.mode = "Auto"; }, "mode \"Auto\""},
      {"xhttp method", "xhttp", [](params& p) { p.uplinkMethod = "put"; }, "uplinkMethod \"PUT\""},
      {"GET without packet-up", "xhttp", [](params& p) { p.uplinkMethod = "get"; },
       "uplinkMethod GET needs mode packet-up"},
      {"header without packet-up", "xhttp", [](params& p) { p.uplinkData = "header"; },
       "uplinkData header/cookie needs mode packet-up"},
      {"GET with body", "xhttp",
       [](params& p) {
         p.uplinkMethod = "GET";
         p.mode = "packet-up";
         p.uplinkData = "body";
       },
       "uplinkMethod GET carries no body: uplinkData header or cookie"},
      {"unknown uplink data", "xhttp", [](params& p) { p.uplinkData = "query"; }, "uplinkData \"query\""},
      {"unknown family", "web", [](params&) {}, "family \"web\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    params p = Base();
    c.change(p);
    auto st = normalise(p, c.family);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(Normalise, DefaultsAndCaseFolding) {
  struct Case {
    std::string name, family;
    std::function<void(params&)> change;
    std::function<void(params&)> want;
  } cases[] = {
      {"vision defaults", "vision", [](params&) {},
       [](params& p) {
         p.fingerprint = "chrome";
         p.flow = "xtls-rprx-vision";
         p.spiderX = "/";
       }},
      {"upper-case uuid, empty short id, chrome_2609 with a capital", "vision",
       [](params& p) {
         p.uuid = "5E7F0C2A-91B3-47D6-8E05-C3A1F9D27B64";
         p.shortId = "";
         p.fingerprint = "Chrome_2609";
       },
       [](params& p) {
         p.uuid = "5E7F0C2A-91B3-47D6-8E05-C3A1F9D27B64";
         p.shortId = "";
         p.fingerprint = "chrome_2609";
         p.flow = "xtls-rprx-vision";
         p.spiderX = "/";
       }},
      {"IPv6 target", "vision", [](params& p) { p.target = "[2001:db8::1]:443"; },
       [](params& p) {
         p.target = "[2001:db8::1]:443";
         p.fingerprint = "chrome";
         p.flow = "xtls-rprx-vision";
         p.spiderX = "/";
       }},
      {"xhttp defaults", "xhttp", [](params&) {},
       [](params& p) {
         p.fingerprint = "chrome";
         p.path = "/";
         p.mode = "auto";
         p.spiderX = "/";
         p.uplinkMethod = "POST";
         p.uplinkData = "auto";
       }},
      {"xhttp get in lower case", "xhttp",
       [](params& p) {
         p.uplinkMethod = "get";
         p.mode = "packet-up";
       },
       [](params& p) {
         p.fingerprint = "chrome";
         p.path = "/";
         p.mode = "packet-up";
         p.spiderX = "/";
         p.uplinkMethod = "GET";
         p.uplinkData = "header";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    params p = Base(), want = Base();
    c.change(p);
    c.want(want);
    ASSERT_THAT(normalise(p, c.family), IsOk());
    EXPECT_EQ(p, want);
  }
}

TEST(Spider, TakesTheNumbersOutOfTheQuery) {
  struct Case {
    std::string in, path;
    std::array<int64_t, 10> numbers;
  } cases[] = {
      {"/search?p=100-200&c=3&q=x", "/search?q=x", {100, 200, 3, 3, 0, 0, 0, 0, 0, 0}},
      {"/", "/", {}},
      {"/a?r=5-9&i=x-7&t=&z=1&b=2", "/a?b=2&z=1", {0, 0, 0, 0, 0, 0, 0, 7, 5, 9}},
      {"/bad\x01path?p=1", "/bad\x01path?p=1", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Spider s = spider(c.in);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.numbers, c.numbers);
  }
}

TEST(InstanceKey, IsTheDigestPrefixOverEveryParameter) {
  params p = Base();
  ASSERT_THAT(normalise(p, "vision"), IsOk());
  // SHA-256 over the texts each followed by a zero byte, computed with Python's hashlib.
  EXPECT_EQ(instanceKey("vision", "203.0.113.7:443", p), "64a5974e8f65d397ac8c96904b5af664");
  params q = p;
  q.target = "127.0.0.1:51821";
  EXPECT_NE(instanceKey("vision", "203.0.113.7:443", q), instanceKey("vision", "203.0.113.7:443", p));
  EXPECT_NE(instanceKey("xhttp", "203.0.113.7:443", p), instanceKey("vision", "203.0.113.7:443", p));
}

TEST(BuildConfig, OneRealityVlessOutbound) {
  params p = Base();
  p.shortId = "3f9c";
  p.spiderX = "/s?p=1-2&r=10-20";
  ASSERT_THAT(normalise(p, "vision"), IsOk());
  auto c = buildConfig("vision", "node.example:8443", p);
  ASSERT_THAT(c, IsOk());
  ASSERT_EQ(c->outbounds.size(), 1u);
  const auto& ob = c->outbounds[0];
  EXPECT_EQ(ob.protocol, "vless");
  ASSERT_EQ(ob.servers.size(), 1u);
  EXPECT_EQ(ob.servers[0].address, (xengine::Address{"node.example", true}));
  EXPECT_EQ(ob.servers[0].port, 8443);
  EXPECT_EQ(ob.servers[0].user.id, p.uuid);
  EXPECT_EQ(ob.servers[0].user.flow, "xtls-rprx-vision");
  EXPECT_EQ(ob.servers[0].user.encryption, "none");
  EXPECT_EQ(ob.stream.network, "tcp");
  EXPECT_FALSE(ob.stream.xhttp);
  EXPECT_EQ(ob.stream.reality.short_id, (std::array<uint8_t, 8>{0x3f, 0x9c, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ob.stream.reality.public_key[0], 0xa9);
  EXPECT_EQ(ob.stream.reality.spider_x, "/s");
  EXPECT_EQ(ob.stream.reality.spider_y, (std::array<int64_t, 10>{1, 2, 0, 0, 0, 0, 0, 0, 10, 20}));
  EXPECT_EQ(ob.stream.reality.server_name, "www.example.com");
  EXPECT_EQ(ob.stream.reality.fingerprint, "chrome");

  auto v6 = buildConfig("vision", "[2001:db8::1]:443", p);
  ASSERT_THAT(v6, IsOk());
  EXPECT_EQ(v6->outbounds[0].servers[0].address, (xengine::Address{"2001:db8::1", false}));
  auto noport = buildConfig("vision", "192.0.2.1", p);
  ASSERT_FALSE(noport);
  EXPECT_EQ(noport.error().message(), "address 192.0.2.1: missing port in address");
}

TEST(BuildConfig, XhttpSettings) {
  struct Case {
    std::string method, mode, data;
    xengine::Range max_each_post;
  } cases[] = {
      {"", "", "", {}},
      {"GET", "packet-up", "", {6000, 6000}},
      {"POST", "packet-up", "cookie", {6000, 6000}},
      {"POST", "stream-one", "body", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.mode + " " + c.data);
    params p = Base();
    p.path = "/r326";
    p.uplinkMethod = c.method;
    p.mode = c.mode;
    p.uplinkData = c.data;
    ASSERT_THAT(normalise(p, "xhttp"), IsOk());
    auto cfg = buildConfig("xhttp", "192.0.2.1:443", p);
    ASSERT_THAT(cfg, IsOk());
    const auto& st = cfg->outbounds[0].stream;
    EXPECT_EQ(st.network, "xhttp");
    EXPECT_EQ(cfg->outbounds[0].servers[0].user.flow, "");
    ASSERT_TRUE(st.xhttp);
    const auto& x = *st.xhttp;
    EXPECT_EQ(x.path, "/r326");
    EXPECT_EQ(x.mode, p.mode);
    EXPECT_EQ(x.x_padding_bytes, xengine::Range{});
    EXPECT_EQ(x.x_padding_key, "x_padding");
    EXPECT_EQ(x.x_padding_header, "X-Padding");
    EXPECT_EQ(x.x_padding_placement, "queryInHeader");
    EXPECT_EQ(x.x_padding_method, "repeat-x");
    EXPECT_EQ(x.uplink_http_method, p.uplinkMethod);
    EXPECT_EQ(x.session_placement, "path");
    EXPECT_EQ(x.seq_placement, "path");
    EXPECT_EQ(x.uplink_data_placement, p.uplinkData);
    EXPECT_EQ(x.uplink_data_key, "X-Data");
    EXPECT_EQ(x.sc_max_each_post_bytes, c.max_each_post);
    EXPECT_EQ(x.xmux.max_concurrency, (xengine::Range{16, 32}));
    EXPECT_EQ(x.xmux.max_connections, xengine::Range{});
    EXPECT_EQ(x.xmux.c_max_reuse_times, (xengine::Range{1, 1}));
    EXPECT_EQ(x.xmux.h_max_request_times, (xengine::Range{600, 900}));
    EXPECT_EQ(x.xmux.h_max_reusable_secs, (xengine::Range{1800, 3000}));
  }
}

TEST(OwnHello, EnginePresetsWinOverProfiles) {
  EXPECT_FALSE(ownHello(""));
  EXPECT_FALSE(ownHello("chrome"));  // the engine's preset, whatever nhello has
  EXPECT_FALSE(ownHello("netscape"));
  ASSERT_TRUE(nhello::Has("chrome_2609"));
  auto h = ownHello("chrome_2609");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->cipher_suites.empty());
}

// Both families configure and instantiate in this build, so both are offered.
TEST(SelfCheck, BothFamiliesPass) { EXPECT_THAT(SelfCheck(), IsOk()); }

TEST(Scrub, SecretsAndRedaction) {
  params p = Base();
  p.path = "/r326";
  auto secrets = secretsOf(p);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dial 5E7F0C2A-91B3-47D6-8E05-C3A1F9D27B64 failed", "dial <secret> failed"},
      {"id 5e7f0c2a91b347d68e05c3a1f9d27b64 and 5E7F0C2A91B347D68E05C3A1F9D27B64", "id <secret> and <secret>"},
      {"key qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek sid 3F9C0E71A2D4B856 at /r326", "key <secret> sid <secret> at <secret>"},
      {"nothing here", "nothing here"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scrub(c.in, secrets), c.out);
  }
  // Texts of three characters or fewer are not listed: a path of "/" stays.
  params q = Base();
  q.path = "/";
  q.shortId = "ab";
  for (const auto& s : secretsOf(q)) EXPECT_GT(s.size(), 3u) << s;
  // Scrubbed errors keep their cause; untouched ones are the same error.
  base::Error e("reading 5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64");
  base::Error s = scrubErr(e, secrets);
  EXPECT_EQ(s.message(), "reading <secret>");
  EXPECT_TRUE(base::Is(s, e));
  base::Error plain("plain");
  EXPECT_TRUE(scrubErr(plain, secrets).same(plain));
  // The rung redaction runs after: another user's id is masked too.
  EXPECT_EQ(scrub("other 11111111-2222-3333-4444-555555555555", secrets), "other <uuid>");
}

}  // namespace
}  // namespace numir::xraycarrier
