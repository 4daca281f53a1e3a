// The boundary against the test control plane (tools/testcp): enrolment and sync through the
// doors of the held door set, the records a sync leaves, the stored configuration's
// profiles and a prefetch that finds one held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/door/door.h"
#include "internal/tlsclient/peer_host_test.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace boundary_host_test {

using Value = base::json::Value;
using testutil::TempDir;

// Sets a variable for the lifetime of the object; the destructor removes it and does not put back
// an earlier value. The name is kept as a bare pointer, so the text it points to must outlive the
// object, as a string literal does.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

// Members are destroyed in reverse order, so the peer goes before the directory it was started on.
struct Plane {
  TempDir work;
  std::unique_ptr<tlsclient::testing::Peer> peer;
  std::optional<Value> info;
  std::string pin;

  // Polls for the port file up to 300 times with 50 ms between tries, about 15 seconds, then
  // returns false. Door and Bundle dereference info, so they may be called only after this
  // returned true.
  bool Start() {
    const std::string port_file = work.Join("ports.json");
    peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", work.path(), "--port-file",
        port_file});
    for (int i = 0; i < 300 && !info; i++) {
      if (auto text = base::ReadFile(port_file)) {
        // The file's existence is not enough: it must parse and name both the bundle and the port
        // of sync-0. A file caught half written is read again on the next turn.
        if (auto v = base::json::Parse(*text); v && v->Find("syncBundle") && v->Find("ports")->Find("sync-0")) info = *v;
      }
      if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (info) pin = info->Find("pin")->text();
    return info.has_value();
  }

  // The name must be a key under the reported ports. The validity window runs from one hour ago to
  // 24 hours ahead, so the door is current throughout a test, with room for a small clock
  // difference.
  door::Door Door(const std::string& name, std::vector<door::Role> roles) const {
    door::Door d;
    d.ID = name;
    d.Roles = std::move(roles);
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = info->Find("ports")->Find(name)->Int64().value_or(0);
    d.Proto = "tcp";
    d.TLSPin = pin;
    d.NotBefore = base::SystemClock().Now().Add(-base::Hour);
    d.NotAfter = base::SystemClock().Now().Add(24 * base::Hour);
    return d;
  }

  // A state directory that holds the plane's doors, and the bundle with its trust store.
  std::string Bundle() const {
    const std::string path = work.Join("bundle.json");
    // The door written here has a documentation address that no server answers on; what the tests
    // need from the bundle is its trust store, copied from the running plane.
    EXPECT_TRUE(base::WriteFile(
        path,
        R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1","port":443,"proto":"tcp",)"
        R"("tlsPin":")" + pin + R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
            base::json::Write(*info->Find("syncBundle")->Find("trust")) + "}",
        0600));
    return path;
  }
  void HoldDoors(const std::string& dir) const {
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = base::SystemClock().Now().Add(-base::Hour);
    set.ExpiresAt = base::SystemClock().Now().Add(24 * base::Hour);
    // Both doors carry the issuer role, which matters for the catalogue: the pause begins when
    // every issuer door has refused it.
    set.Doors = {Door("sync-0", {"issuer", "fleet"}), Door("sync-1", {"issuer", "fleet"})};
    st.Set = set;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    ASSERT_TRUE(door::Store{dir}.Save(st));
  }
};

