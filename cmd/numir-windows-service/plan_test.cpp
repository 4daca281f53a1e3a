#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-windows-service/commands.h"
#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/idlecore_test.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/door/door.h"

namespace plan_test {

using namespace numir;
using namespace numir::service;
using ::testing::HasSubstr;
using ::testing::StartsWith;

door::Door Door(std::string id, std::string addr, int64_t port) {
  const base::Time now = base::SystemClock().Now();
  door::Door d;
  d.ID = std::move(id);
  d.Roles = {"issuer"};
  d.Family = "v4";
  d.Addr = std::move(addr);
  d.Port = port;
  d.Proto = "tcp";
  d.TLSPin = std::string(64, 'a');
  d.NotBefore = now.Add(-base::Hour);
  d.NotAfter = now.Add(24 * base::Hour);
  return d;
}

// The plan over the real control port on a data directory of its own, with the lists built
// into the program, the resolvers and the built-in doors given by the test.
struct rig {
  std::string root, out, err;
  Env env;
  std::string infra = "2.56.24.0/22\n";
  std::vector<door::Door> built_in;

  rig() {
    root = *base::MkdirTemp(base::TempDir(), "plan-*");
    env.out = [this](std::string_view l) { out += std::string(l) + "\n"; };
    env.err = [this](std::string_view t) { err += t; };
    env.data_dir = base::Join(root, "NUMIR");
    env.pieces.newControl = [this](std::string_view state_dir, const LogFunc& log) -> ControlPort {
      controlHooks h;
      h.resolvers = [] { return std::vector<base::IPAddr>{}; };
      h.infra = [this] { return infra; };
      h.services = [] { return std::string(); };
      h.bundleDoors = [this]() -> base::Result<std::vector<door::Door>> { return built_in; };
      return std::shared_ptr<windowsfsm::Control>(std::make_unique<realControl>(
          std::string(state_dir), log, std::make_shared<idlecore_test::IdleCore>(), std::move(h)));
    };
  }
  ~rig() {
    base::SetOSFaultHookForTesting({});
    (void)base::RemoveAll(root);  // best effort
  }
  std::string state() const { return base::Join(env.data_dir, "state"); }
  void storeDoors(std::vector<door::Door> doors) {
    ASSERT_TRUE(base::MkdirAll(state(), 0700));
    const base::Time now = base::SystemClock().Now();
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = now.Add(-base::Hour);
    set.ExpiresAt = now.Add(24 * base::Hour);
    set.Doors = std::move(doors);
    st.Set = set;
    ASSERT_TRUE(door::Store{state()}.Save(st));
  }
  int run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return Main(args, env);
  }
};

const std::string kHead =
    "== WHAT THIS DEVICE WOULD ENFORCE ==\n"
    "  bootstrap: 2 door tuples (1 from the signed door state, 1 added from the embedded bundle)\n";
const std::string kTail =
    "\nNOTHING WAS INSTALLED. This command needs no privilege and touches no firewall, no adapter and no route.\n";

TEST(Plan, ReportIsByteExactAndFullAddsTheRulesAfterTheRoutes) {
  rig r;
  r.storeDoors({Door("d1", "192.0.2.1", 443)});
  r.built_in = {Door("b1", "198.51.100.2", 8443)};
  ASSERT_EQ(r.run({"plan"}), 0) << r.err;
  const std::string brief = r.out;
  EXPECT_EQ(brief,
            kHead +
                "  plan: mode=complement direct=1 routes=23 refused=0 overlayUsed=false\n"
                "\n"
                "firewall : 31 filters, digest de635785b411e05ab04792c303f61c57cd43d7e21a1c2b4cfa212abd6160d657, "
                "protects=true\n"
                "\n"
                "route plan 21d85a682876d0fe: mode=complement 1 addresses, 24 routes (22 into the tunnel, 2 pinned "
                "outside it); 1 signed direct prefixes take the machine's own default route; v4=true v6=false "
                "carriesAll=true\n"
                "  A 10.7.0.5/32 on luid 0xffff000000000001 (inner)\n"
                "  R 192.0.2.1/32 via 192.168.1.1 on luid 0x1000000000004 metric 0 (pin)\n"
                "  R 198.51.100.2/32 via 192.168.1.1 on luid 0x1000000000004 metric 0 (pin)\n"
                "  R 0.0.0.0/7 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R 128.0.0.0/1 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R 16.0.0.0/4 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R 2.0.0.0/11 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R 2.128.0.0/9 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R 2.32.0.0/12 via on-link on luid 0xffff000000000001 metric 0 (tunnel)\n"
                "  R ... and 16 more tunnel routes\n"
                "  NOTE: IPv6 is NOT routed into the tunnel because the profile assigned no address inside it; the "
                "fail-closed layer blocks foreign IPv6 instead\n" +
                kTail);
  EXPECT_EQ(r.err, "");

  ASSERT_EQ(r.run({"plan", "-full"}), 0) << r.err;
  const std::string full = r.out;
  const std::string before = brief.substr(0, brief.size() - kTail.size()) +
                             "\n-- every filter, in the order WFP arbitrates --\n";
  ASSERT_THAT(full, StartsWith(before));
  ASSERT_THAT(full, ::testing::EndsWith(kTail));
  // The 31 filters, one a line, in the set's order: layer, then weight from the highest.
  std::string rules = full.substr(before.size(), full.size() - before.size() - kTail.size());
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 31) << rules;
  EXPECT_THAT(rules, StartsWith("ALE_AUTH_CONNECT_V4 permit loopback w=7000 "));
  EXPECT_THAT(rules, HasSubstr("\nALE_AUTH_CONNECT_V4 block block-all w=1 {} #block-all/ALE_AUTH_CONNECT_V4\n"
                               "ALE_AUTH_CONNECT_V6 permit loopback w=7000 "));
}

