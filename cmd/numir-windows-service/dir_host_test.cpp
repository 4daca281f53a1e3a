#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::service {
namespace dir_host_test {

struct Root {
  std::string path;
  Root() { path = *base::MkdirTemp(base::TempDir(), "datadir-*"); }
  ~Root() { (void)base::RemoveAll(path); }  // best effort
};

struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(DataDir, CreatesOrResecures) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another owner";
  Root r;
  std::string data = base::Join(r.path, "NUMIR");
  ASSERT_THAT(ensureDirSDDL(data, kDataDirSDDL), base::testing::IsOk());
  EXPECT_EQ(statOf(data).st_mode & 07777, 0755u);

  // A user who made the folder first, open to everybody: it ends ours and closed.
  ASSERT_EQ(::chown(data.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_THAT(ensureDirSDDL(data, kDataDirSDDL), base::testing::IsOk());
  EXPECT_EQ(statOf(data).st_uid, 0u);
  EXPECT_EQ(statOf(data).st_mode & 07777, 0755u);

  auto state = EnsureStateDir(data);
  ASSERT_THAT(state, base::testing::IsOk());
  EXPECT_EQ(statOf(*state).st_mode & 07777, 0700u);

  auto bad = ensureDirSDDL(base::Join({r.path, "missing", "NUMIR"}), kDataDirSDDL);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("creating ")) << bad.error().message();
  EXPECT_FALSE(ensureDirSDDL(base::Join(r.path, "x"), "D:(nonsense").has_value());
  EXPECT_FALSE(base::Stat(base::Join(r.path, "x")).has_value());
}

TEST(DataDir, RefusesALinkInItsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  std::string elsewhere = base::Join(r.path, "elsewhere");
  ASSERT_TRUE(base::Mkdir(elsewhere, 0777));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  std::string data = base::Join(r.path, "NUMIR");
  ASSERT_EQ(::symlink(elsewhere.c_str(), data.c_str()), 0);
  auto s = ensureDirSDDL(data, kDataDirSDDL);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), data + " is a link or a junction; the service does not follow it");
  EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0777u);  // the target was left alone
}

TEST(DataDir, ForeignFilesAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  std::string cfg = base::Join(r.path, "service.json");
  ASSERT_TRUE(base::WriteFile(cfg, R"({"firewall":"lab","labDest":"192.0.2.1","routes":"none"})", 0644));
  ASSERT_EQ(::chown(cfg.c_str(), 1000, 1000), 0);
  std::string routes = base::Join(r.path, "routes.json");
  ASSERT_EQ(::symlink("/etc/hostname", routes.c_str()), 0);
  std::string desired = base::Join(r.path, "desired.json");
  ASSERT_TRUE(base::WriteFile(desired, "{}", 0600));  // ours: stays
  auto removed = removeForeignFiles(r.path);
  ASSERT_THAT(removed, base::testing::IsOk());
  EXPECT_EQ(*removed, (std::vector<std::string>{"service.json", "routes.json"}));
  EXPECT_FALSE(base::Stat(cfg).has_value());
  EXPECT_TRUE(base::Stat(desired).has_value());
  EXPECT_TRUE(base::Stat("/etc/hostname").has_value());
}

// Whoever made the state directory before the service took it over may have left an identity
// of their own making (its key known to them) or a link out: what another account owns goes.
TEST(DataDir, ForeignStateFilesAreRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  std::string state = base::Join(r.path, "state");
  ASSERT_TRUE(base::Mkdir(state, 0777));
  ASSERT_EQ(::chown(state.c_str(), 1000, 1000), 0);
  std::string identity = base::Join(state, "identity.json");
  ASSERT_TRUE(base::WriteFile(identity, "{}", 0644));
  ASSERT_EQ(::chown(identity.c_str(), 1000, 1000), 0);
  std::string sub = base::Join(state, "servers");
  ASSERT_TRUE(base::Mkdir(sub, 0777));
  ASSERT_TRUE(base::WriteFile(base::Join(sub, "x.json"), "{}", 0644));
  ASSERT_EQ(::chown(sub.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::symlink("/etc/hostname", base::Join(state, "doors.json").c_str()), 0);
  std::string adopted = base::Join(state, "adopted.json");
  ASSERT_TRUE(base::WriteFile(adopted, "{}", 0600));  // ours: stays

  std::vector<std::string> removed;
  auto got = EnsureStateDir(r.path, &removed);
  ASSERT_THAT(got, base::testing::IsOk());
  EXPECT_EQ(statOf(state).st_uid, 0u);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"doors.json", "identity.json", "servers"}));
  EXPECT_FALSE(base::Stat(identity).has_value());
  EXPECT_FALSE(base::Stat(sub).has_value());
  EXPECT_TRUE(base::Stat(adopted).has_value());
  EXPECT_TRUE(base::Stat("/etc/hostname").has_value());
}

TEST(DeviceSalt, KeptOnceLongEnough) {
  Root r;
  std::string path = base::Join(r.path, "salt");
  struct Case {
    const char* what;
    const char* content;  // null: none
    bool kept;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"seven bytes", "1234567", false},
      {"eight bytes with white space", "  12345678\n", true},
  };
  for (const auto& c : cases) {
    (void)base::RemoveAll(path);  // fresh for each case
    if (c.content) {
      ASSERT_TRUE(base::WriteFile(path, c.content, 0600));
    }
    std::string salt = deviceSalt(r.path);
    if (c.kept) {
      EXPECT_EQ(salt, "12345678") << c.what;
    } else {
      EXPECT_TRUE(salt.starts_with("win-" + std::to_string(::getpid()) + "-")) << c.what << ": " << salt;
      EXPECT_EQ(*base::ReadFile(path), salt) << c.what;
      EXPECT_EQ(deviceSalt(r.path), salt) << c.what;
    }
  }
  // A directory where the salt should be: a salt all the same, and nothing written.
  (void)base::RemoveAll(path);
  ASSERT_TRUE(base::Mkdir(path, 0755));
  EXPECT_TRUE(deviceSalt(r.path).starts_with("win-"));
}

}  // namespace dir_host_test
}  // namespace numir::service
