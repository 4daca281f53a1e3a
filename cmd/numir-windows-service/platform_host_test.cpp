#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "cmd/numir-windows-service/platform.h"
#include "internal/base/os.h"
#include "internal/base/sync.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace platform_host_test {

TEST(ImageCheck, OnlyAdministratorsMayReplaceIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files another account owns";
  std::string root = *base::MkdirTemp(base::TempDir(), "image-*");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  std::string exe = base::Join(root, "svc.exe");
  ASSERT_TRUE(base::WriteFile(exe, "MZ", 0755));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool safe;
  };
  const Case cases[] = {
      {"root's file in root's folders", [] {}, true},
      {"a folder anyone may write", [&] { ASSERT_EQ(::chmod(root.c_str(), 0777), 0); }, false},
      {"a file a user owns", [&] {
         ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
         ASSERT_EQ(::chown(exe.c_str(), 1000, 1000), 0);
       }, false},
      {"a file the group may write", [&] {
         ASSERT_EQ(::chown(exe.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(exe.c_str(), 0775), 0);
       }, false},
  };
  // The temporary folder's own parents must be root's and closed for the first case to hold.
  if (!imageIsSafeOnSystem(root).has_value()) GTEST_SKIP() << root << " sits under a folder others may write";
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(imageIsSafeOnSystem(exe).has_value(), c.safe) << c.what;
  }
  (void)base::RemoveAll(root);  // best effort
}

TEST(Interrupt, SignalsCancelUntilRemoved) {
  base::Event cancelled;
  auto remove = installInterrupt([&] { cancelled.Set(); });
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(cancelled.WaitFor(10 * base::Second));
  remove();
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace platform_host_test
}  // namespace numir::service
