/*
 * Encodes, checks and clips the messages that cross the control pipe. A request passes through
 * DecodeRequest, which bounds its size, parses it and runs Validate; whether the caller's role
 * allows the operation is a separate question, put to Authorize. On the way back EncodeResponse
 * stamps the version, sends the status through Redact and shrinks or replaces a reply that is
 * still too large. The functions keep no state between calls, so the order that matters lies
 * inside them: size is checked before parsing, and free text is searched for secrets before it is
 * cut.
 */
#include "internal/windowsipc/proto.h"

#include <algorithm>
#include <array>

#include "internal/base/format.h"

namespace numir::windowsipc {

namespace {

// The size is written by hand. With 8 here and seven names, the last entry would be an empty
// string and valid("") would accept a request that names no operation.
constexpr std::array<std::string_view, 7> kOps = {kOpStatus,   kOpConnect,    kOpDisconnect,
                                                  kOpRepair,   kOpFullCarry,  kOpDiagExport,
                                                  kOpServerSelect};
constexpr std::array<std::string_view, 6> kPhases = {"error",      "blocked",    "connected",
                                                     "connecting", "recovering", "disconnected"};
// The acceptance checks a status may name; anything else in the maps is dropped.
constexpr std::array<std::string_view, 8> kAcceptanceChecks = {
    "smallHttps", "body64KiB", "body1MiB", "dnsTunnel",
    "egressV4",   "egressV6",  "dnsLeak",  "recheck60s"};

// A space, a dot or a backslash ends a run in looksSecret. A slash does not, so a long path
// written with slashes can reach the limit too.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits starting at i.
bool UuidAt(std::string_view s, size_t i) {
  // Five groups and four hyphens make 36 characters. What stands before or after them is not
  // looked at, so a UUID inside a longer word is found as well.
  static constexpr std::array<int, 5> kGroups = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < kGroups.size(); ++g) {
    for (int k = 0; k < kGroups[g]; ++k, ++i) {
      if (i >= s.size() || !IsHex(s[i])) return false;
    }
    if (g + 1 < kGroups.size()) {
      if (i >= s.size() || s[i] != '-') return false;
      ++i;
    }
  }
  return true;
}

// ASCII only, and without the "…" that clip appends: an id that Redact had to cut is refused when
// it comes back in a request.
bool IsLocationIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// Replaced whole when it looks like a secret, and otherwise clipped to n bytes. The whole text
// is looked at: a token cut short by the clip would still show its first bytes.
std::string ClipFree(std::string_view text, size_t n, std::string_view stand_in) {
  if (looksSecret(text)) return std::string(stand_in);
  return clip(text, n);
}

bool KnownCheck(std::string_view key) {
  return std::find(kAcceptanceChecks.begin(), kAcceptanceChecks.end(), key) != kAcceptanceChecks.end();
}

std::map<std::string, std::string> ClipChecks(const std::map<std::string, std::string>& in,
                                              size_t n) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    if (KnownCheck(k)) out.emplace(k, ClipFree(v, n, kUnsafeShortText));
  }
  return out;
}

}  // namespace

bool valid(std::string_view op) { return std::find(kOps.begin(), kOps.end(), op) != kOps.end(); }

bool ValidPhase(std::string_view phase) {
  return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end();
}

base::Result<std::string> EncodeRequest(Request req) {
  req.v = kProtocolVersion;
  NUMIR_TRY(std::string out, base::json::Marshal(req));
  if (out.size() > kMaxMessage) {
    return base::Fail(base::Error("windowsipc: the request is larger than the protocol allows"));
  }
  return out;
}

base::Result<Request> DecodeRequest(std::string_view bytes) {
  if (bytes.empty()) return base::Fail(base::Error("windowsipc: an empty request"));
  // Refused before the parser sees it; exactly 65536 bytes still pass.
  if (bytes.size() > kMaxMessage) {
    return base::Fail(base::Errorf("windowsipc: a %d-byte request; the ceiling is %d", bytes.size(),
                                   kMaxMessage));
  }
  Request req;
  base::json::DecodeOptions opts;
  // Requests alone are parsed strictly; DecodeResponse keeps the decoder's defaults.
  opts.strict = true;
  opts.allow_trailing = true;
  if (auto st = base::json::Unmarshal(bytes, req, opts); !st) {
    return base::Fail(base::Errorf("windowsipc: the request does not parse: %w", st.error()));
  }
  // An empty Error tests false and means the request passed. The role is not looked at here.
  if (base::Error err = Validate(req)) return base::Fail(err);
  return req;
}

