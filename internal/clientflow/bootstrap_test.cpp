#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace bootstrap_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using base::testing::ReadTestdata;
using base::testing::Testdata;
using testutil::TempDir;
using door::testutil::MakeDoor;
using door::testutil::T;

const base::Time kNow = T("2026-03-01T12:00:00Z");

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Sets NUMIR_BOOTSTRAP for one test and puts the old value back.
class BootstrapEnv {
 public:
  explicit BootstrapEnv(std::optional<std::string> value) : old_(base::LookupEnv(kBootstrapEnv)) {
    if (value) {
      EXPECT_TRUE(base::Setenv(kBootstrapEnv, *value));
    } else {
      EXPECT_TRUE(base::Unsetenv(kBootstrapEnv));
    }
  }
  ~BootstrapEnv() {
    if (old_) {
      (void)base::Setenv(kBootstrapEnv, *old_);
    } else {
      (void)base::Unsetenv(kBootstrapEnv);
    }
  }

 private:
  std::optional<std::string> old_;
};

// A source that reads files from a map and records every look at the environment.
struct FakeSource {
  std::map<std::string, std::string> files;
  std::optional<std::string> env;
  int env_reads = 0;
  int file_reads = 0;

  BootstrapSource Make(std::string b64 = "") {
    BootstrapSource s;
    s.b64 = std::move(b64);
    s.lookup_env = [this](std::string_view name) {
      ++env_reads;
      EXPECT_EQ(name, "NUMIR_BOOTSTRAP");
      return env;
    };
    s.read_file = [this](std::string_view path) -> base::Result<std::string> {
      ++file_reads;
      auto it = files.find(std::string(path));
      if (it == files.end()) return base::Fail(base::PathError("open", path, base::ErrNotExist));
      return it->second;
    };
    return s;
  }
};

TEST(LoadBootstrap, FromTheBuildSettingOrTheNamedFile) {
  const std::string bundle = ReadTestdata("bundle.json");
  const std::string b64 = Trimmed(ReadTestdata("bundle.b64"));
  const std::string no_carry =
      "this build carries no bootstrap bundle: it was built without the NUMIR_BOOTSTRAP_B64 build option "
      "(BootstrapB64), so it knows no address to reach and no key to trust";
  const std::string unpinned_second = ReadTestdata("bundle-second-unpinned.json");
  struct Case {
    std::string name;
    std::string b64;
    std::optional<std::string> env;
    std::string file;  // the content of "bundle.json" in the fake file system; "" for none
    std::string want;  // prefix of the refusal; "" accepted
  } cases[] = {
      {"built in", b64, std::nullopt, "", ""},
      {"built in, not base64", "not*base64", std::nullopt, "",
       "the bootstrap bundle built into this app is not valid base64: illegal base64 data at input byte 3"},
      {"built in, not JSON", base::Base64Std.Encode(std::string("{")), std::nullopt, "",
       "the bootstrap bundle does not parse: unexpected end of JSON input"},
      {"nothing", "", std::nullopt, "", no_carry},
      {"empty override", "", "", "", no_carry},
      {"override", "", "bundle.json", bundle, ""},
      {"override, missing file", "", "missing.json", "", "open missing.json: file does not exist"},
      {"no door", "", "bundle.json", R"({"doors":[],"trust":{"kind":"x"}})",
       "the bootstrap bundle names no door, so this app has nowhere to knock"},
      {"no trust", "", "bundle.json", R"({"doors":[{"id":"d"}]})",
       "the bootstrap bundle carries no trust bundle, so this app would accept a configuration signed by anybody"},
      {"second door unpinned", "", "bundle.json", unpinned_second,
       R"(bootstrap door 1: door boot-2: TLS pin "" must be of the form sha256/<base64>)"},
  };
  for (const auto& c : cases) {
    FakeSource fake;
    fake.env = c.env;
    if (!c.file.empty()) fake.files["bundle.json"] = c.file;
    auto b = loadBootstrap(fake.Make(c.b64));
    if (!c.b64.empty()) {
      EXPECT_EQ(fake.env_reads, 0) << c.name;  // a built-in bundle never looks
    }
    if (!c.want.empty()) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_TRUE(b.error().message().starts_with(c.want)) << c.name << ": " << b.error().message();
      continue;
    }
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    ASSERT_EQ(b->Doors.size(), 2u);
    EXPECT_EQ(b->Doors[0].ID, "boot-1");
    EXPECT_TRUE(b->Trust.bytes.starts_with("{"));
    EXPECT_TRUE(b->FleetTrust.bytes.starts_with("{"));
  }
  FakeSource missing;
  missing.env = "missing.json";
  EXPECT_THAT(loadBootstrap(missing.Make()), ErrIs(base::ErrNotExist));
}

