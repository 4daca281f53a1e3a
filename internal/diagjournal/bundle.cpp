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
  if (fp.elapsed_source.empty()) return plain;
  NUMIR_TRY(json::Value tree, json::Parse(plain));
  json::Value out = json::Value::Object();
  for (auto& m : tree.members()) {
    if (m.key == "totalMs" || m.key == "totalWallMs") continue;
    out.Add(m.key, m.value);
  }
  out.Add("totalWallMs", json::Value::Int(fp.total_wall_ms));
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
  r.attempt_id = id;
  r.withheld = true;
  r.fingerprint.outcome = "WITHHELD";
  return r;
}

AttemptRecord buildRecord(const std::string& id, const std::vector<Event>& events, bool older) {
  AttemptRecord r;
  r.attempt_id = id;
  const std::string label = attemptScale(events);
  std::vector<Event> evs = events;
  if (!label.empty()) onWallScale(evs, label);
  for (Event e : evs) {
    e.t = 0;
    e.m = 0;
    stampCarryLevel(e);
    if (e.stage == "ATTEMPT_START" && e.header && !r.header) r.header = e.header;
    r.events.push_back(std::move(e));
  }
  r.fingerprint = fingerprint(r.header, r.events, older);
  if (!label.empty()) {
    for (Event& e : r.events) e.elapsed_ms = 0;
    Fingerprint& fp = r.fingerprint;
    fp.elapsed_source = label;
    fp.total_wall_ms = fp.total_ms;
    fp.session_wall_ms = fp.session_ms;
    fp.total_ms = 0;
    fp.session_ms = 0;
    for (auto* m : {&fp.winning_carry, &fp.full_carry_from, &fp.carry_checks_from}) {
      if (*m) (*m)->onWallScale(label);
    }
  }
  return r;
}

