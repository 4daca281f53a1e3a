#include "internal/base/testing.h"

#include "internal/base/format.h"

namespace numir::base::testing {
namespace testing_test {

const Error kSentinel("thing: refused");

TEST(Matchers, ErrIsWalksTheChainAndExplainsFailures) {
  Result<int> wrapped = Fail(Errorf("outer: %w", kSentinel));
  EXPECT_THAT(wrapped, ErrIs(kSentinel));
  EXPECT_THAT(wrapped, ::testing::Not(IsOk()));

  Result<int> other = Fail(Errorf("outer: %w", Error("inner cause")));
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(ErrIs(kSentinel), other, &why));
  EXPECT_EQ(why.str(), "failed with:\nouter: inner cause\n  inner cause\n");

  Result<int> fine = 3;
  ::testing::StringMatchResultListener why_ok;
  EXPECT_FALSE(::testing::ExplainMatchResult(ErrIs(kSentinel), fine, &why_ok));
  EXPECT_EQ(why_ok.str(), "succeeded");
  EXPECT_THAT(fine, IsOk());
  EXPECT_THAT(Status(), IsOk());
  EXPECT_THAT(Error(), IsOk());
}

}  // namespace
}  // namespace numir::base::testing
