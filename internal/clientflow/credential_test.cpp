#include "internal/clientflow/credential.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/fleetcred/fleetcred.h"

namespace numir::clientflow {
namespace credential_test {

const std::string kHexKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(FleetCredential, KeySourceOrder) {
  const std::string other = base::Base64Std.Encode(std::string(32, 'z'));
  struct Case {
    const char* name;
    std::string built;
    std::optional<std::string> env;
    std::string want_hex;
    bool env_read;
  };
  const Case cases[] = {
      {"built wins", kHexKey, other, kHexKey, false},
      {"env when built empty", "", kHexKey, kHexKey, true},
      {"neither", "", std::nullopt, "", true},
      {"bad built text is silent, env not consulted", "zz", kHexKey, "", false},
      {"bad env text is silent", "", "short", "", true},
  };
  for (const Case& c : cases) {
    bool read = false;
    FleetKeySource src{c.built, [&](std::string_view name) {
                         EXPECT_EQ(name, "NUMIR_FLEET_CRED");
                         read = true;
                         return c.env;
                       }};
    base::Bytes key = loadFleetKey(src);
    EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(key)), c.want_hex) << c.name;
    EXPECT_EQ(read, c.env_read) << c.name;
  }
}

TEST(FleetCredential, StampsOnlyFleetPaths) {
  base::Bytes key = *base::HexDecode(kHexKey);
  const base::Time now = base::Time::FromUnix(1767225600);
  const std::string want = *fleetcred::Mint(key, "GET", "/v1/fleet/doors", now);
  struct Case {
    std::string method, path, query;
    bool stamped;
  };
  const Case cases[] = {
      {"GET", "/v1/fleet/doors", "", true},
      {"GET", "/v1/fleet/doors", "since=3", true},
      {"GET", "/v1/fleet/document", "", true},
      {"POST", "/v1/door/health", "", true},
      {"GET", "/v1/fleet/doors/", "", false},
      {"GET", "/V1/fleet/doors", "", false},
      {"GET", "/v1/config", "", false},
  };
  for (const Case& c : cases) {
    base::http::Request req;
    req.method = c.method;
    req.url = base::http::URL{"https", "door.example", c.path, c.query};
    req.header.Set("Authorization", "Bearer stale");
    stampCredentialWith(&req, key, now);
    std::string got = req.header.Get("Authorization");
    if (c.stamped) {
      EXPECT_EQ(got, *fleetcred::Mint(key, c.method, c.path, now)) << c.path;
      EXPECT_EQ(req.header.Values("Authorization")->size(), 1u);
    } else {
      EXPECT_EQ(got, "Bearer stale") << c.path;
    }
  }
  base::http::Request plain;
  plain.url = base::http::URL{"https", "door.example", "/v1/fleet/doors", ""};
  stampCredentialWith(&plain, key, now);
  EXPECT_EQ(plain.header.Get("Authorization"), want);

  base::http::Request no_key = plain;
  no_key.header = {};
  stampCredentialWith(&no_key, {}, now);
  EXPECT_FALSE(no_key.header.Has("Authorization"));
  base::Bytes short_key(16, 1);
  stampCredentialWith(&no_key, short_key, now);
  EXPECT_FALSE(no_key.header.Has("Authorization"));

  base::http::Request no_url;
  stampCredentialWith(&no_url, key, now);
  EXPECT_FALSE(no_url.header.Has("Authorization"));
  stampCredentialWith(nullptr, key, now);
}

TEST(FleetCredential, DevelopmentBuildWithoutKey) {
  if (!FleetCred().empty()) GTEST_SKIP() << "this build carries a fleet key";
  if (!base::Getenv("NUMIR_FLEET_CRED").empty()) GTEST_SKIP() << "NUMIR_FLEET_CRED is set";
  EXPECT_FALSE(HasFleetCredential());
  base::http::Request req;
  req.url = base::http::URL{"https", "door.example", "/v1/fleet/doors", ""};
  stampCredential(&req);
  EXPECT_FALSE(req.header.Has("Authorization"));
}

}  // namespace
}  // namespace numir::clientflow
