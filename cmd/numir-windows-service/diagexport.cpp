/*
 * Assembles the diagnostics text, refuses it when the privacy walk finds anything, and serves it
 * in pieces from a short-lived cache. The build and status helpers reduce their inputs first;
 * buildWinDiagExport then marshals the parts, walks the result with scanWrapper and returns either
 * the whole text or an error, never a partly redacted document. diagExportCache runs its builder
 * under its own lock, hashes the text and cuts each requested chunk from the held copy, so chunks
 * cut from one build carry the same hash. That lock is held while the timer is armed, which is why
 * the timer must not wait there for a running action.
 */
#include "cmd/numir-windows-service/diagexport.h"

#include <algorithm>
#include <set>

#include "internal/base/ascii.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/trim_space.h"
#include "mobile/mobile.h"

namespace numir::service {

namespace {

// Both values are fixed before the scan runs. The result holds in a returned export because
// buildWinDiagExport fails as soon as there is one finding.
struct winDiagPrivacy {
  std::string scanner = "diagjournal.ScanString";
  std::string result = "clean";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("scanner", &winDiagPrivacy::scanner), Field("result", &winDiagPrivacy::result)};
  }
};

// The order in JsonFields is the order of the written members. The journal is raw JSON placed in
// the output, so it must hold valid JSON before marshalling; "null" stands in when there is none.
struct winDiagExport {
  std::string kind = "numir.windows.diagnostics";
  int64_t schemaVersion = 1;
  std::string createdCoarse;
  winDiagBuild build;
  winDiagStatus status;
  std::optional<winDiagDocument> document;
  base::json::Raw journal;
  winDiagPrivacy privacy;
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using E = winDiagExport;
    return std::tuple{Field("kind", &E::kind),           Field("schemaVersion", &E::schemaVersion),
                      Field("createdCoarse", &E::createdCoarse), Field("build", &E::build),
                      Field("status", &E::status),       Field("document", &E::document, OmitEmpty),
                      Field("journal", &E::journal),     Field("privacy", &E::privacy)};
  }
};

