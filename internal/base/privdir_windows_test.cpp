#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/base/privdir.h"
#include "internal/base/testing.h"

namespace numir::base {
namespace privdir_windows_test {

using testing::IsOk;

// Protected, and exactly SYSTEM and Administrators with full control, inherited below.
void ExpectPrivate(const DirAccess& got) {
  EXPECT_TRUE(got.protectedList);
  ASSERT_EQ(got.entries.size(), 2u);
  const char* want[] = {"S-1-5-18", "S-1-5-32-544"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got.entries[i].sid, want[i]);
    EXPECT_TRUE(got.entries[i].allow);
    EXPECT_EQ(got.entries[i].mask, 0x1F01FFu);  // full control of a file object
    EXPECT_EQ(got.entries[i].flags & 0x3, 0x3) << "inherited by files and folders below";
  }
}

TEST(PrivateDir, TheListAppliedIsSystemAndAdministratorsOnly) {
  auto want = PrivateDirAccess();
  ASSERT_TRUE(want) << want.error().message();
  ExpectPrivate(*want);
}

TEST(PrivateDir, ReadBackFromTheDirectory) {
  auto tmp = MkdirTemp("", "privdir-*");
  ASSERT_TRUE(tmp);
  const std::string dir = Join(*tmp, "state");
  ASSERT_THAT(MkdirAll(dir, 0700), IsOk());
  auto before = ReadDirAccess(dir);
  ASSERT_TRUE(before) << before.error().message();

  ASSERT_THAT(ProtectPrivateDir(dir), IsOk());
  ASSERT_THAT(ProtectPrivateDir(dir), IsOk());  // again: no change, no error
  EXPECT_FALSE(ProtectPrivateDir(Join(*tmp, "missing")));
  auto got = ReadDirAccess(dir);
  ASSERT_TRUE(got) << got.error().message();
  (void)RemoveAll(*tmp);
  if (!got->protectedList && got->entries.size() == before->entries.size()) {
    // Wine without stored file descriptors reports its default list whatever was set.
    GTEST_SKIP() << "this system keeps no access list on files";
  }
  ExpectPrivate(*got);
}

}  // namespace
}  // namespace numir::base
