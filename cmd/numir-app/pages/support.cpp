/*
 * Turns a state snapshot into a report text, writes it beside the connection log on a worker
 * thread, and then opens the folder and, for a send, a draft message. start() takes the snapshot
 * and builds the head before the thread begins, writeReportIn runs on the thread, and its result
 * travels back through h_.post to finished(). The thread reads job_ and h_ through this, so stop()
 * joins it before the object goes. busy_ keeps a second report from starting meanwhile, and alive_
 * marks closures posted before a stop as stale.
 */
#include "cmd/numir-app/pages/support.h"

#include <cstdio>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/ascii.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::app {

namespace {
// Read and write for the owner alone; both the log and the report are written with it.
constexpr durable::Mode kReportMode = 0600;

// Status texts go into the report one per line: a control character there would start a
// line of its own.
std::string reportOneLine(std::string_view s) {
  std::string out(s);
  // The cast keeps UTF-8 bytes from 0x80 up out of the test, since a signed char would make them
  // negative. "a\r\nb" becomes "a  b", one space per byte.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string reportTwo(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

const char* reportBool(bool b) { return b ? "true" : "false"; }
}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "я" is D1 8F and
// gives "%D1%8F".
std::string pctEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char matters here: a negative value shifted right by 4 would index outside kHex.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string telegramDraftURI(std::string_view handle, std::string_view text) {
  std::string t(text);
  // A leading at sign would be read as a user name.
  if (t.starts_with('@')) t.insert(t.begin(), ' ');
  // The space added above is encoded with the rest, so "@x y" ends as "%20%40x%20y". The handle
  // goes in as it is and must already be fit for a URL.
  return "tg://resolve?domain=" + std::string(handle) + "&text=" + pctEncode(t);
}

// The hour and minute have no colon between them because the stamp becomes part of file names,
// where Windows forbids it. Two reports within one minute get the same names.
std::string reportStamp(base::Time local) {
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02d-%02d %02d%02d", static_cast<long long>(local.Year()), local.Month(),
                local.Day(), local.Hour(), local.Minute());
  return b;
}

std::string reportHead(base::Time local, const view& v, const appBuild& app) {
  const auto& st = v.st;
  std::string out;
  // Ends the line with CRLF. Status and build strings pass through reportOneLine first, so that
  // this stays the one source of line breaks.
  auto line = [&](std::string s) {
    out += s;
    out += "\r\n";
  };
  line("NUMIR support report");
  line(local.FormatRFC3339());
  line("");
  line("App: " + reportOneLine(app.version) + " (build " + reportOneLine(app.build) + ")");
  line("Service: " + reportOneLine(st.build));
  line(std::string("Service answering: ") + reportBool(v.reachable));
  line("Phase: " + reportOneLine(st.phase));
  line(std::string("NUMIR on (wanted): ") + reportBool(st.desiredOn));
  line(std::string("Protection active: ") + reportBool(st.protected_));
  line("Next attempt in: " + std::to_string(st.nextAttemptInSec) + " s");
  if (st.servers) {
    std::string cs;
    for (const auto& c : countriesOf(st)) {
      if (!cs.empty()) cs += ", ";
      cs += base::UpperASCII(reportOneLine(c.iso));
    }
    line("Countries: " + cs);
    line("Selected: " + reportOneLine(st.servers->selected));
    if (st.servers->live)
      line("Live: " + reportOneLine(st.servers->live->country) + " " + std::to_string(st.servers->live->n));
  }
  return out;
}

// Joins its lines with a bare "\n", which pctEncode later turns into %0A. zone is called without a
// check when there is a proven time, so it must not be empty.
std::string supportDraft(const lang& l, std::string_view version, std::string_view report, std::string_view log,
                         const windowsipc::Status& st, const zoneFn& zone) {
  auto text = [&](std::string_view key, std::vector<Arg> args = {}) { return sprintfArgs(l.raw(key), args); };
  // Stays for "disconnected", an empty phase and whatever else the chain below does not name.
  std::string state = "b_draft_st_off";
  if (st.phase == "error" || st.phase == "blocked") {
    state = "b_draft_st_held";
  } else if (st.phase == "connecting") {
    state = "b_draft_st_building";
  } else if (st.phase == "recovering") {
    state = "b_draft_st_lost";
  } else if (st.phase == "connected") {
    // Connected alone does not decide the text. No carry or "proven" reads as on, an empty state
    // counts as still proving, and other values such as "lost" give unproven.
    if (!st.carry || st.carry->state == "proven")
      state = "b_draft_st_on";
    else if (st.carry->state == "proving" || st.carry->state.empty())
      state = "b_draft_st_proving";
    else
      state = "b_draft_st_unproven";
  }
  std::string proven;
  // A time of zero or less counts as never proven.
  if (st.carry && st.carry->lastProvenUnixMs > 0) {
    base::Time t = zone(base::Time::FromUnixMilli(st.carry->lastProvenUnixMs));
    proven = text("b_draft_proven", {reportTwo(t.Day()) + "." + reportTwo(t.Month()) + " " + reportTwo(t.Hour()) + ":" + reportTwo(t.Minute())});
  } else {
    proven = text("b_draft_proven_none");
  }
  std::string files(report);
  if (!log.empty()) files += ", " + std::string(log);
  return text("b_draft_topic") + "\n" + text("b_draft_version", {std::string(version)}) + "\n" +
         text("b_draft_state", {text(state)}) + "\n" + proven + "\n" + text("b_draft_files", {files});
}

