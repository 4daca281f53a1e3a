#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/diagjournal/ids.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace diag_test {

using testutil::TempDir;

// The journal's lines as text, for what an attempt was stamped with.
std::string Journal(const TempDir& dir) { return base::ReadFile(dir.Join("attempts.jsonl")).value_or(""); }

// The diagnostics state is the process's: one case walks it from before the first open.
TEST(Diagnostics, FromNoJournalThroughTwoOpens) {
  const std::string id = diagjournal::NewAttemptID();
  EXPECT_EQ(DiagBeginLinked(id, "user", ""), "no journal");
  EXPECT_EQ(DiagEventJSON(id, R"({"stage":"TCP_START"})"), "no journal");
  EXPECT_EQ(DiagExportJSON(), R"({"error":{"message":"diagnostics: no journal is open","reason":"error"}})");

  TempDir first, second;
  // A failed open leaves the process without a journal.
  ASSERT_TRUE(base::WriteFile(first.Join("file"), "x", 0600));
  EXPECT_NE(DiagOpen(first.Join("file"), "windows", "service", "2.0.8", 0, "10.0.19045"), "");
  EXPECT_EQ(DiagBeginLinked(id, "user", ""), "no journal");

  // "App" is not one of the three words.
  ASSERT_EQ(DiagOpen(first.path(), "windows", "App", "2.0.8", 0, "10.0.19045"), "");
  // A parent id with the digit 1 is not an attempt id and is dropped; the attempt begins.
  const std::string bad_parent = "at_" + std::string(19, 'a') + "1";
  EXPECT_EQ(DiagBeginLinked(id, "user", bad_parent), "");
  EXPECT_EQ(DiagEventJSON(id, R"({"stage":"TCP_START"})"), "");
  EXPECT_EQ(DiagEventJSON(id, R"({"stage":"TCP_END","origin":"tunnel"})"), "");
  std::string lines = Journal(first);
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr(bad_parent)));
  EXPECT_THAT(lines, ::testing::HasSubstr(R"("stage":"TCP_START","origin":"core")"));
  EXPECT_THAT(lines, ::testing::HasSubstr(R"("stage":"TCP_END","origin":"tunnel")"));
  EXPECT_THAT(DiagEventJSON(id, R"({"stage":"TCP_START","bogus":1})"), ::testing::HasSubstr("unknown field"));

  // The second open takes every later attempt; a good parent id is kept.
  ASSERT_EQ(DiagOpen(second.path(), "windows", "service", "2.0.8", 0, "10.0.19045"), "");
  const std::string child = diagjournal::NewAttemptID();
  EXPECT_EQ(DiagBeginLinked(child, "retry", id), "");
  EXPECT_EQ(DiagEventJSON(child, R"({"stage":"TCP_START"})"), "");
  EXPECT_THAT(Journal(second), ::testing::HasSubstr("\"parentAttemptId\":\"" + id + "\""));
  EXPECT_THAT(Journal(second), ::testing::HasSubstr(R"("origin":"service")"));
  EXPECT_THAT(Journal(first), ::testing::Not(::testing::HasSubstr(child)));

  std::string bundle = DiagExportJSON();
  EXPECT_THAT(bundle, ::testing::HasSubstr("numir.diagnostics"));
  EXPECT_THAT(bundle, ::testing::HasSubstr(R"("readFrom": "running_build")"));
  EXPECT_THAT(bundle, ::testing::HasSubstr(R"("coreVersion": "2.0.8")"));
}

TEST(Diagnostics, ScanStringJoinsTheRules) {
  EXPECT_EQ(DiagScanString("", "nothing to see"), "");
  EXPECT_EQ(DiagScanString("", "1.2.3.4 and a@b"), "ipv4,email");
}

}  // namespace diag_test
}  // namespace numir::mobile
