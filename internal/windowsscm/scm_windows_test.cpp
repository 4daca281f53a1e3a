// Wine's service manager: registration, re-application, queries and removal. Nothing is
// started here; the registered image is never run.
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsscm/scm.h"

namespace numir::windowsscm {
namespace scm_windows_test {

TEST(WineManager, RegisterQueryRemove) {
  Spec s;
  s.name = "NumirWineProbe";
  s.display_name = "NUMIR probe";
  s.description = "registered by a test";
  s.image_path = "C:\\windows\\system32\\notepad.exe run";
  s.start_type = StartType::kDemand;
  s.dependencies = {"BFE"};
  s.sid_type = 1;
  s.recovery = {24 * base::Hour, {{ActionType::kRestart, 5 * base::Second}}, true};
  (void)Uninstall(s.name, base::Second);  // a probe left by an earlier run
  // Wine 8 has no service SID level (5): the registration stays, its configuration stops there.
  auto first = Install(s);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("windowsscm: ChangeServiceConfig2W(level 5): "))
      << first.error().message();
  EXPECT_THAT(Install(s), base::testing::ErrIs(ErrAlreadyInstalled));
  // Without it, the description, delayed start and failure actions go through; the flag that
  // counts non-crash exits is the next level Wine lacks.
  s.sid_type = 0;
  auto again = Reconfigure(s);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("windowsscm: ChangeServiceConfig2W(level 4): "))
      << again.error().message();
  auto [st, err] = Query(s.name);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(st.state, State::kStopped);
  EXPECT_THAT(Stop(s.name, base::Second), base::testing::IsOk());  // not running: done at once
  EXPECT_THAT(Uninstall(s.name, base::Second), base::testing::IsOk());
  EXPECT_THAT(Uninstall(s.name, base::Second), base::testing::ErrIs(ErrNotInstalled));
  auto [none, err2] = Query(s.name);
  EXPECT_TRUE(base::Is(err2, ErrNotInstalled));
  EXPECT_EQ(none, Status{});
}

}  // namespace scm_windows_test
}  // namespace numir::windowsscm