base::Result<std::string> EncodeResponse(Response resp) {
  resp.v = kProtocolVersion;
  resp.status = Redact(std::move(resp.status));
  NUMIR_TRY(std::string out, base::json::Marshal(resp));
  // Clipped notices can still pass the limit once written: "<", ">" and "&" take six bytes
  // each. The last cards give way before the whole status does.
  while (out.size() > kMaxMessage && !resp.status.notices.empty()) {
    // Five cards filled with "<" hold about 3000 text bytes each, so some 90000 once written;
    // dropping two leaves 54000, which fits if the rest is short. Redact leaves at most five
    // cards, so the loop ends after five rounds.
    resp.status.notices.pop_back();
    NUMIR_TRY(out, base::json::Marshal(resp));
  }
  if (out.size() <= kMaxMessage) return out;
  // Nothing of the first response is carried over, a diagnostics piece included, so this reply is
  // short enough to send.
  Response fixed;
  fixed.v = kProtocolVersion;
  fixed.ok = false;
  fixed.error = std::string(kOversizeText);
  return base::json::Marshal(fixed);
}

base::Result<Response> DecodeResponse(std::string_view bytes) {
  if (bytes.empty()) return base::Fail(base::Error("windowsipc: an empty response"));
  if (bytes.size() > kMaxMessage) {
    return base::Fail(base::Errorf("windowsipc: a %d-byte response", bytes.size()));
  }
  Response resp;
  if (auto st = base::json::Unmarshal(bytes, resp); !st) {
    return base::Fail(base::Errorf("windowsipc: the response does not parse: %w", st.error()));
  }
  // Compared only after parsing, so a reply that does not parse is reported as that, whatever its
  // version. A reply with ok false still decodes without an error; the caller has to look at ok.
  if (resp.v != kProtocolVersion) {
    return base::Fail(base::Errorf("windowsipc: the service speaks protocol %d and this caller speaks %d",
                                   resp.v, kProtocolVersion));
  }
  return resp;
}

base::Error Validate(const Request& req) {
  // The version goes first, so a caller with another protocol hears about that and not about an
  // operation unknown here.
  if (req.v != kProtocolVersion) {
    return base::Errorf("windowsipc: this service speaks protocol %d and the caller spoke %d",
                        kProtocolVersion, req.v);
  }
  if (!valid(req.op)) return base::Errorf("windowsipc: unknown operation %q", req.op);
  if (req.reason.size() > 200) {
    return base::Error("windowsipc: the caller's reason is longer than any log line should be");
  }
  // Zero is the default and passes for every operation. A chunk of -1 on "status" is refused here;
  // on "diag-export" it gets as far as the range test below.
  if (req.chunk != 0 && req.op != kOpDiagExport) {
    return base::Errorf("windowsipc: %s does not take a chunk", req.op);
  }
  if (req.chunk < 0 || req.chunk > 127) {
    return base::Error("windowsipc: no diagnostics export has that many chunks");
  }
  if (req.server.size() > 64) return base::Error("windowsipc: no location id is that long");
  // An empty server passes this test, so whether one is needed is decided by the two checks that
  // follow.
  if (!std::all_of(req.server.begin(), req.server.end(), IsLocationIdChar)) {
    return base::Error("windowsipc: a location id is a short identifier, and this is not one");
  }
  if (!req.server.empty() && req.op != kOpServerSelect) {
    return base::Errorf("windowsipc: %s does not take a server", req.op);
  }
  if (req.op == kOpServerSelect && req.server.empty()) {
    return base::Error("windowsipc: server-select needs \"auto\" or a location id");
  }
  return {};
}

base::Error Authorize(std::string_view op, std::string_view role) {
  // An unknown operation is refused for administrators too, so the result does not depend on
  // Validate having run first.
  if (!valid(op)) return base::Errorf("windowsipc: unknown operation %q", op);
  if (role == kRoleAdmin || role == kRoleSystem) return {};
  if (role == kRoleInteractive) {
    // The one operation closed to interactive users. An operation added to kOps is open to them
    // unless it is named here.
    if (op == kOpRepair) {
      return base::Errorf(
          "windowsipc: %s reconciles the firewall and tears down adapters; it is a support action "
          "and needs an elevated administrator",
          op);
    }
    return {};
  }
  return base::Errorf(
      "windowsipc: the caller could not be identified, so %s is refused; an unanswerable question "
      "about identity is a denial",
      op);
}

// The mark comes on top of n: 20 bytes cut to 16 give 19. Clipping those 19 again keeps the same
// 16 and adds the same mark, so the result stays put.
std::string clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string out(text.substr(0, n));
  out += "\xE2\x80\xA6";
  return out;
}

std::string clipCountry(std::string_view country) {
  if (country.size() != 2) return "";
  std::string out(country);
  for (char& c : out) {
    // Raises lower case first, so one range test covers both: "de" becomes "DE", while "d1" fails
    // at the "1".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return "";
  }
  return out;
}

