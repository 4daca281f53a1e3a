/*
 * Checks the line framing against fixed reference lines, then drives journals in a scratch
 * directory and compares the results with the bytes on disk, the events read back and the
 * in-memory index. The fixture's wall_ and mono_ clocks move only when a test advances them, so
 * times can be compared exactly. Several tests change the file behind the journal's back and count
 * on the next operation to refresh the index before it acts. The index view does not refresh by
 * itself, so such tests must run an operation before looking at it.
 */
#include "internal/diagjournal/store.h"

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/crc32.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/diagjournal/journal_testing.h"

namespace numir::diagjournal {
namespace store_test {

using base::testing::IsOk;

// Lines framed by Python's zlib.crc32 ("%08x " % crc32(json)).
constexpr std::string_view kValidLine =
    R"(06bc243b {"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":2,"elapsedMs":1500,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"TCP_START","t":1772892300000,"m":5000})";

// A frame is eight hex digits, a space and the JSON from offset 9. The first cases damage one part
// of the same valid line: substr(8) keeps the space and substr(9) cuts it so that another
// character can take its place. The lines with other JSON carry their own checksum, so the outcome
// depends on their content. A newer schema is foreign, while schema 0 is corrupt.
TEST(LineCodec, DecodesTheFramesAsTheReferenceWrites) {
  struct Case {
    std::string what, line;
    LineKind want;
  } cases[] = {
      {"valid", std::string(kValidLine), LineKind::kValid},
      {"CR LF", std::string(kValidLine) + "\r", LineKind::kValid},
      {"several CRs", std::string(kValidLine) + "\r\r", LineKind::kValid},
      {"upper-case CRC", "06BC243B" + std::string(kValidLine.substr(8)), LineKind::kValid},
      {"wrong CRC", "06bc243c" + std::string(kValidLine.substr(8)), LineKind::kCorrupt},
      {"no space", "06bc243b_" + std::string(kValidLine.substr(9)), LineKind::kCorrupt},
      {"CRC not hex", "06bc24xb" + std::string(kValidLine.substr(8)), LineKind::kCorrupt},
      {"too short", "06bc243b ", LineKind::kCorrupt},
      {"blank", "", LineKind::kCorrupt},
      {"newer schema",
       R"(de96d728 {"schemaVersion":5,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":1600,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"TCP_END"})",
       LineKind::kForeign},
      {"schema 0",
       R"(3351381e {"schemaVersion":0,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":1600,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"TCP_END"})",
       LineKind::kCorrupt},
      {"bad attempt id",
       R"(7ddb3a28 {"schemaVersion":4,"attemptId":"at_ABCDEFGHIJKLMNOPQRST","eventSeq":3,"elapsedMs":0,"wallTimeCoarse":"","stage":"TCP_END"})",
       LineKind::kCorrupt},
      {"unknown stage",
       R"(a4cf7867 {"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":0,"wallTimeCoarse":"","stage":"WARP_DRIVE"})",
       LineKind::kCorrupt},
      {"two JSON values",
       R"(70411e24 {"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":0,"wallTimeCoarse":"","stage":"TCP_END"} {})",
       LineKind::kCorrupt},
      {"unknown key ignored",
       R"(fc2431f6 {"schemaVersion":4,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":4,"elapsedMs":0,"wallTimeCoarse":"","stage":"TCP_END","unknownKey":[1,2]})",
       LineKind::kValid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineFile::Decode(c.line).kind, c.want) << c.what;
  }
  DecodedLine d = LineFile::Decode(kValidLine);
  EXPECT_EQ(d.event.event_seq, 2);
  EXPECT_EQ(d.event.stage, "TCP_START");
  // Our encoder frames the same event byte for byte as the reference did.
  auto line = LineFile::Encode(d.event, 2048);
  ASSERT_THAT(line, IsOk());
  // The decoder takes the line without its line feed and the encoder adds one, hence the extra
  // character here.
  EXPECT_EQ(*line, std::string(kValidLine) + "\n");
}

