/*
 * Runs the real and the laboratory firewall against a fake filtering platform and checks where
 * they agree and where they differ. A test opens a new pair through Both, drives it through the
 * public calls and reads the outcome back from returned errors, from Status, from the captured log
 * lines or from the names of the installed filters. Within a test the order of calls matters,
 * since later expectations build on the filters and held checks left by earlier steps.
 */
#include "cmd/numir-windows-service/firewall.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"

namespace numir::service {
namespace firewall_test {

using base::testing::IsOk;
using windowswfp::fakefwp::Platform;

// The member order counts: platform exists before the constructor opens engines on it, and
// platform and log outlive both firewalls. The log callback captures this, so a Both must stay
// where it was built.
struct Both {
  Platform platform;
  std::vector<std::string> log;
  std::unique_ptr<realFirewall> real;
  std::unique_ptr<labFirewall> lab;
  Both() {
    auto r = openFirewall(Platform::Api());
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_THAT(r, IsOk());
    real = std::move(*r);
    auto l = openLabFirewall(Platform::Api(), *base::ParseAddr("203.0.113.9"),
                             [this](const std::string& s) { log.push_back(s); });
    EXPECT_THAT(l, IsOk());
    lab = std::move(*l);
  }
};

TEST(Firewalls, OpeningAndTheLaboratoryWarning) {
  Both b;
  // The single line comes from opening the laboratory firewall; the real one takes no log.
  ASSERT_EQ(b.log.size(), 1u);
  EXPECT_EQ(b.log[0],
            "LABORATORY FIREWALL: every filter this service installs will name 203.0.113.9 and "
            "nothing else. THIS MACHINE IS NOT PROTECTED.");
  EXPECT_EQ(b.real->Status().Session, "persistent");
  EXPECT_EQ(b.lab->Status().Session, "persistent");
  // A default address is invalid, and the refusal comes before the log is used, so a null one will
  // do.
  auto bad = openLabFirewall(Platform::Api(), base::IPAddr{}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the laboratory firewall needs one destination address; set NUMIR_LAB_DEST");
  // Only the real firewall can change its LAN permit alone.
  EXPECT_NE(dynamic_cast<windowsfsm::LANPolicy*>(static_cast<serviceFirewall*>(b.real.get())),
            nullptr);
  // A cast across to an unrelated base works only if the object itself derives from both.
  // realFirewall does; labFirewall has serviceFirewall alone, so the result is null.
  EXPECT_EQ(dynamic_cast<windowsfsm::LANPolicy*>(static_cast<serviceFirewall*>(b.lab.get())),
            nullptr);
}

// How the two differ, operation by operation, on one platform each.
TEST(Firewalls, DifferenceTable) {
  // Probes boil their finding down to a string, so errors, flags and lengths fit one table with an
  // expected text per firewall.
  struct Row {
    const char* what;
    std::function<std::string(serviceFirewall&)> probe;
    std::string real, lab;
  };
  // Serves as a probe of its own, where an empty message means success, and as the setup step of
  // other rows, which drop its result.
  auto applied = [](serviceFirewall& f) {
    return f.Apply(windowswfp::fakefwp::ProtectingIntent()).Err.message();
  };
  const Row rows[] = {
      {"repair before any apply", [](serviceFirewall& f) { return f.Repair().Err.message(); },
       "windowswfp: Repair before anything was applied",
       "windowsfsm: Repair before anything was applied"},
      {"apply", applied, "", ""},
      {"protecting after apply",
       [&](serviceFirewall& f) {
         (void)applied(f);
         return std::string(f.Status().Protecting ? "yes" : "no");
       },
       "yes", "no"},
      {"listed filters protect",
       [&](serviceFirewall& f) {
         (void)applied(f);
         // An error from Protected would also read as "no". The laboratory answer is a constant
         // false, whatever is installed.
         auto p = f.Protected();
         return std::string(p && *p ? "yes" : "no");
       },
       "yes", "no"},
      {"scoped",
       [&](serviceFirewall& f) {
         (void)applied(f);
         return std::string(f.Status().Scoped ? "yes" : "no");
       },
       "no", "yes"},
      {"policy mode",
       [&](serviceFirewall& f) {
         (void)applied(f);
         return f.Status().PolicyMode;
       },
       "", "laboratory/203.0.113.9"},
      {"digest length",
       [&](serviceFirewall& f) {
         (void)applied(f);
         // The laboratory status passes the set's digest on whole, 64 characters; the real one
         // reports 12.
         return std::to_string(f.Status().Digest.size());
       },
       "12", "64"},
      {"an invalid intent",
       [](serviceFirewall& f) {
         windowswfp::Intent in = windowswfp::fakefwp::ProtectingIntent();
         in.State = "sideways";
         return std::string(f.Apply(in).Err ? "refused" : "applied");
       },
       "refused", "refused"},
      {"the last apply's text after a disarm",
       [](serviceFirewall& f) {
         windowswfp::Applied ap = f.Apply(windowswfp::fakefwp::ProtectingIntent());
         windowswfp::Applied a = f.Disarm();
         if (a.Err) return a.Err.message();
         windowswfp::Status s = f.Status();
         // Tells which result Status still shows. The real firewall reports its disarm; the
         // laboratory Disarm leaves the last apply's record alone, so that text remains.
         std::string which = s.LastApply == ap.Result.String()  ? "the apply"
                             : s.LastApply == a.Result.String() ? "the disarm"
                                                                : "neither";
         return s.State + ", " + which;
       },
       "disabled, the disarm", "disabled, the apply"},
  };
  for (const Row& r : rows) {
    // A new pair per row keeps one row's applied state out of the next. Within a row the real
    // firewall is probed first and the laboratory one follows on the same platform.
    Both b;
    EXPECT_EQ(r.probe(*b.real), r.real) << r.what;
    EXPECT_EQ(r.probe(*b.lab), r.lab) << r.what;
  }
}

TEST(Firewalls, LaboratoryLinesAndItsInstalledSet) {
  Both b;
  // Drops the opening warning, so that the list below holds just the lines of the operations.
  b.log.clear();
  windowswfp::Intent bad = windowswfp::fakefwp::ProtectingIntent();
  bad.State = "sideways";
  EXPECT_TRUE(b.lab->Apply(bad).Err);
  // The intent is validated before it is logged or rendered, so a refusal leaves neither a line
  // nor a filter.
  EXPECT_TRUE(b.log.empty());
  EXPECT_TRUE(b.platform.Filters().empty());

  ASSERT_THAT(b.lab->Apply(windowswfp::fakefwp::ProtectingIntent()).Err, IsOk());
  ASSERT_THAT(b.lab->SetNodeEndpoints({windowswfp::fakefwp::NodeAt("2001:db8::7", "udp", 51820)}).Err,
              IsOk());
  ASSERT_THAT(b.lab->SetTunnel(0x1f).Err, IsOk());
  const std::vector<std::string> want = {
      "lab firewall: apply state=protecting luid=0x0 nodes=0 doors=1 policy=none/",
      "lab firewall: node endpoint permitted (recorded, not rendered): udp/2001:db8::7:51820 node "
      "door-state",
      "lab firewall: tunnel LUID 0x1f \u2014 the permit for 203.0.113.9 is now bound to that "
      "interface",
  };
  // Fatal on purpose: the loop below indexes the log by the size of want.
  ASSERT_EQ(b.log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.log[i], want[i]);
  windowswfp::Status s = b.lab->Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.TunnelLUID, 0x1fu);
  // The endpoint set before SetTunnel is still counted, because a change starts from a copy of the
  // last committed intent.
  EXPECT_EQ(s.NodeEndpoints, 1);
  EXPECT_EQ(s.Drift, "");
  EXPECT_GT(s.Installed, 0);
  // Connected and yet not protecting: the set concerns one destination and does not close the
  // machine.
  EXPECT_FALSE(s.Protecting);
  // Every installed filter is ours and names only the laboratory address; the rest of the
  // world passes.
  EXPECT_EQ(b.lab->RemoveEverything().Count, s.Installed);
  EXPECT_TRUE(b.platform.Filters().empty());
}

// The endpoint keys of the node permits installed, each once.
std::set<std::string> nodeKeys(const Platform& p) {
  std::set<std::string> keys;
  for (const auto& f : p.Filters()) {
    const std::string tag = "[permit/node/";
    size_t at = f.Name.find(tag);
    if (at == std::string::npos) continue;
    std::string rest = f.Name.substr(at + tag.size());
    keys.insert(rest.substr(0, rest.rfind('/')));  // without the layer
  }
  return keys;
}

windowswfp::Endpoint checked(const char* addr, const char* proto = "udp", int64_t port = 51820) {
  // The role has to be "node", or the real HoldCheck refuses the endpoint. The address is
  // dereferenced unchecked, so pass only literals that parse.
  return windowswfp::Endpoint{*base::ParseAddr(addr), proto, port, "node", "signed-document"};
}

// A check's doors are permitted beside the machine's nodes for as long as it holds them; the
// machine's own changes keep them, and their release keeps the machine's.
TEST(Firewalls, CheckPermitsBesideTheMachinesNodes) {
  Both b;
  using Keys = std::set<std::string>;
  ASSERT_THAT(b.real->Apply(windowswfp::fakefwp::ConnectedIntent()).Err, IsOk());
  const Keys machine = {"v4/198.51.100.7/udp/51820", "v6/2001:db8::7/tcp/443"};
  ASSERT_EQ(nodeKeys(b.platform), machine);

  auto one = b.real->HoldCheck({checked("203.0.113.50"), checked("203.0.113.51", "tcp", 443)});
  ASSERT_THAT(one, IsOk());
  auto two = b.real->HoldCheck({checked("203.0.113.50"), checked("198.51.100.7")});
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(nodeKeys(b.platform), (Keys{"v4/198.51.100.7/udp/51820", "v4/203.0.113.50/udp/51820",
                                        "v4/203.0.113.51/tcp/443", "v6/2001:db8::7/tcp/443"}));
  // Permitted as the node is: for this program alone.
  for (const auto& f : b.platform.Filters()) {
    // The shortened address matches both .50 and .51, the two endpoints that only checks brought
    // in.
    if (f.Name.find("203.0.113.5") != std::string::npos) {
      EXPECT_NE(f.Description.find("app-id eq blob:"), std::string::npos) << f.Description;
    }
  }

  // The machine narrows its nodes while the checks run.
  ASSERT_THAT(b.real->SetNodeEndpoints({windowswfp::fakefwp::NodeAt("198.51.100.7")}).Err, IsOk());
  EXPECT_EQ(nodeKeys(b.platform),
            (Keys{"v4/198.51.100.7/udp/51820", "v4/203.0.113.50/udp/51820", "v4/203.0.113.51/tcp/443"}));
  // SetTunnel hands over no endpoint list, so the checks' endpoints must survive in the intent the
  // guard keeps: still three keys.
  ASSERT_THAT(b.real->SetTunnel(0x2000).Err, IsOk());
  EXPECT_EQ(nodeKeys(b.platform).size(), 3u);

  // One check ends: what the other holds stays, and so does the node it also named.
  ASSERT_THAT(b.real->ReleaseCheck(*one).Err, IsOk());
  EXPECT_EQ(nodeKeys(b.platform), (Keys{"v4/198.51.100.7/udp/51820", "v4/203.0.113.50/udp/51820"}));
  ASSERT_THAT(b.real->ReleaseCheck(*two).Err, IsOk());
  EXPECT_EQ(nodeKeys(b.platform), Keys{"v4/198.51.100.7/udp/51820"});
  ASSERT_THAT(b.real->ReleaseCheck(*two).Err, IsOk()) << "a second release is a no-op";
  EXPECT_EQ(b.real->Status().NodeEndpoints, 1);
}

TEST(Firewalls, CheckPermitsWhileNothingIsHeldClosed) {
  Both b;
  // Before the first apply the guard's state is empty, so the hold is recorded without a commit.
  auto held = b.real->HoldCheck({checked("203.0.113.50")});
  ASSERT_THAT(held, IsOk()) << "nothing to permit before the first apply";
  EXPECT_TRUE(b.platform.Filters().empty());

  ASSERT_THAT(b.real->Apply(windowswfp::fakefwp::ProtectingIntent()).Err, IsOk());
  // The protecting intent names no nodes of its own, so the one key comes from the check held
  // earlier.
  EXPECT_EQ(nodeKeys(b.platform), std::set<std::string>{"v4/203.0.113.50/udp/51820"});
  ASSERT_THAT(b.real->Disarm().Err, IsOk());
  EXPECT_TRUE(b.platform.Filters().empty());
  // A disabled intent carries no permit, held check or not.
  windowswfp::Intent off;
  off.State = windowswfp::kStateDisabled;
  off.Policy.Source = "none";
  ASSERT_THAT(b.real->Apply(off).Err, IsOk());
  // Released while disabled, this changes only the record of checks. The apply that follows shows
  // that the endpoint is really gone.
  ASSERT_THAT(b.real->ReleaseCheck(*held).Err, IsOk());
  ASSERT_THAT(b.real->Apply(windowswfp::fakefwp::ProtectingIntent()).Err, IsOk());
  EXPECT_TRUE(nodeKeys(b.platform).empty());
}

TEST(Firewalls, CheckPermitsRefused) {
  Both b;
  ASSERT_THAT(b.real->Apply(windowswfp::fakefwp::ConnectedIntent()).Err, IsOk());
  // Baseline for the end of the test: an unchanged digest shows that no refused hold reached the
  // installed set.
  const std::string digest = b.real->Status().Digest;
  windowswfp::Endpoint door = checked("203.0.113.50");
  // Valid in all but its role, so it passes Validate and reaches the role check.
  door.Role = "bootstrap";
  const struct {
    windowswfp::Endpoint ep;
    const char* want;
  } rows[] = {
      {checked("203.0.113.50", "udp", 0), "windowswfp: endpoint 203.0.113.50 carries port 0, which is not a port"},
      {checked("0.0.0.0"), "windowswfp: an endpoint names no address"},
      {door, "service: a checked door's endpoint v4/203.0.113.50/udp/51820 carries role \"bootstrap\""},
  };
  for (const auto& r : rows) {
    // A good endpoint goes first, so a refusal shows that one bad entry turns down the whole hold.
    auto h = b.real->HoldCheck({checked("203.0.113.60"), r.ep});
    ASSERT_FALSE(h) << r.want;
    EXPECT_EQ(h.error().message(), r.want);
  }
  EXPECT_EQ(b.real->Status().Digest, digest) << "a refused hold changed the installed set";
  // The laboratory firewall opens nothing to close, but refuses what is not an endpoint alike.
  EXPECT_THAT(b.lab->HoldCheck({checked("203.0.113.60")}), IsOk());
  // Port 0 fails the same Validate the real firewall calls; the laboratory one does not look at
  // the role.
  EXPECT_FALSE(b.lab->HoldCheck({checked("203.0.113.60", "udp", 0)}));
}

}  // namespace firewall_test
}  // namespace numir::service