Result<std::string> encodeRecord(const AttemptRecord& r) {
  std::string out = "{\"attemptId\":" + Quoted(r.attempt_id);
  if (r.header) {
    NUMIR_TRY(std::string h, json::Marshal(*r.header));
    out += ",\"header\":" + h;
  }
  NUMIR_TRY(std::string fp, EncodeFingerprint(r.fingerprint));
  out += ",\"fingerprint\":" + fp;
  if (!r.events.empty()) {
    out += ",\"events\":[";
    for (size_t i = 0; i < r.events.size(); ++i) {
      if (i > 0) out += ',';
      NUMIR_TRY(std::string ev, EncodeEvent(r.events[i]));
      out += ev;
    }
    out += ']';
  }
  if (r.withheld) out += ",\"withheld\":true";
  if (r.events_omitted) out += ",\"eventsOmitted\":true";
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
    for (size_t i = r.events.size(); i-- > 0;) {
      const Event& e = r.events[i];
      if (!e.config) continue;
      const Config& c = *e.config;
      if (c.revision == 0 && c.doc_digest.empty() && c.generation == 0) continue;
      DocumentMark d{e.wall_time_coarse, r.attempt_id, c.generation, c.revision, c.publication_revision,
                     c.doc_digest,      c.verification, c.doc_age,  c.trial_state, c.source};
      for (size_t k = i; d.verification.empty() && k-- > 0;) {
        if (r.events[k].config && !r.events[k].config->verification.empty()) {
          d.verification = r.events[k].config->verification;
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
    for (size_t i = r.events.size(); i-- > 0;) {
      const Event& e = r.events[i];
      if (!committed && e.stage == "CONNECTED") {
        PathMark m = markOf(e);
        m.attempt_id = r.attempt_id;
        m.proof_kind.clear();
        out.last_committed = sanitizePathMark(m);
        committed = true;
      }
      if (!proven && OperationalCarry(e)) {
        PathMark m = markOf(e);
        m.attempt_id = r.attempt_id;
        out.last_proven_carry = sanitizePathMark(m);
        proven = true;
      }
    }
    if (committed && proven) break;
  }
  return out;
}

Result<std::string> marshalBundle(const Bundle& b) {
  std::string out = "{";
  if (!b.reli1.empty()) {
    NUMIR_TRY(std::string f, json::Marshal(b.reli1));
    out += "\"reli1\":" + f + ",";
  }
  out += "\"kind\":" + Quoted(kBundleKind) + ",\"schemaVersion\":4";
  if (b.build) {
    NUMIR_TRY(std::string s, json::Marshal(*b.build));
    out += ",\"build\":" + s;
  }
  if (b.document) {
    NUMIR_TRY(std::string s, json::Marshal(*b.document));
    out += ",\"document\":" + s;
  }
  if (b.last_committed) {
    NUMIR_TRY(std::string s, json::Marshal(*b.last_committed));
    out += ",\"lastCommitted\":" + s;
  }
  if (b.last_proven_carry) {
    NUMIR_TRY(std::string s, json::Marshal(*b.last_proven_carry));
    out += ",\"lastProvenCarry\":" + s;
  }
  NUMIR_TRY(std::string manifest, json::Marshal(b.manifest));
  NUMIR_TRY(std::string summary, json::Marshal(b.summary));
  out += ",\"manifest\":" + manifest + ",\"summary\":" + summary + ",\"attempts\":[";
  for (size_t i = 0; i < b.attempts.size(); ++i) {
    NUMIR_TRY(std::string r, encodeRecord(b.attempts[i]));
    if (i > 0) out += ',';
    out += r;
  }
  out += "]}";
  return json::Indent(out, "", " ");
}

void trimBundle(Bundle& b, size_t k, size_t m) {
  const size_t keep = std::min(m, b.attempts.size());
  b.manifest.omitted_attempts += static_cast<int64_t>(b.attempts.size() - keep);
  b.attempts.resize(keep);
  b.manifest.attempt_count = static_cast<int64_t>(keep);
  b.manifest.event_count = 0;
  b.manifest.events_omitted_attempts = 0;
  for (size_t i = 0; i < b.attempts.size(); ++i) {
    AttemptRecord& r = b.attempts[i];
    if (i >= k && !r.events.empty()) {
      r.events.clear();
      r.events_omitted = true;
    }
    if (r.events_omitted) b.manifest.events_omitted_attempts++;
    b.manifest.event_count += static_cast<int64_t>(r.events.size());
  }
}

Result<std::string> fit(Bundle& b, int64_t budget) {
  NUMIR_TRY(std::string text, marshalBundle(b));
  if (budget <= 0 || static_cast<int64_t>(text.size()) <= budget) return text;
  const size_t n = b.attempts.size();
  std::vector<int64_t> full(n), bare(n);
  int64_t sumFull = 0, sumBare = 0;
  for (size_t i = 0; i < n; ++i) {
    NUMIR_TRY(std::string js, encodeRecord(b.attempts[i]));
    full[i] = static_cast<int64_t>(json::Indent(js, "  ", " ").size());
    bare[i] = full[i];
    if (!b.attempts[i].events.empty()) {
      AttemptRecord stripped = b.attempts[i];
      stripped.events.clear();
      stripped.events_omitted = true;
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
  Manifest& mf = b.manifest;
  mf.created_coarse = coarse(snap.wall_ms);
  mf.platform = meta_.platform;
  mf.app_version = meta_.app_version;
  mf.build_number = meta_.build_number;
  mf.os_version = meta_.os_version;
  mf.corrupt_records_skipped = read.corrupt;
  mf.newer_records_skipped = read.foreign;
  mf.retention = RetentionNote{limits_.max_attempts, Days(limits_.max_age), Days(limits_.min_keep_age),
                               limits_.max_bundle_bytes};
  mf.privacy = PrivacyNote{std::string(kScannerID), "pass", std::string(kPrivacyContents)};
  mf.elapsed_clock = std::string(kMarksClock);
  for (size_t i = read.order.size(); i-- > 0;) {
    const std::string& id = read.order[i];
    AttemptRecord r = buildRecord(id, read.events[id], i + 1 != read.order.size());
    if (!scanRecord(r).empty()) {
      b.attempts.push_back(withheldStub(id));
      mf.withheld_attempts++;
      continue;
    }
    mf.event_count += static_cast<int64_t>(r.events.size());
    b.attempts.push_back(std::move(r));
  }
  mf.attempt_count = static_cast<int64_t>(b.attempts.size());
  b.document = documentMark(b.attempts);
  const Marks& fileMarks = snap.marks;
  Marks derived = lastMarks(b.attempts);
  b.last_committed = fileMarks.last_committed ? fileMarks.last_committed : derived.last_committed;
  b.last_proven_carry = fileMarks.last_proven_carry ? fileMarks.last_proven_carry : derived.last_proven_carry;
  b.summary = summaryLines(b.attempts, 20);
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
        b.manifest.reli1_withheld = true;
      } else if (!clean.empty()) {
        b.reli1 = std::move(clean);
      }
    }
    if (build) b.build = SanitizeBuild(*build);
    NUMIR_TRY(std::string text, fit(b, limits_.max_bundle_bytes));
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