bool telegramInstalledIn(const regDefault& read) {
  if (!read) return false;
  for (auto [per_user, key] : {std::pair{true, "Software\\Classes\\tg\\shell\\open\\command"},
                               std::pair{false, "tg\\shell\\open\\command"}}) {
    // An empty default value does not count as a handler, so the lookup goes on from the user's
    // key to the merged classes key.
    auto v = read(per_user, key);
    if (v && !v->empty()) return true;
  }
  return false;
}

base::Result<reportFiles> writeReportIn(const base::Context& ctx, const reportJob& job, std::string_view home,
                                        std::string head) {
  reportFiles out;
  std::string docs = base::Join(home, "Documents");
  out.folder = base::Stat(docs) ? docs : std::string(home);
  base::Clock& clock = job.clock ? *job.clock : base::SystemClock();
  // The clock is read once for the names, so both files carry the same stamp.
  base::Time now = clock.Now();
  std::string stamp = reportStamp(job.zone ? job.zone(now) : now);
  out.report = "NUMIR report " + stamp + ".txt";
  std::string log_name = "NUMIR connection log " + stamp + ".json";
  // Without a call the log is a failed result, which takes the same path below as a fetch that
  // failed.
  auto log = job.call ? fetchDiagExport(ctx, job.call, job.fetchLimit)
                      : base::Result<std::string>(base::Fail(base::NewError("diagnostics: no pipe")));
  // A closing window wants no files written behind it.
  if (ctx.IsDone()) return base::Fail(ctx.Err());
  // The log goes first because the report's last line says whether it exists. A failed fetch or
  // write is no error here: out.log stays empty and the report is still written.
  if (log && durable::WriteFile(base::Join(out.folder, log_name), *log, kReportMode, clock)) {
    out.log = log_name;
    head += "Connection log: " + log_name + "\r\n";
  } else {
    head += std::string(kLogUnavailable) + "\r\n";
  }
  NUMIR_TRY_STATUS(durable::WriteFile(base::Join(out.folder, out.report), head, kReportMode, clock));
  return out;
}

supportReport::supportReport(reportJob job, hooks h) : job_(std::move(job)), h_(std::move(h)) {
  alive_ = std::make_shared<int>(0);
}

supportReport::~supportReport() { stop(); }

// The order counts: new token first, so closures already queued find theirs expired, then the
// cancel that wakes the task, then the join. It must not run on the task itself, which cannot join
// itself.
void supportReport::stop() {
  // What the cancelled task posted is dropped; a later report starts afresh.
  alive_ = std::make_shared<int>(0);
  if (ctx_.cancel) ctx_.cancel();
  if (task_.joinable()) task_.join();
  busy_ = false;
}

void supportReport::saveReport() { start(false); }
void supportReport::sendReport() { start(true); }

void supportReport::start(bool send) {
  if (busy_ || !alive_) return;
  view v = h_.snap ? h_.snap() : view{};
  base::Clock& clock = job_.clock ? *job_.clock : base::SystemClock();
  base::Time now = clock.Now();
  std::string head = reportHead(job_.zone ? job_.zone(now) : now, v, job_.app);
  std::string home = h_.sys.homeFolder ? h_.sys.homeFolder() : std::string();
  if (home.empty()) return;
  // The last task may have ended but is still joinable, and assigning over a joinable std::thread
  // terminates the program.
  if (task_.joinable()) task_.join();
  busy_ = true;
  // A fresh context for this report, as the previous one may be cancelled already.
  ctx_ = base::WithCancel(base::Background());
  std::weak_ptr<int> alive = alive_;
  task_ = std::thread([this, send, home, head = std::move(head), ctx = ctx_.ctx, alive]() mutable {
    auto r = writeReportIn(ctx, job_, home, std::move(head));
    if (ctx.IsDone() || !h_.post) return;
    // The token is tested when the closure runs, before this is used, because a stop may come
    // between the post and the run.
    h_.post([this, send, r = std::move(r), alive] {
      if (alive.expired()) return;
      finished(send, r);
    });
  });
  if (h_.refreshLayout) h_.refreshLayout();
}

// A failed result opens nothing and sets no flag; it just ends the busy state.
void supportReport::finished(bool send, const base::Result<reportFiles>& r) {
  busy_ = false;
  if (r) {
    auto open = [&](std::string_view url) {
      if (h_.sys.openURL) h_.sys.openURL(url);
    };
    open(r->folder);
    if (send) {
      // Taken anew, so the draft tells the state at sending and not the one in the report's head.
      view v = h_.snap ? h_.snap() : view{};
      lang l(v.l);
      std::string draft = supportDraft(l, job_.app.version, r->report, r->log, v.st, job_.zone ? job_.zone : localZone());
      if (h_.sys.telegramInstalled && h_.sys.telegramInstalled())
        open(telegramDraftURI(kSupportTelegram, draft));
      else
        open("mailto:" + std::string(kSupportEmail) + "?subject=" + pctEncode(l.raw("b_report_subject")) +
             "&body=" + pctEncode(draft));
      // Means that the draft was handed over for opening, not that a message went out.
      sent_ = true;
    } else {
      saved_ = true;
    }
  }
  if (h_.refreshLayout) h_.refreshLayout();
}

}  // namespace numir::app
