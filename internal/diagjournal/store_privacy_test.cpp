// Identifying texts handed to the journal in every free field of an event never reach
// the file, in any spelling.
#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/journal_testing.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace store_privacy_test {

using base::testing::IsOk;

// The spellings a secret could take in the file: as written, its JSON escape, and (the
// file is compared in lower case) every letter case.
std::vector<std::string> Spellings(const std::string& secret) {
  std::string escaped = *json::Marshal(secret);
  escaped = escaped.substr(1, escaped.size() - 2);
  std::string html = *json::Marshal(secret, json::EncodeOptions{false});
  html = html.substr(1, html.size() - 2);
  return {base::LowerASCII(secret), base::LowerASCII(escaped), base::LowerASCII(html)};
}

class StorePrivacyTest : public JournalTest {};

TEST_F(StorePrivacyTest, SecretsInEveryFreeFieldNeverReachTheFile) {
  const std::vector<std::string> secrets = {
      "203.0.113.7",     "198.51.100.9:8443",     "2001:db8::1",          "fe80::1%eth0",
      "api.example.com", "https://x.example/p?q=1", "www.example.org",    "user@example.org",
      "a.b+c@x.io",      "aa:bb:cc:dd:ee:ff",     "AA-BB-CC-DD-EE-FF",    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx",
      "9f86d081884c7d659a2feaa0c55ad015",         "dGhpcyBpcyBhIHNlY3JldCB0b2tlbg==", "123456789012",
      "+79161234567",    "Иванова",               "dev_9f8a7b6c",         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI",
      "<script>x</script>", "10.0.0.1",
  };
  auto j = OpenJournal();
  int n = 0;
  for (const std::string& s : secrets) {
    const std::string id = Id(++n);
    Header h = UserHeader(s);
    h.place = s;
    h.parent_attempt_id = s;
    h.mode = s;
    ASSERT_THAT(j->Begin(id, s, h), IsOk()) << s;
    Event e = TestEvent("CARRY_PROOF");
    e.origin = s;
    e.detail = "dial " + s + " failed ssid=" + s;
    e.network = Network{s, s, s, true, s, 1, false, {}, {}, {}, {}, {}};
    // A single word of letters is what an operator's name looks like, and the carrier
    // field keeps such names by design; a person's surname cannot be told from one.
    if (s == "Иванова") e.network->carrier = "";
    e.config = Config{};
    e.config->trial_state = s;
    e.config->planner_policy = s;
    e.config->source = s;
    e.config->doc_age = s;
    e.config->ladder = {LadderRung{s, s}};
    e.config->ladder_digest = s;
    e.config->place_order = s;
    e.config->doc_digest = s;
    e.config->verification = s;
    e.path = Path{s, s, s, 443, s, 1, 2, s, s, s, s, false};
    e.result = ResultRec{};
    e.result->failure_class = s;
    e.result->carry_bytes_bucket = s;
    e.result->cancellation_class = s;
    e.result->config_verdict = s;
    e.result->memory_action = s;
    e.result->stage_reached = s;
    e.result->outcome = s;
    e.result->clock_source = s;
    e.result->proof_kind = s;
    e.result->carry_level = s;
    e.result->why = s;
    e.result->checks = CarryChecks{s, s, s, s, s, s, s, s};
    e.v2 = V2{};
    e.v2->not_run_reason = s;
    e.v2->last_good_door = s;
    e.v2->outcome = s;
    e.v2->policy_source = s;
    e.trial = Trial{};
    e.trial->state = s;
    e.trial->kind = s;
    e.trial->result = s;
    ASSERT_THAT(j->Add(id, e), IsOk()) << s;
    Event connected = e;
    connected.stage = "CONNECTED";
    ASSERT_THAT(j->Add(id, connected), IsOk()) << s;
  }
  const std::string file = base::LowerASCII(ReadJournal());
  const std::string marks = base::LowerASCII(ReadPath(MarksPath()));
  for (const std::string& s : secrets) {
    for (const std::string& spelling : Spellings(s)) {
      const size_t at = file.find(spelling);
      EXPECT_EQ(at, std::string::npos) << "journal holds " << spelling << " in "
                                       << (at == std::string::npos ? "" : file.substr(at > 80 ? at - 80 : 0, 160));
      EXPECT_EQ(marks.find(spelling), std::string::npos) << "marks hold " << spelling;
    }
  }
  // What is stored scans clean line by line, once its raw clock readings are gone (they
  // never leave the journal).
  for (const std::string& line : FileLines()) {
    DecodedLine d = LineFile::Decode(line);
    ASSERT_EQ(d.kind, LineKind::kValid) << line;
    d.event.t = 0;
    d.event.m = 0;
    auto f = ScanJSON(EncodeEvent(d.event).value());
    EXPECT_TRUE(f.empty()) << f[0].String() << " in " << line;
  }
  auto read = j->attempts();
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->order.size(), secrets.size());
  EXPECT_EQ(read->corrupt, 0);
}

}  // namespace
}  // namespace numir::diagjournal
