/*
 * Pins the vocabulary sizes, the attempt id pattern, the strict decoder and the exact encoded
 * text. Encoded events are compared as whole strings, so a moved field, a renamed key or a changed
 * omission rule fails here even when the JSON would mean the same. Each test builds its own events
 * and none sets the encode fault, so they can run in any order.
 */
#include "internal/diagjournal/event.h"

#include <string>

#include "internal/base/testing.h"

namespace numir::diagjournal {
namespace event_test {

using base::testing::IsOk;

TEST(EventVocabulary, StagesAndTerminals) {
  // The sizes are literal numbers, so adding or removing a word fails until the count here is
  // changed too. The first and last words also pin the ends of the order.
  EXPECT_EQ(Stages().size(), 31u);
  EXPECT_EQ(Stages().front(), "ATTEMPT_START");
  EXPECT_EQ(Stages().back(), "SYNC_RESYNC");
  EXPECT_EQ(FailureClasses().size(), 29u);
  EXPECT_EQ(ProofKinds().size(), 14u);
  EXPECT_EQ(CarryWords().size(), 8u);
  int terminals = 0;
  for (auto s : Stages()) {
    EXPECT_TRUE(IsStage(s));
    // A bool adds 0 or 1. If a terminal word were misspelt and so matched no stage, the sum would
    // fall to 7.
    terminals += IsTerminal(s);
  }
  EXPECT_EQ(terminals, 8);
  for (auto s : {"DORMANT", "CANCELLED", "CONNECTED", "ATTEMPT_END", "CARRY_PROOF", "SYNC_RESYNC",
                 "CONFIG_TRIAL", "DISCONNECTED"}) {
    EXPECT_TRUE(IsTerminal(s)) << s;
  }
  EXPECT_FALSE(IsTerminal("TUNNEL_UP"));
  EXPECT_FALSE(IsStage("attempt_start"));
  EXPECT_TRUE(WatchProofKind("first_carry"));
  EXPECT_FALSE(WatchProofKind("mobile_full_carry"));
  EXPECT_TRUE(SessionProofKind("mobile_full_carry"));
  // "watch" is a valid proof kind, yet it is neither a watch proof nor a session proof.
  EXPECT_FALSE(SessionProofKind("watch"));
}

TEST(EventVocabulary, AttemptIDs) {
  // The base32 alphabet here is a to z and 2 to 7, hence the refusals of 0, 1, 8 and 9. Other rows
  // have 19 or 21 characters after the prefix, a capital letter or a wrong prefix. The one ending
  // in a newline catches a pattern whose end anchor would let a final newline pass.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"at_abcdefghijklmnopqrst", true},  {"at_a234567abcdefghijklm", true},
      {"at_abcdefghijklmnopqrs0", false}, {"at_abcdefghijklmnopqrs1", false},
      {"at_abcdefghijklmnopqrs8", false}, {"at_abcdefghijklmnopqrs9", false},
      {"at_Abcdefghijklmnopqrst", false}, {"at_abcdefghijklmnopqrs", false},
      {"at_abcdefghijklmnopqrstu", false}, {"xx_abcdefghijklmnopqrst", false},
      {"at_abcdefghijklmnopqrst\n", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAttemptID(c.id), c.valid) << c.id;
}

TEST(DecodePlatformEvent, ClearsStampedFields) {
  // Each stamped field has a non-default value in this text, so a forgotten reset shows up below.
  // The word after the closing brace checks that trailing text is tolerated.
  auto e = DecodePlatformEvent(
      R"({"schemaVersion":3,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":9,"elapsedMs":5,)"
      R"("wallTimeCoarse":"2025-01-01T00:00Z","stage":"TCP_START","origin":"app",)"
      R"("header":{"platform":"windows"},"path":{"port":443},"detail":"tcp","elapsedWallMs":7,)"
      R"("elapsedSource":"wall_legacy","t":123,"m":456} trailing)");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->schema_version, 0);
  EXPECT_EQ(e->attempt_id, "");
  EXPECT_EQ(e->event_seq, 0);
  EXPECT_EQ(e->elapsed_ms, 0);
  EXPECT_EQ(e->wall_time_coarse, "");
  EXPECT_EQ(e->elapsed_wall_ms, 0);
  EXPECT_EQ(e->elapsed_source, "");
  EXPECT_EQ(e->t, 0);
  EXPECT_EQ(e->m, 0);
  EXPECT_FALSE(e->header.has_value());
  // What the caller is entitled to say has to survive the reset.
  EXPECT_EQ(e->stage, "TCP_START");
  EXPECT_EQ(e->origin, "app");
  // ASSERT and not EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(e->path.has_value());
  EXPECT_EQ(e->path->port, 443);
  EXPECT_EQ(e->detail, "tcp");
}

