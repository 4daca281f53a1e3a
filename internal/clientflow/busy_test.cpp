/*
 * Checks the busy hold from header parsing to the stored note, with fixed instants passed as now
 * so that no test waits or depends on the real clock. The first tests call the free functions
 * alone; the later ones go through a Client on a temporary directory, compare the exact file and
 * log text, and feed hand-written notes to the reader. Two client ids pin the spread at its lowest
 * and highest fraction, which makes each expected wait an exact number.
 */
#include "internal/clientflow/busy.h"

#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace busy_test {

using base::Second;
using door::testutil::T;
using testutil::TempDir;

// Client ids whose FNV-1a hash is 0 and 499 modulo 500.
constexpr std::string_view kNoFraction = "dev-142";
constexpr std::string_view kTopFraction = "dev-194";

// The three date rows spell the same instant, 10:01:30, in the three HTTP date forms, so each
// gives 90 s from a now of 10:00:00. A date at or before now gives zero, as do text and decimals
// that are neither a whole number nor a date.
TEST(IssuerBusy, RetryAfterForms) {
  const base::Time now = T("2026-05-01T10:00:00Z");
  struct Case {
    std::optional<std::string> value;  // absent: no header at all
    base::Duration want;
  } cases[] = {
      {std::nullopt, base::Duration(0)},
      {"", base::Duration(0)},
      {"  ", base::Duration(0)},
      {"5", 5 * Second},
      {" 120 ", 120 * Second},
      {"-5", base::Duration(0)},
      {"99999999999999999999999", base::kMaxDuration},
      {"Fri, 01 May 2026 10:01:30 GMT", 90 * Second},
      {"Friday, 01-May-26 10:01:30 GMT", 90 * Second},
      {"Fri May  1 10:01:30 2026", 90 * Second},
      {"Fri, 01 May 2026 09:59:00 GMT", base::Duration(0)},
      {"Fri, 01 May 2026 10:00:00 GMT", base::Duration(0)},
      {"soon", base::Duration(0)},
      {"1.5", base::Duration(0)},
  };
  for (const auto& c : cases) {
    base::http::Header h;
    if (c.value) h.Set("Retry-After", *c.value);
    // A row without a value passes a null header, which is a different path from the row whose
    // header is present but empty.
    EXPECT_EQ(retryAfterOf(c.value ? &h : nullptr, now), c.want) << c.value.value_or("<none>");
  }
}

// With the top fraction of 499 thousandths, 90 s gains 44.91 s and becomes 134.91 s. 7200 s is
// first cut to 600 s and then gains 299.4 s, giving 899.4 s, which stays under kBusyMaxSpan; a
// longer result would make the reader reject the device's own note.
TEST(IssuerBusy, WaitIsClampedAndSpreadByClientID) {
  struct Case {
    base::Duration retry;
    std::string_view id;
    base::Duration want;
  } cases[] = {
      {base::Duration(0), kNoFraction, 30 * Second},
      {5 * Second, kNoFraction, 30 * Second},
      {90 * Second, kNoFraction, 90 * Second},
      {7200 * Second, kNoFraction, 600 * Second},
      {base::kMaxDuration, kNoFraction, 600 * Second},
      {5 * Second, kTopFraction, 44970 * base::Millisecond},
      {7200 * Second, kTopFraction, 899400 * base::Millisecond},
      {90 * Second, kTopFraction, 134910 * base::Millisecond},
  };
  for (const auto& c : cases) EXPECT_EQ(busyWait(c.retry, c.id), c.want) << c.retry.String() << " " << c.id;
}

TEST(IssuerBusy, ErrorTextsAndUntilThroughWrapping) {
  // The text holds no reason code, so busyFrom has to fall back to "rate-limited".
  const base::Error cause = base::NewError("https://d1/v1/clientgen/challenge: HTTP 429 slow down");
  base::http::Header h;
  h.Set("Retry-After", "45");
  BusyError b = busyFrom("challenge", cause, &h, T("2026-05-01T10:00:00Z"));
  EXPECT_EQ(b.Step, "challenge");
  EXPECT_EQ(b.Reason, "rate-limited");
  EXPECT_EQ(b.RetryAfter, 45 * Second);
  EXPECT_EQ(b.Text(), "challenge: https://d1/v1/clientgen/challenge: HTTP 429 slow down");
  base::Error wrapped = base::Errorf("sync: %w", b.AsError());
  // The cause must stay reachable through both layers, the outer wrapping and the BusyError.
  EXPECT_TRUE(base::Is(wrapped, cause));
  EXPECT_FALSE(BusyUntil(wrapped).second);  // not recorded yet
  EXPECT_FALSE(BusyUntil(base::Error()).second);
  EXPECT_FALSE(BusyUntil(cause).second);
  // Stands in for noteIssuerBusy, which is what sets Until outside this test.
  b.Until = T("2026-05-01T10:01:00Z");
  auto [until, found] = BusyUntil(base::Errorf("sync: %w", b.AsError()));
  EXPECT_TRUE(found);
  EXPECT_EQ(until, b.Until);

  // The code comes from the CodeError payload, since the text "slow" names none, and the null
  // header leaves RetryAfter at zero.
  BusyError coded = busyFrom("fetch", NewCodeError("rate-limited-ip", "slow"), nullptr, T("2026-05-01T10:00:00Z"));
  EXPECT_EQ(coded.Reason, "rate-limited-ip");
  EXPECT_EQ(coded.RetryAfter, base::Duration(0));
}

