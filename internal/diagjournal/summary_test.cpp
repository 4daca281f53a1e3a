#include "internal/diagjournal/summary.h"

#include "internal/base/testing.h"
#include "internal/diagjournal/ids.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace summary_test {

AttemptRecord Record(int n) {
  AttemptRecord r;
  r.AttemptID = "at_abcdefghijklmnopq" + std::string(1, static_cast<char>('a' + n % 26)) + "st";
  r.AttemptID = r.AttemptID.substr(0, 23);
  r.Fingerprint.Outcome = "FAILED";
  return r;
}

TEST(Summary, SkewWords) {
  struct Case {
    int64_t s;
    std::string want;
  } cases[] = {{90, "90 s"}, {119, "119 s"}, {120, "2 min"}, {7199, "119 min"}, {7200, "2 h"},
               {172799, "47 h"}, {172800, "2 days"}};
  for (const Case& c : cases) EXPECT_EQ(skewWords(c.s), c.want) << c.s;
}

TEST(Summary, OneAttemptLineByLine) {
  AttemptRecord r = Record(1);
  r.Header = Header{"windows", "2.0.8", 20008, "10.0.19045", "user", "", "manual", "de", 0};
  Event start;
  start.stage = "ATTEMPT_START";
  start.wallTimeCoarse = "2026-03-07T14:05Z";
  Event ret;
  ret.stage = "PLACE_RETURN";
  ret.detail = "held";
  Event conn;
  conn.stage = "CONNECTED";
  conn.path = Path{};
  conn.path->outsidePlace = true;
  conn.path->region = "nl";
  conn.wallTimeCoarse = "2026-03-07T14:06Z";
  r.Events = {start, ret, conn};
  Fingerprint& fp = r.Fingerprint;
  fp.Outcome = "TUNNEL_UP_NO_CARRY";
  fp.FinalFailure = "TUNNEL_UP_NO_CARRY";
  fp.TotalMs = 12'340;
  fp.SessionMs = 90'000;
  fp.NetworkKind = "cellular";
  fp.Carrier = "MTS";
  fp.CarrierCode = "25001";
  fp.IPFamily = "v6";
  fp.CLAT = true;
  fp.Validated = false;
  fp.NetworkChanges = 2;
  fp.ConfigRevision = 42;
  fp.TrialState = "staged";
  fp.ConfigSource = "door";
  fp.ConfigDocAge = "future";
  fp.LadderDigest = "0123456789abcdef";
  fp.LadderRungs = 5;
  fp.CandidateCount = 3;
  fp.V2Ran = true;
  fp.V2Eligible = 2;
  fp.V2ToLadder = true;
  fp.DeviceClock = true;
  fp.ClockSkewS = -7200;
  fp.PlanStop = "restricted_recent";
  fp.PlanMemory = {"restricted_recent", "held"};
  fp.PlanHeld = 2;
  fp.SessionEnd = "unrecorded";
  fp.TunnelUp = true;
  CandidateFP c;
  c.Index = 1;
  c.Source = "ladder";
  c.Transport = "xray";
  c.Port = 443;
  c.Via = "relay";
  c.TCPMs = 40;
  c.FailureClass = "TLS_TIMEOUT";
  c.Furthest = "TCP_END";
  c.DurationMs = 12'340;
  fp.Candidates = {c};
  const std::string id = ShortID(r.AttemptID);
  const std::vector<std::string> want = {
      "Attempt: " + id + " (user \u00b7 windows 2.0.8 build 20008 \u00b7 OS 10.0.19045)",
      "Started: 2026-03-07T14:05Z",
      "Network: cellular \u00b7 carrier: MTS (25001) \u00b7 IP: v6 (IPv6-only, IPv4 via 464XLAT) \u00b7 not validated by "
      "the OS \u00b7 changed 2 time(s) during the attempt",
      "Config revision: 42 (staged, door) \u00b7 issued AFTER this phone's clock \u00b7 ladder of 5 rungs (digest in "
      "the fingerprint) \u00b7 candidates: 3",
      "Place: de (chosen) \u00b7 return to the place ordered (held) \u00b7 connected OUTSIDE it via nl",
      "Device clock: this phone's date and time are 2 h BEHIND the service's \u2014 configurations do not verify "
      "(CLOCK_BEHIND)",
      "V2: ran, 2 eligible, no winner, fell back to ladder",
      "Final result: TUNNEL_UP_NO_CARRY \u00b7 TUNNEL_UP_NO_CARRY \u00b7 total 12.3 s \u00b7 session 90.0 s \u00b7 "
      "planner stop: restricted_recent (nothing dialled \u2014 this phone's recent verdict on this network)",
      "Session ended without a record (the app process ended or the phone was off); last record "
      "2026-03-07T14:06Z; next attempt started 2026-03-08T09:00Z",
      "  1. xray :443 via relay [ladder] \u2014 TCP 40 ms \u2014 TLS_TIMEOUT \u2014 reached TCP_END (12.3 s)",
      "Fallbacks: 0 \u00b7 config charged: NO \u00b7 config verdict: none \u00b7 tunnel up: YES \u00b7 carry: NO "
      "\u00b7 planner memory: restricted_recent, held (2 held at the start)",
  };
  auto got = attemptSummary("2026-03-08T09:00Z", r);
  EXPECT_EQ(got, want);
  for (const std::string& line : got) {
    EXPECT_TRUE(ScanString("summary", line).empty()) << line;
  }
  // The place line is for the manual mode only.
  r.Header->mode = "auto";
  got = attemptSummary("", r);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("Place:"); }), 0);
}

TEST(Summary, ListLimits) {
  std::vector<AttemptRecord> records;
  for (int i = 0; i < 23; ++i) records.push_back(Record(i));
  records[1].Withheld = true;
  for (int i = 0; i < 30; ++i) records[0].Fingerprint.Candidates.push_back(CandidateFP{});
  auto lines = summaryLines(records, 20);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "(3 older attempt(s) in the structured part)");
  EXPECT_EQ(lines[0], "Attempt: " + ShortID(records[0].AttemptID)) << "no header, no more";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  \u2026 6 more candidate(s)"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Attempt: " + ShortID(records[1].AttemptID) + " (withheld by the privacy check)"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  24. "); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  25. "); }), 0);
}

}  // namespace
}  // namespace numir::diagjournal
