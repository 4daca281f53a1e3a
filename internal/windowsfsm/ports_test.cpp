#include "internal/windowsfsm/ports.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"

namespace numir::windowsfsm {
namespace ports_test {

using base::testing::IsOk;
using windowswfp::fakefwp::Platform;

// The port over a real guard, as the service's firewall forwards to one.
class GuardFirewall : public Firewall {
 public:
  explicit GuardFirewall(windowswfp::Guard& g) : g_(g) {}
  windowswfp::Applied Apply(const windowswfp::Intent& in) override { return g_.Apply(in); }
  windowswfp::Applied Disarm() override { return g_.DisableProtection(); }
  windowswfp::Applied Repair() override { return g_.Repair(); }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>& e) override {
    return g_.SetNodeEndpoints(e);
  }
  windowswfp::Applied SetTunnel(uint64_t luid) override { return g_.SetTunnel(luid); }
  windowswfp::Status Status() override { return g_.Status(); }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView& p) override {
    return g_.UpdatePolicy(p);
  }
  base::Result<bool> Protected() override { return g_.Protected(); }

 private:
  windowswfp::Guard& g_;
};

std::unique_ptr<windowswfp::WinEngine> Open() {
  auto e = windowswfp::WinEngine::Open(Platform::Api(), false, false, "NUMIR service");
  EXPECT_THAT(e, IsOk());
  return std::move(*e);
}

windowsroute::Plan PlanOf(bool scoped, bool carries_all) {
  windowsroute::Plan p;
  p.Meta.Scoped = scoped;
  p.Meta.CarriesAll = carries_all;
  return p;
}

TEST(StatusProtected, ReadFromTheListedFiltersNotTheRecordedSet) {
  Platform platform;
  {
    auto old = Open();
    windowswfp::Guard g(old.get());
    ASSERT_THAT(g.Apply(windowswfp::fakefwp::ProtectingIntent()).Err, IsOk());
    platform.KillProcess(0);
    platform.SetProcess(1);
  }
  auto eng = Open();
  windowswfp::Guard fresh(eng.get());
  GuardFirewall fw(fresh);
  // After the restart nothing is recorded, but the previous life's filters hold.
  ASSERT_FALSE(fw.Status().Protecting);
  struct Case {
    bool have_plan;
    windowsroute::Plan plan;
    bool want;
  };
  const Case cases[] = {
      {true, PlanOf(false, true), true},
      {true, PlanOf(true, true), false},
      {true, PlanOf(false, false), false},
      {false, PlanOf(false, true), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusProtected(fw, c.have_plan, c.plan), c.want)
        << c.have_plan << c.plan.Meta.Scoped << c.plan.Meta.CarriesAll;

  // Once the filters are gone, the machine is not protected whatever the plan says.
  ASSERT_EQ(fresh.RemoveAllNumirFilters().Err.message(), "");
  EXPECT_FALSE(statusProtected(fw, true, PlanOf(false, true)));
}

TEST(Ports, NoApprovedTransportThroughWrappings) {
  base::Error e = base::Error("outer", {base::Error("middle", {ErrNoApprovedTransport})});
  EXPECT_TRUE(noApprovedTransport(e));
  EXPECT_FALSE(noApprovedTransport(base::NewError(ErrNoApprovedTransport.message())));
}

}  // namespace ports_test
}  // namespace numir::windowsfsm
