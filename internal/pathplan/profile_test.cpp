#include "internal/pathplan/profile.h"

#include <gtest/gtest.h>

namespace numir::pathplan {
namespace profile_test {

TEST(ProfileOf, Table) {
  struct Case {
    std::string carrier;
    bool outer;
    Profile want;
  };
  const std::vector<Case> cases = {
      {"", false, {"awg", "awg", "udp", 50, true, false, 0}},
      {"  ", false, {"awg", "awg", "udp", 50, true, false, 0}},
      {"", true, {"outer", "other", "tcp", 40, false, false, 0}},
      {" XRAY-Vision ", true, {"xray-vision", "xray", "tcp", 10, false, true, 3500}},
      {"xray-xhttp-2", true, {"xray-xhttp-2", "xray", "tcp", 10, false, true, 3500}},
      {"xray-grpc", true, {"xray-grpc", "xray", "tcp", 10, false, true, 3500}},
      {"xray", true, {"xray", "other", "tcp", 40, false, false, 0}},
      {"ntls", false, {"ntls", "ntls", "tcp", 30, false, true, 4000}},
      {"ntls-alt", true, {"ntls-alt", "ntls", "tcp", 30, false, true, 4000}},
      {"hysteria2", true, {"hysteria2", "hysteria", "udp", 15, false, false, 0}},
      {"web", true, {"web", "other", "tcp", 40, false, false, 0}},
      {"Web", false, {"web", "other", "tcp", 40, false, false, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProfileOf(c.carrier, c.outer), c.want) << c.carrier;
}

TEST(ScopeOf, Table) {
  const Profile hyst = ProfileOf("hysteria", true);
  const Profile xray = ProfileOf("xray-vision", true);
  const Profile plain = ProfileOf("", false);
  struct Case {
    std::string why;
    Profile p;
    Scope want;
  };
  const std::vector<Case> cases = {
      {"tls_timeout", xray, {true, true, false}},
      {"inner_silent", plain, {true, true, false}},
      {"payload_stall", hyst, {true, true, false}},
      {"connect_timeout", xray, {true, true, false}},
      {"no_handshake", hyst, {false, true, true}},
      {"no_handshake", plain, {false, true, true}},
      {"no_handshake", xray, {true, true, false}},
      {"refused", xray, {}},
      {"raced_loser", xray, {}},
      {"unreachable", xray, {}},
      {"commit_failed", xray, {}},
      {"died_after_commit:x", xray, {}},
      {"TLS_TIMEOUT", xray, {}},
      {" tls_timeout", xray, {}},
      {"no_handshake ", hyst, {}},
      {"", xray, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScopeOf(c.why, c.p), c.want) << c.why << " " << c.p.Name;
}

TEST(NoData, Words) {
  for (std::string w : {"payload_stall", "inner_silent", "died_after_commit:", "died_after_commit:rx"}) {
    EXPECT_TRUE(NoData(w)) << w;
  }
  for (std::string w : {"died_early", "tls_timeout", "Payload_stall", "died_after_commit", ""}) {
    EXPECT_FALSE(NoData(w)) << w;
  }
  EXPECT_EQ(ProfileKey("ntls"), "p:ntls");
  EXPECT_EQ(UnderlayKey("udp"), "u:udp");
}

}  // namespace
}  // namespace numir::pathplan
