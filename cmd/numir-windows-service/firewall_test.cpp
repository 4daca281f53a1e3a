#include "cmd/numir-windows-service/firewall.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"

namespace numir::service {
namespace firewall_test {

using base::testing::IsOk;
using windowswfp::fakefwp::Platform;

struct Both {
  Platform platform;
  std::vector<std::string> log;
  std::unique_ptr<realFirewall> real;
  std::unique_ptr<labFirewall> lab;
  Both() {
    auto r = openFirewall(Platform::Api());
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
  ASSERT_EQ(b.log.size(), 1u);
  EXPECT_EQ(b.log[0],
            "LABORATORY FIREWALL: every filter this service installs will name 203.0.113.9 and "
            "nothing else. THIS MACHINE IS NOT PROTECTED.");
  EXPECT_EQ(b.real->Status().Session, "persistent");
  EXPECT_EQ(b.lab->Status().Session, "persistent");
  auto bad = openLabFirewall(Platform::Api(), base::IPAddr{}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the laboratory firewall needs one destination address; set NUMIR_LAB_DEST");
  // Only the real firewall can change its LAN permit alone.
  EXPECT_NE(dynamic_cast<windowsfsm::LANPolicy*>(static_cast<serviceFirewall*>(b.real.get())),
            nullptr);
  EXPECT_EQ(dynamic_cast<windowsfsm::LANPolicy*>(static_cast<serviceFirewall*>(b.lab.get())),
            nullptr);
}

// How the two differ, operation by operation, on one platform each.
TEST(Firewalls, DifferenceTable) {
  struct Row {
    const char* what;
    std::function<std::string(serviceFirewall&)> probe;
    std::string real, lab;
  };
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
         std::string which = s.LastApply == ap.Result.String()  ? "the apply"
                             : s.LastApply == a.Result.String() ? "the disarm"
                                                                : "neither";
         return s.State + ", " + which;
       },
       "disabled, the disarm", "disabled, the apply"},
  };
  for (const Row& r : rows) {
    Both b;
    EXPECT_EQ(r.probe(*b.real), r.real) << r.what;
    EXPECT_EQ(r.probe(*b.lab), r.lab) << r.what;
  }
}

TEST(Firewalls, LaboratoryLinesAndItsInstalledSet) {
  Both b;
  b.log.clear();
  windowswfp::Intent bad = windowswfp::fakefwp::ProtectingIntent();
  bad.State = "sideways";
  EXPECT_TRUE(b.lab->Apply(bad).Err);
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
  ASSERT_EQ(b.log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.log[i], want[i]);
  windowswfp::Status s = b.lab->Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.TunnelLUID, 0x1fu);
  EXPECT_EQ(s.NodeEndpoints, 1);
  EXPECT_EQ(s.Drift, "");
  EXPECT_GT(s.Installed, 0);
  EXPECT_FALSE(s.Protecting);
  // Every installed filter is ours and names only the laboratory address; the rest of the
  // world passes.
  EXPECT_EQ(b.lab->RemoveEverything().Count, s.Installed);
  EXPECT_TRUE(b.platform.Filters().empty());
}

}  // namespace firewall_test
}  // namespace numir::service
