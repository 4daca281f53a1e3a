#include "transports/xray/winx/winx.h"

#include <gtest/gtest.h>

#include "internal/carrier/carrier.h"

namespace numir::winx {
namespace winx_test {

// The self check passes in this build, so both families are offered, once per process.
TEST(Register, BothFamiliesAfterTheSelfCheck) {
  ASSERT_TRUE(Register());
  auto vision = carrier::Lookup("vision");
  auto xhttp = carrier::Lookup("xhttp");
  ASSERT_TRUE(vision);
  ASSERT_TRUE(xhttp);
  EXPECT_EQ((*vision)->Family(), "vision");
  EXPECT_EQ((*xhttp)->Family(), "xhttp");
  EXPECT_TRUE(Register());
}

}  // namespace
}  // namespace numir::winx