// The 3000-byte detail alone exceeds the 2048-byte limit. The encoder is expected to shed detail
// and v2 and return a line that fits rather than refuse the event.
TEST(LineCodec, OversizedEventsLoseDetailAndV2ThenAreRefused) {
  Event e = TestEvent("TCP_END");
  e.detail = std::string(3000, 'a');
  e.v2 = V2{};
  e.v2->outcome = "winner";
  auto line = LineFile::Encode(e, 2048);
  ASSERT_THAT(line, IsOk());
  EXPECT_LE(line->size(), 2048u);
  EXPECT_EQ(line->find("aaaa"), std::string::npos);
  EXPECT_EQ(line->find("\"v2\""), std::string::npos);
  // Cuts out the JSON between the 9-byte prefix and the line feed, 10 bytes of framing in all. The
  // checksum must cover this shortened JSON and not the event as it was passed in.
  const std::string js = line->substr(9, line->size() - 10);
  EXPECT_EQ(line->substr(0, 9), base::Sprintf("%08x ", base::CRC32IEEE(js)));
  EXPECT_EQ(line->back(), '\n');

  // Exactly at the limit is allowed; one byte more is not.
  Event small = TestEvent("TCP_END");
  // The limit applies to the whole line: eight checksum digits, the space and the line feed add 10
  // bytes to the JSON.
  const size_t exact = EncodeEvent(small).value().size() + 10;
  EXPECT_THAT(LineFile::Encode(small, static_cast<int64_t>(exact)), IsOk());
  auto refused = LineFile::Encode(small, static_cast<int64_t>(exact) - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "diagjournal: record too large");
}

// The decoder of callers' events reads the first JSON value of the text and ignores what
// follows it: trailing bytes pass without an error.
TEST(PlatformEvent, TrailingBytesAfterTheFirstValueAreIgnored) {
  auto e = DecodePlatformEvent(R"({"stage":"TCP_START","detail":"tcp"} trailing {"stage":"X"})");
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->stage, "TCP_START");
  EXPECT_EQ(e->detail, "tcp");
}

TEST_F(JournalTest, OpensWithTheGivenMetaAndLimits) {
  EXPECT_EQ(OpenWithClocks("", "windows", "1", 1, "10", Limits{}, Clocks()).error().message(),
            "diagjournal: no directory");
  Limits l;
  l.max_attempts = 0;  // every limit takes its default
  l.max_file_bytes = 10;
  // The nested path shows that missing parent directories are created. The platform and the build
  // number are both outside what is accepted, yet opening succeeds and stores them as empty and 0.
  auto j = OpenWithClocks(Sub("a/b"), "plan9", "2.0.8-rc1", 2'000'000'000, "10.0.19045", l, Clocks());
  ASSERT_THAT(j, IsOk());
  EXPECT_EQ((*j)->meta().platform, "");
  EXPECT_EQ((*j)->meta().build_number, 0);
  // The 10 bytes asked for are gone: the zero max_attempts brought back the full defaults.
  EXPECT_EQ((*j)->limits().max_file_bytes, 2 * 1024 * 1024);
  EXPECT_TRUE(std::filesystem::is_directory(Sub("a/b")));

  // Here max_attempts keeps its default, so the file limit is honoured and the default 2 MiB
  // bundle limit has to come down to it.
  Limits small;
  small.max_file_bytes = 4096;
  auto k = OpenWithClocks(Sub("c"), "windows", "1", 7, "10", small, Clocks());
  ASSERT_THAT(k, IsOk());
  EXPECT_EQ((*k)->meta().platform, "windows");
  EXPECT_EQ((*k)->meta().build_number, 7);
  EXPECT_EQ((*k)->limits().max_bundle_bytes, 4096);
}

// The calls run in order while the table is being built, after Id(1) has begun. That makes the
// second case a duplicate and leaves Id(2) unknown for the third.
TEST_F(JournalTest, RefusalsNameTheirCause) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  struct Case {
    std::string what;
    base::Status got;
    std::string want;
  } cases[] = {
      {"bad id", j->Begin("at_short", "service", UserHeader()), "diagjournal: bad attempt id"},
      {"used id", j->Begin(Id(1), "service", UserHeader()), "diagjournal: attempt id already used"},
      {"never begun", j->Add(Id(2), TestEvent("TCP_START")), "diagjournal: no such attempt"},
      {"start through Add", j->Add(Id(1), TestEvent("ATTEMPT_START")),
       "diagjournal: ATTEMPT_START goes through Begin"},
      {"unknown stage", j->Add(Id(1), TestEvent("WARP_DRIVE")), "diagjournal: unknown stage"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().message(), c.want) << c.what;
  }
  auto all = j->readAll();
  ASSERT_THAT(all, IsOk());
  // The one record is the start written by the first Begin, so none of the five refused calls
  // reached the file.
  ASSERT_EQ(all->size(), 1u);
}