TEST(Bootstrapper, BuiltInBundleIsDecodedOnceAndNeverReadsTheEnvironment) {
  FakeSource fake;
  fake.env = "bundle.json";
  fake.files["bundle.json"] = R"({"doors":[]})";
  Bootstrapper built(fake.Make(Trimmed(ReadTestdata("bundle.b64"))));
  auto first = built.Get();
  auto second = built.Get();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(fake.env_reads, 0);
  EXPECT_EQ(fake.file_reads, 0);

  // A broken built-in bundle stays broken for the process.
  Bootstrapper broken(fake.Make("@@@@"));
  auto e1 = broken.Get();
  auto e2 = broken.Get();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e1.error().same(e2.error()));
  EXPECT_EQ(fake.env_reads, 0);

  // A build with a bundle installs no way to read the environment at all.
  EXPECT_FALSE(SourceForBuild("eyJkb29ycyI6W119").lookup_env);
  EXPECT_TRUE(SourceForBuild("").lookup_env);
  EXPECT_EQ(static_cast<bool>(SourceForBuild(BootstrapB64()).lookup_env), BootstrapB64().empty());
}

TEST(Bootstrapper, OverrideFileIsReadOnEveryCall) {
  FakeSource fake;
  fake.env = "bundle.json";
  fake.files["bundle.json"] = ReadTestdata("bundle.json");
  Bootstrapper dev(fake.Make());
  auto first = dev.Get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->Doors.size(), 2u);
  fake.files["bundle.json"] = ReadTestdata("bundle-no-fleet.json");
  auto second = dev.Get();
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->FleetTrust.empty());
  EXPECT_EQ(fake.env_reads, 2);
}

// The tests below go through the process's own bundle, which a development build takes
// from the file NUMIR_BOOTSTRAP names.
class ProcessBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BootstrapB64().empty()) GTEST_SKIP() << "this build carries a bootstrap bundle";
  }
};

TEST_F(ProcessBundle, TrustStores) {
  Client cl;
  {
    BootstrapEnv env(Testdata("bundle.json"));
    auto ts = cl.trustStores();
    ASSERT_TRUE(ts) << ts.error().message();
    EXPECT_EQ(ts->Config.Version, 3u);
    EXPECT_EQ(ts->Config.Keys.size(), 3u);
    ASSERT_TRUE(ts->Fleet);
    EXPECT_EQ(ts->Fleet->Version, 1u);
  }
  {
    BootstrapEnv env(Testdata("bundle-no-fleet.json"));
    auto ts = cl.trustStores();
    ASSERT_TRUE(ts) << ts.error().message();
    EXPECT_FALSE(ts->Fleet);
  }
  TempDir dir;
  struct Case {
    std::string trust, fleet;
    std::string want;
  } cases[] = {
      {R"({"schemaVersion":1,"kind":"other","keys":[]})", "",
       R"(the trust bundle built into this app does not parse: signing: malformed trust store: kind="other")"},
      {"", R"({"schemaVersion":1,"kind":"other","keys":[]})",
       R"(the fleet trust bundle built into this app does not parse: signing: malformed trust store: kind="other")"},
  };
  auto bundle = base::json::Decode<base::json::Value>(ReadTestdata("bundle.json"));
  ASSERT_TRUE(bundle);
  for (const auto& c : cases) {
    std::string text = R"({"doors":)" + base::json::Write(*bundle->Find("doors")) + R"(,"trust":)" +
                       (c.trust.empty() ? base::json::Write(*bundle->Find("trust")) : c.trust) +
                       (c.fleet.empty() ? "" : R"(,"fleetTrust":)" + c.fleet) + "}";
    const std::string path = dir.Join("bundle.json");
    ASSERT_TRUE(base::WriteFile(path, text, 0600));
    BootstrapEnv env(path);
    auto ts = cl.trustStores();
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.error().message(), c.want);
  }
  BootstrapEnv none(std::nullopt);
  auto ts = cl.trustStores();
  ASSERT_FALSE(ts);
  EXPECT_TRUE(ts.error().message().starts_with("this build carries no bootstrap bundle: "));
}

// Runs in a build configured with -DNUMIR_BOOTSTRAP_B64=...: the process bundle is the
// built-in one whatever the environment names.
TEST(BuiltInBundle, IgnoresTheOverride) {
  if (BootstrapB64().empty()) GTEST_SKIP() << "this build carries no bootstrap bundle";
  TempDir dir;
  const std::string decoy = dir.Join("decoy.json");
  ASSERT_TRUE(base::WriteFile(decoy, R"({"doors":[]})", 0600));
  BootstrapEnv env(decoy);
  auto b = Bootstrap();
  ASSERT_TRUE(b) << b.error().message();
  auto direct = loadBootstrap(BootstrapSource{std::string(BootstrapB64()), nullptr, nullptr});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*b)->Doors, direct->Doors);
  EXPECT_EQ((*b)->Trust, direct->Trust);
  EXPECT_EQ(Bootstrap()->get(), b->get());  // decoded once
}