TEST(DecodePlatformEvent, Refusals) {
  // An empty error means that only the prefix is checked, which leaves the decoder free in its
  // wording for syntax and type errors. The unknown keys sit at the top level, in a part, in an
  // array element and in a part within a part.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"stage":"X","result":{"bogus":1}})",
       "diagjournal: event: json: unknown field \"bogus\""},
      {R"({"stage":"X","foo":1})", "diagjournal: event: json: unknown field \"foo\""},
      {R"({"config":{"ladder":[{"doorId":"a","x":1}]}})",
       "diagjournal: event: json: unknown field \"x\""},
      {R"({"result":{"checks":{"dnsLeak":"PASS","zz":""}}})",
       "diagjournal: event: json: unknown field \"zz\""},
      {"not json", ""},
      {R"({"path":{"port":"443"}})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = DecodePlatformEvent(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_TRUE(e.error().message().starts_with("diagjournal: event: ")) << e.error().message();
    // The wrapped decoder error must stay reachable as a cause, not just as text in the message.
    EXPECT_FALSE(e.error().causes().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

TEST(DecodePlatformEvent, SizeLimit) {
  std::string head = R"({"stage":"TCP_START","detail":")";
  std::string tail = R"("})";
  // The filler makes up the exact size: head has 31 bytes and tail 2, so 8,159 letters give 8,192.
  // The second text has one letter more and must be refused for its size, although its JSON is
  // well formed.
  std::string exact = head + std::string(8192 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_THAT(DecodePlatformEvent(exact), IsOk());
  std::string over = head + std::string(8193 - head.size() - tail.size(), 'a') + tail;
  auto e = DecodePlatformEvent(over);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "diagjournal: event too large");
}

TEST(EncodeEvent, PlainAndWallLabelled) {
  Event e;
  e.schema_version = 4;
  e.attempt_id = "at_abcdefghijklmnopqrst";
  e.event_seq = 2;
  e.elapsed_ms = 15;
  e.wall_time_coarse = "2025-03-07T14:05Z";
  e.stage = "TCP_END";
  e.t = 1000;
  e.m = 2000;
  // origin, detail and the unset parts leave no trace here, while t and m appear because they are
  // non-zero.
  EXPECT_EQ(EncodeEvent(e).value(),
            R"({"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":2,)"
            R"("elapsedMs":15,"wallTimeCoarse":"2025-03-07T14:05Z","stage":"TCP_END","t":1000,"m":2000})");
  // Naming a source is enough to switch the form: elapsedMs disappears although it is still 15,
  // and elapsedWallMs is written despite being 0.
  e.elapsed_source = "wall_other_boot";
  e.elapsed_wall_ms = 0;
  EXPECT_EQ(EncodeEvent(e).value(),
            R"({"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":2,)"
            R"("wallTimeCoarse":"2025-03-07T14:05Z","stage":"TCP_END",)"
            R"("elapsedSource":"wall_other_boot","t":1000,"m":2000,"elapsedWallMs":0})");
  // With 77 the plain form has elapsedWallMs before elapsedSource, so this case shows that the key
  // is moved to the end and not written twice. Setting t to 0 removes that key alone.
  e.elapsed_wall_ms = 77;
  e.detail = "tcp";
  e.t = 0;
  EXPECT_EQ(EncodeEvent(e).value(),
            R"({"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":2,)"
            R"("wallTimeCoarse":"2025-03-07T14:05Z","stage":"TCP_END","detail":"tcp",)"
            R"("elapsedSource":"wall_other_boot","m":2000,"elapsedWallMs":77})");
}

TEST(EncodeEvent, AlwaysKeysOfParts) {
  Event e;
  e.stage = "ATTEMPT_START";
  // Default parts show which keys are written at zero values. The keys follow Event::JsonFields
  // and not the order of assignment: path is set last here but comes before v2.
  e.header = Header{};
  e.network = Network{};
  e.v2 = V2{};
  e.trial = Trial{};
  e.path = Path{};
  EXPECT_EQ(EncodeEvent(e).value(),
            R"({"schemaVersion":0,"attemptId":"","eventSeq":0,"elapsedMs":0,"wallTimeCoarse":"",)"
            R"("stage":"ATTEMPT_START","header":{"platform":"","appVersion":"","buildNumber":0,)"
            R"("osVersion":"","trigger":""},"network":{"kind":"","carrierAvailable":false,)"
            R"("ipFamily":"","networkEpoch":0,"changedDuringAttempt":false},)"
            R"("path":{"candidateIndex":0},"v2":{"ran":false,"winner":false},)"
            R"("trial":{"reachedDoors":0,"contentEvidence":false,"charged":false}})");
}

TEST(Finding, TextForm) {
  Finding f{"$.attempts[0].events[3].detail", "host_name"};
  EXPECT_EQ(f.String(), "$.attempts[0].events[3].detail: host_name");
}

TEST(DetailReaders, Table) {
  // An empty stop is expected for an unlisted word, a missing second word, "ladder" in second
  // place and a second word that does not start with "stop=".
  struct Case {
    std::string detail, stop;
  } stops[] = {
      {"ladder stop=exhausted", "exhausted"},   {"ladder stop=no_rungs tried=3", "no_rungs"},
      {"ladder stop=bogus", ""},                {"ladder", ""},
      {"walk ladder stop=deadline", ""},        {"ladder why=deadline", ""},
  };
  for (const auto& c : stops) EXPECT_EQ(ladderStopOf(c.detail), c.stop) << c.detail;
  EXPECT_EQ(detailCount("x tried=3 tried=5", "tried"), 3);
  // Five digits are too many, so the first word is skipped and the second one counts.
  EXPECT_EQ(detailCount("tried=12345 tried=7", "tried"), 7);
  EXPECT_EQ(detailCount("tried=x", "tried"), 0);
  // The key must start the word; finding "tried=" inside "retried=4" is not enough.
  EXPECT_EQ(detailCount("retried=4", "tried"), 0);
  EXPECT_EQ(detailCount("tried=9999", "tried"), 9999);
  EXPECT_TRUE(detailHas("ok why=stall", "stall"));
  EXPECT_TRUE(detailHas("stall ok", "stall"));
  // Both words contain "stall" but are longer than an exact match allows, with and without "why=".
  EXPECT_FALSE(detailHas("stalled why=stall2", "stall"));
}

}  // namespace
}  // namespace numir::diagjournal
