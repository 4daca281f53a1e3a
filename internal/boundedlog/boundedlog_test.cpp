#include "internal/boundedlog/boundedlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/base/privdir.h"
#include "internal/base/testing.h"

namespace boundedlog_test {

using namespace numir;
using base::testing::ErrIs;
using base::testing::IsOk;

class Dir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "boundedlog-*");
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
  }
  void TearDown() override {
    base::SetOSFaultHookForTesting({});
    (void)base::RemoveAll(dir_);  // best effort
  }
  std::string P(std::string_view name) const { return base::Join(dir_, name); }
  static std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r ? *r : "<missing>";
  }
  std::string dir_;
};

TEST_F(Dir, RotationOrder) {
  // path.1..path.3 exist: the old .3 goes, .2 becomes .3, .1 becomes .2, the current file .1.
  std::string path = P("service.log");
  for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"service.log.1", "one"}, {"service.log.2", "two"}, {"service.log.3", "three"}}) {
    ASSERT_THAT(base::WriteFile(P(name), text, 0600), IsOk());
  }
  auto w = boundedlog::Open(path, 100, 3);
  ASSERT_THAT(w, IsOk());
  ASSERT_THAT((*w)->Write(std::string(60, 'a')), IsOk());
  ASSERT_THAT((*w)->Write(std::string(40, 'b')), IsOk());  // exactly the bound: no rotation
  EXPECT_EQ(Read(path), std::string(60, 'a') + std::string(40, 'b'));
  ASSERT_THAT((*w)->Write("c"), IsOk());
  EXPECT_EQ(Read(path), "c");
  EXPECT_EQ(Read(path + ".1"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Read(path + ".2"), "one");
  EXPECT_EQ(Read(path + ".3"), "two");
  EXPECT_EQ((*w)->Files(), (std::vector<std::string>{path, path + ".1", path + ".2", path + ".3"}));

  // An over-long write rotates first, even out of a file holding one byte, and lands whole.
  ASSERT_THAT((*w)->Write(std::string(250, 'L')), IsOk());
  EXPECT_EQ(Read(path), std::string(250, 'L'));
  EXPECT_EQ(Read(path + ".1"), "c");
  ASSERT_THAT((*w)->Write("d"), IsOk());
  EXPECT_EQ(Read(path), "d");
  EXPECT_EQ(Read(path + ".1"), std::string(250, 'L'));
  EXPECT_EQ(Read(path + ".3"), std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(Dir, OpenAndClose) {
  EXPECT_THAT(boundedlog::Open(""), ErrIs(boundedlog::ErrNoPath));
  // The directory is made; an existing 1.9 MiB file rotates at the first write past 2 MiB.
  std::string path = base::Join({dir_, "a", "b", "service.log"});
  ASSERT_THAT(base::MkdirAll(base::Dir(path), 0700), IsOk());
  ASSERT_THAT(base::WriteFile(path, std::string(1992294, 'x'), 0600), IsOk());
  auto w = boundedlog::Open(path);
  ASSERT_THAT(w, IsOk());
  ASSERT_THAT((*w)->Write(std::string(2097152 - 1992294, 'y')), IsOk());
  EXPECT_FALSE(base::Stat(path + ".1"));
  ASSERT_THAT((*w)->Write("z"), IsOk());
  EXPECT_EQ(Read(path), "z");
  ASSERT_THAT((*w)->Close(), IsOk());
  auto after = (*w)->Write("dropped");
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(*after, 7u);
  EXPECT_EQ(Read(path), "z");
  ASSERT_THAT((*w)->Close(), IsOk());

  auto fresh = boundedlog::Open(base::Join({dir_, "new", "deeper", "x.log"}));
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE(base::Stat(base::Join({dir_, "new", "deeper", "x.log"})));
}

TEST_F(Dir, LineFormatAndCleaning) {
  base::ManualClock clock(base::Time::Date(2025, 2, 1, 9, 5, 3, 7000000));
  std::string path = P("service.log");
  auto w = boundedlog::Open(path, 0, 0, &clock);
  ASSERT_THAT(w, IsOk());
  (*w)->Line("ipc: connect from a admin caller (x)");
  // A caller's text cannot make a line of its own, nor a line too long to read.
  (*w)->Line("a\nb\r\x7f\xE2\x80\xA8" "c\xFF" "d");
  (*w)->Line(std::string(5000, 'q'));
  std::string want = "2025-02-01T09:05:03.007Z ipc: connect from a admin caller (x)\n"
                     "2025-02-01T09:05:03.007Z a?b???c\xEF\xBF\xBD" "d\n"
                     "2025-02-01T09:05:03.007Z " + std::string(4096, 'q') + "\xE2\x80\xA6\n";
  EXPECT_EQ(Read(path), want);
  EXPECT_EQ(boundedlog::logSafe("\xE2\x80\xA9\t\x01ok"), "???ok");
}

TEST_F(Dir, HeldFileIsBoundedAndDropsAreCounted) {
  std::string path = P("service.log");
  bool hold = true;
  base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view p) -> base::Error {
    if (hold && op == "rename" && p == path) return base::NewError("the file is in use");
    return {};
  });
  base::ManualClock clock(base::Time::Date(2025, 2, 1, 0, 0, 0));
  auto w = boundedlog::Open(path, 100, 3, &clock);
  ASSERT_THAT(w, IsOk());
  const std::string line(25, 'x');
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    if (!(*w)->Write(line)) ++refused;
  }
  auto info = base::Stat(path);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->size, 200);  // twice the bound, then nothing more
  EXPECT_EQ(refused, 32);
  EXPECT_EQ((*w)->Dropped(), 32);
  EXPECT_THAT((*w)->Write(line), ErrIs(boundedlog::ErrFull));

  hold = false;
  ASSERT_THAT((*w)->Write("next\n"), IsOk());
  EXPECT_EQ(Read(path),
            "2025-02-01T00:00:00.000Z boundedlog: 33 lines were dropped while the log could not be rotated\n"
            "next\n");
  EXPECT_EQ((*w)->Dropped(), 0);
  EXPECT_EQ(Read(path + ".1").size(), 200u);
}

