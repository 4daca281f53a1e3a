#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_codec.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace tunnel_config_test {

base::Result<awg::Config> Convert(std::string_view json) {
  TunnelConfig c;
  auto st = base::json::Unmarshal(json, c);
  EXPECT_TRUE(st) << json;
  return toAWG(std::move(c));
}

TEST(ToAWG, ChecksInOrderAndTheFirstFailureEndsIt) {
  const std::string peer = R"({"publicKey":"pk","allowedIPs":["0.0.0.0/0"]})";
  const std::string key = R"("privateKey":"sk")";
  struct Case {
    std::string json;
    std::string want;  // empty: converts
  };
  const Case cases[] = {
      {"{}", "tunnel config: privateKey is required"},
      {"{" + key + "}", "tunnel config: at least one peer is required"},
      {"{" + key + R"(,"headerProtectionKey":"h","s1":11,"s2":12,"s3":12,"s4":12,"peers":[)" + peer + "]}",
       "tunnel config: headerProtectionKey needs s1 >= 12 to carry the cipher nonce, got 11"},
      {"{" + key + R"(,"headerProtectionKey":"h","s1":12,"s2":12,"peers":[)" + peer + "]}",
       "tunnel config: headerProtectionKey needs s3 >= 12 to carry the cipher nonce, got 0"},
      {"{" + key + R"(,"headerProtectionKey":"h","s1":12,"s2":-12,"s3":12,"s4":12,"peers":[)" + peer + "]}",
       "tunnel config: headerProtectionKey needs s2 >= 12 to carry the cipher nonce, got -12"},
      {"{" + key + R"(,"s1":11,"s2":12,"peers":[)" + peer + "]}", ""},
      {"{" + key + R"(,"hWidth":16777216,"peers":[)" + peer + "]}", ""},
      {"{" + key + R"(,"hWidth":16777217,"peers":[)" + peer + "]}",
       "tunnel config: hWidth 16777217 is outside [0, 16777216]"},
      {"{" + key + R"(,"hWidth":-1,"peers":[)" + peer + "]}", "tunnel config: hWidth -1 is outside [0, 16777216]"},
      {"{" + key + R"(,"h1":4294967295,"peers":[)" + peer + "]}", ""},
      {"{" + key + R"(,"h1":4294967296,"peers":[)" + peer + "]}", "obfuscation header h1 out of range: 4294967296"},
      {"{" + key + R"(,"h1":1,"h2":2,"h3":-1,"peers":[)" + peer + "]}", "obfuscation header h3 out of range: -1"},
      {"{" + key + R"(,"peers":[)" + peer + R"(,{"publicKey":"pk2"}]})", "tunnel config: peer 1 has no allowedIPs"},
      {"{" + key + R"(,"peers":[{"allowedIPs":["10.0.0.0/8"]}]})", "tunnel config: peer 0 has no publicKey"},
      // The keys are not looked into here; the configuration client checks them.
      {R"({"privateKey":"not base64!","peers":[{"publicKey":"@@","allowedIPs":["x"]}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.want) << c.json;
    }
  }
}

