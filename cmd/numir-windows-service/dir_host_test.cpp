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

// The set-aside copies of name in dir.
std::vector<std::string> setAside(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  for (const auto& e : *entries) {
    if (e.name.starts_with(name + std::string(kSetAsideMarker))) out.push_back(base::Join(dir, e.name));
  }
  return out;
}

void Own(const std::string& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

// Whoever made the data directory before the service may have planted any entry in it: the
// configuration, the journal's folder, the log. Every entry another account owns, and every
// link, is set aside; nothing inside another account's folder is deleted or followed.
TEST(DataDir, ForeignEntriesAreSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  std::string victim = base::Join(r.path, "victim");
  ASSERT_TRUE(base::Mkdir(victim, 0755));
  ASSERT_TRUE(base::WriteFile(base::Join(victim, "keep"), "x", 0644));
  std::string data = base::Join(r.path, "NUMIR");
  ASSERT_TRUE(base::Mkdir(data, 0777));
  auto at = [&](const char* name) { return base::Join(data, name); };
  ASSERT_TRUE(base::WriteFile(at("service.json"), R"({"firewall":"lab","labDest":"192.0.2.1"})", 0644));
  Own(at("service.json"), 1000);
  ASSERT_EQ(::symlink("/etc/hostname", at("routes.json").c_str()), 0);
  ASSERT_TRUE(base::Mkdir(at("diag"), 0777));
  ASSERT_TRUE(base::WriteFile(base::Join(at("diag"), "journal"), "theirs", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), base::Join(at("diag"), "out").c_str()), 0);
  Own(at("diag"), 1000);
  ASSERT_TRUE(base::WriteFile(at("service.log"), "", 0666));
  Own(at("service.log"), 1000);
  ASSERT_EQ(::symlink(victim.c_str(), at("service.log.1").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(at("desired.json"), "{}", 0600));  // ours: stays
  ASSERT_TRUE(base::Mkdir(at("state"), 0777));                 // the state directory's own sweep
  Own(at("state"), 1000);
  ASSERT_TRUE(base::WriteFile(at("old.foreign-1"), "", 0644));  // set aside before: left
  Own(at("old.foreign-1"), 1000);

  ASSERT_THAT(ensureDirSDDL(data, kDataDirSDDL), base::testing::IsOk());
  auto names = removeForeignFiles(data);
  ASSERT_THAT(names, base::testing::IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"diag", "routes.json", "service.json", "service.log", "service.log.1"}));
  for (const auto& n : *names) {
    EXPECT_FALSE(base::Stat(at(n.c_str())).has_value()) << n;
    EXPECT_EQ(setAside(data, n).size(), 1u) << n;
  }
  // The folder was moved whole, its content untouched; nothing behind a link was reached.
  ASSERT_EQ(setAside(data, "diag").size(), 1u);
  EXPECT_EQ(*base::ReadFile(base::Join(setAside(data, "diag")[0], "journal")), "theirs");
  EXPECT_EQ(*base::ReadFile(base::Join(victim, "keep")), "x");
  EXPECT_TRUE(base::Stat("/etc/hostname").has_value());
  EXPECT_TRUE(base::Stat(at("desired.json")).has_value());
  EXPECT_EQ(statOf(at("state")).st_uid, 1000u);
  EXPECT_TRUE(base::Stat(at("old.foreign-1")).has_value());
  // A second start finds nothing more to set aside.
  EXPECT_EQ(removeForeignFiles(data)->size(), 0u);

  // The journal's folder is made afresh as ours; a link in its place is refused.
  auto diag = EnsureDiagDir(data);
  ASSERT_THAT(diag, base::testing::IsOk());
  EXPECT_EQ(statOf(*diag).st_uid, 0u);
  EXPECT_EQ(statOf(*diag).st_mode & 07777, 0755u);
  ASSERT_TRUE(base::Remove(*diag));
  ASSERT_EQ(::symlink(victim.c_str(), diag->c_str()), 0);
  EXPECT_FALSE(EnsureDiagDir(data).has_value());
  EXPECT_EQ(statOf(victim).st_mode & 07777, 0755u);
}

// Whoever made the state directory before the service took it over may have left an identity
// of their own making (its key known to them) or a link out: what another account owns is set
// aside, and what is inside it stays as it was.
TEST(DataDir, ForeignStateFilesAreSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  std::string state = base::Join(r.path, "state");
  ASSERT_TRUE(base::Mkdir(state, 0777));
  Own(state, 1000);
  std::string identity = base::Join(state, "identity.json");
  ASSERT_TRUE(base::WriteFile(identity, "{}", 0644));
  Own(identity, 1000);
  std::string sub = base::Join(state, "servers");
  ASSERT_TRUE(base::Mkdir(sub, 0777));
  ASSERT_TRUE(base::WriteFile(base::Join(sub, "x.json"), "{}", 0644));
  Own(sub, 1000);
  ASSERT_EQ(::symlink("/etc/hostname", base::Join(state, "doors.json").c_str()), 0);
  std::string adopted = base::Join(state, "adopted.json");
  ASSERT_TRUE(base::WriteFile(adopted, "{}", 0600));  // ours: stays

  std::vector<std::string> names;
  auto got = EnsureStateDir(r.path, &names);
  ASSERT_THAT(got, base::testing::IsOk());
  EXPECT_EQ(statOf(state).st_uid, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"doors.json", "identity.json", "servers"}));
  EXPECT_FALSE(base::Stat(identity).has_value());
  EXPECT_FALSE(base::Stat(sub).has_value());
  ASSERT_EQ(setAside(state, "servers").size(), 1u);
  EXPECT_TRUE(base::Stat(base::Join(setAside(state, "servers")[0], "x.json")).has_value());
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
