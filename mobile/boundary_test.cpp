/*
 * Checks the boundary's answers that need no control plane, using temporary state directories and
 * a logger that collects lines. One group feeds errors and durations straight to the helpers and
 * compares exact text. The other builds a client on an empty directory, or on one with a written
 * identity, and checks what each call answers and what it leaves on disk. Failures come in two
 * shapes that the tests keep apart: JSON answers wrap the object in an error member, while
 * returned errors carry the inner object alone as their message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "mobile/internal.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace boundary_test {

using testutil::TempDir;

// The rows fix the order in which a reason is chosen: a code carried by the error, then the
// not-registered error, then a reason found in the text, and at last the general word error.
// Wrapping with %w must not hide the first two.
TEST(ErrorObject, MapsAnErrorToItsMessageAndReasonInOrder) {
  const base::Error not_registered = clientflow::ErrNotRegistered;
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // The third row shows the precedence: its text says rate-limited, yet the code
  // transport-disabled is reported. The first shows that a code which is present but empty stays
  // empty and does not fall through to the general word.
  const Case cases[] = {
      {"coded, empty reason", clientflow::NewCodeError("", "the door said no"),
       R"({"error":{"message":"the door said no","reason":""}})"},
      {"coded refused keeps refused", clientflow::NewCodeError("refused", ""),
       R"({"error":{"message":"refused","reason":"refused"}})"},
      {"coded wins over a reason in the text",
       base::Errorf("sync: %w", clientflow::NewCodeError("transport-disabled", "reason=rate-limited")),
       R"({"error":{"message":"sync: reason=rate-limited","reason":"transport-disabled"}})"},
      {"not registered", not_registered,
       R"({"error":{"message":"this device is not registered","reason":"not-registered"}})"},
      {"not registered, wrapped", base::Errorf("profile: %w", not_registered),
       R"({"error":{"message":"profile: this device is not registered","reason":"not-registered"}})"},
      {"reason in the text", base::NewError("door answered 429 reason=rate-limited-hour"),
       R"({"error":{"message":"door answered 429 reason=rate-limited-hour","reason":"rate-limited-hour"}})"},
      {"reason as a JSON member", base::NewError(R"(door: {"reason": "service-busy"})"),
       R"({"error":{"message":"door: {\"reason\": \"service-busy\"}","reason":"service-busy"}})"},
      {"nothing to go on", base::NewError("dial tcp: connection refused"),
       R"({"error":{"message":"dial tcp: connection refused","reason":"error"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundaryError(c.err), c.want) << c.name;
    // The coded error is the inner object alone and keeps no cause.
    base::Error coded = asJSONError(c.err);
    // Dropping the leading {"error": and the last brace turns
    // {"error":{"message":"refused","reason":"refused"}} into
    // {"message":"refused","reason":"refused"}.
    std::string inner = c.want.substr(std::string_view("{\"error\":").size());
    inner.pop_back();
    EXPECT_EQ(coded.message(), inner) << c.name;
    EXPECT_TRUE(coded.causes().empty()) << c.name;
    // Callers of the coded error must read the reason from its text, since matching by identity no
    // longer works on it.
    EXPECT_FALSE(base::Is(coded, not_registered)) << c.name;
  }
}

// firstLine cuts at the newline and also at 160 characters, whichever comes first: 170 characters
// before a newline still give 160.
TEST(Helpers, FirstLineAndDurationText) {
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine(std::string(200, 'x')), std::string(160, 'x'));
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine(std::string(170, 'y') + "\nz"), std::string(160, 'y'));
  // Fractions of a second are dropped, not rounded: 2700 ms gives 2s and 999 ms gives 0s. Larger
  // units appear once reached, so 150 seconds read 2m30s and an hour reads 1h0m0s.
  const std::pair<base::Duration, std::string> durations[] = {
      {45 * base::Second, "45s"},
      {150 * base::Second, "2m30s"},
      {base::Hour, "1h0m0s"},
      {base::Duration(), "0s"},
      {2700 * base::Millisecond, "2s"},
      {999 * base::Millisecond, "0s"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(durationText(d), want) << d.String();
}

TEST(Boundary, AnUnregisteredDeviceAnswersNotRegisteredAndWritesNothing) {
  TempDir dir;
  auto lines = std::make_shared<testutil::Lines>();
  // A chosen place would ask for the catalogue after a sync that succeeded.
  ASSERT_TRUE(base::WriteFile(dir.Join("servers.selection.json"),
                              R"({"id":"loc_abcdefghij","country":"de","at":"2026-01-01T00:00:00Z"})", 0600));
  auto c = NewClient(dir.path(), lines);
  EXPECT_FALSE(c->Registered());
  // The record is the process's: another suite in this process may have filled it.
  const std::string last_before = c->LastDocumentJSON();
  const std::string want_inner = R"({"message":"this device is not registered","reason":"not-registered"})";
  auto st = c->Sync();
  ASSERT_FALSE(st);
  // A returned error holds the inner object; the profile answers below hold the same object inside
  // an error member.
  EXPECT_EQ(st.error().message(), want_inner);
  EXPECT_FALSE(base::Stat(dir.Join(kSyncReachedFile)));
  EXPECT_EQ(c->LastDocumentJSON(), last_before);
  EXPECT_THAT(lines->Joined(), ::testing::Not(::testing::HasSubstr("catalogue")));

  EXPECT_EQ(c->ProfileJSON(0), "{\"error\":" + want_inner + "}");
  auto [profile, doc] = c->WindowsProfileJSON(0);
  EXPECT_EQ(profile, "{\"error\":" + want_inner + "}");
  // The document part stays at its default, so a caller cannot take a failed answer for one about
  // a real generation.
  EXPECT_EQ(doc, WindowsDoc{});
  Client::Ladder ladder = c->WindowsLadderJSON();
  EXPECT_TRUE(ladder.profiles.empty());
  EXPECT_EQ(ladder.error, "{\"error\":" + want_inner + "}");
  EXPECT_EQ(ladder.doc, WindowsDoc{});

  auto applied = c->Applied();
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message(), ::testing::HasSubstr("\"reason\":"));
}

// Zero and negative times both count as no handshake: the call succeeds and reports false, so a
// platform may pass on its raw value without checking it first.
TEST(Boundary, HandshakedWithoutATimeTellsTheCoreNothing) {
  TempDir dir;
  auto c = NewClient(dir.path(), nullptr);
  for (int64_t ms : {int64_t(0), int64_t(-5)}) {
    auto r = c->Handshaked(ms);
    ASSERT_TRUE(r) << ms;
    EXPECT_FALSE(*r);
  }
}

TEST(Boundary, EnrolOnARegisteredDeviceSucceeds) {
  TempDir dir;
  // A written identity is enough to count as registered, so Enrol can succeed here although the
  // test starts no control plane.
  testutil::WriteIdentity(dir.Join("state"));
  auto c = NewClient(dir.Join("state"), nullptr);
  ASSERT_TRUE(c->Registered());
  EXPECT_TRUE(c->Enrol("laptop", "windows"));
}

// A null client still yields a well-formed error object. The delivered paths are compared by their
// opening only, because the door source that follows is not fixed by this test.
TEST(Boundary, JsonAnswersAndTheirFallbacks) {
  TempDir dir;
  auto c = NewClient(dir.path(), nullptr);
  EXPECT_EQ(ClockJSONOf(nullptr), R"({"error":{"message":"clock: no client","reason":"error"}})");
  auto clock = base::json::Parse(ClockJSONOf(c.get()));
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->Find("limitS")->Int64().value_or(0), 300);
  std::string paths = c->DeliveredPathsJSON();
  EXPECT_TRUE(paths.starts_with(R"({"authorities":[],"trust":false,"doorSource":)")) << paths;
  EXPECT_TRUE(base::json::Parse(c->TrialJSON()));
  EXPECT_TRUE(base::json::Parse(c->DoorsJSON()));
  EXPECT_EQ(c->OpenSpans(), "[]");
  std::string stacks = c->ThreadStacks();
  EXPECT_TRUE(stacks.starts_with("threads:\n")) << stacks.substr(0, 80);
  // The dump is capped at 1 << 20, that is 1048576 bytes.
  EXPECT_LE(stacks.size(), size_t(1) << 20);
}

// An empty first argument leaves out its part together with the colon, giving "check first" and
// not "check : first".
TEST(Boundary, CoreLinesReachTheLoggerBehindThePrefix) {
  TempDir dir;
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir.path(), lines);
  c->serversLog("", "first");
  c->serversLog("loc_x", "second");
  EXPECT_EQ(lines->All(), (std::vector<std::string>{"numir: servers: check first", "numir: servers: check loc_x: second"}));
}

}  // namespace boundary_test
}  // namespace numir::mobile
