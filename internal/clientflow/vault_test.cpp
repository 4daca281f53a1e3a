/*
 * Exercises the identity store on real files in temporary directories. Keys builds repeatable
 * identities for the table of usable and unusable records, for the salt comparison with Python and
 * for the write retries, which are driven by injected rename faults. The other tests let the
 * client generate its own keys and read them back from disk, once alone and once with two clients
 * racing. The fault hook and the bootstrap variable reach beyond a single client, so the tests
 * that set them also put them back.
 */
#include "internal/clientflow/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/enrolment.h"
#include "internal/clientflow/testutil_test.h"

namespace numir::clientflow {
namespace vault_test {

using base::testing::IsOk;

// The same fill gives the same device key pair, with the public key truly derived from the seed.
// The tunnel halves are fixed bytes set independently of each other, which suffices because
// identityUsable only asks for a tunnel private key. 0x48 passes through clamping unchanged.
Identity Keys(uint8_t fill) {
  base::Ed25519Seed seed;
  seed.fill(fill);
  Identity id;
  id.DeviceKeyPrivate = base::Base64Std.Encode(seed);
  id.DeviceKeyPublic = base::Base64Std.Encode(base::Ed25519PublicFromSeed(seed));
  id.TunnelKeyPrivate = base::Base64Std.Encode(base::Bytes(32, 0x48));
  id.TunnelKeyPublic = base::Base64Std.Encode(base::Bytes(32, 0x11));
  return id;
}

TEST(IdentityStore, Usable) {
  Identity good = Keys(1);
  // Each row edits its own copy of a sound identity. Blanks are accepted around the seed but not
  // around the public key, and any non-empty tunnel private key will do.
  struct Case {
    const char* what;
    std::function<void(Identity&)> change;
    bool usable;
  } cases[] = {
      {"sound", [](Identity&) {}, true},
      {"blanks around the seed", [](Identity& i) { i.DeviceKeyPrivate = " " + i.DeviceKeyPrivate + "\n"; }, true},
      {"blanks around the public key", [](Identity& i) { i.DeviceKeyPublic = " " + i.DeviceKeyPublic; }, false},
      {"public key of another seed", [](Identity& i) { i.DeviceKeyPublic = Keys(2).DeviceKeyPublic; }, false},
      {"seed of 31 bytes", [](Identity& i) { i.DeviceKeyPrivate = base::Base64Std.Encode(base::Bytes(31, 1)); },
       false},
      {"no tunnel key", [](Identity& i) { i.TunnelKeyPrivate.clear(); }, false},
      {"tunnel key only present", [](Identity& i) { i.TunnelKeyPrivate = "x"; }, true},
      {"no client id is fine", [](Identity& i) { i.ClientID.clear(); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Identity id = good;
    tc.change(id);
    EXPECT_EQ(identityUsable(&id), tc.usable);
  }
  EXPECT_FALSE(identityUsable(nullptr));
  // Broken JSON gives no identity at all, unlike a record that parses but is not usable.
  EXPECT_FALSE(parseIdentity("{").first.has_value());
  EXPECT_TRUE(parseIdentity(mustMarshal(good)).second);
}

TEST(IdentityStore, PendingFileFormAndSalt) {
  testutil::TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  // Must run before RecoverySalt, which would create the file.
  EXPECT_EQ(c.RecoverySaltHeld(), "");
  EXPECT_FALSE(base::Stat(dir.Join("identity.json")));  // nothing is made by the held salt

  const std::string salt = c.RecoverySalt();
  auto text = base::ReadFile(dir.Join("identity.json"));
  ASSERT_THAT(text, IsOk());
  Identity id;
  ASSERT_THAT(base::json::Unmarshal(*text, id), IsOk());
  // Pins the file byte for byte: member order, two-space indent, final newline, and unset times
  // written as year 1. The keys are random, so the expected text takes them from the parsed file;
  // this checks the layout, not the key values.
  EXPECT_EQ(*text, base::Sprintf("{\n  \"clientId\": \"\",\n  \"deviceKeyPrivate\": %q,\n  \"deviceKeyPublic\": %q,\n"
                                 "  \"tunnelKeyPrivate\": %q,\n  \"tunnelKeyPublic\": %q,\n"
                                 "  \"enrolledAt\": \"0001-01-01T00:00:00Z\",\n"
                                 "  \"peerReadyAt\": \"0001-01-01T00:00:00Z\"\n}\n",
                                 id.DeviceKeyPrivate, id.DeviceKeyPublic, id.TunnelKeyPrivate, id.TunnelKeyPublic));
  EXPECT_TRUE(identityUsable(&id));
  EXPECT_EQ(salt, recoverySaltOf(id.DeviceKeyPublic));
  EXPECT_EQ(c.RecoverySaltHeld(), salt);
  EXPECT_EQ(c.RecoverySalt(), salt);  // the keys are reused

  // The tunnel key is clamped as the engine uses it.
  auto tk = base::Base64Std.Decode(id.TunnelKeyPrivate);
  ASSERT_THAT(tk, IsOk());
  ASSERT_EQ(tk->size(), 32u);
  // The low three bits are clear, and the last byte lies in 0x40 to 0x7F: the top bit is off and
  // the next one is on.
  EXPECT_EQ((*tk)[0] % 8, 0);
  EXPECT_GE((*tk)[31], 0x40);
  EXPECT_LE((*tk)[31], 0x7F);
  auto tp = base::Base64Std.Decode(id.TunnelKeyPublic);
  base::X25519Key priv;
  std::copy(tk->begin(), tk->end(), priv.begin());
  const base::X25519Key pub = base::X25519PublicFromPrivate(priv);
  // Derives the public key again from the stored private key, so the two stored halves are shown
  // to belong together.
  EXPECT_EQ(base::Bytes(tp->begin(), tp->end()), base::Bytes(pub.begin(), pub.end()));

  auto restored = c.RestoreIdentity();
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(*restored, "no_vault");
}

// Python's hashlib, not our code, computes the salt.
TEST(IdentityStore, SaltAgainstHashlib) {
  if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  testutil::TempDir dir;
  // Each key goes to Python as text in single quotes, which base64 never contains, and is hashed
  // as that text. The first 16 of the 64 hexadecimal digits are kept.
  for (uint8_t fill : {1, 2, 250}) {
    const std::string pub = Keys(fill).DeviceKeyPublic;
    const std::string out = dir.Join("salt.txt");
    const std::string cmd = "python3 -c \"import hashlib,sys; "
                            "sys.stdout.write(hashlib.sha256(b'numir.recovery.salt.v1\\x00' + sys.argv[1].encode())"
                            ".hexdigest()[:16])\" '" +
                            pub + "' > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto want = base::ReadFile(out);
    ASSERT_THAT(want, IsOk());
    EXPECT_EQ(recoverySaltOf(pub), *want);
    EXPECT_EQ(want->size(), 16u);
  }
  EXPECT_NE(recoverySaltOf(Keys(1).DeviceKeyPublic), recoverySaltOf(Keys(2).DeviceKeyPublic));
}

// The counts follow the loop in writeMirror. Two failures mean two pauses and success on the third
// try; 1000 failures outlast the 20 tries, with 19 pauses between them. Where the file already
// holds the identity, the first failure is followed by a look at the disk that ends the loop
// before any pause.
TEST(IdentityStore, WriteMirrorTriesAndTolerance) {
  struct Case {
    const char* what;
    bool same_on_disk;  // the file already holds the identity being written
    int failures;       // renames that fail before one succeeds
    bool ok;
    int sleeps;
  } cases[] = {
      {"first write", false, 0, true, 0},
      {"fails twice then succeeds", false, 2, true, 2},
      {"every try fails", false, 1000, false, 19},
      {"fails but the file already holds it", true, 1000, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    testutil::TempDir dir;
    int sleeps = 0;
    Client c(clientSettings{.Dir = dir.path()}, testHooks{.Sleep = [&](base::Duration d) {
               EXPECT_EQ(d, 5 * base::Millisecond);
               ++sleeps;
             }});
    Identity id = Keys(3);
    id.ClientID = "c_1";
    if (tc.same_on_disk) {
      Identity older = id;
      older.NodeID = "node-old";  // only the five key and id members are compared
      // Written before the fault hook is set, or its own rename would fail too.
      ASSERT_THAT(writeJSONPrivate(dir.Join("identity.json"), older), IsOk());
    }
    std::atomic<int> left{tc.failures};
    int tries = 0;
    base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
      // An empty error lets the operation go ahead. Only renames that touch the identity file are
      // counted and failed.
      if (op != "rename" || path.find("identity.json") == std::string_view::npos) return base::Error();
      ++tries;
      if (left-- > 0) return base::Error("injected: disk full");
      return base::Error();
    });
    base::Status st = c.writeMirror(id);
    // Removed before the checks: the hook refers to locals of this loop pass and must not outlive
    // them.
    base::SetOSFaultHookForTesting(nullptr);
    EXPECT_EQ(st.has_value(), tc.ok);
    EXPECT_EQ(sleeps, tc.sleeps);
    if (!tc.ok) {
      EXPECT_EQ(tries, 20);
      // The error of the last try must reach the caller with its text intact.
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr("injected: disk full"));
    }
  }
}

// The salt and an enrolment that start together on an empty directory make one key pair:
// the salt always belongs to the stored identity.
TEST(IdentityStore, SaltAndEnrolmentShareOneKeyPair) {
  const auto old = base::LookupEnv(kBootstrapEnv);
  ASSERT_THAT(base::Setenv(kBootstrapEnv, "/nonexistent/bundle.json"), IsOk());
  // Which thread gets to the directory first varies, so the race is repeated, each time on an
  // empty directory.
  for (int round = 0; round < 20; ++round) {
    testutil::TempDir dir;
    // Two clients rather than one, so that only the mutex shared through the directory can keep
    // their key creation apart.
    Client enrolling{clientSettings{.Dir = dir.path()}}, salting{clientSettings{.Dir = dir.path()}};
    std::string salt;
    std::thread a([&] { (void)enrolling.EnrolEx("pc", "windows"); });  // no door: fails after the keys
    std::thread b([&] { salt = salting.RecoverySalt(); });
    a.join();
    b.join();
    auto [held, usable] = salting.legacyIdentity();
    ASSERT_TRUE(held && usable) << round;
    // Had both threads made keys, the salt could belong to a pair that the other one replaced.
    // Reading salt here is sound because both threads have been joined.
    EXPECT_EQ(salt, recoverySaltOf(held->DeviceKeyPublic)) << round;
  }
  if (old) {
    (void)base::Setenv(kBootstrapEnv, *old);  // put back as found
  } else {
    (void)base::Unsetenv(kBootstrapEnv);
  }
}

}  // namespace
}  // namespace numir::clientflow
