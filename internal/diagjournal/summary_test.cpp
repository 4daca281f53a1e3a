#include "internal/diagjournal/summary.h"

#include "internal/base/testing.h"
#include "internal/diagjournal/ids.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace summary_test {

AttemptRecord Record(int n) {
  AttemptRecord r;
  r.attempt_id = "at_abcdefghijklmnopq" + std::string(1, static_cast<char>('a' + n % 26)) + "st";
  r.attempt_id = r.attempt_id.substr(0, 23);
  r.fingerprint.outcome = "FAILED";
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
  r.header = Header{"windows", "2.0.8", 20008, "10.0.19045", "user", "", "manual", "de", 0};
  Event start;
  start.stage = "ATTEMPT_START";
  start.wall_time_coarse = "2026-03-07T14:05Z";
  Event ret;
  ret.stage = "PLACE_RETURN";
  ret.detail = "held";
  Event conn;
  conn.stage = "CONNECTED";
  conn.path = Path{};
  conn.path->outside_place = true;
  conn.path->region = "nl";
  conn.wall_time_coarse = "2026-03-07T14:06Z";
  r.events = {start, ret, conn};
  Fingerprint& fp = r.fingerprint;
  fp.outcome = "TUNNEL_UP_NO_CARRY";
  fp.final_failure = "TUNNEL_UP_NO_CARRY";
  fp.total_ms = 12'340;
  fp.session_ms = 90'000;
  fp.network_kind = "cellular";
  fp.carrier = "MTS";
  fp.carrier_code = "25001";
  fp.ip_family = "v6";
  fp.clat = true;
  fp.validated = false;
  fp.network_changes = 2;
  fp.config_revision = 42;
  fp.trial_state = "staged";
  fp.config_source = "door";
  fp.config_doc_age = "future";
  fp.ladder_digest = "0123456789abcdef";
  fp.ladder_rungs = 5;
  fp.candidate_count = 3;
  fp.v2_ran = true;
  fp.v2_eligible = 2;
  fp.v2_to_ladder = true;
  fp.device_clock = true;
  fp.clock_skew_s = -7200;
  fp.plan_stop = "restricted_recent";
  fp.plan_memory = {"restricted_recent", "held"};
  fp.plan_held = 2;
  fp.session_end = "unrecorded";
  fp.tunnel_up = true;
  CandidateFP c;
  c.index = 1;
  c.source = "ladder";
  c.transport = "xray";
  c.port = 443;
  c.via = "relay";
  c.tcp_ms = 40;
  c.failure_class = "TLS_TIMEOUT";
  c.furthest = "TCP_END";
  c.duration_ms = 12'340;
  fp.candidates = {c};
  const std::string id = ShortID(r.attempt_id);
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
  r.header->mode = "auto";
  got = attemptSummary("", r);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("Place:"); }), 0);
}

TEST(Summary, ListLimits) {
  std::vector<AttemptRecord> records;
  for (int i = 0; i < 23; ++i) records.push_back(Record(i));
  records[1].withheld = true;
  for (int i = 0; i < 30; ++i) records[0].fingerprint.candidates.push_back(CandidateFP{});
  auto lines = summaryLines(records, 20);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "(3 older attempt(s) in the structured part)");
  EXPECT_EQ(lines[0], "Attempt: " + ShortID(records[0].attempt_id)) << "no header, no more";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  \u2026 6 more candidate(s)"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Attempt: " + ShortID(records[1].attempt_id) + " (withheld by the privacy check)"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  24. "); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  25. "); }), 0);
}

}  // namespace
}  // namespace numir::diagjournal
