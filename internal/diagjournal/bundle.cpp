#include "internal/diagjournal/bundle.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/diagjournal/clock.h"
#include "internal/diagjournal/sanitize.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/summary.h"

namespace numir::diagjournal {

using base::Fail;

namespace {

// The fingerprint's JSON; on the wall-clock scale totalMs is left out and totalWallMs
// comes last, even when 0.
Result<std::string> EncodeFingerprint(const Fingerprint& fp) {
  NUMIR_TRY(std::string plain, json::Marshal(fp));
  if (fp.ElapsedSource.empty()) return plain;
  NUMIR_TRY(json::Value tree, json::Parse(plain));
  json::Value out = json::Value::Object();
  for (auto& m : tree.members()) {
    if (m.key == "totalMs" || m.key == "totalWallMs") continue;
    out.Add(m.key, m.value);
  }
  out.Add("totalWallMs", json::Value::Int(fp.TotalWallMs));
  return json::Write(out);
}

std::string Quoted(std::string_view s) { return *json::Marshal(std::string(s)); }

int64_t Days(base::Duration d) {
  const double hours = static_cast<double>(d.ns) / static_cast<double>(base::Hour.ns);
  return static_cast<int64_t>(hours / 24);
}

}  // namespace

AttemptRecord withheldStub(const std::string& id) {
  AttemptRecord r;
  r.AttemptID = id;
  r.Withheld = true;
  r.Fingerprint.Outcome = "WITHHELD";
  return r;
}

AttemptRecord buildRecord(const std::string& id, const std::vector<Event>& events, bool older) {
  AttemptRecord r;
  r.AttemptID = id;
  const std::string label = attemptScale(events);
  std::vector<Event> evs = events;
  if (!label.empty()) onWallScale(evs, label);
  for (Event e : evs) {
    e.t = 0;
    e.m = 0;
    stampCarryLevel(e);
    if (e.stage == "ATTEMPT_START" && e.header && !r.Header) r.Header = e.header;
    r.Events.push_back(std::move(e));
  }
  r.Fingerprint = fingerprint(r.Header, r.Events, older);
  if (!label.empty()) {
    for (Event& e : r.Events) e.elapsedMs = 0;
    Fingerprint& fp = r.Fingerprint;
    fp.ElapsedSource = label;
    fp.TotalWallMs = fp.TotalMs;
    fp.SessionWallMs = fp.SessionMs;
    fp.TotalMs = 0;
    fp.SessionMs = 0;
    for (auto* m : {&fp.WinningCarry, &fp.FullCarryFrom, &fp.CarryChecksFrom}) {
      if (*m) (*m)->onWallScale(label);
    }
  }
  return r;
}

Result<std::string> encodeRecord(const AttemptRecord& r) {
  std::string out = "{\"attemptId\":" + Quoted(r.AttemptID);
  if (r.Header) {
    NUMIR_TRY(std::string h, json::Marshal(*r.Header));
    out += ",\"header\":" + h;
  }
  NUMIR_TRY(std::string fp, EncodeFingerprint(r.Fingerprint));
  out += ",\"fingerprint\":" + fp;
  if (!r.Events.empty()) {
    out += ",\"events\":[";
    for (size_t i = 0; i < r.Events.size(); ++i) {
      if (i > 0) out += ',';
      NUMIR_TRY(std::string ev, EncodeEvent(r.Events[i]));
      out += ev;
    }
    out += ']';
  }
  if (r.Withheld) out += ",\"withheld\":true";
  if (r.EventsOmitted) out += ",\"eventsOmitted\":true";
  out += '}';
  return out;
}

std::vector<Finding> scanRecord(const AttemptRecord& r) {
  auto js = encodeRecord(r);
  if (!js) return {Finding{"$", "encode"}};
  return ScanJSON(*js);
}

std::optional<DocumentMark> documentMark(const std::vector<AttemptRecord>& records) {
  for (const AttemptRecord& r : records) {
    for (size_t i = r.Events.size(); i-- > 0;) {
      const Event& e = r.Events[i];
      if (!e.config) continue;
      const Config& c = *e.config;
      if (c.revision == 0 && c.docDigest.empty() && c.generation == 0) continue;
      DocumentMark d{e.wallTimeCoarse, r.AttemptID, c.generation, c.revision, c.publicationRevision,
                     c.docDigest,      c.verification, c.docAge,  c.trialState, c.source};
      for (size_t k = i; d.verification.empty() && k-- > 0;) {
        if (r.Events[k].config && !r.Events[k].config->verification.empty()) {
          d.verification = r.Events[k].config->verification;
        }
      }
      return d;
    }
  }
  return std::nullopt;
}

Marks lastMarks(const std::vector<AttemptRecord>& records) {
  Marks out;
  bool committed = false, proven = false;
  for (const AttemptRecord& r : records) {
    for (size_t i = r.Events.size(); i-- > 0;) {
      const Event& e = r.Events[i];
      if (!committed && e.stage == "CONNECTED") {
        PathMark m = markOf(e);
        m.attemptId = r.AttemptID;
        m.proofKind.clear();
        out.lastCommitted = sanitizePathMark(m);
        committed = true;
      }
      if (!proven && OperationalCarry(e)) {
        PathMark m = markOf(e);
        m.attemptId = r.AttemptID;
        out.lastProvenCarry = sanitizePathMark(m);
        proven = true;
      }
    }
    if (committed && proven) break;
  }
  return out;
}

Result<std::string> marshalBundle(const Bundle& b) {
  std::string out = "{";
  if (!b.Reli1.empty()) {
    NUMIR_TRY(std::string f, json::Marshal(b.Reli1));
    out += "\"reli1\":" + f + ",";
  }
  out += "\"kind\":" + Quoted(kBundleKind) + ",\"schemaVersion\":4";
  if (b.Build) {
    NUMIR_TRY(std::string s, json::Marshal(*b.Build));
    out += ",\"build\":" + s;
  }
  if (b.Document) {
    NUMIR_TRY(std::string s, json::Marshal(*b.Document));
    out += ",\"document\":" + s;
  }
  if (b.LastCommitted) {
    NUMIR_TRY(std::string s, json::Marshal(*b.LastCommitted));
    out += ",\"lastCommitted\":" + s;
  }
  if (b.LastProvenCarry) {
    NUMIR_TRY(std::string s, json::Marshal(*b.LastProvenCarry));
    out += ",\"lastProvenCarry\":" + s;
  }
  NUMIR_TRY(std::string manifest, json::Marshal(b.Manifest));
  NUMIR_TRY(std::string summary, json::Marshal(b.Summary));
  out += ",\"manifest\":" + manifest + ",\"summary\":" + summary + ",\"attempts\":[";
  for (size_t i = 0; i < b.Attempts.size(); ++i) {
    NUMIR_TRY(std::string r, encodeRecord(b.Attempts[i]));
    if (i > 0) out += ',';
    out += r;
  }
  out += "]}";
  return json::Indent(out, "", " ");
}

void trimBundle(Bundle& b, size_t k, size_t m) {
  const size_t keep = std::min(m, b.Attempts.size());
  b.Manifest.OmittedAttempts += static_cast<int64_t>(b.Attempts.size() - keep);
  b.Attempts.resize(keep);
  b.Manifest.AttemptCount = static_cast<int64_t>(keep);
  b.Manifest.EventCount = 0;
  b.Manifest.EventsOmittedAttempts = 0;
  for (size_t i = 0; i < b.Attempts.size(); ++i) {
    AttemptRecord& r = b.Attempts[i];
    if (i >= k && !r.Events.empty()) {
      r.Events.clear();
      r.EventsOmitted = true;
    }
    if (r.EventsOmitted) b.Manifest.EventsOmittedAttempts++;
    b.Manifest.EventCount += static_cast<int64_t>(r.Events.size());
  }
}

Result<std::string> fit(Bundle& b, int64_t budget) {
  NUMIR_TRY(std::string text, marshalBundle(b));
  if (budget <= 0 || static_cast<int64_t>(text.size()) <= budget) return text;
  const size_t n = b.Attempts.size();
  std::vector<int64_t> full(n), bare(n);
  int64_t sumFull = 0, sumBare = 0;
  for (size_t i = 0; i < n; ++i) {
    NUMIR_TRY(std::string js, encodeRecord(b.Attempts[i]));
    full[i] = static_cast<int64_t>(json::Indent(js, "  ", " ").size());
    bare[i] = full[i];
    if (!b.Attempts[i].Events.empty()) {
      AttemptRecord stripped = b.Attempts[i];
      stripped.Events.clear();
      stripped.EventsOmitted = true;
      NUMIR_TRY(std::string bs, encodeRecord(stripped));
      bare[i] = static_cast<int64_t>(json::Indent(bs, "  ", " ").size());
    }
    sumFull += full[i];
    sumBare += bare[i];
  }
  int64_t base = static_cast<int64_t>(text.size()) - sumFull + sumBare;
  const int64_t target = budget - 1024;
  size_t k = 0;
  while (k < n && base + full[k] - bare[k] <= target) {
    base += full[k] - bare[k];
    ++k;
  }
  size_t m = n;
  while (m > 0 && base > target) {
    base -= bare[m - 1];
    --m;
  }
  for (;;) {
    trimBundle(b, k, m);
    NUMIR_TRY(text, marshalBundle(b));
    if (static_cast<int64_t>(text.size()) <= budget) return text;
    if (k > 0) {
      --k;
    } else if (m > 0) {
      --m;
    } else {
      // Not even an empty attempt list fits: the text goes out over budget, and whoever
      // carries it must allow for that.
      return text;
    }
  }
}

Result<diagjournal::Bundle> Journal::Bundle() {
  NUMIR_TRY(Snapshot snap, snapshot());
  AttemptsRead& read = snap.read;
  diagjournal::Bundle b;
  Manifest& mf = b.Manifest;
  mf.CreatedCoarse = coarse(snap.wallMs);
  mf.Platform = meta_.Platform;
  mf.AppVersion = meta_.AppVersion;
  mf.BuildNumber = meta_.BuildNumber;
  mf.OSVersion = meta_.OSVersion;
  mf.CorruptRecordsSkipped = read.corrupt;
  mf.NewerRecordsSkipped = read.foreign;
  mf.Retention = RetentionNote{limits_.MaxAttempts, Days(limits_.MaxAge), Days(limits_.MinKeepAge),
                               limits_.MaxBundleBytes};
  mf.Privacy = PrivacyNote{std::string(kScannerID), "pass", std::string(kPrivacyContents)};
  mf.ElapsedClock = std::string(kMarksClock);
  for (size_t i = read.order.size(); i-- > 0;) {
    const std::string& id = read.order[i];
    AttemptRecord r = buildRecord(id, read.events[id], i + 1 != read.order.size());
    if (!scanRecord(r).empty()) {
      b.Attempts.push_back(withheldStub(id));
      mf.WithheldAttempts++;
      continue;
    }
    mf.EventCount += static_cast<int64_t>(r.Events.size());
    b.Attempts.push_back(std::move(r));
  }
  mf.AttemptCount = static_cast<int64_t>(b.Attempts.size());
  b.Document = documentMark(b.Attempts);
  const Marks& fileMarks = snap.marks;
  Marks derived = lastMarks(b.Attempts);
  b.LastCommitted = fileMarks.lastCommitted ? fileMarks.lastCommitted : derived.lastCommitted;
  b.LastProvenCarry = fileMarks.lastProvenCarry ? fileMarks.lastProvenCarry : derived.lastProvenCarry;
  b.Summary = summaryLines(b.Attempts, 20);
  return b;
}

Result<std::string> Journal::BundleJSONWith(const std::map<std::string, std::string>* facts,
                                            const std::optional<BuildInfo>& build) {
  try {
    NUMIR_TRY(diagjournal::Bundle b, Bundle());
    if (facts != nullptr && !facts->empty()) {
      std::map<std::string, std::string> clean = SanitizeFacts(*facts);
      std::map<std::string, std::map<std::string, std::string>> wrapped{{"reli1", clean}};
      auto js = json::Marshal(wrapped);
      if (!js || !ScanJSON(*js).empty()) {
        b.Manifest.Reli1Withheld = true;
      } else if (!clean.empty()) {
        b.Reli1 = std::move(clean);
      }
    }
    if (build) b.Build = SanitizeBuild(*build);
    NUMIR_TRY(std::string text, fit(b, limits_.MaxBundleBytes));
    std::vector<Finding> findings = ScanJSON(text);
    if (!findings.empty()) {
      return Fail(base::Errorf("diagjournal: export withheld, privacy scan: %d finding(s), first %s",
                               static_cast<int64_t>(findings.size()), findings[0].String()));
    }
    return text;
  } catch (const std::exception& e) {
    return Fail(base::Errorf("diagjournal: %s", e.what()));
  }
}

}  // namespace numir::diagjournal
