/*
 * Checks the hold rules as a table against one fixed instant, then takes a single client through a
 * series of walks and reads back its note file. Times are passed in as arguments, which makes the
 * expected messages and JSON exact. The steps of the second test depend on their order, since each
 * starts from the file the one before it left.
 */
#include "internal/clientflow/reenrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/enrol/enrol.h"

namespace numir::clientflow {
namespace reenrol_test {

using base::testing::IsOk;

// This is 2027-01-15T08:00:00Z, the instant the expected strings below count from.
const base::Time kT0 = base::Time::FromUnix(1800000000);

// An identity whose parts agree: public key and client id both follow from one fixed seed, so
// identityDerives accepts it. The tests then break one link at a time. The tunnel keys play no
// part in the hold rules.
Identity Derived() {
  base::Ed25519Seed seed;
  seed.fill(9);
  Identity id;
  id.DeviceKeyPrivate = base::Base64Std.Encode(seed);
  id.DeviceKeyPublic = base::Base64Std.Encode(base::Ed25519PublicFromSeed(seed));
  id.ClientID = enrol::ClientIDFor(id.DeviceKeyPublic);
  id.TunnelKeyPrivate = "dHVu";
  id.TunnelKeyPublic = "dHVucHVi";
  return id;
}

// Builds a run that ends at kT0. Each door gets its own ID because the rule counts distinct IDs,
// and the default tried_ago leaves TriedAt zero, which reads as never presented.
unknownDeviceNote Note(base::Duration lasted, int doors, base::Duration tried_ago = base::Duration(-1)) {
  unknownDeviceNote n;
  n.Since = kT0.Add(-lasted);
  for (int i = 0; i < doors; ++i) n.Doors["door-" + std::to_string(i)] = kT0;
  if (tried_ago >= base::Duration(0)) n.TriedAt = kT0.Add(-tried_ago);
  return n;
}

TEST(Reregistration, HoldRules) {
  Identity other = Derived();
  other.ClientID = "c_0000000000000000";
  // The client id is derived again from the foreign public key, so the id check passes and only
  // the comparison with the seed can refuse it.
  Identity mismatched = Derived();
  mismatched.DeviceKeyPublic = base::Base64Std.Encode(base::Bytes(32, 1));
  mismatched.ClientID = enrol::ClientIDFor(mismatched.DeviceKeyPublic);
  const std::string not_derived =
      "this identity's client id is not the one its device key derives, so the refusal may be about its own "
      "signature and registering again would be another device";
  // Each row breaks at most one rule, so the expected text shows which rule spoke. The odd lengths
  // show the cut to whole seconds: 5 h and 1500 ms ago is printed as 5h0m1s.
  struct Case {
    const char* what;
    Identity id;
    unknownDeviceNote note;
    std::string want;
  } cases[] = {
      {"another client id", other, Note(2 * base::Hour, 2), not_derived},
      {"a public key not of its seed", mismatched, Note(2 * base::Hour, 2), not_derived},
      {"one door for two hours", Derived(), Note(2 * base::Hour, 1), "1 door(s) have said so, 2 are needed"},
      {"two doors for 59 minutes", Derived(), Note(59 * base::Minute + 30 * base::Second, 2),
       "it has lasted 59m30s, 1h0m0s is needed"},
      {"two doors for an hour", Derived(), Note(base::Hour, 2), ""},
      {"presented 5 h ago", Derived(), Note(9 * base::Hour, 3, 5 * base::Hour + 1500 * base::Millisecond),
       "it was presented 5h0m1s ago, at most once per 6h0m0s"},
      {"presented 6 h ago", Derived(), Note(9 * base::Hour, 3, 6 * base::Hour), ""},
      {"a presentation dated ahead of the clock holds nothing", Derived(), Note(9 * base::Hour, 3, -base::Minute),
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(reenrolHeld(tc.id, kT0, tc.note), tc.want);
  }
  EXPECT_TRUE(identityDerives(Derived()));
}

// Held runs are recorded and never presented; any door answering ends the run.
TEST(Reregistration, NoteAcrossSyncs) {
  testutil::TempDir dir;
  std::vector<std::string> logs;
  Client c{clientSettings{.Dir = dir.path(), .Log = [&](const std::string& s) { logs.push_back(s); }}};
  const Identity id = Derived();
  door::Door a, b;
  for (door::Door* d : {&a, &b}) {
    d->Family = "v4";
    d->Addr = "127.0.0.1";
    d->Port = 1;  // nothing listens: a presentation reaches no door
    d->Proto = "tcp";
  }
  a.ID = "door-a";
  b.ID = "door-b";
  const base::Context ctx = base::Background();

  c.afterWalkUnknown(ctx, id, {a}, false, kT0);
  // The run is now two hours long but still has one distinct door, so it is held for breadth and
  // not for length.
  c.afterWalkUnknown(ctx, id, {a}, false, kT0.Add(2 * base::Hour));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(),
            "re-registration: 1 door(s) answered that they do not recognise this device (since 2027-01-15T08:00:00Z); "
            "not presenting it again — 1 door(s) have said so, 2 are needed");
  // Two doors over 2h0m1s satisfy both rules, and the background context has no deadline, so this
  // call goes on to reenrol.
  c.afterWalkUnknown(ctx, id, {b}, false, kT0.Add(2 * base::Hour + base::Second));
  auto text = base::ReadFile(dir.Join("unknown-device.json"));
  ASSERT_THAT(text, IsOk());
  // The second door made the run long and wide enough, but no door could be asked: not a try.
  EXPECT_EQ(*text, R"({"since":"2027-01-15T08:00:00Z","doors":{"door-a":"2027-01-15T10:00:00Z",)"
                   R"("door-b":"2027-01-15T10:00:01Z"}})");

  // A clock gone back before the run opens a new one.
  c.afterWalkUnknown(ctx, id, {b}, false, kT0.Add(-base::Hour));
  // door-a is gone along with the dropped run; only the door of this walk and the new start
  // remain.
  text = base::ReadFile(dir.Join("unknown-device.json"));
  EXPECT_EQ(*text, R"({"since":"2027-01-15T07:00:00Z","doors":{"door-b":"2027-01-15T07:00:00Z"}})");

  // An answered fetch ends the run even though no door is listed as refusing.
  c.afterWalkUnknown(ctx, id, {}, true, kT0);
  EXPECT_FALSE(base::Stat(dir.Join("unknown-device.json")));
  EXPECT_EQ(logs.back(), "re-registration: a door answered a fetch for this device; the run of refused fetches is over");
  const size_t n = logs.size();
  c.clearUnknownDevice("again");  // nothing to clear: nothing logged
  EXPECT_EQ(logs.size(), n);
  // The identity was handed in as an argument, and none of these steps may write one to disk.
  EXPECT_FALSE(base::Stat(dir.Join("identity.json")));
}

}  // namespace
}  // namespace numir::clientflow
