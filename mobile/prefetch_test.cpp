#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/clientflow/busy.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace prefetch_test {

using testutil::TempDir;

const base::Time kNow = base::Time::FromUnix(1767225600);

std::string Member(const std::string& json, const char* name) {
  auto v = base::json::Parse(json);
  if (!v || !v->Find(name)) return "<absent>";
  return base::json::Write(*v->Find(name));
}

TEST(Prefetch, AnUnregisteredDeviceAsksNothing) {
  TempDir dir;
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir.path(), lines);
  EXPECT_EQ(c->PrefetchConfigJSON(), R"({"mode":"not_registered","why":"not_registered"})");
  EXPECT_EQ(lines->All(), std::vector<std::string>{"numir: PREFETCH not_registered (not_registered): nothing asked"});
  EXPECT_EQ(PrefetchConfigWithinJSONOf(nullptr, 0), R"({"error":{"message":"prefetch: no client","reason":"error"}})");
  EXPECT_EQ(c->CancelPrefetchJSON(100), R"({"cancelled":false,"ended":true})");
}

TEST(Prefetch, BudgetsAreBoundedAndAFailureSpacesTheNext) {
  TempDir dir;
  testutil::WriteIdentity(dir.path());
  base::ManualClock clock(kNow);
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir.path(), lines, &clock);

  std::string first = c->PrefetchConfigWithinJSON(3000);
  EXPECT_EQ(Member(first, "mode"), "\"failed\"") << first;
  EXPECT_THAT(Member(first, "why"), ::testing::StartsWith("\"nothing_usable:")) << first;
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr(") budget_ms=10000\n"));

  // 12.7 s later the next one is spaced.
  clock.Advance(12700 * base::Millisecond);
  EXPECT_EQ(c->PrefetchConfigWithinJSON(120000),
            R"({"mode":"spaced","why":"the last prefetch ended without a configuration 12s ago","retryInMs":17300})");
  EXPECT_THAT(lines->Joined(),
              ::testing::HasSubstr("PREFETCH spaced: the last prefetch ended without a configuration 12s ago; nothing asked"));

  // 30 s after the end it runs again, with the largest budget.
  clock.Advance(17300 * base::Millisecond);
  std::string third = c->PrefetchConfigWithinJSON(120000);
  EXPECT_EQ(Member(third, "mode"), "\"failed\"") << third;
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr(") budget_ms=90000\n"));
  clock.Advance(30 * base::Second);
  c->PrefetchConfigWithinJSON(-1);
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr(") budget_ms=90000\n"));
}

TEST(PrefetchSpacing, RateLimitedFailuresAndSuccessesDoNotSpace) {
  TempDir dir;
  notePrefetchEnded(dir.path(), kNow, true);
  auto [left, spaced] = prefetchSpacedFor(dir.path(), kNow.Add(base::Second));
  EXPECT_TRUE(spaced);
  EXPECT_EQ(left, 29 * base::Second);
  EXPECT_FALSE(prefetchSpacedFor(dir.path(), kNow.Add(-base::Second)).second) << "a clock that went back";
  EXPECT_FALSE(prefetchSpacedFor(dir.path(), kNow.Add(30 * base::Second)).second);
  notePrefetchEnded(dir.path(), kNow, false);
  EXPECT_FALSE(prefetchSpacedFor(dir.path(), kNow.Add(base::Second)).second);
}

TEST(PrefetchReasons, FieldsOfAFailure) {
  struct Case {
    const char* name;
    base::Error err;
    ReasonFields want;
  };
  clientflow::BusyError busy;
  busy.Step = "fetch";
  busy.Reason = "rate-limited";
  busy.Until = kNow.Add(2500 * base::Millisecond);
  busy.Err = base::NewError("door answered 429 reason=rate-limited");
  clientflow::BusyError past = busy;
  past.Until = kNow.Add(-base::Second);
  const Case cases[] = {
      {"no reason", base::NewError("dial tcp: refused"), {}},
      {"busy until", busy.AsError(), {"rate-limited", true, 2500}},
      {"busy in the past", past.AsError(), {"rate-limited", true, 0}},
      {"rate limited, no instant", base::NewError("reason=rate-limited-hour"), {"rate-limited-hour", true, 0}},
      {"other reason", base::NewError("reason=transport-disabled"), {"transport-disabled", false, 0}},
  };
  for (const auto& c : cases) {
    ReasonFields got = reasonFields(c.err, kNow);
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.rate_limited, c.want.rate_limited) << c.name;
    EXPECT_EQ(got.retry_in_ms, c.want.retry_in_ms) << c.name;
  }
}

}  // namespace prefetch_test
}  // namespace numir::mobile
