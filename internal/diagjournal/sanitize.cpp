#include "internal/diagjournal/sanitize.h"

#include <algorithm>

#include "internal/base/trim_space.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxDetail = 96;

void Keep(std::string& v, const WordSet& set) {
  if (!set.contains(v)) v.clear();
}
void KeepOr(std::string& v, const WordSet& set, std::string_view fallback) {
  if (!set.contains(v)) v = fallback;
}
void Range(int64_t& v, int64_t max) {
  if (v < 0 || v > max) v = 0;
}
void Clamp(int64_t& v, int64_t lo, int64_t hi) { v = std::clamp(v, lo, hi); }
void KeepMatch(std::string& v, const base::Regex& re) { v = keepRe(re, v); }
void Region(std::string& v) { v = keepRe(T().twoLetters, Lower(v)); }

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The token-blob and hex-blob passes of details.
std::string BlobPasses(std::string_view text) {
  const Tables& t = T();
  std::string s = t.tokenBlobPass.ReplaceAllFunc(text, [](std::string_view m) {
    return plannerWordsOnly(m) ? std::string(m) : std::string(" <blob> ");
  });
  return t.hexBlobPass.ReplaceAllFunc(s, [](std::string_view) { return std::string(" <blob> "); });
}

std::string JoinClean(std::string_view key, std::string_view text) {
  std::string out;
  for (std::string_view w : Fields(text)) {
    if (!ScanString(key, w).empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string SanitizeDetailUnguarded(std::string_view text) {
  if (text.empty()) return "";
  std::string s(text.substr(0, kMaxInput));
  s = PassesToHost(s);
  s = BlobPasses(s);
  s = PassesAfterHost(s);
  s = Lower(s);
  s = T().detailChars.ReplaceAllFunc(s, [](std::string_view) { return std::string(" "); });
  s = keepKnownTokens(s, vocabAtom, false, detailNumberTyped);
  s = JoinClean("detail", s);
  if (s.size() > kMaxDetail) {
    size_t sp = s.rfind(' ', kMaxDetail);
    if (sp != std::string::npos && sp >= 1) {
      s.resize(sp);
    } else {
      s.resize(kMaxDetail);
    }
    s = Trim(s);
  }
  if (!ScanString("detail", s).empty()) return "";
  return s;
}

void SanitizeEventUnguarded(Event& e) {
  const Tables& t = T();
  Keep(e.origin, t.origins);
  Clamp(e.elapsedWallMs, 0, kSevenDaysMs);
  Keep(e.elapsedSource, t.elapsedSources);
  e.detail = SanitizeDetail(e.detail);
  if (e.header) {
    Header& h = *e.header;
    Keep(h.platform, t.platforms);
    h.appVersion = SanitizeVersion(h.appVersion);
    h.osVersion = SanitizeVersion(h.osVersion);
    Range(h.buildNumber, 1'000'000'000);
    KeepOr(h.trigger, t.triggers, "system");
    KeepMatch(h.parentAttemptId, t.attemptID);
    Keep(h.mode, t.modes);
    Region(h.place);
    Range(h.genRef, 1'000'000'000);
  }
  if (e.network) {
    Network& n = *e.network;
    KeepOr(n.kind, t.networkKinds, "unknown");
    n.carrier = SanitizeCarrier(n.carrier);
    KeepMatch(n.carrierCode, t.operatorCode);
    if (n.carrier.empty() && n.carrierCode.empty()) n.carrierAvailable = false;
    KeepOr(n.ipFamily, t.ipFamilies, "unknown");
    Range(n.networkEpoch, 10'000);
  }
  if (e.config) {
    Config& c = *e.config;
    Keep(c.trialState, t.trialStates);
    Keep(c.plannerPolicy, t.plannerPolicies);
    Keep(c.source, t.configSources);
    Range(c.candidateCount, 1000);
    Range(c.placeRungs, 1000);
    Range(c.ladderRungs, 1000);
    Keep(c.placeOrder, t.placeOrders);
    Keep(c.docAge, t.docAges);
    KeepMatch(c.ladderDigest, t.ladderDigest);
    KeepMatch(c.docDigest, t.docDigest);
    Keep(c.verification, t.verifications);
    std::vector<LadderRung> kept;
    for (const LadderRung& r : c.ladder) {
      if (kept.size() == 16) break;
      std::string d = passesDoor(r.doorId);
      if (!r.doorId.empty() && d.empty()) continue;
      std::string fam = t.transportFamilies.contains(r.transportFamily) ? r.transportFamily : "";
      if (d.empty() && fam.empty()) continue;
      kept.push_back(LadderRung{std::move(d), std::move(fam)});
    }
    c.ladder = std::move(kept);
  }
  if (e.path) {
    Path& p = *e.path;
    p.doorId = passesDoor(p.doorId);
    Region(p.region);
    Keep(p.transportFamily, t.transportFamilies);
    Range(p.port, 65'535);
    Keep(p.ipFamily, t.ipFamilies);
    Range(p.endpointVariant, 64);
    Range(p.candidateIndex, 1000);
    Keep(p.candidateSource, t.candidateSources);
    Keep(p.via, t.vias);
    KeepMatch(p.fallbackFrom, t.fallbackLabel);
    KeepMatch(p.fallbackTo, t.fallbackLabel);
  }
  if (e.result) {
    ResultRec& r = *e.result;
    Keep(r.failureClass, t.failureClasses);
    Clamp(r.durationMs, 0, kSevenDaysMs);
    Clamp(r.firstByteMs, 0, 86'400'000);
    Keep(r.carryBytesBucket, t.byteBuckets);
    Keep(r.cancellationClass, t.cancellationClasses);
    Range(r.dormantRetryS, 604'800);
    Keep(r.configVerdict, t.configVerdicts);
    Keep(r.memoryAction, t.memoryActions);
    Keep(r.stageReached, t.stages);
    Keep(r.outcome, t.outcomes);
    Range(r.droppedEvents, 1'000'000);
    Clamp(r.clockGapMs, 0, kSevenDaysMs);
    Keep(r.clockSource, t.clockSources);
    if (r.clockSource.empty()) r.clockSkewS = r.clockLimitS = r.clockAgeS = 0;
    Clamp(r.clockSkewS, -99'999'999'999, 99'999'999'999);
    Clamp(r.clockLimitS, 0, 86'400);
    Clamp(r.clockAgeS, 0, 86'400);
    Keep(r.proofKind, t.proofKinds);
    r.checks = sanitizeChecks(r.checks);
    Keep(r.why, t.whyWords);
  }
  if (e.v2) {
    V2& v = *e.v2;
    Keep(v.notRunReason, t.notRunReasons);
    for (int64_t* n : {&v.eligible, &v.launched, &v.skipped, &v.cooldownSkipped,
                       &v.cooldownEntered, &v.neutralCuts}) {
      Range(*n, 1000);
    }
    v.lastGoodDoor = passesDoor(v.lastGoodDoor);
    Keep(v.outcome, t.outcomes);
    v.policySource = SanitizeDetail(v.policySource);
  }
  if (e.trial) {
    Trial& tr = *e.trial;
    Keep(tr.state, t.trialStates);
    Range(tr.reachedDoors, 1000);
    Keep(tr.kind, t.trialKinds);
    Keep(tr.result, t.configVerdicts);
  }
}

std::string SanitizeFactUnguarded(std::string_view key, std::string_view value) {
  const Tables& t = T();
  if (!t.factKeys.contains(key)) return "";
  std::string v = Trim(value);
  if (key == "servers") return t.servers.FullMatch(v) ? v : "";
  if (numericFactValue(key, v)) return v;
  if (key == "build") {
    auto m = t.buildCut.Find(v);
    if (!m) return "";
    std::string_view whole = std::string_view(v).substr(0, m->end);
    size_t open = whole.find(" (");
    size_t close = whole.find(')', open);
    return std::string(whole.substr(0, open)) + " (" +
           std::string(whole.substr(open + 2, close - open - 2)) + ")";
  }
  std::string s = v.substr(0, std::min(v.size(), kMaxInput));
  // Time stamps are cut to the minute: the fixed 16-character date and minute, then "Z".
  s = t.secondTime.ReplaceAllFunc(s, [](std::string_view m) {
    return std::string(m.substr(0, 16)) + "Z";
  });
  s = FactPasses(s);
  s = t.factChars.ReplaceAllFunc(s, [](std::string_view) { return std::string(" "); });
  auto typed = [key](std::string_view w) { return factNumberTyped(key, w); };
  s = keepKnownTokens(s, factAtom, true, typed);
  const size_t budget =
      (key == "restart" || key == "autoRestart" || key == "dormancies") ? 900 : 400;
  std::string out;
  size_t total = 0;
  for (std::string_view w : Fields(s)) {
    if (!ScanString(key, w).empty()) continue;
    total += w.size() + 1;
    if (total > budget) break;
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  if (!ScanString(key, out).empty() || FactNumbersUntyped(key, out)) return "";
  return out;
}

}  // namespace

void sanitizeEvent(Event& event) {
  Guarded<bool>(
      [&] {
        SanitizeEventUnguarded(event);
        return true;
      },
      [&](const std::string&) {
        // Only what the store stamps itself is left.
        Event safe;
        safe.schemaVersion = event.schemaVersion;
        safe.attemptId = ValidAttemptID(event.attemptId) ? event.attemptId : "";
        safe.eventSeq = event.eventSeq;
        safe.elapsedMs = event.elapsedMs;
        safe.wallTimeCoarse = event.wallTimeCoarse;
        safe.stage = IsStage(event.stage) ? event.stage : "";
        safe.t = event.t;
        safe.m = event.m;
        event = std::move(safe);
        return false;
      });
}

Event SanitizedEvent(const Event& event) {
  Event copy = event;
  sanitizeEvent(copy);
  return copy;
}

std::string SanitizeDetail(std::string_view text) {
  return Guarded<std::string>([&] { return SanitizeDetailUnguarded(text); },
                              [](const std::string&) { return std::string(); });
}

std::string SanitizeCarrier(std::string_view name) {
  return Guarded<std::string>(
      [&]() -> std::string {
        std::string n = Trim(name);
        if (n.empty() || !T().operatorName.FullMatch(n)) return "";
        int digits = 0, hyphens = 0;
        for (char c : n) {
          digits += (c >= '0' && c <= '9');
          hyphens += (c == '-');
        }
        if (digits >= 3 || hyphens >= 2 || Fields(n).size() > 3) return "";
        if (hasHexAtom(n) || hasNumber(n) || !ScanString("", n).empty()) return "";
        return n;
      },
      [](const std::string&) { return std::string(); });
}

std::string passesDoor(std::string_view door) {
  return Guarded<std::string>(
      [&]() -> std::string {
        const Tables& t = T();
        std::string d = keepRe(t.doorNameOrLong, door);
        if (d.empty() || hasHexAtom(d)) return "";
        if (!ScanString("doorId", d).empty()) return "";
        if (t.longDoor.FullMatch(d)) return d;
        if (!hasNumber(d) && !t.fourDigits.Matches(d)) return d;
        return "";
      },
      [](const std::string&) { return std::string(); });
}

std::string ShortDoor(std::string_view door) {
  if (T().longDoor.FullMatch(door)) return std::string(door.substr(0, 10));
  return std::string(door);
}

std::string SanitizeVersion(std::string_view version) {
  return Guarded<std::string>(
      [&]() -> std::string {
        std::string v = Trim(version);
        const Tables& t = T();
        if (t.version.FullMatch(v)) return v;
        if (v.empty() || !(v[0] >= '0' && v[0] <= '9')) return "";
        auto m = t.versionPrefix.Find(v);
        if (!m) return "";
        return v.substr(m->begin, m->end - m->begin);
      },
      [](const std::string&) { return std::string(); });
}

std::string keepRe(const base::Regex& pattern, std::string_view value) {
  return pattern.Matches(value) ? std::string(value) : std::string();
}

std::optional<CarryChecks> sanitizeChecks(const std::optional<CarryChecks>& checks) {
  if (!checks) return std::nullopt;
  CarryChecks c = *checks;
  const WordSet& words = T().carryWords;
  bool any = false;
  for (std::string* v : {&c.smallHttps, &c.body64KiB, &c.body1MiB, &c.dnsTunnel, &c.egressV4,
                         &c.egressV6, &c.recheck60s, &c.dnsLeak}) {
    if (!words.contains(*v)) v->clear();
    if (*v == "CUT_OFF" && v != &c.egressV6) v->clear();
    any = any || !v->empty();
  }
  if (!any) return std::nullopt;
  return c;
}

bool plannerWordsOnly(std::string_view text) {
  const Tables& t = T();
  if (t.plannerStops.contains(text)) return true;
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = text.substr(0, eq), value = text.substr(eq + 1);
  if (key == "reason" && t.reasonValues.contains(value)) return true;
  if (t.stopKeys.contains(key)) return t.plannerStops.contains(value);
  return false;
}

std::string SanitizeFact(std::string_view key, std::string_view value) {
  return Guarded<std::string>([&] { return SanitizeFactUnguarded(key, value); },
                              [](const std::string&) { return std::string(); });
}

std::map<std::string, std::string> SanitizeFacts(const std::map<std::string, std::string>& facts) {
  std::map<std::string, std::string> out;
  Guarded<bool>(
      [&] {
        for (const auto& [k, v] : facts) {
          std::string s = SanitizeFact(k, v);
          if (!s.empty()) out.emplace(k, std::move(s));
        }
        return true;
      },
      [&](const std::string&) {
        out.clear();
        return false;
      });
  return out;
}

}  // namespace numir::diagjournal
