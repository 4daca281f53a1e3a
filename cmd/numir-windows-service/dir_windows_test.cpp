// The data directory's file operations on a real Windows file system layer (Wine here): the
// set-aside rename through a handle, and the journal's folder.
#include "cmd/numir-windows-service/dir.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace numir::service {
namespace dir_windows_test {

using base::testing::IsOk;

struct Root {
  std::string path;
  Root() { path = *base::MkdirTemp(base::TempDir(), "datadir-*"); }
  ~Root() { (void)base::RemoveAll(path); }  // best effort: ours alone
};

// A folder moves whole with what is in it, a file moves, and no existing name is replaced.
TEST(SetAside, RenamesTheEntryItselfAndReplacesNothing) {
  Root r;
  std::string dir = base::Join(r.path, "diag");
  ASSERT_THAT(base::Mkdir(dir, 0755), IsOk());
  ASSERT_THAT(base::WriteFile(base::Join(dir, "journal"), "theirs", 0644), IsOk());
  std::string to = base::Join(r.path, "diag.foreign-1");
  ASSERT_THAT(setAsideEntry(dir, to), IsOk());
  EXPECT_FALSE(base::Stat(dir).has_value());
  EXPECT_EQ(*base::ReadFile(base::Join(to, "journal")), "theirs");

  std::string log = base::Join(r.path, "service.log");
  ASSERT_THAT(base::WriteFile(log, "x", 0644), IsOk());
  std::string taken = base::Join(r.path, "service.log.foreign-1");
  ASSERT_THAT(base::WriteFile(taken, "earlier", 0644), IsOk());
  auto refused = setAsideEntry(log, taken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), base::ErrExist)) << refused.error().message();
  EXPECT_EQ(*base::ReadFile(taken), "earlier");
  ASSERT_THAT(setAsideEntry(log, base::Join(r.path, "service.log.foreign-2")), IsOk());
  EXPECT_FALSE(base::Stat(log).has_value());
}

// What this process wrote itself is trusted and stays; the journal's folder is made with the
// data directory's list.
TEST(SetAside, OwnEntriesStayAndTheJournalFolderIsMade) {
  Root r;
  std::string data = base::Join(r.path, "NUMIR");
  ASSERT_THAT(ensureDirSDDL(data, kDataDirSDDL), IsOk());
  ASSERT_THAT(base::WriteFile(base::Join(data, "desired.json"), "{}", 0600), IsOk());
  auto diag = EnsureDiagDir(data);
  ASSERT_THAT(diag, IsOk());
  EXPECT_TRUE(base::Stat(*diag)->is_dir);
  EXPECT_THAT(EnsureDiagDir(data), IsOk());  // again: re-secured in place
  auto names = removeForeignFiles(data);
  ASSERT_THAT(names, IsOk());
  EXPECT_TRUE(names->empty());
}

}  // namespace dir_windows_test
}  // namespace numir::service