// ASSERT_TRUE returns from this helper only, so a failed write marks the test as failed but the
// calling test runs on.
void Put(const std::string& path, std::string_view text) { ASSERT_TRUE(base::WriteFile(path, text, 0600)); }

// Follows one note through its life: recorded, read back inside the window, refused at its end,
// and removed.
TEST(IssuerBusy, NoteWrittenHeldAndCleared) {
  TempDir dir;
  std::vector<std::string> lines;
  Client c{clientSettings{.Dir = dir.path(), .Log = [&](const std::string& l) { lines.push_back(l); }}};
  base::http::Header h;
  h.Set("Retry-After", "5");
  // An offset and half a second are used on purpose: the note must hold 10:00:00.5 in UTC with the
  // fraction kept.
  const base::Time now = T("2026-05-01T12:00:00.5+02:00");
  BusyError b = busyFrom("enrol", base::NewError("HTTP 429"), &h, now);
  c.access().noteIssuerBusy(b, kTopFraction, now);
  // Retry-After 5 is raised to 30 s and the top fraction adds 14.97 s, so Until is 10:00:45.47
  // UTC.
  EXPECT_EQ(b.Until, now.Add(44970 * base::Millisecond));
  EXPECT_EQ(*base::ReadFile(dir.Join("issuer-busy.json")),
            R"({"at":"2026-05-01T10:00:00.5Z","until":"2026-05-01T10:00:45.47Z","reason":"rate-limited"})");
#ifndef _WIN32
  EXPECT_EQ(base::Stat(dir.Join("issuer-busy.json"))->mode & 0777, 0600u);
#endif
  // The wait of 44.97 s is cut to whole seconds, not rounded, hence 44s. A single line also shows
  // that the write itself did not fail.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "configuration: door answered \"rate-limited\" (Retry-After 5s); the walk ends here — the other "
                       "doors lead to the same issuer — and this device asks again after 44s"}));

  auto [held, ok] = c.issuerBusyAt(now.Add(10 * Second));
  ASSERT_TRUE(ok);
  EXPECT_EQ(held.Step, "held");
  EXPECT_EQ(held.Until, b.Until);
  // The note does not store Retry-After, so a hold read back from disk has zero here.
  EXPECT_EQ(held.RetryAfter, base::Duration(0));
  // Ten seconds in, 34.97 s remain and are shown as 34s.
  EXPECT_EQ(held.Text(), "the issuer answered \"rate-limited\" 10s ago; this device asks it again in 34s");
  EXPECT_TRUE(c.access().IssuerBusy(now).held);
  // Until itself is already outside the hold, so the device may ask again at that very instant.
  EXPECT_FALSE(c.access().IssuerBusy(b.Until).held);

  lines.clear();
  c.access().clearIssuerBusy();
  c.access().clearIssuerBusy();  // a missing note is no failure
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(c.issuerBusyAt(now).second);
}

