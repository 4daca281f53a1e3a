#include "cmd/numir-setup/markicon.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/os.h"

namespace markicon_test {

using namespace numir;
using namespace numir::setup;

// The committed icon is the generator's output: a change of the mark or the palette shows
// here until `numir_setup_icongen cmd/numir-setup/art/numir.ico` is run again.
TEST(MarkIcon, CommittedIconIsTheGeneratorsOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "compared in the host build, where the tree's path is this system's";
#endif
  auto committed = base::ReadFile(std::string(NUMIR_SOURCE_DIR) + "/cmd/numir-setup/art/numir.ico");
  ASSERT_TRUE(committed) << committed.error().message();
  std::string made = markIcon();
  EXPECT_TRUE(*committed == made) << "art/numir.ico is stale: " << committed->size() << " bytes against " << made.size();
}

// Every size is one 32-bit image whose alpha draws the mark: clear corners, an opaque
// stroke where the mark's two lines meet.
TEST(MarkIcon, ImagesAreTheMarkAtEachSize) {
  std::string ico = markIcon();
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(ico[at]) | uint8_t(ico[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  ASSERT_EQ(u16(2), 1);
  ASSERT_EQ(u16(4), std::size(kIconSizes));
  for (size_t i = 0; i < std::size(kIconSizes); ++i) {
    int size = kIconSizes[i];
    SCOPED_TRACE(size);
    size_t entry = 6 + 16 * i;
    EXPECT_EQ(uint8_t(ico[entry]), size >= 256 ? 0 : size);
    EXPECT_EQ(u16(entry + 6), 32);
    uint32_t at = u32(entry + 12), bytes = u32(entry + 8);
    ASSERT_LE(size_t(at) + bytes, ico.size());
    EXPECT_EQ(u32(at + 4), uint32_t(size));
    EXPECT_EQ(u32(at + 8), uint32_t(size * 2));
    auto px = markPixels(size);
    EXPECT_EQ(px[3], 0) << "a clear corner";
    // The lines meet at (54, 80) of the 108-unit grid.
    int mx = 54 * size / 108, my = 80 * size / 108;
    EXPECT_GT(px[(size_t(my) * size + mx) * 4 + 3], 200);
  }
}

}  // namespace markicon_test