TEST_F(JournalTest, BeginStampsTheHeaderAndSequence) {
  auto j = OpenJournal();
  Header h = UserHeader();
  // The platform and version set here must be replaced by the journal's own, while mode must pass
  // through as given.
  h.platform = "ios";
  h.app_version = "9.9";
  h.mode = "manual";
  h.place = "de";
  ASSERT_THAT(j->Begin(Id(1), "service", h), IsOk());
  // Both clocks advance by 1500 ms, so the second event must show that as its elapsed time. The
  // start keeps the wall time from before the step.
  mono_ += 1500;
  wall_ += 1500;
  ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
  auto all = j->readAll();
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 2u);
  const Event& start = (*all)[0];
  EXPECT_EQ(start.schema_version, 4);
  EXPECT_EQ(start.event_seq, 1);
  EXPECT_EQ(start.origin, "service");
  ASSERT_TRUE(start.header);
  EXPECT_EQ(start.header->platform, "windows");
  EXPECT_EQ(start.header->app_version, "2.0.8");
  EXPECT_EQ(start.header->build_number, 20008);
  EXPECT_EQ(start.header->mode, "manual");
  EXPECT_EQ(start.t, wall_ - 1500);
  EXPECT_EQ((*all)[1].event_seq, 2);
  EXPECT_EQ((*all)[1].elapsed_ms, 1500);
  // Every line of the file is a frame whose CRC covers its JSON.
  for (const std::string& line : FileLines()) {
    // The length is checked first because substr(9) throws on a line shorter than nine characters.
    ASSERT_GE(line.size(), 10u);
    EXPECT_EQ(line.substr(0, 9), base::Sprintf("%08x ", base::CRC32IEEE(line.substr(9))));
  }
}

TEST_F(JournalTest, PerAttemptLimitLeavesRoomForClosingEvents) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  // The start is the first of the 200 allowed events, so 199 more fill the attempt exactly.
  for (int i = 0; i < 199; ++i) ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
  EXPECT_EQ(j->indexForTesting().events(Id(1)), 200);
  ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());  // the 201st: dropped
  Event watch = TestEvent("CARRY_PROOF");
  watch.result = ResultRec{};
  watch.result->proof_kind = "watch_carry";
  ASSERT_THAT(j->Add(Id(1), watch), IsOk());  // a session proof gets no extra room
  EXPECT_EQ(j->indexForTesting().events(Id(1)), 200);
  // The two drops are the 201st event and the proof; neither changed the event count.
  EXPECT_EQ(j->indexForTesting().dropped(Id(1)), 2);
  ASSERT_THAT(j->Add(Id(1), TestEvent("CONNECTED")), IsOk());
  // The extra room holds 16 closing events. CONNECTED takes one, so 15 of these 20 are written and
  // 5 are dropped.
  for (int i = 0; i < 20; ++i) ASSERT_THAT(j->Add(Id(1), TestEvent("ATTEMPT_END")), IsOk());
  auto all = j->readAll();
  ASSERT_THAT(all, IsOk());
  // 200 ordinary places and 16 closing ones.
  ASSERT_EQ(all->size(), 216u);
  const Event& connected = (*all)[200];
  EXPECT_EQ(connected.stage, "CONNECTED");
  ASSERT_TRUE(connected.result);
  EXPECT_EQ(connected.result->dropped_events, 2);
  // The dropped events used up no numbers, so the record right after number 200 is 201.
  EXPECT_EQ(connected.event_seq, 201);
  // The closing events past the room are dropped and counted too.
  EXPECT_EQ(all->back().result->dropped_events, 2);
  // The last written record still says 2, because the five ends were lost after it; only the index
  // has the total of 7.
  EXPECT_EQ(j->indexForTesting().dropped(Id(1)), 2 + 5);
}

