#include "transports/xray/winx/winx.h"

#include <gtest/gtest.h>

#include "internal/carrier/carrier.h"

namespace numir::winx {
namespace {

// Until the split-HTTP transport is in the engine the self check fails on "xhttp", and then
// neither family is offered: a sync must not declare a capability it cannot carry.
TEST(Register, NothingWhenTheSelfCheckFails) {
  auto st = Register();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xhttp instance: xengine: the xhttp transport is not in this build");
  EXPECT_FALSE(carrier::Lookup("vision"));
  EXPECT_FALSE(carrier::Lookup("xhttp"));
  // Once per process.
  EXPECT_EQ(Register().error().message(), st.error().message());
}

}  // namespace
}  // namespace numir::winx