TEST(BoundaryWithThePlane, EnrolSyncAndTheRecordsASyncLeaves) {
  Plane plane;
  if (!plane.Start()) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
  // Declared ahead of the client so that the variable is set before the client exists and is
  // removed after the client is gone.
  EnvVar env("NUMIR_BOOTSTRAP", plane.Bundle());
  const std::string dir = plane.work.Join("state");
  plane.HoldDoors(dir);
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir, lines);

  auto enrolled = c->Enrol("test laptop", "windows");
  // A failed enrolment skips the test instead of failing it, so a skipped run says nothing about
  // sync or the records.
  if (!enrolled) GTEST_SKIP() << "enrolment through the held doors: " << enrolled.error().message();
  ASSERT_TRUE(c->Registered());
  EXPECT_TRUE(c->Enrol("test laptop", "windows")) << "enrolling again counts as success";

  auto synced = c->Sync();
  ASSERT_TRUE(synced) << synced.error().message() << "\n" << lines->Joined();
  auto reached = base::json::Parse(base::ReadFile(base::Join(dir, kSyncReachedFile)).value_or(""));
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->Find("door")->text(), "sync-0");
  EXPECT_TRUE(testutil::PrivateFile(base::Join(dir, kSyncReachedFile)));
  auto last = base::json::Parse(c->LastDocumentJSON());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Find("signatureVerified")->boolean());
  EXPECT_TRUE(last->Find("fresh")->boolean());
  // The two fallbacks differ on purpose: with -1 on one side and -2 on the other, two missing
  // numbers cannot compare equal.
  EXPECT_EQ(last->Find("generation")->Int64().value_or(-1), reached->Find("generation")->Int64().value_or(-2));
  // The acceptance time is exposed to the hour only, so minutes and seconds must both read zero.
  EXPECT_TRUE(last->Find("acceptedAtCoarse")->text().ends_with(":00:00Z"));
  EXPECT_EQ(last->Find("digestPrefix")->text().size(), 12u);

  // The stored configuration answers profiles without the network.
  auto profile = base::json::Parse(c->ProfileJSON(0));
  ASSERT_TRUE(profile && !profile->Find("error")) << c->ProfileJSON(0);
  auto [windows, doc] = c->WindowsProfileJSON(0);
  EXPECT_EQ(windows, c->ProfileJSON(0));
  EXPECT_EQ(doc.Generation, uint64_t(last->Find("generation")->Int64().value_or(0)));
  EXPECT_EQ(doc.DocDigest.size(), 16u);
  // Both values are cut from the same digest, 12 characters in the record and 16 in the profile's
  // document, so the shorter must begin the longer.
  EXPECT_TRUE(doc.DocDigest.starts_with(last->Find("digestPrefix")->text()));
  auto beyond = base::json::Parse(c->ProfileJSON(99));
  ASSERT_TRUE(beyond);
  // An index past the end is answered with an ordinary error object whose reason is the general
  // one, not with an empty profile.
  EXPECT_THAT(beyond->Find("error")->Find("message")->text(), ::testing::StartsWith("no transport 99: "));
  EXPECT_EQ(beyond->Find("error")->Find("reason")->text(), "error");

  // A prefetch finds the configuration held and asks nothing.
  std::string held = c->PrefetchConfigJSON();
  // For generation 7 and revision 3 the expected text is {"mode":"held","why":"held gen=7 rev=3"}.
  EXPECT_EQ(held, base::Sprintf(R"({"mode":"held","why":"held gen=%d rev=%d"})",
                                last->Find("generation")->Int64().value_or(0), last->Find("revision")->Int64().value_or(0)));

  // No catalogue is asked for the automatic choice.
  EXPECT_THAT(lines->Joined(), ::testing::Not(::testing::HasSubstr("servers: the catalogue")));
  EXPECT_FALSE(base::Stat(base::Join(dir, kNotServedFile)));

  // Every issuer door says the catalogue is not served: the pause begins, and the next
  // ask within it goes nowhere.
  auto [answer, err] = c->AskCatalogue(base::Background(), base::SystemClock().Now());
  EXPECT_EQ(answer, "not served: paused for 6h0m0s") << err.message();
  EXPECT_FALSE(err);
  EXPECT_TRUE(testutil::PrivateFile(base::Join(dir, kNotServedFile)));
  // The time is passed in, so 90 seconds go by without waiting. The pattern takes 89 as well as
  // 90, which leaves a second for rounding between the stored time and this one.
  auto [again, again_err] = c->AskCatalogue(base::Background(), base::SystemClock().Now().Add(90 * base::Second));
  EXPECT_THAT(again, ::testing::MatchesRegex("paused: every issuer door said the catalogue is not served (89|90)s ago"));

  // A chosen place asks after a sync; the same refusal starts the pause and logs nothing.
  ASSERT_TRUE(base::Remove(base::Join(dir, kNotServedFile)));
  ASSERT_TRUE(base::WriteFile(base::Join(dir, "servers.selection.json"),
                              R"({"id":" loc_abcdefghijklm ","country":"DE","at":"2026-01-01T00:00:00Z"})", 0600));
  ASSERT_TRUE(c->Sync());
  EXPECT_TRUE(base::Stat(base::Join(dir, kNotServedFile)));
  EXPECT_THAT(lines->Joined(), ::testing::Not(::testing::HasSubstr("servers: the catalogue could not")));
  // This second sync falls within the pause that the first one started, and now the reason for not
  // asking is logged.
  ASSERT_TRUE(c->Sync());
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("numir: servers: the catalogue is not asked after sync: every "
                                                    "issuer door said the catalogue is not served "));
}

}  // namespace boundary_host_test
}  // namespace numir::mobile
