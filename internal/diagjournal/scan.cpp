#include "internal/diagjournal/scan.h"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>

#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

namespace {

using base::Regex;

template <class R>
void AddKeys(std::set<std::string, std::less<>>& out) {
  std::apply([&](const auto&... f) { (out.emplace(f.name), ...); }, R::JsonFields());
}

// Keys of the export's own records (bundle, manifest, attempt records, retention, the
// privacy note, fingerprints, path marks and the build description), which an export
// carries beside the events.
constexpr std::string_view kExportRecordKeys[] = {
    "appDirty", "appRevision", "attemptCount", "attempts", "build", "buildChannel", "buildType",
    "candidates", "capabilities", "carriers", "carryChecks", "carryChecksFrom", "carryProofState",
    "configDocAge", "configGeneration", "configPublication", "configRevision", "configSource",
    "contents", "coreChannel", "coreDirty", "coreRevision", "coreVersion",
    "corruptRecordsSkipped", "createdCoarse", "debuggable", "deviceClock", "dialed", "document",
    "dormant", "elapsedClock", "eventCount", "events", "eventsOmitted", "eventsOmittedAttempts",
    "fallbacks", "finalFailure", "fingerprint", "fullCarryChecks", "fullCarryFrom",
    "fullCarryState", "keepDays", "lastCommitted", "lastProvenCarry", "manifest", "maxAgeDays",
    "maxAttempts", "maxBundleBytes", "memoryInfluence", "networkChanges", "networkChangesBefore",
    "networkKind", "neutralStops", "newerSchemaRecordsSkipped", "omittedAttempts", "packageName",
    "planHeld", "planMemory", "planStop", "privacy", "production", "readFrom", "reli1",
    "reli1Withheld", "retention", "scanner", "sessionEnd", "sessionMs", "sessionWallMs",
    "sinceNetworkChangeMs", "sinceNetworkChangeWallMs", "stamped", "summary", "tcpMs",
    "tetherChanges", "tlsMs", "totalMs", "totalWallMs", "transportGenerations", "transportMs",
    "tunnelUp", "v2Eligible", "v2FallbackToLadder", "v2NotRunReason", "v2Ran", "v2Winner",
    "watchCarries", "winningCarry", "withheld", "withheldAttempts", "xrayCore", "xrayDeclared",};

struct ScanTables {
  std::set<std::string, std::less<>> known_keys;
  WordSet packageIds = {"com.numirvpn.app", "com.numirvpn.app.debug", "com.numirvpn.app.tunnel",
                        "net.numir.vpn", "net.numir.vpn.tunnel"};
  std::map<std::string_view, Regex, std::less<>> key_patterns;
  Regex capability, summary_door, ipv4, ipv6, hex_colon_run, url, email, host_name, key_material,
      token, mac, identifier, hex_blob, b64_blob, long_number, code, token_like;

