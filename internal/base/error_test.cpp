#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace numir::base {
namespace error_test {

const Error ErrSentinel = NewError("pkg: sentinel");
const Error ErrOther = NewError("pkg: sentinel");  // same text, different identity

struct Coded {
  std::string reason;
};

TEST(Error, SentinelsCompareByIdentityThroughTheWholeChain) {
  Error leaf("pkg: sentinel: detail", {ErrSentinel});
  Error both("outer", {ErrOther, leaf});  // two wrapped causes
  EXPECT_TRUE(Is(leaf, ErrSentinel));
  EXPECT_FALSE(Is(leaf, ErrOther));
  EXPECT_TRUE(Is(both, ErrSentinel));
  EXPECT_TRUE(Is(both, ErrOther));
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, PayloadAndOSCodeFoundThroughChain) {
  Error coded = Error::WithPayload("busy", Coded{"issuer_busy"}, {ErrSentinel});
  Error os = Error::FromOS("open: no such file", 2);
  Error outer("wrapper", {os, coded});
  ASSERT_NE(As<Coded>(outer), nullptr);
  EXPECT_EQ(As<Coded>(outer)->reason, "issuer_busy");
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(OSCode(outer), 2);
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_EQ(outer.Unwrap().message(), "open: no such file");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Error("odd"));
  return v / 2;
}

Result<int> Quarter(int v) {
  NUMIR_TRY(int h, Half(v));
  NUMIR_TRY(int q, Half(h));
  return q;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
}

}  // namespace
}  // namespace numir::base
