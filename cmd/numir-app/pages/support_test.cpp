#include "cmd/numir-app/pages/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"

namespace numir::app {
namespace support_test {

using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

TEST(SupportText, PercentEncodingAndTheTelegramAddress) {
  // Covers the unreserved marks, a line feed, a two-byte letter, the URL delimiters, and the bytes
  // 00 and FF, which need a string built with an explicit length.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a ~", "a%20~"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"a\nb", "a%0Ab"},
      {"я", "%D1%8F"},
      {"@&=?+/%", "%40%26%3D%3F%2B%2F%25"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(pctEncode(c.in), c.want) << c.in;
  EXPECT_EQ(telegramDraftURI("numir_support", "@x y"), "tg://resolve?domain=numir_support&text=%20%40x%20y");
  EXPECT_EQ(telegramDraftURI("h", "x@"), "tg://resolve?domain=h&text=x%40");
}

TEST(SupportText, ReportHeadLinesAndStamp) {
  base::Time local = base::Time::FromUnix(1797269880).WithOffset(3 * 3600);  // 2026-12-14 17:38 UTC at +03:00
  EXPECT_EQ(reportStamp(local), "2026-12-14 2038");
  view v;
  v.reachable = true;
  // A build text that tries to start a "Live:" line of its own. Its CR and LF must come out as two
  // spaces within the Service line.
  v.st.build = "svc-1\r\nLive: XX 9";
  v.st.phase = "connected";
  v.st.desiredOn = true;
  v.st.nextAttemptInSec = 12;
  std::string base =
      "NUMIR support report\r\n2026-12-14T20:38:00+03:00\r\n\r\nApp: 2.0.8 (build 20008)\r\n"
      "Service: svc-1  Live: XX 9\r\nService answering: true\r\nPhase: connected\r\n"
      "NUMIR on (wanted): true\r\nProtection active: false\r\nNext attempt in: 12 s\r\n";
  appBuild app{"2.0.8", "20008"};
  EXPECT_EQ(reportHead(local, v, app), base) << "no servers: no country lines; no forged line";

  windowsipc::ServersStatus sv;
  windowsipc::ServerLocation de, nl, de2;
  de.id = "de-1", de.country = "de", de.available = true;
  nl.id = "nl-1", nl.country = "NL", nl.available = true;
  de2.id = "de-2", de2.country = "de";
  // Three locations in two countries, and the expected line names DE and NL once each.
  sv.locations = {de, nl, de2};
  sv.selected = "auto";
  v.st.servers = sv;
  EXPECT_EQ(reportHead(local, v, app), base + "Countries: DE, NL\r\nSelected: auto\r\n");
  windowsipc::ServerPlace live;
  // Stays "nl" in the expected text: the Live line keeps the case it was given, while the
  // Countries line is put in capitals.
  live.country = "nl";
  live.n = 1;
  v.st.servers->live = live;
  EXPECT_EQ(reportHead(local, v, app), base + "Countries: DE, NL\r\nSelected: auto\r\nLive: nl 1\r\n");
}

TEST(SupportText, DraftStatesAndFiles) {
  lang en("en");
  auto utc = [](base::Time t) { return t.UTC(); };
  // carry tells two cases apart: nullopt leaves the status without a carry, while "" gives it one
  // with an empty state. For "connected" the first reads as on and the second as proving.
  struct Case {
    std::string phase;
    std::optional<std::string> carry;
    std::string want_key;
  } cases[] = {
      {"connected", std::nullopt, "b_draft_st_on"},      {"connected", "proven", "b_draft_st_on"},
      {"connected", "", "b_draft_st_proving"},           {"connected", "proving", "b_draft_st_proving"},
      {"connected", "lost", "b_draft_st_unproven"},      {"error", std::nullopt, "b_draft_st_held"},
      {"blocked", std::nullopt, "b_draft_st_held"},      {"connecting", std::nullopt, "b_draft_st_building"},
      {"recovering", std::nullopt, "b_draft_st_lost"},   {"disconnected", std::nullopt, "b_draft_st_off"},
      {"", std::nullopt, "b_draft_st_off"},
  };
  for (const auto& c : cases) {
    Status st;
    st.phase = c.phase;
    if (c.carry) {
      windowsipc::CarryStatus cs;
      cs.state = *c.carry;
      st.carry = cs;
    }
    std::string d = supportDraft(en, "2.0.8", "r.txt", "", st, utc);
    // The expected text is built from the same string table, so the test checks the choice and
    // order of the keys and not their wording.
    std::string want = sprintfArgs(en.raw("b_draft_topic"), {}) + "\n" +
                       sprintfArgs(en.raw("b_draft_version"), {std::string("2.0.8")}) + "\n" +
                       sprintfArgs(en.raw("b_draft_state"), {en.raw(c.want_key)}) + "\n" +
                       en.raw("b_draft_proven_none") + "\n" + sprintfArgs(en.raw("b_draft_files"), {std::string("r.txt")});
    EXPECT_EQ(d, want) << c.phase << " " << c.carry.value_or("none");
  }
  Status st;
  windowsipc::CarryStatus cs;
  cs.state = "proven";
  cs.lastProvenUnixMs = 1797269880000;  // 2026-12-14 17:38 UTC
  st.carry = cs;
  std::string d = supportDraft(en, "2.0.8", "r.txt", "l.json", st, utc);
  // Day, month, hour and minute of the UTC time, each padded to two digits.
  EXPECT_NE(d.find(sprintfArgs(en.raw("b_draft_proven"), {std::string("14.12 17:38")})), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with(sprintfArgs(en.raw("b_draft_files"), {std::string("r.txt, l.json")}))) << d;
  // The draft breaks its lines with "\n" alone, unlike the report's CRLF.
  EXPECT_EQ(d.find('\r'), std::string::npos);
}

TEST(SupportText, TelegramHandlerLookup) {
  struct Case {
    std::string name;
    std::optional<std::string> user, machine;
    bool want;
  } cases[] = {
      {"the user's alone", "\"tg.exe\" \"%1\"", std::nullopt, true},
      {"the machine's alone", std::nullopt, "tg.exe", true},
      {"an empty user default falls through", "", "tg.exe", true},
      {"empty defaults do not count", "", "", false},
      {"none", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Records each lookup, so that the order of the keys is checked as well as the answer.
    std::vector<std::string> asked;
    auto read = [&](bool per_user, std::string_view key) {
      asked.push_back((per_user ? "HKCU\\" : "HKCR\\") + std::string(key));
      return per_user ? c.user : c.machine;
    };
    EXPECT_EQ(telegramInstalledIn(read), c.want) << c.name;
    EXPECT_EQ(asked[0], "HKCU\\Software\\Classes\\tg\\shell\\open\\command") << c.name;
    // The second key is asked for when the user's value is missing or empty; a user's handler ends
    // the search after one lookup.
    if (asked.size() > 1) EXPECT_EQ(asked[1], "HKCR\\tg\\shell\\open\\command") << c.name;
  }
}

// Pads the text so that the whole is exactly n bytes: the head, the run of y, and the two closing
// characters. n must be at least head.size() + 2, or the unsigned subtraction wraps.
std::string exportOf(size_t n) {
  std::string head = "{\"kind\":\"numir.windows.diagnostics\",\"schemaVersion\":3,\"pad\":\"";
  return head + std::string(n - head.size() - 2, 'y') + "\"}";
}

// The service's export over a logPipe that may stall on a chunk.
struct logPipe {
  std::string bytes = exportOf(30000);
  // No chunk index is negative, so by default nothing stalls.
  int64_t stall_at = -1;
  bool fail = false;
  // Atomic because the worker thread raises it while the test's thread polls it.
  std::atomic<int> stalled{0};
  Response operator()(const base::Context& ctx, const Request& r) {
    if (fail) return Response{};
    if (r.chunk == stall_at) {
      ++stalled;
      // Blocks until the context is cancelled or its time runs out, as a service that never
      // answers would.
      ctx.Done().Wait();
      return Response{};
    }
    Response resp;
    resp.v = 1;
    resp.ok = true;
    windowsipc::DiagChunk c;
    c.index = r.chunk;
    c.size = int64_t(bytes.size());
    // Rounds up, so a partly filled last chunk is counted; a size of exactly three chunks still
    // gives 3.
    c.count = (c.size + kDiagChunkBytes - 1) / kDiagChunkBytes;
    // The hash is of the whole export and is the same in every chunk.
    c.sha256 = base::HexEncode(base::Sha256(std::string_view(bytes)));
    // substr cuts the last chunk short at the end of the bytes.
    c.data = base::Base64Std.Encode(std::string_view(bytes).substr(size_t(r.chunk * kDiagChunkBytes), size_t(kDiagChunkBytes)));
    resp.diag = c;
    return resp;
  }
};

// Owns a fresh directory and removes it with all its content on destruction. It has to be declared
// before a supportReport that writes there, so that the report's task is joined first.
struct tempHome {
  std::string dir;
  tempHome() {
    auto d = base::MkdirTemp(base::TempDir(), "numir-report-*");
    // The ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_TRUE(d);
    dir = *d;
  }
  ~tempHome() { (void)base::RemoveAll(dir); }
};

// The job keeps a pointer to the clock and a reference to the pipe, so both must outlive it and
// any thread that runs it. The zone is UTC, which makes the expected names the same on every
// machine.
reportJob jobFor(base::Clock& clock, logPipe& p) {
  reportJob j;
  j.clock = &clock;
  j.zone = [](base::Time t) { return t.UTC(); };
  j.app = {"2.0.8", "20008"};
  j.call = [&p](const base::Context& c, const Request& r) { return p(c, r); };
  return j;
}

TEST(ReportFiles, BothFilesIntoDocumentsOrHome) {
  base::ManualClock clock(base::Time::FromUnix(1797269880));
  for (bool docs : {true, false}) {
    tempHome home;
    // With no Documents folder the second round must fall back to the home folder itself.
    if (docs) ASSERT_TRUE(base::Mkdir(base::Join(home.dir, "Documents"), 0700));
    logPipe p;
    auto r = writeReportIn(base::Background(), jobFor(clock, p), home.dir, "head\r\n");
    ASSERT_TRUE(r) << r.error().message();
    std::string folder = docs ? base::Join(home.dir, "Documents") : home.dir;
    EXPECT_EQ(r->folder, folder);
    EXPECT_EQ(r->report, "NUMIR report 2026-12-14 1738.txt");
    EXPECT_EQ(r->log, "NUMIR connection log 2026-12-14 1738.json");
    EXPECT_EQ(*base::ReadFile(base::Join(folder, r->log)), p.bytes);
    EXPECT_EQ(*base::ReadFile(base::Join(folder, r->report)),
              "head\r\nConnection log: NUMIR connection log 2026-12-14 1738.json\r\n");
    auto info = base::Stat(base::Join(folder, r->report));
    ASSERT_TRUE(info);
#ifndef _WIN32
    // The mode bits are compared on POSIX systems alone.
    EXPECT_EQ(info->mode & 0777, 0600u);
#endif
  }
}

TEST(ReportFiles, ALogThatDidNotComeOrAFailedWrite) {
  base::ManualClock clock(base::Time::FromUnix(1797269880));
  tempHome home;
  logPipe p;
  p.fail = true;
  auto r = writeReportIn(base::Background(), jobFor(clock, p), home.dir, "head\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->log, "");
  EXPECT_EQ(*base::ReadFile(base::Join(home.dir, r->report)), "head\r\nConnection log: not available\r\n");

  // The same minute again, with the disk refusing the report: the earlier report stays whole.
  p.fail = false;
  // Fails writes whose path contains "NUMIR report". The log's name does not match, so it is
  // written before the report fails. The clock has not moved, so both reports have the same name
  // and the old content can be checked afterwards.
  base::SetOSFaultHookForTesting([](std::string_view op, std::string_view path) {
    if (op == "write" && path.find("NUMIR report") != std::string_view::npos) return base::NewError("no space left");
    return base::Error();
  });
  auto again = writeReportIn(base::Background(), jobFor(clock, p), home.dir, "second\r\n");
  // The hook is global, so it is taken out before the checks read files and before other tests
  // run.
  base::SetOSFaultHookForTesting(nullptr);
  EXPECT_FALSE(again);
  EXPECT_EQ(*base::ReadFile(base::Join(home.dir, r->report)), "head\r\nConnection log: not available\r\n");
  EXPECT_TRUE(base::Stat(base::Join(home.dir, "NUMIR connection log 2026-12-14 1738.json")))
      << "the log written before the failed report stays";
}

// The window thread: posted closures run when the test drains them.
struct windowThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  // True stands for a window that is still there, the answer the hook expects.
  bool post(std::function<void()> fn) {
    std::lock_guard l(mu);
    q.push_back(std::move(fn));
    cv.notify_all();
    return true;
  }
  bool runOne() {
    std::unique_lock l(mu);
    // The limit turns a result that was never posted into a failed test and not a hang.
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return !q.empty(); })) return false;
    auto fn = std::move(q.front());
    q.pop_front();
    // Unlocked before the call, since a closure that posts again would lock the same mutex.
    l.unlock();
    fn();
    return true;
  }
};

TEST(SupportReport, SaveAndSendOffTheWindowThread) {
  base::ManualClock clock(base::Time::FromUnix(1797269880));
  struct Case {
    std::string name;
    bool send, telegram;
    std::string want_prefix;  // of the second address opened
  } cases[] = {
      {"save opens the folder", false, false, ""},
      {"send by mail", true, false, "mailto:support@numir.app?subject="},
      {"send by Telegram", true, true, "tg://resolve?domain=numir_support&text="},
  };
  for (const auto& c : cases) {
    tempHome home;
    logPipe p;
    windowThread w;
    std::vector<std::string> opened;
    int relayouts = 0;
    supportReport::hooks h;
    h.sys.homeFolder = [&] { return home.dir; };
    h.sys.telegramInstalled = [&] { return c.telegram; };
    h.sys.openURL = [&](std::string_view u) { opened.emplace_back(u); };
    h.snap = [] {
      view v;
      v.reachable = true;
      v.l = "en";
      return v;
    };
    h.post = [&](std::function<void()> fn) { return w.post(std::move(fn)); };
    h.refreshLayout = [&] { ++relayouts; };
    // Declared last, so it is destroyed first and joins its task while the pipe, queue and home
    // still exist.
    supportReport rep(jobFor(clock, p), h);
    c.send ? rep.sendReport() : rep.saveReport();
    // No race with the worker: busy_ is cleared by the posted closure, which runs in runOne below.
    EXPECT_TRUE(rep.busy()) << c.name;
    ASSERT_TRUE(w.runOne()) << c.name;
    EXPECT_FALSE(rep.busy());
    EXPECT_EQ(rep.reportSaved(), !c.send) << c.name;
    EXPECT_EQ(rep.reportSent(), c.send) << c.name;
    // A save opens the folder; a send opens the folder and then the draft.
    ASSERT_EQ(opened.size(), c.send ? 2u : 1u) << c.name;
    EXPECT_EQ(opened[0], home.dir);
    if (c.send) {
      EXPECT_TRUE(opened[1].starts_with(c.want_prefix)) << opened[1];
      // Both names must arrive in the draft, encoded like the rest of it: the comma as %2C and the
      // spaces as %20.
      EXPECT_NE(opened[1].find(pctEncode("NUMIR report 2026-12-14 1738.txt, NUMIR connection log 2026-12-14 1738.json")),
                std::string::npos)
          << opened[1];
    }
    // Once when the report starts and once when it finishes.
    EXPECT_EQ(relayouts, 2);
  }
}

TEST(SupportReport, AStallingPipeNeitherFreezesNorOutlivesTheWindow) {
  base::ManualClock clock(base::Time::FromUnix(1797269880));
  tempHome home;
  logPipe p;
  p.bytes = exportOf(3 * kDiagChunkBytes);
  // Chunk 1 of 0 to 2, so the fetch is already under way when it stalls.
  p.stall_at = 1;
  windowThread w;
  std::vector<std::string> opened;
  supportReport::hooks h;
  h.sys.homeFolder = [&] { return home.dir; };
  h.sys.openURL = [&](std::string_view u) { opened.emplace_back(u); };
  h.post = [&](std::function<void()> fn) { return w.post(std::move(fn)); };
  {
    supportReport rep(jobFor(clock, p), h);
    rep.saveReport();  // returns while the logPipe stalls
    EXPECT_TRUE(rep.busy());
    rep.saveReport();  // a second click while busy does nothing
    auto start = std::chrono::steady_clock::now();
    // Waits until the task is truly inside the stalled call; an earlier stop would test a cancel
    // before the fetch.
    while (p.stalled.load() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One stall also shows that the second saveReport started no task.
    ASSERT_EQ(p.stalled.load(), 1);
    rep.stop();  // the window closes
  }
  EXPECT_TRUE(opened.empty());
  // The queue can be read without its mutex, as the worker was joined by stop().
  EXPECT_TRUE(w.q.empty()) << "nothing posted after close";
  auto left = base::ReadDir(home.dir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "no files behind a closed window";

  // Past the fetch limit the report goes on without the log.
  logPipe slow;
  slow.bytes = exportOf(3 * kDiagChunkBytes);
  slow.stall_at = 2;
  reportJob j = jobFor(clock, slow);
  // The limit ends the fetch and not the caller's context, so writeReportIn does not take it for a
  // cancel and still writes the report.
  j.fetchLimit = 200 * base::Millisecond;
  auto r = writeReportIn(base::Background(), j, home.dir, "h\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadFile(base::Join(home.dir, r->report)), "h\r\nConnection log: not available\r\n");
}

}  // namespace support_test
}  // namespace numir::app