  ScanTables()
      : capability(Regex::MustCompile(
            R"(^[a-z][a-z0-9]{1,15}(\.[a-z][a-z0-9]{1,15}){0,2}\.v[0-9]{1,2}$)")),
        summary_door(Regex::MustCompile(R"(\bdoor=n-[a-z2-7]{8}\b)")),
        ipv4(Regex::MustCompile(R"((?:\d{1,3}\.){3}\d{1,3})")),
        ipv6(Regex::MustCompile(R"((?i)(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4})")),
        hex_colon_run(Regex::MustCompile(R"((?i)\b[0-9a-f]{1,4}(:[0-9a-f]{0,4}){3,})")),
        url(Regex::MustCompile(R"((?i)([a-z][a-z0-9+.-]*://|\bwww\.))")),
        email(Regex::MustCompile(R"([^\s@]+@[^\s@]+)")),
        host_name(Regex::MustCompile(R"((?i)\b[a-z0-9_-]+(\.[a-z0-9_-]+)*\.[a-z]{2,}\b)")),
        key_material(
            Regex::MustCompile(R"((?i)(-----BEGIN|PRIVATE KEY|ssh-ed25519|ssh-rsa))")),
        token(Regex::MustCompile(R"(eyJ[A-Za-z0-9_-]{6,})")),
        mac(Regex::MustCompile(R"((?i)\b([0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)")),
        identifier(Regex::MustCompile(
            R"((?i)\b(c|dev|device|acct|account|act|tok|token|key|purchase|gpa|sub)[_:][a-z0-9_-]{4,})")),
        hex_blob(Regex::MustCompile(R"((?i)[0-9a-f]{16,})")),
        b64_blob(Regex::MustCompile(R"([A-Za-z0-9+/_=-]{24,})")),
        long_number(Regex::MustCompile(R"([0-9]{9,})")),
        code(Regex::MustCompile(R"((?i)\b[a-z0-9]{3,}(-[a-z0-9]{3,}){2,}\b)")),
        token_like(Regex::MustCompile(R"(\b[A-Za-z0-9]{12,}\b)")) {
    AddKeys<Event>(known_keys);
    AddKeys<Header>(known_keys);
    AddKeys<Network>(known_keys);
    AddKeys<Config>(known_keys);
    AddKeys<Path>(known_keys);
    AddKeys<ResultRec>(known_keys);
    AddKeys<V2>(known_keys);
    AddKeys<Trial>(known_keys);
    AddKeys<LadderRung>(known_keys);
    AddKeys<CarryChecks>(known_keys);
    for (auto k : kExportRecordKeys) known_keys.emplace(k);
    known_keys.erase("t");  // an export never carries wall-clock milliseconds
    const Tables& t = T();
    key_patterns.emplace("ladderDigest", t.ladder_digest);
    key_patterns.emplace("docDigest", t.doc_digest);
    key_patterns.emplace("appRevision", t.ladder_digest);
    key_patterns.emplace("coreRevision", t.ladder_digest);
  }
};

const ScanTables& S() {
  static const ScanTables* s = new ScanTables();
  return *s;
}
[[maybe_unused]] const ScanTables& kScanBuiltAtStart = S();

bool ValidDottedIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool SomeMatch(const Regex& re, std::string_view v, bool (*ok)(std::string_view)) {
  for (const auto& sp : re.FindAll(v)) {
    if (ok(v.substr(sp.begin, sp.end - sp.begin))) return true;
  }
  return false;
}

std::vector<std::string> GeneralRules(std::string_view key, std::string_view v) {
  const ScanTables& s = S();
  std::vector<std::string> out;
  // short_hex
  {
    bool hit = false;
    if (key == "summary") {
      std::string stripped =
          s.summary_door.ReplaceAllFunc(v, [](std::string_view) { return std::string(" "); });
      for (auto a : Atoms(stripped)) {
        if (a.size() == 2 && !HasDigit(a)) continue;
        if (HexLike(a)) {
          hit = true;
          break;
        }
      }
    } else {
      hit = hasHexAtom(v);
    }
    if (hit) out.emplace_back("short_hex");
  }
  if (SomeMatch(s.ipv4, v, ValidDottedIPv4)) out.emplace_back("ipv4");
  if (SomeMatch(s.ipv6, v, looksIPv6)) out.emplace_back("ipv6");
  if (s.hex_colon_run.Matches(v)) out.emplace_back("hex_colon_run");
  if (s.url.Matches(v)) out.emplace_back("url");
  if (s.email.Matches(v)) out.emplace_back("email");
  if (s.host_name.Matches(v)) out.emplace_back("host_name");
  if (s.key_material.Matches(v)) out.emplace_back("key_material");
  if (s.token.Matches(v)) out.emplace_back("token");
  if (s.mac.Matches(v)) out.emplace_back("mac");
  if (s.identifier.Matches(v)) out.emplace_back("identifier");
  if (s.hex_blob.Matches(v)) out.emplace_back("hex_blob");
  if (auto m = s.b64_blob.Find(v)) {
    std::string_view t = v.substr(m->begin, m->end - m->begin);
    if (HasDigit(t) && HasLetter(t)) out.emplace_back("b64_blob");
  }
  if (s.long_number.Matches(v)) out.emplace_back("long_number");
  if (SomeMatch(s.code, v, [](std::string_view t) { return HasDigit(t); })) {
    out.emplace_back("code_like");
  }
  if (SomeMatch(s.token_like, v, [](std::string_view t) { return HasDigit(t) && HasLetter(t); })) {
    out.emplace_back("token_like");
  }
  bool untyped = false;
  if (key == "detail" || key == "policySource") {
    untyped = untypedNumber(v, detailNumberTyped, false);
  } else if (key == "doorId" || key == "lastGoodDoor") {
    untyped = hasNumber(v) || T().four_digits.Matches(v);
  } else if (key == "carrier") {
    untyped = hasNumber(v);
  }
  if (untyped) out.emplace_back("untyped_number");
  return out;
}

std::vector<std::string> ScanStringUnguarded(std::string_view key, std::string_view v) {
  const Tables& t = T();
  const ScanTables& s = S();
  if (key == "doorId" || key == "lastGoodDoor") {
    if (t.long_door.FullMatch(v)) return {};
  } else if (key == "attemptId" || key == "parentAttemptId") {
    if (t.attempt_id.FullMatch(v)) return {};
    return {"bad_attempt_id"};
  } else if (auto it = s.key_patterns.find(key); it != s.key_patterns.end()) {
    if (it->second.FullMatch(v)) return {};
    return {"bad_" + std::string(key)};
  } else if (key == "why") {
    if (t.why_words.contains(v)) return {};
    return {"bad_why"};
  } else if (key == "place" || key == "region") {
    if (t.two_letters.FullMatch(v)) return {};
  } else if (key == "servers") {
    if (t.servers.FullMatch(v)) return {};
  } else if (key == "packageName") {
    if (s.packageIds.contains(v)) return {};
    return {"unknown_package"};
  } else if (key == "capabilities") {
    if (s.capability.FullMatch(v)) return {};
    return {"bad_capability"};
  }
  return GeneralRules(key, v);
}

void Report(std::vector<Finding>& out, const std::string& path, std::string rule) {
  out.push_back(Finding{path, std::move(rule)});
}

void ScanAny(const std::string& path, std::string_view key, const base::json::Value& v,
             std::vector<Finding>& out) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
      return;
    case Kind::kNumber: {
      std::string_view lit = v.text();
      while (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
      if (lit.size() > 11) Report(out, path, "long_number");
      return;
    }
    case Kind::kObject: {
      std::vector<const base::json::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->key < b->key; });
      const bool facts = path == "$.reli1";
      for (const auto* m : members) {
        std::string child = path + "." + m->key;
        if (facts) {
          if (!T().fact_keys.contains(m->key)) {
            Report(out, child, "unknown_key");
          } else if (m->value.is_string()) {
            ScanAny(child, m->key, m->value, out);
          } else {
            Report(out, child, "not_a_word");
          }
        } else if (S().known_keys.contains(m->key)) {
          ScanAny(child, m->key, m->value, out);
        } else {
          Report(out, child, "unknown_key");
        }
      }
      return;
    }
    case Kind::kArray: {
      size_t i = 0;
      for (const auto& item : v.items()) {
        ScanAny(path + "[" + std::to_string(i++) + "]", key, item, out);
      }
      return;
    }
    case Kind::kString: {
      const std::string& s = v.text();
      if (path == "$.kind" || path == "$.manifest.privacy.scanner") {
        std::string_view want = path == "$.kind" ? "numir.diagnostics" : kScannerID;
        if (s != want) Report(out, path, "unexpected_value");
        return;
      }
      for (auto& r : ScanStringUnguarded(key, s)) Report(out, path, std::move(r));
      if (path.starts_with("$.reli1.") && FactNumbersUntyped(key, s)) {
        Report(out, path, "untyped_number");
      }
      return;
    }
  }
}

}  // namespace

