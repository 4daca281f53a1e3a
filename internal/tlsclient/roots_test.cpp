#include <gtest/gtest.h>

#include "internal/tlsclient/client.h"

namespace numir::tlsclient {
namespace roots_test {

// The system's roots load (Debian's bundle here, the ROOT store on Windows) and are shared.
TEST(SystemRoots, LoadOnceAndHoldCertificates) {
  auto a = SystemRoots();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT((*a)->size(), 10u);
  auto b = SystemRoots();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
}

TEST(RootPool, RefusesWhatIsNotACertificate) {
  RootPool pool;
  EXPECT_FALSE(pool.AddPEM("not a certificate"));
  EXPECT_FALSE(pool.AddDER(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace numir::tlsclient
