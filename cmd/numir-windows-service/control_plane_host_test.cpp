// The control port over the real portable client and the test control plane (tools/testcp):
// a fresh discovery enrols, syncs and fetches the signed split policy; the stored discovery
// and the bootstrap then stand on the cached signed answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cmd/numir-windows-service/control.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/clientflow/policy.h"
#include "internal/door/door.h"
#include "internal/signing/signing.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::service {
namespace control_plane_host_test {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using base::testing::IsOk;

// Owns a temporary directory and the server process started on it. info stays empty until Start
// has returned true, and Pin, Door, Bundle and HoldDoors read through it unchecked, so they may be
// called only after that.
struct Plane {
  std::string work;
  std::unique_ptr<tlsclient::testing::Peer> peer;
  std::optional<base::json::Value> info;

  bool Start() {
    work = base::MkdirTemp("", "control-plane-").value();
    const std::string port_file = base::Join(work, "ports.json");
    peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", work, "--port-file", port_file});
    // Waits up to 300 times 50 ms, about 15 seconds. A port file that is absent, half written or
    // still without syncBundle or the sync-0 port is read again on the next turn; the loop ends as
    // soon as info is set.
    for (int i = 0; i < 300 && !info; i++) {
      if (auto text = base::ReadFile(port_file)) {
        if (auto v = base::json::Parse(*text); v && v->Find("syncBundle") && v->Find("ports")->Find("sync-0")) info = *v;
      }
      if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return info.has_value();
  }
  ~Plane() {
    // The peer goes before the directory, because its process was started with that directory as
    // --dir. The empty check covers a Plane on which Start was never called.
    peer.reset();
    if (!work.empty()) (void)base::RemoveAll(work);  // a temporary directory left behind is harmless
  }
  std::string Pin() const { return info->Find("pin")->text(); }
  door::Door Door(const std::string& name) const {
    door::Door d;
    d.ID = name;
    d.Roles = {"issuer", "enrolment", "fleet"};
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    // The name must be a key of "ports". An entry that is not an integer gives port 0.
    d.Port = info->Find("ports")->Find(name)->Int64().value_or(0);
    d.Proto = "tcp";
    d.TLSPin = Pin();
    d.NotBefore = base::SystemClock().Now().Add(-base::Hour);
    d.NotAfter = base::SystemClock().Now().Add(24 * base::Hour);
    return d;
  }
  std::string Bundle() const {
    const std::string path = base::Join(work, "bundle.json");
    // The door in the bundle is a documentation address that nothing answers on; what the plane
    // contributes here is its pin and its trust. The doors that do answer come from HoldDoors.
    EXPECT_THAT(base::WriteFile(path,
                                R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1",)"
                                R"("port":443,"proto":"tcp","tlsPin":")" +
                                    Pin() +
                                    R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
                                    base::json::Write(*info->Find("syncBundle")->Find("trust")) + "}",
                                0600),
                IsOk());
    return path;
  }
  // Returns void because the ASSERT macros need it; a failure in here leaves this method only, and
  // the calling test goes on.
  void HoldDoors(const std::string& dir) const {
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = base::SystemClock().Now().Add(-base::Hour);
    set.ExpiresAt = base::SystemClock().Now().Add(24 * base::Hour);
    set.Doors = {Door("sync-0"), Door("sync-1")};
    st.Set = set;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_THAT(door::Store{dir}.Save(st), IsOk());
  }
};

// The plane's policy key: seed of 32 bytes of 11.
std::string PolicyTrust() {
  std::vector<uint8_t> seed(32, 11);
  // A fixed seed gives the same key on each run, so signatures made from the same seed and key id
  // verify against this store.
  auto s = signing::Signer::New("k-policy-2026-08-a", base::ByteView(seed.data(), seed.size())).value();
  signing::TrustStore store;
  store.SchemaVersion = 1;
  store.Kind = "numir.truststore";
  store.Version = 1;
  store.UpdatedAt = base::ParseRFC3339("2026-01-01T00:00:00Z").value();
  store.Keys.push_back(s.PublicEntry(signing::StatusActive, ""));
  // A store keeps a second key beside the active one.
  std::vector<uint8_t> next_seed(32, 111);
  auto next = signing::Signer::New("k-policy-next", base::ByteView(next_seed.data(), next_seed.size())).value();
  store.Keys.push_back(next.PublicEntry(signing::StatusNext, ""));
  return base::json::Marshal(store).value();
}

// The steps lean on each other: the fresh discovery writes the identity and the cached policy, the
// stored discovery and the bootstrap read them, and Reset removes them, so it has to come last.
TEST(ControlWithThePlane, FreshThenStoredThenBootstrap) {
  Plane plane;
  if (!plane.Start()) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
  // The temporary string lives until the end of this statement, which is enough because setenv
  // copies its value.
  setenv("NUMIR_BOOTSTRAP", plane.Bundle().c_str(), 1);
  clientflow::setPolicyTrustForTest(PolicyTrust());
  struct restore {
    // Both settings reach the whole process, so a destructor undoes them even when an ASSERT ends
    // the test early. It runs before the destructor of plane, so the variable is gone before the
    // bundle file it names.
    ~restore() {
      clientflow::setPolicyTrustForTest(std::nullopt);
      unsetenv("NUMIR_BOOTSTRAP");
    }
  } undo;
  const std::string state = base::Join(plane.work, "state");
  plane.HoldDoors(state);
  // Declared before ctl so that they outlive it: the log callback holds both by reference and
  // locks because it may run on another thread.
  std::mutex mu;
  std::vector<std::string> lines;
  auto ctl = newControl(state, [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  const auto logged = [&] {
    std::lock_guard g(mu);
    return ::testing::PrintToString(lines);
  };
  // HoldDoors stored doors but no identity, so the discovery below has to enrol first.
  ASSERT_FALSE(ctl->Registered());

  auto fresh = ctl->Discover(0);
  ASSERT_THAT(fresh, IsOk()) << logged();
  EXPECT_TRUE(ctl->Registered());
  // A discovery can succeed and still carry a Fault, as a refused enrolment does, so IsOk alone
  // would not prove that the device got its configuration.
  EXPECT_TRUE(fresh->Fault.empty()) << fresh->Fault;
  EXPECT_FALSE(fresh->Inner.empty());
  EXPECT_FALSE(fresh->ConfigJSON.empty());
  EXPECT_EQ(fresh->Node.Src, "signed-fleet");
  EXPECT_THAT(fresh->Provenance, Contains(HasSubstr("from the signed fleet document")));
  EXPECT_THAT(fresh->Provenance, Contains(HasSubstr("verified against the POLICY key"))) << logged();
  EXPECT_EQ(fresh->Policy.Source, "signed-overlay");
  EXPECT_EQ(fresh->Policy.Revision, "2026.11.5");
  // A missing file is read as empty text, which fails the parse check below instead of ending the
  // process.
  auto held = base::json::Parse(base::ReadFile(ctl->lkgPath()).value_or(""));
  ASSERT_THAT(held, IsOk());
  EXPECT_FALSE(held->Find("sig")->text().empty());

  // The servers view and the choice come from the portable client's directory.
  auto portable = portableClientOf(*ctl);
  for (const std::string& answer : {portable->ServersJSON(), portable->SelectServerJSON("auto")}) {
    EXPECT_THAT(base::json::Parse(answer), IsOk()) << answer;
    EXPECT_THAT(answer, Not(HasSubstr("no server directory")));
  }

  // The stored discovery asks no door and stands on the cached signed answer.
  auto stored = ctl->DiscoverStored(0);
  ASSERT_TRUE(stored.Available);
  EXPECT_EQ(stored.Disc.Node.Key(), fresh->Node.Key());
  EXPECT_THAT(stored.Disc.Provenance,
              Contains("the split policy could not be fetched (a stored-first discovery does not ask the doors); the "
                       "last known good one stands"));
  EXPECT_EQ(stored.Disc.Policy.Revision, "2026.11.5");

  auto b = ctl->Bootstrap();
  ASSERT_THAT(b, IsOk());
  // The line names the same path that the fresh discovery wrote, so the overlay here comes from
  // the cache.
  EXPECT_THAT(b->Provenance, Contains(HasSubstr("last-known-good signed policy from " + ctl->lkgPath())));
  EXPECT_EQ(b->Policy.Source, "signed-overlay");

  ASSERT_THAT(ctl->Reset(), IsOk());
  EXPECT_FALSE(base::Stat(ctl->lkgPath()));
  EXPECT_FALSE(ctl->Registered());
}

}  // namespace control_plane_host_test
}  // namespace numir::service