const std::set<std::string, std::less<>>& KnownJSONKeys() { return S().known_keys; }

bool looksIPv6(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::string_view t = text;
  while (!t.empty() && t.back() == ':') t.remove_suffix(1);
  std::vector<std::string_view> cands = {text, t};
  size_t last = t.rfind(':');
  if (last != std::string_view::npos && last > 0) cands.push_back(t.substr(0, last));
  for (auto c : cands) {
    auto a = base::ParseAddr(c);
    if (a && !a->Is4()) return true;
  }
  return false;
}

std::vector<std::string> ScanString(std::string_view key, std::string_view value) {
  return Guarded<std::vector<std::string>>(
      [&] { return ScanStringUnguarded(key, value); },
      [](const std::string& fault) { return std::vector<std::string>{fault}; });
}

std::vector<Finding> ScanJSON(std::string_view data) {
  return Guarded<std::vector<Finding>>(
      [&] {
        std::vector<Finding> out;
        base::json::ParseOptions po;
        po.allow_trailing = true;
        po.duplicates = base::json::Duplicates::kLastWins;
        auto parsed = base::json::ParseDocument(data, po);
        if (!parsed) return std::vector<Finding>{{"$", "not_json"}};
        ScanAny("$", "", parsed->value, out);
        std::stable_sort(out.begin(), out.end(),
                         [](const Finding& a, const Finding& b) { return a.path < b.path; });
        return out;
      },
      [](const std::string& fault) { return std::vector<Finding>{{"$", fault}}; });
}

}  // namespace numir::diagjournal