struct Fixture {
  TempDir dir;
  Client cl{clientSettings{.Dir = dir.path(), .Now = [] { return kNow; }}};
};

door::State StateWith(std::vector<door::Door> doors) {
  door::State st = door::State::New();
  door::Verified v;
  v.Verdict = lineage::Advance;
  v.Set = door::testutil::MakeSet(std::move(doors));
  EXPECT_TRUE(st.Adopt(&v, kNow));
  return st;
}

std::vector<std::string> Listed(const base::Result<std::vector<door::Door>>& doors) {
  if (!doors) return {"error: " + doors.error().message()};
  std::vector<std::string> out;
  for (const auto& d : doors.value()) out.push_back(d.ID + " " + d.Key());
  return out;
}

TEST_F(ProcessBundle, DoorsForPrefersTheDoorStateThenTheBundle) {
  Fixture f;
  BootstrapEnv env(Testdata("bundle.json"));
  // A state door on boot-1's tuple under another id: the state's copy wins.
  door::State st = StateWith({MakeDoor("s-2", {"fleet"}, "198.51.100.2"), MakeDoor("s-same", {"fleet"}, "203.0.113.10"),
                              MakeDoor("s-issuer", {"issuer"}, "198.51.100.3")});
  st.MarkProven(*st.Set->ByID("s-2"), door::kProofFleetDoors, kNow.Add(-base::Minute));

  auto fleet = f.cl.access().doorsFor(&st, "fleet");
  EXPECT_EQ(Listed(fleet), (std::vector<std::string>{"s-2 v4/198.51.100.2/tcp/443", "s-same v4/203.0.113.10/tcp/443",
                                                     "boot-2 v4/203.0.113.20/tcp/443"}));
  // boot-2 expired a year ago and is handed out with a fresh window; the bundle keeps its own.
  ASSERT_TRUE(fleet);
  EXPECT_EQ((*fleet)[2].NotBefore, kNow.Add(-base::Hour));
  EXPECT_EQ((*fleet)[2].NotAfter, kNow.Add(365 * 24 * base::Hour));
  EXPECT_EQ((*Bootstrap())->Doors[1].NotAfter, T("2025-06-01T00:00:00Z"));

  EXPECT_EQ(Listed(f.cl.access().doorsFor(&st, "issuer")),
            (std::vector<std::string>{"s-issuer v4/198.51.100.3/tcp/443", "boot-1 v4/203.0.113.10/tcp/443",
                                      "boot-2 v4/203.0.113.20/tcp/443"}));
  // No bundle door serves enrolment and neither does the state.
  EXPECT_EQ(Listed(f.cl.access().doorsFor(&st, "enrolment")),
            (std::vector<std::string>{"error: this device has no door it may ask for enrolment"}));
}

TEST_F(ProcessBundle, DoorsForLoadsTheStateAndFallsBack) {
  Fixture f;
  door::State st = StateWith({MakeDoor("s-1", {"fleet"}, "198.51.100.1")});
  door::Store store{f.dir.path()};
  ASSERT_THAT(store.Save(st), IsOk());
  {
    BootstrapEnv env(Testdata("bundle.json"));
    EXPECT_EQ(Listed(f.cl.access().doorsFor(nullptr, "fleet")),
              (std::vector<std::string>{"s-1 v4/198.51.100.1/tcp/443", "boot-1 v4/203.0.113.10/tcp/443",
                                        "boot-2 v4/203.0.113.20/tcp/443"}));
  }
  {
    // Without a bundle the state's doors still answer; without either, the bundle's error.
    BootstrapEnv env(std::nullopt);
    EXPECT_EQ(Listed(f.cl.access().doorsFor(nullptr, "fleet")),
              (std::vector<std::string>{"s-1 v4/198.51.100.1/tcp/443"}));
    auto none = f.cl.access().doorsFor(nullptr, "issuer");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("this build carries no bootstrap bundle: "));
  }
  {
    // An unusable doors.json counts as no state.
    ASSERT_TRUE(base::WriteFile(store.Path(), "{not json", 0600));
    BootstrapEnv env(Testdata("bundle.json"));
    EXPECT_EQ(Listed(f.cl.access().doorsFor(nullptr, "fleet")),
              (std::vector<std::string>{"boot-1 v4/203.0.113.10/tcp/443", "boot-2 v4/203.0.113.20/tcp/443"}));
  }
}

}  // namespace
}  // namespace numir::clientflow