bool looksSecret(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    run = IsTokenChar(text[i]) ? run + 1 : 0;
    if (run >= kSecretRun) return true;
    // Needs its own test: a UUID has only 36 characters, and its hyphens count as token
    // characters, so alone it stays below the run of 40.
    if (UuidAt(text, i)) return true;
  }
  return false;
}

Status Redact(Status s) {
  s.v = kProtocolVersion;
  if (s.carry) {
    s.carry->state = clip(s.carry->state, 16);
    s.carry->why = ClipFree(s.carry->why, 40, kUnsafeShortText);
    if (s.carry->full) {
      CarryFull& f = *s.carry->full;
      f.verdict = clip(f.verdict, 16);
      for (CarryStep* step : {&f.smallHttps, &f.exact64k, &f.exact1m, &f.dns, &f.egressV4,
                              &f.egressV6, &f.dnsLeak, &f.recheck60s}) {
        step->outcome = clip(step->outcome, 16);
        step->why = ClipFree(step->why, 120, kUnsafeShortText);
      }
    }
  }
  s.lastError = ClipFree(s.lastError, 300, kUnsafeErrorText);
  for (std::string* t : {&s.node, &s.transport, &s.policyRevision, &s.build, &s.clientId}) {
    *t = clip(*t, 64);
  }
  if (s.servers) {
    ServersStatus& v = *s.servers;
    // Cut before the countries are checked, so dropped entries are not made up from further down:
    // 70 locations with 3 bad countries among the first 64 leave 61.
    if (v.locations.size() > 64) v.locations.resize(64);
    v.selected = clip(v.selected, 64);
    std::vector<ServerLocation> kept;
    for (ServerLocation& loc : v.locations) {
      loc.id = clip(loc.id, 64);
      loc.country = clipCountry(loc.country);
      if (!loc.country.empty()) kept.push_back(std::move(loc));
    }
    v.locations = std::move(kept);
    for (std::optional<ServerPlace>* p : {&v.live, &v.trying}) {
      if (*p) {
        (*p)->country = clipCountry((*p)->country);
        // A place without a usable country is removed altogether, so a reader never gets one with
        // an empty country from here.
        if ((*p)->country.empty()) p->reset();
      }
    }
    if (v.place) {
      PlaceState& ps = *v.place;
      // Matched against a closed list instead of clipped; any other word becomes the empty state.
      if (ps.state != "" && ps.state != "home" && ps.state != "fallback" && ps.state != "unavailable") {
        ps.state.clear();
      }
      ps.placeId = clip(ps.placeId, 64);
      ps.placeCountry = clipCountry(ps.placeCountry);
      ps.liveCountry = clipCountry(ps.liveCountry);
    }
  }
  if (s.notices.size() > 5) s.notices.resize(5);
  for (NoticeCard& c : s.notices) {
    c.id = clip(c.id, 40);
    c.key = clip(c.key, 80);
    c.severity = clip(c.severity, 16);
    c.action = clip(c.action, 16);
    c.titleRu = clip(c.titleRu, 300);
    c.titleEn = clip(c.titleEn, 300);
    c.bodyRu = clip(c.bodyRu, 1200);
    c.bodyEn = clip(c.bodyEn, 1200);
  }
  // The acceptance run's texts come from the network path under test: bounded like the others,
  // and only the checks a run has.
  if (s.acceptance) {
    AcceptanceStatus& a = *s.acceptance;
    a.state = clip(a.state, 16);
    a.verdict = clip(a.verdict, 16);
    a.acceptance = ClipFree(a.acceptance, 300, kUnsafeShortText);
    a.error = ClipFree(a.error, 300, kUnsafeErrorText);
    a.checks = ClipChecks(a.checks, 16);
    a.why = ClipChecks(a.why, 120);
  }
  return s;
}

Status MinimalStatus() {
  Status s;
  s.v = kProtocolVersion;
  s.phase = "error";
  return s;
}

Response OK(Status status) {
  Response r;
  r.v = kProtocolVersion;
  r.ok = true;
  r.status = std::move(status);
  return r;
}

// Builds a refusal to send to the caller, unlike base::Fail, which makes a failed Result inside
// this process.
Response Fail(Status status, std::string message) {
  Response r;
  r.v = kProtocolVersion;
  r.ok = false;
  r.error = std::move(message);
  r.status = std::move(status);
  return r;
}

std::optional<NoticeCard> FirstNotice(const std::vector<NoticeCard>& cards,
                                      const std::vector<std::string>& dismissed) {
  for (const NoticeCard& c : cards) {
    // Both conditions must hold. A card that is not dismissible is returned even when its key is
    // in the list.
    bool passed = c.dismissible && std::find(dismissed.begin(), dismissed.end(), c.key) != dismissed.end();
    if (!passed) return c;
  }
  return std::nullopt;
}

}  // namespace numir::windowsipc
