// A rig for the configuration sync's tests: signed configuration documents under a test
// trust store, a bootstrap bundle naming the doors, a registered identity, and doors
// answering through the client's door hook as each test scripts them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/fetch.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/walk.h"
#include "internal/signing/signing.h"

// The scripts name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace numir::clientflow::syncrig {

inline base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

inline const std::string kClientID = "c_873WF1BX3TQWGNHK";
inline const std::string kTunnelKey = "vC6n7N/1/5oTaspJywFpRtLvDKjlphITdtA6qfTN/bU=";

// What a served or held document says; the rest is the template's.
struct doc {
  uint64_t generation = 3;
  uint64_t revision = 2;
  std::string nonce;  // empty: the template's, which no challenge gives
  bool disable = false;
  std::string notBefore = "2026-03-01T00:00:00Z";
  std::string expiresAt = "2026-04-01T00:00:00Z";
};

struct signedDoc {
  std::string body;
  std::string sig;
};

inline void replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

inline signedDoc Mint(const doc& d) {
  std::string body = base::testing::ReadTestdata("config-template.json");
  signedDoc out;
  [&] {
    replaceOnce(body, "\"generation\": 3,", "\"generation\": " + std::to_string(d.generation) + ",");
    replaceOnce(body, "\"revision\": 2,", "\"revision\": " + std::to_string(d.revision) + ",");
    replaceOnce(body, "\"notBefore\": \"2026-03-01T00:00:00Z\"", "\"notBefore\": \"" + d.notBefore + "\"");
    replaceOnce(body, "\"expiresAt\": \"2026-04-01T03:00:00+03:00\"", "\"expiresAt\": \"" + d.expiresAt + "\"");
    if (!d.nonce.empty()) replaceOnce(body, "\"nonce\": \"n-4f1c2a\"", "\"nonce\": \"" + d.nonce + "\"");
    if (d.disable) {
      replaceOnce(body, "\"emergencyDisable\": false", "\"emergencyDisable\": true, \"disableReason\": \"test\"");
    }
  }();
  base::Sha256Digest seed = base::Sha256("numir fixture key cg-active");
  auto signer = signing::Signer::New("cg-active", base::ByteView(seed.data(), seed.size()));
  EXPECT_TRUE(signer);
  auto sig = signer->Sign(body, At("2026-03-01T00:00:02Z"));
  EXPECT_TRUE(sig);
  out.body = body;
  out.sig = sig ? *sig : std::string();
  return out;
}

// How one door answers; the defaults mint a fresh document for the challenge's nonce.
struct script {
  std::string challenge = "ok";  // "ok", "429", "empty", "fail"
  int status = 200;              // of the fetch
  bool bodyRelayed = false;
  bool headerRelay = false;
  doc served;
  bool nonceFromChallenge = true;
  std::string answerBody;                            // a whole fetch answer replacing the served one
  base::Duration dateSkew;                           // the door's clock against the device's
  std::function<void(const base::Context&)> stall;  // runs before the fetch answers
  bool certNotYet = false;                           // the door's certificate is not valid yet
};

inline std::string b64(std::string_view s) { return base::Base64Std.Encode(base::AsBytes(s)); }

struct Rig {
  testutil::TempDir dir;
  base::Time now = At("2026-03-10T12:00:00Z");
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> asked;        // doors, at their challenge
  std::vector<std::string> fetchBodies;  // the signed fetch requests
  std::map<std::string, script> doors;
  std::vector<std::string> order;
  std::string roles = R"(["issuer"])";  // of every door in the bundle
  // Replaces the re-registration that runs as the issuer walk returns, when set.
  std::function<void(const base::Context&, const Identity&, const std::vector<door::Door>&, bool, base::Time)>
      walkUnknown;
  Client c{clientSettings{.Dir = dir.path(),
                          .RaceDisabled = true,
                          .Log =
                              [this](const std::string& l) {
                                std::lock_guard<std::mutex> g(mu);
                                lines.push_back(l);
                              },
                          .Now =
                              [this] {
                                std::lock_guard<std::mutex> g(mu);
                                return now;
                              }},
           testHooks{
      .doorClientHook = [this](const base::Context& ctx, base::Duration, base::Duration, std::string_view,
                               const door::Door& d) { return rigDoor(ctx, d); },
      .walkUnknownHook =
          [this](const base::Context& ctx, const Identity& id, const std::vector<door::Door>& unknown, bool answered,
                 base::Time at) {
            if (walkUnknown) {
              walkUnknown(ctx, id, unknown, answered, at);
            } else {
              c.afterWalkUnknown(ctx, id, unknown, answered, at);
            }
          },
  }};
  std::optional<std::string> oldEnv;