TEST(ToAWG, CopiesEveryField) {
  auto r = Convert(R"({"privateKey":"sk","listenPort":51820,"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"s3":13,"s4":14,)"
                   R"("h1":1001,"h2":2002,"h3":3003,"h4":4004,"hWidth":16,"i1":"<b 0x01>","i5":"<r 8>",)"
                   R"("headerProtectionKey":"hp","contentPaddingAddition":3,"rekeyAfterSeconds":120,)"
                   R"("keepaliveTimeoutSeconds":10,"rejectAfterSeconds":180,"maxHandshakeAttempts":5,)"
                   R"("peers":[{"publicKey":"pk","allowedIPs":["0.0.0.0/0","::/0"],"endpoint":"192.0.2.1:51820","keepalive":25}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PrivateKey, "sk");
  EXPECT_EQ(r->ListenPort, 51820);
  EXPECT_EQ(r->FwMark, 0);
  EXPECT_EQ(std::tie(r->Jc, r->Jmin, r->Jmax, r->S1, r->S2, r->S3, r->S4),
            std::make_tuple(int64_t(4), int64_t(40), int64_t(70), int64_t(15), int64_t(20), int64_t(13), int64_t(14)));
  EXPECT_EQ(std::tie(r->H1, r->H2, r->H3, r->H4, r->HWidth),
            std::make_tuple(uint32_t(1001), uint32_t(2002), uint32_t(3003), uint32_t(4004), uint32_t(16)));
  EXPECT_EQ(r->I1, "<b 0x01>");
  EXPECT_EQ(r->I5, "<r 8>");
  EXPECT_EQ(r->HeaderProtectionKey, "hp");
  EXPECT_EQ(std::tie(r->ContentPaddingAddition, r->RekeyAfterSeconds, r->KeepaliveTimeoutSecs, r->RejectAfterSeconds,
                     r->MaxHandshakeAttempts),
            std::make_tuple(int64_t(3), int64_t(120), int64_t(10), int64_t(180), int64_t(5)));
  ASSERT_EQ(r->Peers.size(), 1u);
  EXPECT_EQ(r->Peers[0].PublicKey, "pk");
  EXPECT_EQ(r->Peers[0].PresharedKey, "");
  EXPECT_EQ(r->Peers[0].AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(r->Peers[0].Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(r->Peers[0].Keepalive, 25);
}

TEST(EngineReadback, AlwaysWritesTheSizesAndHeaders) {
  awg::ObfuscationState st;
  EXPECT_FALSE(engineReadback(st)) << "an engine that reported nothing has no readback";
  st.Reported = true;
  st.S1 = 15;
  st.H2 = 7;
  EXPECT_EQ(base::json::Marshal(*engineReadback(st)).value(),
            R"({"jc":0,"jmin":0,"jmax":0,"s1":15,"s2":0,"s3":0,"s4":0,"h1":0,"h2":7,"h3":0,"h4":0})");
  st.HWidth = 9;
  st.I2 = "<r 2>";
  st.HeaderProtectionKeyHex = "ab";
  st.RekeyAfterSeconds = 60;
  EXPECT_EQ(base::json::Marshal(*engineReadback(st)).value(),
            R"({"jc":0,"jmin":0,"jmax":0,"s1":15,"s2":0,"s3":0,"s4":0,"h1":0,"h2":7,"h3":0,"h4":0,"hWidth":9,)"
            R"("i2":"\u003cr 2\u003e","headerProtectionKeyHex":"ab","rekeyAfterSeconds":60})");
}

TEST(VerifyAgainst, NamesTheFirstPairThatDiffersAndNeverAKey) {
  awg::ObfuscationState st;
  st.Reported = true;
  st.Jc = 5;
  st.H1 = 4000000000u;
  st.I3 = "<b 0xff>";
  st.HeaderProtectionKeyHex = std::string(64, 'a');
  st.MaxHandshakeAttempts = 3;
  TunnelConfig cfg;
  cfg.Jc = 5;
  cfg.H1 = 4000000000;
  cfg.I3 = "<b 0xff>";
  cfg.MaxHandshakeAttempts = 3;
  const std::string declared(64, 'a');
  EXPECT_EQ(verifyAgainst(st, cfg, declared), "");

  struct Case {
    std::function<void(TunnelConfig&, std::string&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](TunnelConfig& c, std::string&) { c.Jc = 4; }, "jc: the engine reports 5 and the configuration declared 4"},
      {[](TunnelConfig& c, std::string&) { c.H1 = 1; }, "h1: the engine reports 4000000000 and the configuration declared 1"},
      {[](TunnelConfig& c, std::string&) { c.I3 = ""; }, "i3: the engine reports <b 0xff> and the configuration declared "},
      {[](TunnelConfig& c, std::string& d) { d = std::string(64, 'b'); },
       "header_protection_key: the engine's key and the configuration's key differ"},
      {[](TunnelConfig& c, std::string& d) { d.clear(); },
       "header_protection_key: the engine's key and the configuration's key differ"},
      {[](TunnelConfig& c, std::string&) { c.MaxHandshakeAttempts = 0; },
       "max_handshake_attempts: the engine reports 3 and the configuration declared 0"},
      // The first pair in order decides.
      {[](TunnelConfig& c, std::string& d) {
         c.MaxHandshakeAttempts = 0;
         c.S4 = 1;
       },
       "s4: the engine reports 0 and the configuration declared 1"},
  };
  for (const auto& c : cases) {
    TunnelConfig changed = cfg;
    std::string d = declared;
    c.change(changed, d);
    std::string got = verifyAgainst(st, changed, d);
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("aaaaaaaa")));
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("bbbbbbbb")));
  }
}

}  // namespace tunnel_config_test
}  // namespace numir::mobile