// Each row writes a note by hand and reads it at a chosen time. The 901 s row sits exactly on
// kBusyMaxSpan and still holds, while 902 s does not. Rows without a reason show "service-busy",
// and a note that cannot be decoded, including one whose reason is a number, holds nothing.
TEST(IssuerBusy, HoldWindowOfAStoredNote) {
  const base::Time at = T("2026-05-01T10:00:00Z");
  struct Case {
    std::string name, note;
    base::Time now;
    bool held;
    std::string text;
  } cases[] = {
      {"inside", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z","reason":"service-busy"})",
       at.Add(5 * base::Minute), true, "the issuer answered \"service-busy\" 5m0s ago; this device asks it again in 5m0s"},
      {"at its start", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z","reason":"x"})", at, true,
       "the issuer answered \"x\" 0s ago; this device asks it again in 10m0s"},
      {"at its end", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z","reason":"x"})",
       at.Add(10 * base::Minute), false, ""},
      {"clock set back before at", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z"})",
       at.Add(-Second), false, ""},
      {"no reason", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z"})", at.Add(Second), true,
       "the issuer answered \"service-busy\" 1s ago; this device asks it again in 9m59s"},
      {"901 s span", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:15:01Z"})", at.Add(Second), true,
       "the issuer answered \"service-busy\" 1s ago; this device asks it again in 15m0s"},
      {"902 s span", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:15:02Z"})", at.Add(Second), false, ""},
      {"zero at", R"({"at":"0001-01-01T00:00:00Z","until":"2026-05-01T10:10:00Z"})", at, false, ""},
      {"no until", R"({"at":"2026-05-01T10:00:00Z"})", at, false, ""},
      {"damaged", R"({"at":"2026-05-01T10:00:00Z","until":)", at, false, ""},
      {"wrong type", R"({"at":"2026-05-01T10:00:00Z","until":"2026-05-01T10:10:00Z","reason":7})", at, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Client cl{clientSettings{.Dir = dir.path()}};
    Put(dir.Join("issuer-busy.json"), c.note);
    auto [b, held] = cl.issuerBusyAt(c.now);
    EXPECT_EQ(held, c.held);
    // Without a hold the returned record is empty, so its text is compared only for rows that
    // hold.
    if (held) {
      EXPECT_EQ(b.Text(), c.text);
    }
    EXPECT_TRUE(base::Stat(dir.Join("issuer-busy.json")));  // never removed by reading
  }
}

// A failed write or removal reaches the log alone, and the caller still gets a usable Until.
TEST(IssuerBusy, FileErrorsAreLoggedNotReturned) {
  TempDir dir;
  Put(dir.Join("plain"), "x");
  std::vector<std::string> lines;
  Client c{clientSettings{.Dir = dir.Join("plain"),  // a file where the directory should be
                          .Log = [&](const std::string& l) { lines.push_back(l); }}};
  BusyError b = busyFrom("fetch", base::NewError("HTTP 429"), nullptr, T("2026-05-01T10:00:00Z"));
  c.access().noteIssuerBusy(b, kNoFraction, T("2026-05-01T10:00:00Z"));
  // No header means a zero Retry-After, raised to 30 s, and kNoFraction adds nothing.
  EXPECT_EQ(b.Until, T("2026-05-01T10:00:30Z"));
  // The write failure is logged first, then the usual line about the hold.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("configuration: the issuer-busy note could not be written: ")) << lines[0];
  c.access().clearIssuerBusy();
#ifndef _WIN32  // Windows reports a file under a file as not found, which is no failure
  // Elsewhere a path below a plain file fails with an error other than not found, so
  // clearIssuerBusy logs a third line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("configuration: the issuer-busy note could not be removed: ")) << lines[2];
#endif
}

// The rows follow the order of choice in ReasonIn, each one making an earlier source absent, empty
// or too general. In the mixed row "b_c-9!" gives "b_c-9", because the run ends at the first
// character that is not a letter, digit, hyphen or underscore.
TEST(IssuerBusy, ReasonInAndRateLimited) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"none", base::Error(), ""},
      {"code", base::Errorf("walk: %w", NewCodeError("service-busy", "try later")), "service-busy"},
      {"refused code gives way to the text", NewCodeError("refused", "door said reason=service-busy."),
       "service-busy"},
      {"JSON key in the text", base::NewError(R"(HTTP 429 {"error":{"reason":  "rate-limited-ip","x":1}})"),
       "rate-limited-ip"},
      {"reason= wins over the JSON key", base::NewError(R"({"reason":"a"} reason=b_c-9!)"), "b_c-9"},
      {"empty reason= falls through to the JSON key", base::NewError(R"(reason= {"reason":"k"})"), "k"},
      {"JSON key without a string", base::NewError(R"({"reason": 5})"), ""},
      {"refused code with nothing in the text", NewCodeError("refused", "no"), "refused"},
      {"empty code", NewCodeError("", "plain"), ""},
      {"plain text", base::NewError("HTTP 500 busy"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonIn(c.err), c.want) << c.name;

  // White space around a code is ignored, but a capital letter, a missing last letter or a suffix
  // without its hyphen makes it a different code.
  struct Code {
    std::string code;
    bool want;
  } codes[] = {{" rate-limited \n", true}, {"service-busy", true},  {"rate-limited-", true},
               {"rate-limited-ip", true},  {"rate-limitedx", false}, {"rate-limite", false},
               {"", false},                {"Rate-Limited", false}};
  for (const auto& c : codes) EXPECT_EQ(RateLimited(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace numir::clientflow
