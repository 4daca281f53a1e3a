#include "internal/engprofile/engprofile.h"

#include <gtest/gtest.h>

namespace numir::engprofile {
namespace engprofile_test {

TEST(DeviceScopedDiff, NamesEachDifferenceInFixedOrder) {
  const DeviceScoped base{4, 40, 70, 15, 20, 1111, 2222, 3333, 4444};
  using Names = std::vector<std::string>;
  struct Case {
    DeviceScoped other;
    Names want;
  } cases[] = {
      {base, {}},
      {{5, 40, 70, 15, 20, 1111, 2222, 3333, 4444}, {"jc"}},
      {{4, 40, 70, 15, 20, 1111, 2222, 3333, 4445}, {"h4"}},
      {{4, 41, 71, 16, 21, 1112, 2223, 3334, 4445}, {"jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}},
      {{}, {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceScopedDiff(base, c.other), c.want);
    EXPECT_EQ(DeviceScopedDiff(c.other, base), c.want);
  }
}

}  // namespace
}  // namespace numir::engprofile
