// The control port over the real portable client on a registered device whose one door does
// not answer: what the boundary refuses reaches the machine as the port's own errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/doorstate_test.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace control_host_test {

using ::testing::HasSubstr;
using base::testing::IsOk;

TEST(ControlOverTheClient, ADeviceWithoutConfigurationAndADarkDoor) {
  auto dir = base::MkdirTemp("", "control-host-");
  ASSERT_THAT(dir, IsOk());
  const std::string state = base::Join(*dir, "state");
  doorstate_test::SeedDoorState(state);
  doorstate_test::SeedIdentity(state);
  std::mutex mu;
  std::vector<std::string> lines;
  auto ctl = newControl(state, [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  EXPECT_TRUE(ctl->Registered());

  auto b = ctl->Bootstrap();
  ASSERT_THAT(b, IsOk());
  ASSERT_FALSE(b->Doors.empty());
  EXPECT_EQ(b->Doors[0].Key(), "v4/127.0.0.1/tcp/9");
  EXPECT_EQ(b->Doors[0].Src, "door-state");

  // The sync fails (this build has no bundle to trust) and is logged; with nothing stored the
  // profile is refused.
  auto d = ctl->Discover(0);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), ::testing::StartsWith("the profile was refused ("));
  {
    std::lock_guard g(mu);
    // The boundary's error object, passed on unchanged.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("sync: {\""); }))
        << ::testing::PrintToString(lines);
  }
  EXPECT_FALSE(ctl->DiscoverStored(0).Available);

  auto pc = portableClientOf(*ctl);
  ASSERT_NE(pc, nullptr);
  EXPECT_THAT(pc->StatusJSON(), HasSubstr("c_test"));

  ASSERT_THAT(ctl->Reset(), IsOk());
  EXPECT_FALSE(ctl->Registered());
  auto stored = ctl->DiscoverStored(0);
  EXPECT_FALSE(stored.Available);
  ctl.reset();
  (void)base::RemoveAll(*dir);  // a temporary directory left behind is harmless
}

}  // namespace control_host_test
}  // namespace numir::service