TEST_F(JournalTest, TooLargeRecordsAreDroppedAndCounted) {
  Limits l;
  // 400 bytes leave room for the start but not for the event below with its many filled fields.
  l.max_line_bytes = 400;
  auto j = OpenJournal(l);
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  Event big = TestEvent("TCP_END");
  // The size sits in network, config and path and not in the detail or v2 that the encoder can
  // shed, so shortening cannot save the record.
  big.network = Network{"wifi", "", "", true, "dual", 3, false, true, true, true, true, true};
  big.config = Config{};
  big.config->trial_state = "staged";
  big.config->planner_policy = "v2";
  big.config->ladder_digest = "0123456789abcdef";
  big.config->doc_digest = "0123456789abcdef";
  big.path = Path{"", "nl", "xray", 443, "v4", 2, 1, "v2", "direct", "v2", "ladder", true};
  ASSERT_THAT(j->Add(Id(1), big), IsOk());
  // Add reported success, so the loss shows only in this count, while the event count still covers
  // just the start.
  EXPECT_EQ(j->indexForTesting().dropped(Id(1)), 1);
  EXPECT_EQ(j->indexForTesting().events(Id(1)), 1);
}

// An event the encoder refuses is an error for the caller, never a blank record on disk
// or an attempt silently lost; what the journal held stays as it was.
TEST_F(JournalTest, AnEventThatCannotBeEncodedIsReportedNotWritten) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  const std::string before = ReadJournal();
  const base::Error fault = base::NewError("encoder refused");
  struct Case {
    std::string what;
    // The operations are stored as functions because each must run while the encoder fault is set,
    // not when the table is built.
    std::function<base::Status()> op;
  } cases[] = {
      {"Add", [&] { return j->Add(Id(1), TestEvent("TCP_START")); }},
      {"Begin", [&] { return j->Begin(Id(2), "service", UserHeader()); }},
  };
  for (const Case& c : cases) {
    SetEncodeFaultForTesting(fault);
    base::Status st = c.op();
    // The fault is cleared before the assertions, since a failing ASSERT returns at once and would
    // leave it set for later tests.
    SetEncodeFaultForTesting({});
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(base::Is(st.error(), fault)) << c.what << ": " << st.error().String();
    // Both cases compare with the same bytes, so the first refusal must leave nothing behind for
    // the second to find.
    EXPECT_EQ(ReadJournal(), before) << c.what;
  }
  EXPECT_EQ(j->indexForTesting().events(Id(1)), 1);
  // Unlike a record that is too large, one that cannot be encoded is not counted as dropped: the
  // caller has been given the error.
  EXPECT_EQ(j->indexForTesting().dropped(Id(1)), 0);
  // An export withholds the attempt it cannot encode instead of writing a broken record.
  SetEncodeFaultForTesting(fault);
  auto text = j->BundleJSONWith(nullptr, std::nullopt);
  SetEncodeFaultForTesting({});
  ASSERT_THAT(text, IsOk());
  EXPECT_NE(text->find(R"("withheldAttempts": 1,)"), std::string::npos) << *text;
  EXPECT_TRUE(json::Parse(*text).has_value());
  // With the fault gone the attempt goes on, and the refused Add has taken no place in it.
  ASSERT_THAT(j->Add(Id(1), TestEvent("TCP_START")), IsOk());
  EXPECT_EQ(j->indexForTesting().events(Id(1)), 2);
}

