#include "internal/clientflow/enrolment.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/clientflow/testutil_test.h"

namespace numir::clientflow {
namespace enrolment_test {

using base::testing::IsOk;

TEST(Enrolment, BusyPauseDefault) {
  struct Case {
    base::Duration retry_after;
    base::Duration base;
  } cases[] = {
      {3 * base::Second, 3 * base::Second},   {5 * base::Second, 5 * base::Second},
      {base::Duration(0), 2 * base::Second},  {-base::Second, 2 * base::Second},
      {5 * base::Second + base::Nanosecond, 2 * base::Second},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.retry_after.String());
    for (int i = 0; i < 50; ++i) {
      const base::Duration d = defaultBusyPause(tc.retry_after);
      EXPECT_GE(d, tc.base);
      EXPECT_LT(d, tc.base + base::Second);
    }
  }
}

TEST(Enrolment, EnrolledAsFile) {
  testutil::TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  EXPECT_EQ(c.loadEnrolledAs(), (std::pair<std::string, std::string>{"", "windows"}));
  c.noteEnrolledAs("", "");
  EXPECT_FALSE(base::Stat(dir.Join("enrolled-as.json")));
  c.noteEnrolledAs("DESKTOP-1", "windows");
  auto text = base::ReadFile(dir.Join("enrolled-as.json"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"label":"DESKTOP-1","platform":"windows"})");
  EXPECT_EQ(c.loadEnrolledAs(), (std::pair<std::string, std::string>{"DESKTOP-1", "windows"}));
}

// A registered device sends nothing: no door is known, and none is needed.
TEST(Enrolment, AlreadyRegisteredSendsNothing) {
  testutil::TempDir dir;
  Client c{clientSettings{.Dir = dir.path()}};
  Identity id;
  id.ClientID = "c_ABCDEFGHJKMNPQRS";
  id.DeviceKeyPrivate = "c2VlZA==";
  id.TunnelKeyPrivate = "dHVu";
  ASSERT_THAT(writeJSONPrivate(dir.Join("identity.json"), id), IsOk());
  auto [e, err] = c.EnrolEx("pc", "windows");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->AlreadyEnrolled);
  EXPECT_EQ(e->Identity.ClientID, id.ClientID);
  EXPECT_TRUE(base::Is(err, ErrAlreadyRegistered));
  auto [got, err2] = c.Enrol("pc", "windows");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ClientID, id.ClientID);
  EXPECT_EQ(err2.message(), "this device is already registered");
}

}  // namespace
}  // namespace numir::clientflow