  explicit Rig(std::vector<std::pair<std::string, script>> ds) : oldEnv(base::LookupEnv(kBootstrapEnv)) {
    for (auto& [id, d] : ds) {
      order.push_back(id);
      doors[id] = d;
    }
    writeBundle();
    writeIdentity();
  }
  // A door of the rig for one attempt.
  base::Result<doorHTTP> rigDoor(const base::Context& ctx, const door::Door& d) {
    bool cert_not_yet = false;
    {
      std::lock_guard<std::mutex> g(mu);
      cert_not_yet = doors[d.ID].certNotYet;
    }
    if (cert_not_yet) {
      certWindowError w;
      w.Door = d.ID;
      w.NotYet = true;
      w.Now = now;
      w.NotBefore = now.Add(48 * base::Hour);
      w.NotAfter = now.Add(400 * 24 * base::Hour);
      return base::Fail(base::Errorf("door %s: %w", d.ID, makeCertWindowError(w)));
    }
    doorHTTP h;
    h.postJSONH = [this, id = d.ID, ctx](std::string_view url, std::string_view body) {
      return answer(id, ctx, url, body);
    };
    return h;
  }
  ~Rig() {
    if (oldEnv) {
      (void)base::Setenv(kBootstrapEnv, *oldEnv);
    } else {
      (void)base::Unsetenv(kBootstrapEnv);
    }
  }

  void writeBundle() {
    std::string ds;
    int n = 1;
    for (const std::string& id : order) {
      if (!ds.empty()) ds += ",";
      ds += R"({"id":")" + id + R"(","nodeId":"node-)" + id + R"(","roles":)" + roles + R"(,"family":"v4","addr":"192.0.2.)" +
            std::to_string(n++) +
            R"(","port":443,"proto":"tcp","tlsPin":"sha256/GekTA+lQaUs6fLY7AT9mHR+/T7+LGGaQ8H1wYQUhdW8=",)"
            R"("notBefore":"2026-01-01T00:00:00Z","notAfter":"2027-01-01T00:00:00Z"})";
    }
    const std::string bundle =
        R"({"doors":[)" + ds + R"(],"trust":)" + base::testing::ReadTestdata("config-store.json") + "}";
    const std::string path = dir.Join("bundle.json");
    EXPECT_TRUE(base::WriteFile(path, bundle, 0600));
    EXPECT_TRUE(base::Setenv(kBootstrapEnv, path));
  }

  void writeIdentity() {
    Identity id;
    id.ClientID = kClientID;
    std::string seed(32, '\x07');
    id.DeviceKeyPrivate = b64(seed);
    id.DeviceKeyPublic = "device-public";
    id.TunnelKeyPrivate = "tunnel-private";
    id.TunnelKeyPublic = kTunnelKey;
    EXPECT_TRUE(writeJSONPrivate(dir.Join("identity.json"), id));
  }

  // A held record of a document, durable or staged.
  void hold(const doc& d, std::string_view file = kAdoptedFile) {
    signedDoc s = Mint(d);
    Adopted a;
    a.Generation = d.generation;
    a.Revision = d.revision;
    a.PublicationRevision = 41;
    a.TrustBundleVersion = 7;
    a.Digest = signing::Digest(s.body);
    a.Body.assign(s.body.begin(), s.body.end());
    a.Signature.assign(s.sig.begin(), s.sig.end());
    EXPECT_TRUE(writeJSONPrivate(dir.Join(file), a));
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(mu);
    return asked;
  }

  base::Result<doorAnswer> answer(const std::string& id, const base::Context& ctx, std::string_view url,
                                  std::string_view body) {
    script d;
    base::Time t;
    {
      std::lock_guard<std::mutex> g(mu);
      d = doors[id];
      t = now;
    }
    doorAnswer a;
    a.header.Set("Date", t.Add(d.dateSkew).FormatHTTP());
    const std::string nonce = "nonce-" + id;
    if (url.ends_with("/v1/clientgen/challenge")) {
      {
        std::lock_guard<std::mutex> g(mu);
        asked.push_back(id);
      }
      if (d.challenge == "fail") return base::Fail(base::Error("dial tcp: connection refused"));
      if (d.challenge == "429") {
        a.status = 429;
        a.header.Set("Retry-After", "60");
        a.body = R"({"reason":"rate-limited"})";
        return a;
      }
      a.status = 200;
      a.body = R"({"nonce":")" + (d.challenge == "empty" ? std::string() : nonce) + R"(","serverTime":")" +
               t.Add(d.dateSkew).FormatRFC3339() + R"("})";
      return a;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      fetchBodies.emplace_back(body);
    }
    if (d.stall) d.stall(ctx);
    a.status = d.status;
    if (d.headerRelay) a.header.Set(std::string(kDocSourceHeader), "relay");
    if (d.status == 429) a.header.Set("Retry-After", "60");
    if (d.status != 200) {
      a.body = d.status == 401 ? R"({"reason":"unknown-device"})" : d.status == 429 ? R"({"reason":"rate-limited"})" : "";
      return a;
    }
    if (!d.answerBody.empty()) {
      a.body = d.answerBody;
      return a;
    }
    doc served = d.served;
    if (d.nonceFromChallenge && served.nonce.empty()) served.nonce = nonce;
    signedDoc s = Mint(served);
    a.body = R"({"document":")" + b64(s.body) + R"(","signature":")" + b64(s.sig) + R"(","relayed":)" +
             (d.bodyRelayed ? "true" : "false") + R"(,"relayedBy":"origin-1"})";
    return a;
  }

  // The bundle's doors, in bundle order.
  std::vector<door::Door> Doors() {
    auto ds = c.access().doorsFor(nullptr, "issuer");
    EXPECT_TRUE(ds) << (ds ? "" : ds.error().message());
    return ds ? *ds : std::vector<door::Door>{};
  }
};

}  // namespace numir::clientflow::syncrig