TEST_F(JournalTest, ReadingCountsDamagedAndNewerLines) {
  auto j = OpenJournal();
  const std::string newer =
      R"(de96d728 {"schemaVersion":5,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":1600,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"TCP_END"})";
  const std::string zero =
      R"(3351381e {"schemaVersion":0,"attemptId":"at_abcdefghijklmnopqrst","eventSeq":3,"elapsedMs":1600,"wallTimeCoarse":"2026-03-07T14:05Z","stage":"TCP_END"})";
  // After the start come a valid line ending in CR LF, an empty line, a line of spaces, a
  // newer-schema line, a schema 0 line and plain garbage. The last two make the corrupt count of
  // 2, the newer one makes the foreign count of 1, and the blank lines count as neither.
  PutJournal(StartLine("at_abcdefghijklmnopqrst") + std::string(kValidLine) + "\r\n\n   \n" + newer +
             "\n" + zero + "\ngarbage\n");
  auto read = j->attempts();
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->corrupt, 2);
  EXPECT_EQ(read->foreign, 1);
  ASSERT_EQ(read->order, std::vector<std::string>{"at_abcdefghijklmnopqrst"});
  EXPECT_EQ(read->events.at("at_abcdefghijklmnopqrst").size(), 2u);
  // Retention has rewritten the file without them.
  auto again = j->attempts();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->corrupt, 0);
  EXPECT_EQ(again->foreign, 0);
  // The start and the valid event are what the rewrite kept.
  EXPECT_EQ(FileLines().size(), 2u);
}

TEST_F(JournalTest, AttemptsGroupsBySequenceAndDropsOrphans) {
  auto j = OpenJournal();
  const std::string a = "at_aaaaaaaaaaaaaaaaaaaa", b = "at_bbbbbbbbbbbbbbbbbbbb", c = "at_cccccccccccccccccccc";
  // The first line of a comes before its start and must be left out, and c has no start at all.
  // Two events of a share number 2, with TLS_END ahead of DNS_END in the file.
  PutJournal(Line(a, "TCP_END", 5) + Line(a, "ATTEMPT_START", 1) + Line(b, "ATTEMPT_START", 1) +
             Line(a, "TCP_END", 3) + Line(b, "TLS_END", 2) + Line(a, "TLS_END", 2) + Line(c, "TCP_END", 2) +
             Line(a, "DNS_END", 2));
  auto read = j->attempts();
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->order, (std::vector<std::string>{a, b}));
  std::vector<std::string> got;
  for (const Event& e : read->events.at(a)) got.push_back(e.stage + "/" + std::to_string(e.event_seq));
  // Number 5 is missing because it preceded the start. The two events numbered 2 keep their file
  // order, and number 3 moves behind them although it was written earlier.
  EXPECT_EQ(got, (std::vector<std::string>{"ATTEMPT_START/1", "TLS_END/2", "DNS_END/2", "TCP_END/3"}));
}

TEST_F(JournalTest, DeletedJournalEmptiesTheIndex) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  std::filesystem::remove(JournalPath());
  // Add refreshes first, finds the file gone and empties the index. It must then refuse the event,
  // or the new file would begin with an event that has no start.
  auto st = j->Add(Id(1), TestEvent("TCP_START"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "diagjournal: no such attempt");
  EXPECT_TRUE(j->indexForTesting().order.empty());
}

TEST_F(JournalTest, RefreshReadsOnlyWhatWasAppendedElsewhere) {
  auto j = OpenJournal();
  ASSERT_THAT(j->Begin(Id(1), "service", UserHeader()), IsOk());
  const int64_t before = j->indexForTesting().size;
  // A line appended behind the index's back is noted; the lines before it are not read
  // again (a damaged byte there would otherwise be counted).
  std::string content = ReadJournal();
  // Byte 20 lies inside the JSON of the first line, so its checksum would fail if that line were
  // read again.
  content[20] = content[20] == 'a' ? 'b' : 'a';
  {
    // Opening with both in and out does not truncate the file. One byte is replaced in place, so
    // the earlier length still holds and the new line lands right after it.
    std::fstream f(JournalPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put(content[20]);
    f.seekp(0, std::ios::end);
    f << Line(Id(1), "TCP_END", 9);
  }
  // The refresh inside this Add is what picks up the line appended above.
  ASSERT_THAT(j->Add(Id(1), TestEvent("TLS_END")), IsOk());
  auto idx = j->indexForTesting();
  EXPECT_EQ(idx.corrupt, 0);
  // The three events are the start, the line appended from outside and the TLS_END just added.
  EXPECT_EQ(idx.events(Id(1)), 3);
  EXPECT_GT(idx.size, before);
  // The index must account for the whole file, the outside line included.
  EXPECT_EQ(idx.size, static_cast<int64_t>(ReadJournal().size()));
}

}  // namespace
}  // namespace numir::diagjournal