TEST_F(Dir, FailedRotationKeepsTheHistoryWithoutAGap) {
  // A reader holds one file of the rotation without sharing delete; every write past the bound
  // retries. Whichever rename fails, the older files keep their order and lose at most the
  // oldest (which the rotation drops anyway), and the rotation goes through once it is let go.
  struct Case {
    std::string held;  // the source of the rename that fails
    std::string third;  // service.log.3 while it fails
  };
  for (const Case& c : std::vector<Case>{{"service.log", "three"},
                                         {"service.log.2", "<missing>"},
                                         {"service.log.1", "<missing>"},
                                         {"service.log.rotating", "<missing>"}}) {
    SCOPED_TRACE(c.held);
    std::string path = P("service.log");
    (void)base::RemoveAll(dir_);  // a fresh directory per case
    ASSERT_THAT(base::MkdirAll(dir_, 0700), IsOk());
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"service.log", std::string(90, 'c')}, {"service.log.1", "one"}, {"service.log.2", "two"}, {"service.log.3", "three"}}) {
      ASSERT_THAT(base::WriteFile(P(name), text, 0600), IsOk());
    }
    bool hold = true;
    const std::string held = P(c.held);
    int tries = 0;  // the file set aside fails its move to .1 and may move back
    base::SetOSFaultHookForTesting([&](std::string_view op, std::string_view p) -> base::Error {
      if (!hold || op != "rename" || p != held) return {};
      if (c.held == "service.log.rotating" && tries++ % 2 == 1) return {};
      return base::NewError("the file is in use");
    });
    auto w = boundedlog::Open(path, 100, 3);
    ASSERT_THAT(w, IsOk());
    std::string want(90, 'c');
    for (int i = 0; i < 7; ++i) {  // each one past the bound, none past twice it
      ASSERT_THAT((*w)->Write(std::string(10, 'a' + i)), IsOk());
      want += std::string(10, 'a' + i);
    }
    EXPECT_EQ(Read(path), want);
    EXPECT_EQ(Read(path + ".1"), "one");
    EXPECT_EQ(Read(path + ".2"), "two");
    EXPECT_EQ(Read(path + ".3"), c.third);
    EXPECT_FALSE(base::Stat(path + ".rotating"));

    hold = false;
    ASSERT_THAT((*w)->Write("next"), IsOk());
    EXPECT_EQ(Read(path), "next");
    EXPECT_EQ(Read(path + ".1"), want);
    EXPECT_EQ(Read(path + ".2"), "one");
    EXPECT_EQ(Read(path + ".3"), "two");
    ASSERT_THAT((*w)->Close(), IsOk());
    base::SetOSFaultHookForTesting({});
  }
}