// No door in the state directory nor in the program: the bootstrap's error ends plan before
// any line.
TEST(Plan, NoDoorEndsBeforeAnyLine) {
  rig r;
  EXPECT_EQ(r.run({"plan"}), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "numir-windows-service: this device holds no door at all; state directory: " + r.state() + "\n");
}

// A bootstrap whose split plan routes more than the sample machine's 8192: the plan says it
// does not build and still ends with the closing line and success. (The real policy builder
// keeps its own plans under that budget.)
struct bigSplitControl final : windowsfsm::Control {
  base::Status Applied() override { return {}; }
  base::Result<bool> AttemptFailed(const std::string&) override { return false; }
  base::Result<windowsfsm::Bootstrap> Bootstrap() override {
    windowsfsm::Bootstrap b;
    windowswfp::Endpoint e;
    e.Addr = *base::ParseAddr("198.51.100.2");
    e.Proto = "tcp";
    e.Port = 8443;
    e.Role = "bootstrap";
    e.Src = "embedded-bootstrap";
    b.Doors = {e};
    b.Policy.Source = "embedded-infra";
    b.Policy.Revision = "embedded";
    b.Policy.Mode = "complement";
    b.Split.Mode = "complement";
    for (int i = 0; i < 9000; ++i) {
      b.Split.Add.push_back(*splitcore::ParsePrefix(base::Sprintf("10.%d.%d.0/24", int64_t{i / 256}, int64_t{i % 256})));
    }
    b.Provenance = {"a split of 9000 routes"};
    return b;
  }
  base::Result<windowsfsm::Discovery> Discover(int64_t) override { return base::Fail(base::NewError("no")); }
  base::Status Settle(const windowsfsm::ProofInput&) override { return {}; }
};

TEST(Plan, RoutesOverTheLimit) {
  rig r;
  r.env.pieces.newControl = [](std::string_view, const LogFunc&) -> ControlPort {
    return std::make_shared<bigSplitControl>();
  };
  ASSERT_EQ(r.run({"plan"}), 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("protects=true\n\nroutes   : the plan does not build: "));
  EXPECT_THAT(r.out, ::testing::EndsWith(kTail));
}

// An account that may not read the state directory gets a report from the program's own doors;
// its first line says so, and without those doors the error follows that line.
TEST(Plan, UnreadableStateDirectoryIsNamedFirst) {
  rig r;
  r.storeDoors({Door("d1", "192.0.2.1", 443)});
  r.built_in = {Door("b1", "198.51.100.2", 8443)};
  const std::string doors = base::Join(r.state(), door::kStateFile);
#ifdef _WIN32
  const int64_t denied = 5;
#else
  const int64_t denied = 13;
#endif
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view path) -> base::Error {
    if (op == "open" && path == doors) return base::OSError(denied);
    return {};
  });
  ASSERT_EQ(r.run({"plan"}), 0) << r.err;
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_THAT(first, StartsWith("WARNING: the state directory " + r.state() + " could not be read ("));
  EXPECT_THAT(first, HasSubstr("Run plan as an administrator to see that."));
  EXPECT_THAT(r.out, HasSubstr("\n== WHAT THIS DEVICE WOULD ENFORCE ==\n"));
  EXPECT_THAT(r.out, HasSubstr("(0 from the signed door state, 1 added from the embedded bundle)"));

  r.built_in.clear();
  EXPECT_EQ(r.run({"plan"}), 1);
  EXPECT_EQ(r.out, first + "\n");
  base::SetOSFaultHookForTesting({});
  // Readable again: no such line.
  r.built_in = {Door("b1", "198.51.100.2", 8443)};
  ASSERT_EQ(r.run({"plan"}), 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(kHead));
}

}  // namespace plan_test