// Exactly twelve lower-case hex digits; "0123456789AB" fails on its capitals.
bool shortHex(std::string_view s) {
  if (s.size() != 12) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// For "carry.web.v1" the last word is "v1" and the head "carry.web" is checked word by word. "v1"
// alone fails for want of a dot, and "carry.web" because "web" is no version.
bool capabilityToken(std::string_view s) {
  // Dotted lower-case words whose last word is "v" and digits.
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = s.substr(dot + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  if (!std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::string_view head = s.substr(0, dot);
  size_t start = 0;
  // The bound includes head.size() so that an empty last word is still looked at: "a..v1" has the
  // head "a.", whose second word is empty, and fails.
  while (start <= head.size()) {
    size_t end = head.find('.', start);
    std::string_view w = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (w.empty() || w[0] < 'a' || w[0] > 'z') return false;
    for (char c : w) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Walks the parsed export depth first and appends "path: rule" for each problem. The caller cuts
// the rule off after the last ": ", so a new finding must keep that form. Numbers, booleans and
// nulls are not examined.
void scanWrapper(const base::json::Value& v, const std::string& path, std::vector<std::string>& findings,
                 const DiagScanner& scanner) {
  if (v.is_object()) {
    std::vector<const base::json::Member*> ms;
    for (const auto& m : v.members()) ms.push_back(&m);
    // Sorting by key makes the order of findings independent of the order of the members; the
    // pointers spare copying the values.
    std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (const auto* m : ms) {
      std::string p = path + "." + m->key;
      if (p == "$.journal") continue;  // the journal's bundle passed the journal's own scan
      // The keys of this map are data rather than field names, so they are scanned as well, under
      // the key "transportId". The "key " prefix tells such a finding from one in a value.
      if (path.starts_with("$.document.skippedRungs")) {
        for (const auto& rule : scanner("transportId", m->key)) findings.push_back(p + ": key " + rule);
      }
      scanWrapper(m->value, p, findings, scanner);
    }
    return;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.items().size(); ++i) {
      scanWrapper(v.items()[i], path + "[" + std::to_string(i) + "]", findings, scanner);
    }
    return;
  }
  if (!v.is_string()) return;
  const std::string& s = v.text();
  // These two are compared with their literals instead of being scanned. The literals repeat the
  // defaults in winDiagExport and winDiagPrivacy: change one side alone and every export is
  // withheld.
  if (path == "$.kind" || path == "$.privacy.scanner") {
    std::string want = path == "$.kind" ? "numir.windows.diagnostics" : "diagjournal.ScanString";
    if (s != want) findings.push_back(path + ": not the fixed value");
    return;
  }
  // Matches elements such as "$.build.capabilities[0]" and the strings listed under a skipped
  // rung. They are judged by shape alone and never reach the scanner.
  if (path.starts_with("$.build.capabilities[") ||
      (path.starts_with("$.document.skippedRungs.") && path.find('[') != std::string::npos)) {
    if (!capabilityToken(s)) findings.push_back(path + ": not a capability token");
    return;
  }
  // An empty identifier does not get this far, since both fields are left out of the JSON when
  // empty.
  if (path == "$.build.coreRevision" || path == "$.document.digestPrefix") {
    if (!shortHex(s)) findings.push_back(path + ": not a short hex identifier");
    return;
  }
  // The scanner gets the last part of the path as its key: "$.status.phase" is scanned as "phase".
  size_t cut = path.find_last_of(".[");
  std::string key = cut == std::string::npos ? path : path.substr(cut + 1);
  for (const auto& rule : scanner(key, s)) findings.push_back(path + ": " + rule);
}

struct provenanceRead {
  std::string appVersion, coreRevision, buildChannel;
  bool stamped = false;
  std::vector<std::string> capabilities, carriers;
  std::string xrayCore;
  static auto JsonFields() {
    using base::json::Field;
    using P = provenanceRead;
    return std::tuple{Field("appVersion", &P::appVersion),     Field("coreRevision", &P::coreRevision),
                      Field("buildChannel", &P::buildChannel), Field("stamped", &P::stamped),
                      Field("capabilities", &P::capabilities), Field("carriers", &P::carriers),
                      Field("xrayCore", &P::xrayCore)};
  }
};

}  // namespace

// Fails without a scanner, on a marshalling or parsing error, or on any finding. An unusable
// journal or summary does not fail the export; that part is null or absent instead.
base::Result<std::string> buildWinDiagExport(base::Time now, std::string_view summary_json,
                                             std::string_view journal, const DiagScanner& scanner,
                                             const winDiagBuild& build, const winDiagStatus& status) {
  if (!scanner) return base::Fail(base::NewError("diagnostics: no scanner, no export"));
  winDiagExport x;
  // Only the minute is kept: 00:00:59 is written as 00:00:00.
  x.createdCoarse = now.UTC().Truncate(base::Minute).FormatRFC3339();
  x.build = build;
  x.status = status;
  // Text that does not parse would break the document it is placed in, so it is replaced by null.
  if (!journal.empty() && base::json::Parse(journal)) {
    x.journal = base::json::Raw{std::string(journal)};
  } else {
    x.journal = base::json::Raw{"null"};
  }
  std::string_view summary = base::TrimSpace(summary_json);
  if (!summary.empty() && summary != "{}") {
    winDiagDocument d;
    // Strict decoding refuses a summary with a field winDiagDocument does not list. The document
    // is set only on success, so a half-filled one is never exported.
    base::json::DecodeOptions strict;
    strict.strict = true;
    if (base::json::Unmarshal(summary, d, strict)) x.document = std::move(d);
  }
  // The walk skips the journal, so it reads a copy without it: the bundle can be megabytes.
  winDiagExport scanned = x;
  scanned.journal = base::json::Raw{"null"};
  // The walk reads the marshalled form, not the structs, so a field newly listed in JsonFields is
  // examined without any change here.
  NUMIR_TRY(std::string outline, base::json::Marshal(scanned));
  NUMIR_TRY(base::json::Value tree, base::json::Parse(outline));
  std::vector<std::string> findings;
  scanWrapper(tree, "$", findings, scanner);
  if (!findings.empty()) {
    // The error names the rules, sorted and once each, but neither paths nor values: a path can
    // contain a skippedRungs key, which may itself be the private data. The count is of all
    // findings, before duplicates are dropped.
    std::set<std::string> rules;
    for (const auto& f : findings) rules.insert(f.substr(f.rfind(": ") + 2));
    std::string joined;
    for (const auto& r : rules) joined += (joined.empty() ? "" : ",") + r;
    return base::Fail(base::Errorf("diagnostics: the export was withheld by the privacy scan: %d finding(s), rules %s",
                                   static_cast<int64_t>(findings.size()), joined));
  }
  NUMIR_TRY(std::string compact, base::json::Marshal(x));
  return base::json::Indent(compact, "", " ");
}

// Splits the comma-separated answer: "a,b" gives two rules, and an empty answer gives none, which
// the walk takes as no finding.
std::vector<std::string> boundaryScan(std::string_view key, std::string_view value) {
  std::string s = mobile::DiagScanString(key, value);
  std::vector<std::string> out;
  size_t start = 0;
  while (!s.empty() && start <= s.size()) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Decoding is not strict here, so provenance fields not listed in provenanceRead are ignored.
winDiagBuild winDiagBuildFrom(std::string_view provenance_json) {
  provenanceRead p;
  (void)base::json::Unmarshal(provenance_json, p);  // a faulty provenance leaves fields empty
  winDiagBuild b;
  b.appVersion = p.appVersion;
  std::string ch = base::LowerASCII(p.buildChannel);
  // An unstamped build, or a version containing "dev" in any case, is "debug" whatever channel it
  // claims; "2.1-dev" from "store" is one example.
  if (!p.stamped || base::LowerASCII(p.appVersion).find("dev") != std::string::npos) {
    b.channel = "debug";
  } else if (ch.empty() || ch == "dev" || ch == "lab" || ch == "debug") {
    b.channel = "debug";
  } else if (ch == "prod" || ch == "store" || ch == "release" || ch == "production") {
    b.channel = "production";
  } else {
    b.channel = "unknown";
  }
  // A revision under twelve characters is dropped rather than written short, because shortHex
  // would then withhold the whole export. Its characters are checked only in the walk.
  if (p.coreRevision.size() >= 12) b.coreRevision = p.coreRevision.substr(0, 12);
  b.stamped = p.stamped;
  b.capabilities = p.capabilities;
  b.carriers = p.carriers;
  b.xrayCore = p.xrayCore;
  return b;
}

// Works on a copy, so the caller's status keeps its reasons and exact time.
std::optional<windowsipc::CarryStatus> coarseCarry(const std::optional<windowsipc::CarryStatus>& c) {
  if (!c) return std::nullopt;
  windowsipc::CarryStatus out = *c;
  out.why.clear();
  if (out.full) {
    for (auto* s : {&out.full->smallHttps, &out.full->exact64k, &out.full->exact1m, &out.full->dns,
                    &out.full->egressV4, &out.full->egressV6, &out.full->dnsLeak, &out.full->recheck60s}) {
      s->why.clear();
    }
  }
  // Rounds down to the minute: 1700000059999 becomes 1700000040000. Zero and negative values stay
  // as they are.
  if (out.lastProvenUnixMs > 0) out.lastProvenUnixMs -= out.lastProvenUnixMs % 60000;
  return out;
}

// Maps the carry state and verdict onto fixed words. An unrecognised state becomes NOT_TESTED,
// like a missing one, while an unrecognised verdict becomes UNKNOWN. Of the live server only the
// country is taken.
winDiagStatus winDiagStatusFrom(const windowsipc::Status& st, std::string os_build) {
  winDiagStatus s;
  s.phase = st.phase;
  s.desiredOn = st.desiredOn;
  s.protected_ = st.protected_;
  if (st.servers) {
    s.selected = st.servers->selected;
    if (st.servers->live) s.liveCountry = st.servers->live->country;
  }
  std::string state = st.carry ? st.carry->state : "";
  s.carryProven = state == "proven" ? "PROVEN" : state == "proving" ? "PROVING" : state == "unproven" ? "UNPROVEN" : "NOT_TESTED";
  std::string verdict = st.carry && st.carry->full ? st.carry->full->verdict : "";
  if (verdict.empty()) {
    s.fullCarryState = "NOT_TESTED";
  } else if (verdict == "PASS" || verdict == "FAIL" || verdict == "NOT_TESTED" || verdict == "INCONCLUSIVE") {
    s.fullCarryState = verdict;
  } else {
    s.fullCarryState = "UNKNOWN";
  }
  s.carry = coarseCarry(st.carry);
  s.osBuild = std::move(os_build);
  return s;
}

// The sum and the size describe the whole export, not the chunk, and repeat in every chunk. Empty
// data has zero chunks, so any index fails.
base::Result<windowsipc::DiagChunk> cutDiagChunk(std::string_view data, std::string_view sum, int64_t index) {
  int64_t size = static_cast<int64_t>(data.size());
  // Rounds up: 24577 bytes make 2 chunks, the second from 24576 to 24577, one byte long. The limit
  // of 128 chunks is 3145728 bytes.
  int64_t count = (size + kDiagChunkBytes - 1) / kDiagChunkBytes;
  if (count > kDiagMaxChunks) return base::Fail(base::NewError("diagnostics: the export is larger than the pipe allows"));
  if (index < 0 || index >= count) return base::Fail(base::Errorf("diagnostics: chunk %d of %d", index, count));
  windowsipc::DiagChunk c;
  c.index = index;
  c.count = count;
  c.size = size;
  c.sha256 = std::string(sum);
  int64_t from = index * kDiagChunkBytes;
  int64_t to = std::min(from + kDiagChunkBytes, size);
  c.data = base::Base64Std.Encode(base::AsBytes(data.substr(from, to - from)));
  return c;
}

// The lock is held through the build, so concurrent callers wait and then share its result. A
// stale cache is rebuilt before the index is checked, even for an index out of range.
base::Result<windowsipc::DiagChunk> diagExportCache::chunk(int64_t index) {
  std::lock_guard lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  base::Duration age = now - at_;
  bool held = !data_.empty();
  // For chunk 0 an age of 9 s reuses the build and 10 s does not; for later chunks 120 s still
  // reuses it.
  bool stale = !held || age > 120 * base::Second || (index == 0 && age >= 10 * base::Second);
  if (stale) {
    auto built = build_();
    ++builds_;
    // A failure drops the old export too, so the next call for any chunk builds again. The attempt
    // still counts in builds_.
    if (!built) {
      data_.clear();
      sum_.clear();
      if (log_) log_(built.error().message());
      return base::Fail(built.error());
    }
    data_ = std::move(*built);
    sum_ = base::HexEncode(base::Sha256(data_));
    at_ = now;
    // The action carries the build time as the build's identity, which expire compares with at_.
    timer_->arm(kDiagExportHeld, [this, now] { expire(now); });
  }
  return cutDiagChunk(data_, sum_, index);
}

void diagExportCache::expire(base::MonoTime built) {
  std::lock_guard lock(mu_);
  if (at_ != built) return;  // a newer build holds the cache
  // Swapping with an empty string gives up the large buffer, which clear() need not do.
  std::string().swap(data_);
  sum_.clear();
}

bool diagExportCache::held() {
  std::lock_guard lock(mu_);
  return !data_.empty();
}

namespace {

// Owns at most one pending delay; assigning stop_ forgets the earlier one, so it has to be stopped
// first.
class afterDelayTimer final : public rearmTimer {
 public:
  ~afterDelayTimer() override {
    std::lock_guard lock(mu_);
    (void)stop_.StopAndWait();  // its action takes the cache's lock, never this one
  }
  void arm(base::Duration d, std::function<void()> action) override {
    std::lock_guard lock(mu_);
    // A run already under way finds a newer build and leaves it alone; it is not waited for,
    // since the caller holds the lock that run takes.
    (void)stop_.Stop();
    stop_ = base::AfterDelay(d, std::move(action));
  }

 private:
  std::mutex mu_;  // guards stop_
  base::AfterFuncStop stop_;
};

}  // namespace

std::unique_ptr<rearmTimer> systemRearmTimer() { return std::make_unique<afterDelayTimer>(); }

int64_t diagExportCache::builds() {
  std::lock_guard lock(mu_);
  return builds_;
}

}  // namespace numir::service
