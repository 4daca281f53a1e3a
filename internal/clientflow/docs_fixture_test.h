// A registered device in a temporary state directory, a bootstrap bundle of fake issuer
// doors, and doors that answer in process by route, for the directory-document tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/time.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/docdoor.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/walk.h"
#include "internal/signing/signing.h"

namespace numir::clientflow::docstest {

inline base::Time T(std::string_view s) { return base::ParseRFC3339(s).value(); }
inline const base::Time kNow = T("2026-11-02T10:00:00Z");

// A signing key and a trust store holding only it.
struct Keys {
  signing::Signer signer;
  signing::TrustStore store;
  std::string json;
};
inline Keys MakeKeys(std::string key_id, uint8_t fill) {
  std::vector<uint8_t> seed(32, fill);
  auto s = signing::Signer::New(std::move(key_id), base::ByteView(seed.data(), seed.size())).value();
  signing::TrustStore store;
  store.SchemaVersion = 1;
  store.Kind = "numir.truststore";
  store.Version = 1;
  store.UpdatedAt = T("2026-01-01T00:00:00Z");
  store.Keys.push_back(s.PublicEntry(signing::StatusActive, ""));
  // A store keeps a second key beside the active one.
  std::vector<uint8_t> next_seed(32, uint8_t(fill + 100));
  auto next = signing::Signer::New(s.KeyID() + "-next", base::ByteView(next_seed.data(), next_seed.size())).value();
  store.Keys.push_back(next.PublicEntry(signing::StatusNext, ""));
  std::string json = base::json::Marshal(store).value();
  return Keys{std::move(s), std::move(store), std::move(json)};
}

// One request a fake door saw.
struct Call {
  std::string door;
  std::string method;
  std::string path;
  std::string body;
  std::string inm;  // If-None-Match
};

inline rawAnswer Answer(int status, std::string body = "") { return rawAnswer{status, {}, std::move(body), {}}; }
inline rawAnswer NoAnswer() { return rawAnswer{0, {}, {}, base::NewError("dial tcp: connection refused")}; }
inline rawAnswer Nonce(std::string n = "nonce-1") { return Answer(200, "{\"nonce\":\"" + n + "\"}"); }

class FakeDoors {
 public:
  std::function<rawAnswer(const Call&)> handler;

  base::Result<docDoor> Open(const attempt&, const door::Door& d) {
    docDoor out;
    const std::string base = d.URL();
    const std::string id = d.ID;
    out.post = [this, base, id](std::string_view url, std::string_view body, size_t cap) {
      return Serve(Call{id, "POST", std::string(url.substr(base.size())), std::string(body), ""}, cap);
    };
    out.get = [this, base, id](const base::Context&, std::string_view url, std::string_view inm, size_t cap) {
      return Serve(Call{id, "GET", std::string(url.substr(base.size())), "", std::string(inm)}, cap);
    };
    return out;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<std::string> Seen() {  // "door path" of every call
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.door + " " + c.path);
    return out;
  }

 private:
  rawAnswer Serve(Call c, size_t cap) {
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(c);
    }
    rawAnswer a = handler ? handler(c) : Answer(404);
    if (a.body.size() > cap) a.body.resize(cap);  // a reader stops at its cap
    return a;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Sets NUMIR_BOOTSTRAP while alive.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(base::LookupEnv(name_)) {
    if (value) {
      EXPECT_TRUE(base::Setenv(name_, *value));
    } else {
      EXPECT_TRUE(base::Unsetenv(name_));
    }
  }
  ~EnvVar() {
    if (old_) {
      (void)base::Setenv(name_, *old_);
    } else {
      (void)base::Unsetenv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline door::Door IssuerDoor(std::string id, std::string addr) {
  door::Door d;
  d.ID = std::move(id);
  d.Roles = std::vector<door::Role>{"issuer"};
  d.Family = "v4";
  d.Addr = std::move(addr);
  d.Port = 443;
  d.Proto = "tcp";
  d.TLSPin = "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  d.NotBefore = kNow.Add(-base::Hour);
  d.NotAfter = kNow.Add(365 * 24 * base::Hour);
  return d;
}

class DocsTest : public ::testing::Test {
 protected:
  // The client's doors are the fake ones unless hooks names others; tweak, when given,
  // changes the fixture's settings before the client is made.
  explicit DocsTest(testHooks hooks = {}, const std::function<void(clientSettings&)>& tweak = {})
      : c(settingsWith(tweak), withFakeDoors(std::move(hooks))),
        config_(MakeKeys("k-config", 7)),
        fleet_(MakeKeys("k-fleet", 9)) {}
  clientSettings settingsWith(const std::function<void(clientSettings&)>& tweak) {
    clientSettings s{.Dir = tmp.Join("state"), .RaceDisabled = true, .Now = [] { return kNow; }};
    if (tweak) tweak(s);
    return s;
  }

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(c.dir(), 0700));
    WriteBundle({IssuerDoor("door-a", "192.0.2.1"), IssuerDoor("door-b", "192.0.2.2")});
  }

  void WriteBundle(std::vector<door::Door> doors, bool fleet_trust = true) {
    BootstrapBundle b;
    b.Doors = std::move(doors);
    b.Trust.bytes = config_.json;
    if (fleet_trust) b.FleetTrust.bytes = fleet_.json;
    const std::string path = tmp.Join("bundle.json");
    ASSERT_TRUE(base::WriteFile(path, base::json::Marshal(b).value(), 0600));
    env.emplace(std::string(kBootstrapEnv), path);
  }

  // A whole identity with a fixed device key.
  Identity Register() {
    std::vector<uint8_t> seed(32, 3);
    auto kp = base::Ed25519KeyFromSeed(base::ByteView(seed.data(), seed.size())).value();
    Identity id;
    id.ClientID = "c_TESTDEVICE0000001";
    id.DeviceKeyPrivate = base::Base64Std.Encode(seed);
    id.DeviceKeyPublic = base::Base64Std.Encode(kp.public_key);
    id.TunnelKeyPrivate = base::Base64Std.Encode(std::vector<uint8_t>(32, 4));
    id.TunnelKeyPublic = base::Base64Std.Encode(std::vector<uint8_t>(32, 5));
    id.EnrolledAt = kNow.Add(-24 * base::Hour);
    EXPECT_TRUE(writeJSONPrivate(base::Join(c.dir(), "identity.json"), id));
    return id;
  }

  testHooks withFakeDoors(testHooks hooks) {
    if (!hooks.docDoorHook) {
      hooks.docDoorHook = [this](const attempt& a, const door::Door& d) { return fake.Open(a, d); };
    }
    return hooks;
  }

  const Keys& config() const { return config_; }
  const Keys& fleetKeys() const { return fleet_; }

  testutil::TempDir tmp;
  Client c;
  FakeDoors fake;
  std::optional<EnvVar> env;

 private:
  Keys config_, fleet_;
};

}  // namespace numir::clientflow::docstest
