// A client on a temporary state directory with a registered identity, the test bootstrap
// bundle, a fixed clock, captured log lines and served configurations made to order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/trial.h"
#include "internal/fleet/floor.h"

namespace numir::clientflow::testutil {

inline const base::Time kRigNow = base::Time::Date(2026, 3, 1, 12, 0, 0);

class RigState {
 public:
  RigState() = default;
  // Not copyable because the callbacks given to c capture this; in a copy they would still read
  // and fill the members of the source object.
  RigState(const RigState&) = delete;
  RigState& operator=(const RigState&) = delete;

  void Start() {
    // An ASSERT or GTEST_SKIP returns from Start alone; called through SetUp, it also makes gtest
    // leave out the test body.
    if (!BootstrapB64().empty()) GTEST_SKIP() << "this build carries a bootstrap bundle";
    // Read before the override, so that Stop can put the earlier value back; an empty optional
    // means the variable was not set, which differs from being set to an empty string.
    old_env_ = base::LookupEnv(kBootstrapEnv);
    ASSERT_TRUE(base::Setenv(kBootstrapEnv, base::testing::Testdata("bundle.json")));
    Identity id;
    // The client id and the tunnel public key are the same texts that Served puts into its
    // documents, so a served configuration names this identity. Change them in both places.
    id.ClientID = "c-rig";
    id.DeviceKeyPrivate = "device-private";
    id.DeviceKeyPublic = "device-public";
    id.TunnelKeyPrivate = "tunnel-private";
    id.TunnelKeyPublic = "tunnel-public";
    ASSERT_TRUE(writeJSONPrivate(dir.Join("identity.json"), id));
  }
  void Stop() {
    if (old_env_) {
      (void)base::Setenv(kBootstrapEnv, *old_env_);
    } else {
      (void)base::Unsetenv(kBootstrapEnv);
    }
  }

  // A verified answer for a document; content picks the configuration's content (its
  // activation id), generation and revision do not change it.
  static Accepted Served(uint64_t generation, uint64_t revision, int content, bool disabled = false,
                         std::string reason = "") {
    clientgen::Document doc;
    doc.SchemaVersion = 1;
    doc.Kind = std::string(clientgen::kKind);
    doc.ClientID = "c-rig";
    doc.Generation = generation;
    doc.Revision = revision;
    doc.ClientIdentity.PublicKey = "tunnel-public";
    doc.ClientIdentity.Addresses = {"10.7.0." + std::to_string(content) + "/32", "fd00::" + std::to_string(content) + "/128"};
    doc.EmergencyDisable = disabled;
    doc.DisableReason = std::move(reason);
    Accepted a;
    auto body = base::json::Marshal(doc);
    EXPECT_TRUE(body);
    a.Body.assign(body->begin(), body->end());
    a.Signature = {'s', 'i', 'g'};
    // The digest covers the same bytes that went into Body, so another revision changes the digest
    // even where the activation id stays the same.
    base::Sha256Digest sum = base::Sha256(*body);
    a.Verified.Digest = "sha256:" + base::HexEncode(base::ByteView(sum.data(), sum.size()));
    // Moved last: the body had to be marshalled from doc first.
    a.Verified.Doc = std::move(doc);
    return a;
  }
  static std::string ActOf(const Accepted& a) { return a.Verified.Doc.ActivationID(); }

  // Writes a as the durable configuration.
  void MakeDurable(const Accepted& a) {
    auto rec = c.nextAdopted(a);
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_TRUE(writeJSONPrivate(dir.Join(kAdoptedFile), *rec));
  }
  void MakeStaged(const Accepted& a) { ASSERT_TRUE(c.stage(a)); }

  fleet::ClientState State() {
    // Reads from disk at each call. A failed load is reported without ending the test, and a fresh
    // state is returned so the caller has something to work on.
    auto st = fleet::Store{dir.path()}.Load();
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : fleet::ClientState::Fresh();
  }
  void SaveState(fleet::ClientState st) { ASSERT_TRUE(fleet::Store{dir.path()}.Save(st)); }
  void PutRecord(fleet::ActivationRecord r) {
    // Reads the whole state, appends and writes it back, so records stored earlier stay in front
    // of the new one.
    fleet::ClientState st = State();
    st.Activations.push_back(std::move(r));
    SaveState(std::move(st));
  }
  std::string Read(std::string_view name) {
    // A file that can't be read and an empty one both give an empty string; Exists tells them
    // apart.
    auto t = base::ReadFile(dir.Join(name));
    return t ? *t : std::string();
  }
  bool Exists(std::string_view name) { return base::ReadFile(dir.Join(name)).has_value(); }
  bool Logged(std::string_view line) const {
    for (const auto& l : lines) {
      // The whole line must match. For part of a line, search in AllLines.
      if (l == line) return true;
    }
    return false;
  }
  std::string AllLines() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Must stay declared before c, whose initialiser calls dir.path().
  TempDir dir;
  Client c{clientSettings{.Dir = dir.path(),
                          .Log = [this](const std::string& line) { lines.push_back(line); },
                          .Now = [this] { return now; }},
           testHooks{.durableVerified = [this](const Adopted&) { return durable_ok; }}};
  // The client's clock callback returns this member's value at the time of the call, so a test
  // moves time by assigning to it.
  base::Time now = kRigNow;
  bool durable_ok = true;
  std::vector<std::string> lines;

 private:
  std::optional<std::string> old_env_;
};

class TrialRig : public ::testing::Test, public RigState {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

}  // namespace numir::clientflow::testutil
