#include "cmd/numir-windows-service/noticeflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/durable/durable_testing.h"

namespace noticeflow_test {

using namespace numir;
using namespace numir::service;

constexpr int64_t kNow = 1767225600000;

std::string item(std::string id, std::string severity, int64_t starts, std::string extra = R"("forAll":true)") {
  return base::Sprintf(
      R"({"id":%q,"key":"k-%s","severity":%q,"title":{"ru":"т %s","en":"t %s"},"body":{"ru":"б","en":"b"},)"
      R"("startsMs":%d,"endsMs":%d,%s})",
      id, id, severity, id, id, starts, kNow + 3600000, extra);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

std::string doc(const std::vector<std::string>& items, int64_t issued = 100, int64_t expires = kNow + 86400000) {
  return base::Sprintf(R"({"issuedAtMs":%d,"expiresMs":%d,"notices":[%s]})", issued, expires,
                       joined(items));
}

std::vector<std::string> ids(const std::vector<ipc::NoticeCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

// Seven current notices give five cards: severity first, the later start first, then the id.
TEST(NoticeRanking, SevenNotices) {
  auto d = parseNoticeDoc(doc({item("i1", "info", kNow - 5000), item("c1", "critical", kNow - 4000),
                               item("w1", "warning", kNow - 3000), item("c2", "critical", kNow - 4000),
                               item("i2", "info", kNow - 1000), item("w2", "warning", kNow - 2000),
                               item("i3", "info", kNow - 2000)}));
  ASSERT_THAT(d, base::testing::IsOk());
  auto cards = rankNotices(&*d, "windows", 0, false, kNow);
  EXPECT_EQ(ids(cards), (std::vector<std::string>{"c1", "c2", "w2", "w1", "i2"}));
  ipc::NoticeCard want{"c1", "k-c1", "critical", "т c1", "t c1", "б", "b", "none", false};
  EXPECT_EQ(cards[0], want);
}

// Each filter the service's ranking applies, for the platform "windows" at build 0.
TEST(NoticeRanking, Filters) {
  struct Case {
    std::string name, item;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"for every platform", item("a", "info", kNow), true},
      {"windows named, not for all", item("a", "info", kNow - 1, R"("platforms":["windows"])"), false},
      {"a lower build bound", item("a", "info", kNow - 1, R"("forAll":true,"builds":{"windows":{"min":5}})"), false},
      {"an upper build bound only", item("a", "info", kNow - 1, R"("forAll":true,"builds":{"windows":{"max":5}})"),
       true},
      {"another platform's bound", item("a", "info", kNow - 1, R"("forAll":true,"builds":{"android":{"min":5}})"),
       true},
      {"test audience", item("a", "info", kNow - 1, R"("forAll":true,"audience":"test")"), false},
      {"not yet", item("a", "info", kNow + 1), false},
      {"unknown severity", item("a", "urgent", kNow - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseNoticeDoc(doc({c.item}));
    ASSERT_THAT(d, base::testing::IsOk());
    EXPECT_EQ(rankNotices(&*d, "windows", 0, false, kNow).size(), c.shown ? 1u : 0u);
  }
  auto d = parseNoticeDoc(doc({item("a", "info", kNow - 10)}));
  ASSERT_THAT(d, base::testing::IsOk());
  EXPECT_EQ(rankNotices(&*d, "windows", 0, false, kNow + 3600000).size(), 0u);  // at its end
  EXPECT_EQ(rankNotices(&*d, "windows", 0, false, kNow + 86400000).size(), 0u);  // the document expired
  EXPECT_EQ(rankNotices(nullptr, "windows", 0, false, kNow).size(), 0u);
  EXPECT_THAT(parseNoticeDoc(doc({}, 100, 0)), base::testing::ErrIs(ErrNoExpiry));
  EXPECT_FALSE(parseNoticeDoc("{\"expiresMs\":\"soon\"}"));
}

struct flowRig {
  std::string dir = *base::MkdirTemp(base::TempDir(), "noticeflow-*");
  ~flowRig() { (void)base::RemoveAll(dir); }
  std::deque<std::string> answers;
  std::vector<std::pair<std::string, int64_t>> asked;
  std::vector<std::string> lines;

  std::unique_ptr<noticeFlow> make() {
    return std::make_unique<noticeFlow>(
        [this](std::string_view etag, int64_t floor) {
          asked.emplace_back(std::string(etag), floor);
          std::string a = answers.front();
          answers.pop_front();
          return a;
        },
        dir, [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::string file(std::string_view name) {
    auto r = base::ReadFile(base::Join(dir, name));
    return r ? *r : "(absent)";
  }
};

std::string answerNew(std::string etag, int64_t issued, const std::vector<std::string>& items) {
  std::string d = doc(items, issued);
  return base::Sprintf(R"({"status":"new","etag":%q,"update":true,%s)", etag, d.substr(1));
}

// Every answer the client gives, in the order a service meets them: the cache, its files, the
// etag and floor sent next, and the log.
TEST(NoticeFlow, Answers) {
  flowRig r;
  auto f = r.make();
  std::string first = answerNew("e1", 500, {item("a", "warning", kNow - 1)});
  struct Step {
    std::string name, answer;
    std::vector<std::string> cards;
    std::string meta, notice;  // "" for the notice file: as the first answer wrote it
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"new", first, {"a"}, R"({"etag":"e1","floorMs":500})", "", {"notice: a new document"}},
      {"same", R"({"status":"same","etag":"e2"})", {"a"}, R"({"etag":"e2","floorMs":500})", "", {}},
      {"same without an etag", R"({"status":"same","etag":""})", {"a"}, R"({"etag":"e2","floorMs":500})", "", {}},
      {"off", R"({"status":"off"})", {"a"}, R"({"etag":"e2","floorMs":500})", "", {}},
      {"error", "{\"status\":\"error\",\"error\":\"dial: refused\\n2026 forged\\u2028\"}", {"a"},
       R"({"etag":"e2","floorMs":500})", "", {"notice: dial: refused?2026 forged? \xE2\x80\x94 keeping the cache"}},
      {"unreadable", "not json", {"a"}, R"({"etag":"e2","floorMs":500})", "",
       {"notice: an unreadable answer from the core; keeping the cache"}},
      {"new without expiry", R"({"status":"new","etag":"e3","issuedAtMs":900,"expiresMs":0,"notices":[]})", {"a"},
       R"({"etag":"e2","floorMs":500})", "", {"notice: a new document the service could not read; keeping the cache"}},
      // An older document is still taken (the client judged it); the floor does not drop.
      {"new, older", answerNew("e4", 200, {item("b", "info", kNow - 1)}), {"b"}, R"({"etag":"e4","floorMs":500})",
       answerNew("e4", 200, {item("b", "info", kNow - 1)}), {"notice: a new document"}},
      {"none", R"({"status":"none"})", {}, R"({"etag":"","floorMs":500})", "(absent)", {}},
  };
  std::string notice = first;
  std::vector<std::pair<std::string, int64_t>> want_asked;
  std::string etag;
  int64_t floor = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    r.lines.clear();
    r.answers.push_back(s.answer);
    want_asked.emplace_back(etag, floor);
    f->askOnce();
    EXPECT_EQ(r.asked, want_asked);
    EXPECT_EQ(ids(f->cards(base::Time::FromUnixMilli(kNow))), s.cards);
    EXPECT_EQ(r.file(kNoticeMetaFile), s.meta);
    if (!s.notice.empty()) notice = s.notice;
    EXPECT_EQ(r.file(kNoticeFile), notice);
    EXPECT_EQ(r.lines, s.lines);
    etag = f->meta().etag;
    floor = f->meta().floorMs;
  }
}

// The cache survives a restart; a stored document without an expiry is dropped silently, and
// a metadata file keeps the fields that decoded.
TEST(NoticeFlow, LoadsItsCache) {
  flowRig r;
  r.answers.push_back(answerNew("e1", 700, {item("a", "critical", kNow - 1)}));
  r.make()->askOnce();
  auto again = r.make();
  EXPECT_EQ(ids(again->cards(base::Time::FromUnixMilli(kNow))), std::vector<std::string>{"a"});
  EXPECT_EQ(again->meta().etag, "e1");
  EXPECT_EQ(again->meta().floorMs, 700);

  ASSERT_THAT(base::WriteFile(base::Join(r.dir, kNoticeFile), doc({item("a", "critical", kNow - 1)}, 1, 0), 0600),
              base::testing::IsOk());
  ASSERT_THAT(base::WriteFile(base::Join(r.dir, kNoticeMetaFile), R"({"etag":"e9","floorMs":"x"})", 0600),
              base::testing::IsOk());
  r.lines.clear();
  auto third = r.make();
  EXPECT_TRUE(third->cards(base::Time::FromUnixMilli(kNow)).empty());
  EXPECT_EQ(third->meta().etag, "e9");
  EXPECT_TRUE(r.lines.empty());
}

// The files are replaced by the durable writer: a temporary left at the old fixed name cannot
// block them, and a write that could not be flushed is reported rather than taken as stored.
TEST(NoticeFlow, StoresDurably) {
  flowRig r;
  ASSERT_THAT(base::MkdirAll(base::Join(r.dir, "notice.json.tmp"), 0700), base::testing::IsOk());
  ASSERT_THAT(base::MkdirAll(base::Join(r.dir, "notice-meta.json.tmp"), 0700), base::testing::IsOk());
  auto f = r.make();
  std::string a = answerNew("e1", 500, {item("a", "warning", kNow - 1)});
  r.answers.push_back(a);
  f->askOnce();
  EXPECT_EQ(r.file(kNoticeFile), a);
  EXPECT_EQ(r.file(kNoticeMetaFile), R"({"etag":"e1","floorMs":500})");
  EXPECT_EQ(r.lines, std::vector<std::string>{"notice: a new document"});

  durable::SetStepHookForTesting([](durable::Step step, const std::string&) {
    return step == durable::StepFsyncData ? base::NewError("injected: no flush") : base::Error();
  });
  r.lines.clear();
  r.answers.push_back(R"({"status":"same","etag":"e2"})");
  f->askOnce();
  durable::SetStepHookForTesting({});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with("notice: could not store the etag: ")) << r.lines[0];
  EXPECT_EQ(r.file(kNoticeMetaFile), R"({"etag":"e1","floorMs":500})");
  EXPECT_EQ(f->meta().etag, "e2");  // memory holds the new value
}

}  // namespace noticeflow_test