TEST_F(Dir, ARotationCutShortIsFinishedByTheNext) {
  // Killed between its renames, a rotation leaves the old current file set aside; whichever
  // rename it reached, the next rotation puts it where it belongs, newer than every other.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // what the kill left
    std::string one, two, three;                                // after the next rotation
  };
  const std::string cur(60, 'c');
  for (const Case& c : std::vector<Case>{
           {"before the shift", {{"service.log.rotating", "old"}, {"service.log.1", "one"}, {"service.log.2", "two"},
                                 {"service.log.3", "three"}}, cur, "old", "one"},
           {"during the shift", {{"service.log.rotating", "old"}, {"service.log.1", "one"}, {"service.log.3", "two"}},
            cur, "old", "one"},
           {"after the shift", {{"service.log.rotating", "old"}, {"service.log.2", "one"}, {"service.log.3", "two"}},
            cur, "old", "one"},
       }) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(dir_);
    ASSERT_THAT(base::MkdirAll(dir_, 0700), IsOk());
    for (const auto& [name, text] : c.files) ASSERT_THAT(base::WriteFile(P(name), text, 0600), IsOk());
    std::string path = P("service.log");
    auto w = boundedlog::Open(path, 100, 3);
    ASSERT_THAT(w, IsOk());
    ASSERT_THAT((*w)->Write(cur), IsOk());
    ASSERT_THAT((*w)->Write(std::string(50, 'n')), IsOk());
    EXPECT_EQ(Read(path), std::string(50, 'n'));
    EXPECT_EQ(Read(path + ".1"), c.one);
    EXPECT_EQ(Read(path + ".2"), c.two);
    EXPECT_EQ(Read(path + ".3"), c.three);
    EXPECT_FALSE(base::Stat(path + ".rotating"));
    ASSERT_THAT((*w)->Close(), IsOk());
  }
}

#ifdef _WIN32
TEST_F(Dir, OnlySystemAndAdministratorsMayOpenTheLog) {
  std::string path = P("service.log");
  auto w = boundedlog::Open(path);
  ASSERT_THAT(w, IsOk());
  auto acl = base::ReadDirAccess(path);
  ASSERT_THAT(acl, IsOk());
  ASSERT_THAT(base::WriteFile(P("plain"), "", 0600), IsOk());
  auto plain = base::ReadDirAccess(P("plain"));
  ASSERT_THAT(plain, IsOk());
  if (!acl->protectedList && acl->entries.size() == plain->entries.size()) {
    // Wine without stored file descriptors reports its default list whatever was set.
    GTEST_SKIP() << "this system keeps no access list on files";
  }
  EXPECT_TRUE(acl->protectedList);
  std::vector<std::string> sids;
  for (const auto& e : acl->entries) {
    EXPECT_TRUE(e.allow);
    sids.push_back(e.sid);
  }
  EXPECT_THAT(sids, ::testing::UnorderedElementsAre("S-1-5-18", "S-1-5-32-544"));
}
#endif

}  // namespace boundedlog_test
