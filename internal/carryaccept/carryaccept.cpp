/*
 * Checks a signed acceptance document and turns it into a session that limits one run. Verify
 * tests the signature over the raw bytes first, then decodeStrict passes the text through a token
 * scan, a generic parse, an exact-key walk and a typed read. Verify then compares identity, time
 * window, tunnel reference and spec, and the first test to fail picks the reason word. NewSession
 * moves the wall-clock expiry onto a monotonic clock; from then on Begin decides whether a run may
 * start and Guard whether it may go on, both under the session's mutex. Snapshot supplies an
 * active-document reader that answers with its last reading when no new one can be had.
 */
#include "internal/carryaccept/carryaccept.h"

#include <algorithm>
#include <limits>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/net.h"
#include "internal/base/unicode.h"

namespace numir::carryaccept {

using base::Fail;
using base::NewError;
using base::json::Value;

namespace {

// An empty view passes, so the length has to be pinned elsewhere, as prefixedHex does. Capitals
// are refused, which gives each digest one spelling and lets digests be compared as plain text.
bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size test is exact: "sha256:" with n = 64 means 71 characters in all, with no room for a
// suffix.
bool prefixedHex(std::string_view s, std::string_view prefix, size_t n) {
  return s.starts_with(prefix) && s.size() == prefix.size() + n && lowerHex(s.substr(prefix.size()));
}

base::Status fail(const char* what) { return Fail(NewError(what)); }

// Typed reading of the generic tree: every object key must name a field exactly.
struct reader {
  // Starts as success and turns into a failure at most once. decodeStrict looks at it after the
  // whole tree has been read, so the readers need not return a status.
  base::Status err;
  void bad(const char* what) {
    // A Status is true while it holds no error, so only the first fault is kept and later ones
    // cannot replace its word.
    if (err) err = fail(what);
  }
  // Null leaves the target as it was, here and in the other scalar readers, so a null member ends
  // up like an absent one. A null "status" stays empty and is refused later by ValidateSpec.
  void str(const Value& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return bad("carryaccept: JSON shape");
    out = v.text();
  }
  // Text and fractions have no Int64 reading: both "1" in quotes and 1.5 end as a shape fault.
  void i64(const Value& v, int64_t& out) {
    if (v.is_null()) return;
    auto n = v.Int64();
    if (!n) return bad("carryaccept: JSON shape");
    out = *n;
  }
  // A negative number such as -9 is a shape fault here rather than wrapping round to a huge
  // revision.
  void u64(const Value& v, uint64_t& out) {
    if (v.is_null()) return;
    auto n = v.Uint64();
    if (!n) return bad("carryaccept: JSON shape");
    out = *n;
  }
  void boolean(const Value& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_bool()) return bad("carryaccept: JSON shape");
    out = v.boolean();
  }
  // A null stamp stays the zero time and raises no fault here; utcStamps refuses it afterwards
  // because the value is not text.
  void stamp(const Value& v, base::Time& out) {
    if (v.is_null()) return;
    if (v.is_object()) return bad("carryaccept: JSON object where none belongs");
    if (v.is_array()) return bad("carryaccept: JSON array where none belongs");
    if (!v.is_string()) return bad("carryaccept: JSON shape");
    auto t = base::ParseRFC3339(v.text());
    if (!t) return bad("carryaccept: JSON shape");
    out = *t;
  }
  // Calls field(key, value) for each member; false when v is not an object.
  template <class F>
  bool object(const Value& v, F field) {
    if (v.is_array()) {
      bad("carryaccept: JSON array where none belongs");
      return false;
    }
    if (!v.is_object()) {
      bad("carryaccept: JSON shape");
      return false;
    }
    // The walk goes on after an unknown key, which is harmless because bad() keeps the first
    // fault.
    for (const auto& m : v.members()) {
      if (!field(m.key, m.value)) bad("carryaccept: unknown JSON field");
    }
    return true;
  }
  void endpoint(const Value& v, std::optional<Endpoint>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    // Members are read into a copy, so a value that is not an object leaves the target untouched.
    Endpoint e = out.value_or(Endpoint{});
    if (!object(v, [&](const std::string& k, const Value& x) {
          if (k == "url") str(x, e.URL);
          else if (k == "kind") str(x, e.Kind);
          else if (k == "bytes") i64(x, e.Bytes);
          else if (k == "sha256") str(x, e.SHA256);
          else if (k == "contentType") str(x, e.ContentType);
          else if (k == "addr") str(x, e.Addr);
          else return false;
          return true;
        }))
      return;
    // This is reached even when a member had the wrong type. The half-read endpoint does not get
    // out, because decodeStrict drops the whole document once err is set.
    out = std::move(e);
  }
  // Works like endpoint(): null clears the target, and "verdict" inside is again optional, so
  // ValidateSpec has to test both levels before it reads the inner one.
  void leak(const Value& v, std::optional<LeakSpec>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    LeakSpec l = out.value_or(LeakSpec{});
    if (!object(v, [&](const std::string& k, const Value& x) {
          if (k == "zone") str(x, l.Zone);
          else if (k == "verdict") endpoint(x, l.Verdict);
          else return false;
          return true;
        }))
      return;
    out = std::move(l);
  }
  // A null spec keeps the defaults. Its Version is then 0, which ValidateSpec refuses.
  void spec(const Value& v, Spec& s) {
    if (v.is_null()) return;
    object(v, [&](const std::string& k, const Value& x) {
      if (k == "version") i64(x, s.Version);
      else if (k == "status") str(x, s.Status);
      else if (k == "disabled") boolean(x, s.Disabled);
      else if (k == "smallHttps") endpoint(x, s.SmallHTTPS);
      else if (k == "body64KiB") endpoint(x, s.Body64KiB);
      else if (k == "body1MiB") endpoint(x, s.Body1MiB);
      else if (k == "dnsName") str(x, s.DNSName);
      else if (k == "egressV4") endpoint(x, s.EgressV4);
      else if (k == "egressV6") endpoint(x, s.EgressV6);
      else if (k == "egressRegistry") str(x, s.EgressRegistry);
      else if (k == "dnsLeak") leak(x, s.DNSLeak);
      else if (k == "dnsRegistry") str(x, s.DNSRegistry);
      else if (k == "recheckAfterMs") i64(x, s.RecheckAfterMs);
      else return false;
      return true;
    });
  }
  // A null reference keeps zeros, which TunnelRef::Validate refuses, so Verify reports a mismatch
  // and not a malformed document.
  void tunnel(const Value& v, TunnelRef& t) {
    if (v.is_null()) return;
    object(v, [&](const std::string& k, const Value& x) {
      if (k == "generation") u64(x, t.Generation);
      else if (k == "revision") u64(x, t.Revision);
      else if (k == "digest") str(x, t.Digest);
      else return false;
      return true;
    });
  }
};

// Top-level stamps as written: each must be text ending in "Z".
bool utcStamps(const Value& top) {
  // The written text is examined because an offset of "+00:00" names the same instant as "Z" and
  // yet must be refused. stamp() has already parsed these values, so looking at the last character
  // is enough.
  for (const char* k : {"issuedAt", "notBefore", "expiresAt"}) {
    const Value* v = top.Find(k);
    // A missing stamp is refused here too. It is the one kind of absent member that decoding
    // itself rejects; others keep their defaults and fall to the checks in Verify.
    if (v == nullptr || !v->is_string() || v->text().empty() || v->text().back() != 'Z') return false;
  }
  return true;
}

// The token walk of strict decoding: every object's keys distinct, nesting bounded, and
// one value with nothing after it. Each fault has its own word.
struct tokenScan {
  std::string_view in;
  // Index of the next unread byte. A token that matches moves it past its end; after a failure it
  // is not put back, since the whole scan is given up.
  size_t pos = 0;

  void ws() {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  }
  bool at(char c) const { return pos < in.size() && in[pos] == c; }
  // A string token from pos, decoded into out.
  bool text(std::string* out) {
    if (!at('"')) return false;
    size_t i = pos + 1;
    while (i < in.size() && in[i] != '"') {
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
      // count as control characters, so non-ASCII text would be refused.
      if (static_cast<unsigned char>(in[i]) < 0x20) return false;
      // A backslash skips the byte after it, so an escaped quote does not end the token. A
      // backslash as the last byte pushes i past the end, which the size test below catches.
      i += in[i] == '\\' ? 2 : 1;
    }
    if (i >= in.size()) return false;
    auto v = base::json::Parse(in.substr(pos, i + 1 - pos));
    if (!v || !v->is_string()) return false;
    if (out != nullptr) *out = v->text();
    pos = i + 1;
    return true;
  }
  bool digits() {
    const size_t from = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    return pos > from;
  }
  // Checks the grammar only: "01", "-" and "1." fail while "-0.5e+3" passes. Whether a number is
  // whole and in range is decided later by i64 and u64.
  bool number() {
    if (at('-')) ++pos;
    if (at('0')) {
      ++pos;
      if (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') return false;  // a leading zero
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos;
      if (at('+') || at('-')) ++pos;
      if (!digits()) return false;
    }
    return true;
  }
  // What follows the word is left to the caller: in {"kind":truex} the literal matches, and the
  // "x" then fails as a bad close. substr needs pos within the input, which value() has tested
  // before it calls.
  bool literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  // Reads one value and recurses for nested ones. Null means success, otherwise the result is the
  // word of the first fault. depth is the number of containers around this value.
  const char* value(int depth) {
    ws();
    if (pos >= in.size()) return "carryaccept: JSON";
    const char c = in[pos];
    // Catches a closer where a value has to stand, as in {"kind":} or in [1,] after the comma.
    if (c == ']' || c == '}') return "carryaccept: JSON delimiter";
    if (c == '{' || c == '[') {
      // The outermost container has depth 0, so 64 nested levels pass and the 65th, at depth 64,
      // is refused. This agrees with max_depth in decodeStrict and also bounds the recursion.
      if (depth > 63) return "carryaccept: JSON depth";
      ++pos;
      ws();
      const char close = c == '{' ? '}' : ']';
      // Only here may a container close without a value before it. After a comma the loop demands
      // another member, so {"kind":1,} fails as a bad key.
      if (at(close)) {
        ++pos;
        return nullptr;
      }
      // One list per container, so the same key may appear in two different objects. For an array
      // it stays empty.
      std::vector<std::string> keys;
      while (true) {
        if (c == '{') {
          ws();
          std::string key;
          if (!text(&key)) return "carryaccept: JSON key";
          if (std::find(keys.begin(), keys.end(), key) != keys.end()) return "carryaccept: duplicate JSON field";
          keys.push_back(std::move(key));
          ws();
          if (!at(':')) return "carryaccept: JSON";
          ++pos;
        }
        if (const char* err = value(depth + 1)) return err;
        ws();
        if (at(',')) {
          ++pos;
          continue;
        }
        // One word covers a missing comma, the wrong closer and the end of the input.
        if (!at(close)) return "carryaccept: JSON close";
        ++pos;
        return nullptr;
      }
    }
    // Whatever starts no other token goes to number(), which refuses it unless it is a minus sign
    // or a digit.
    const bool ok = c == '"' ? text(nullptr) : c == 't' ? literal("true") : c == 'f' ? literal("false")
                  : c == 'n' ? literal("null") : number();
    return ok ? nullptr : "carryaccept: JSON";
  }
  const char* document() {
    if (const char* err = value(0)) return err;
    ws();
    // White space after the value is allowed, so a document padded with blanks still passes.
    return pos == in.size() ? nullptr : "carryaccept: trailing JSON";
  }
};

// The record types of the document, for the exact-key walk: which JSON names each takes
// and what each names. The document holds no list.
struct keyShape {
  // exactKeys goes down into kRecord only; for the other two kinds an object is a fault.
  enum { kScalar, kStamp, kRecord } kind = kScalar;
  // The names and the pointed-to shapes are not owned. They have to outlive this table, which the
  // literals and function statics in documentShape do.
  std::vector<std::pair<std::string_view, const keyShape*>> fields;
};

// The statics are built once, on the first call, inner shapes before those that point to them. The
// names must match the keys handled by reader and decodeStrict: a name missing here is refused
// before it is read, and one added only here is refused by the reader as unknown.
const keyShape& documentShape() {
  static const keyShape scalar{keyShape::kScalar, {}};
  static const keyShape stamp{keyShape::kStamp, {}};
  static const keyShape endpoint{keyShape::kRecord,
                                 {{"url", &scalar}, {"kind", &scalar}, {"bytes", &scalar}, {"sha256", &scalar},
                                  {"contentType", &scalar}, {"addr", &scalar}}};
  static const keyShape leak{keyShape::kRecord, {{"zone", &scalar}, {"verdict", &endpoint}}};
  static const keyShape spec{keyShape::kRecord,
                             {{"version", &scalar}, {"status", &scalar}, {"disabled", &scalar},
                              {"smallHttps", &endpoint}, {"body64KiB", &endpoint}, {"body1MiB", &endpoint},
                              {"dnsName", &scalar}, {"egressV4", &endpoint}, {"egressV6", &endpoint},
                              {"egressRegistry", &scalar}, {"dnsLeak", &leak}, {"dnsRegistry", &scalar},
                              {"recheckAfterMs", &scalar}}};
  static const keyShape tunnel{keyShape::kRecord, {{"generation", &scalar}, {"revision", &scalar}, {"digest", &scalar}}};
  static const keyShape doc{keyShape::kRecord,
                            {{"kind", &scalar}, {"schemaVersion", &scalar}, {"clientId", &scalar}, {"nonce", &scalar},
                             {"issuedAt", &stamp}, {"notBefore", &stamp}, {"expiresAt", &stamp},
                             {"tunnelDocument", &tunnel}, {"spec", &spec}}};
  return doc;
}

// Walks the parsed tree next to its shape and returns the first fault, or null. Arrays are refused
// at every level. Scalars pass whatever their type, even where a record belongs, because types are
// left to reader.
const char* exactKeys(const Value& v, const keyShape& shape) {
  if (v.is_array()) return "carryaccept: JSON array where none belongs";
  if (!v.is_object()) return nullptr;
  if (shape.kind != keyShape::kRecord) return "carryaccept: JSON object where none belongs";
  for (const auto& m : v.members()) {
    // The comparison is byte for byte, so "clientID" does not match "clientId".
    auto f = std::find_if(shape.fields.begin(), shape.fields.end(), [&](const auto& f) { return f.first == m.key; });
    if (f == shape.fields.end()) return "carryaccept: unknown JSON field";
    if (const char* err = exactKeys(m.value, *f->second)) return err;
  }
  return nullptr;
}

bool validPort(std::string_view p) {
  // Five characters at most keep the number at 99999 or below, so stoi cannot overflow. Refusing a
  // first "0" rules out port 0 as well as padded forms such as "0443".
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(p));
  return n >= 1 && n <= 65535;
}

}  // namespace

// Every path sets a reason, so no result of this function is OK(); success is written as an empty
// Outcome instead. Expired, moved and window give the inconclusive verdict, the other words the
// not-tested one.
Outcome OutcomeOf(std::string_view reason) {
  if (reason == "acceptance_expired" || reason == "acceptance_moved" || reason == "acceptance_window") {
    return {std::string(kInconclusive), std::string(reason)};
  }
  if (reason == "acceptance_invalid" || reason == "acceptance_mismatch" || reason == "acceptance_refused" ||
      reason == "acceptance_unavailable") {
    return {std::string(kNotTested), std::string(reason)};
  }
  return {std::string(kNotTested), "acceptance_invalid"};
}

// Only the four listed codes count as a refusal. Any other, 402 and 500 alike, means the
// acceptance was unavailable.
Outcome HTTPOutcome(int status) {
  if (status == 400 || status == 401 || status == 403 || status == 409) return OutcomeOf("acceptance_refused");
  return OutcomeOf("acceptance_unavailable");
}

base::Status TunnelRef::Validate() const {
  // Zero is refused, so a default TunnelRef never validates. The upper bound of 2^53 - 1 is the
  // largest integer up to which a JSON reader using doubles still tells neighbours apart.
  if (Generation == 0 || Revision == 0 || Generation > kMaxRefNumber || Revision > kMaxRefNumber ||
      !prefixedHex(Digest, "sha256:", 64)) {
    return fail("carryaccept: tunnel document reference");
  }
  return base::Ok();
}

bool ValidNonce(std::string_view nonce) {
  // The limit counts bytes, not characters.
  if (nonce.empty() || nonce.size() > 256) return false;
  for (size_t i = 0; i < nonce.size();) {
    // Going by code point catches controls that take two bytes, such as U+0085 written as C2 85. A
    // stray byte such as FF is let through here, which is why RequestFields tests for UTF-8 as
    // well.
    const base::DecodedRune r = base::DecodeRune(nonce.substr(i));
    const char32_t c = r.rune;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || base::IsSpace(c)) return false;
    i += r.size;
  }
  return true;
}

base::Result<Value> RequestFields(std::string_view client_id, std::string_view nonce, std::string_view client_version,
                                  const TunnelRef& ref) {
  // A nonce that is not UTF-8 would be written as U+FFFD: another nonce than the challenge's.
  if (client_id.empty() || !ValidNonce(nonce) || !base::ValidUTF8(nonce)) {
    return Fail(NewError("carryaccept: request identity"));
  }
  // Leaves with the reference's own error. Identity is tested before it, so a request wrong in
  // both respects reports the identity.
  NUMIR_TRY_STATUS(ref.Validate());
  Value doc = Value::Object();
  doc.Add("generation", Value::Uint(ref.Generation));
  doc.Add("revision", Value::Uint(ref.Revision));
  doc.Add("digest", Value::String(ref.Digest));
  Value caps = Value::Array();
  caps.Append(Value::String("fullcarry.v1"));
  // Members are written in the order they are added, so moving these lines changes the bytes of
  // the request.
  Value o = Value::Object();
  o.Add("op", Value::String("numir.fullcarry.acceptance.request"));
  o.Add("schemaVersion", Value::Int(1));
  o.Add("clientId", Value::String(std::string(client_id)));
  o.Add("nonce", Value::String(std::string(nonce)));
  o.Add("clientVersion", Value::String(std::string(client_version)));
  o.Add("capabilities", std::move(caps));
  o.Add("tunnelDocument", std::move(doc));
  return o;
}

// The exact bodies are n bytes counting 0..255 over and over, so a truncated or shifted
// body never has the expected digest.
std::string ExactBody(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i & 0xff);
  return b;
}

// The body is built and hashed on the first call only; later calls return the same string, which
// lives as long as the program. The temporary body lasts until the full expression ends, so the
// view over it is valid while hashing.
const std::string& Body64KiBDigest() {
  static const std::string d = base::HexEncode(base::Sha256(std::string_view(ExactBody(65536))));
  return d;
}

const std::string& Body1MiBDigest() {
  static const std::string d = base::HexEncode(base::Sha256(std::string_view(ExactBody(1048576))));
  return d;
}

bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (base::ParseAddr(name)) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers a leading dot, two dots in a row and a trailing dot, so the rooted
    // form "example.net." is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// path and kind are what the caller demands, and both must match exactly. Success also proves that
// e holds a value, which ValidateSpec relies on.
base::Status validEndpoint(const std::optional<Endpoint>& e, std::string_view path, std::string_view kind) {
  if (!e || e->Kind != kind || !e->Addr.empty()) return fail("carryaccept: endpoint");
  // Size, digest and content type have meaning for exact_bytes alone. For other kinds they must be
  // unset, so that no expectation is stated and then ignored.
  if (kind != "exact_bytes" && (e->Bytes != 0 || !e->SHA256.empty() || !e->ContentType.empty())) {
    return fail("carryaccept: endpoint predicate");
  }
  std::string_view u = e->URL;
  constexpr std::string_view scheme = "https://";
  if (!u.starts_with(scheme)) return fail("carryaccept: endpoint URL");
  u.remove_prefix(scheme.size());
  const size_t slash = u.find('/');
  if (slash == std::string_view::npos) return fail("carryaccept: endpoint URL");
  const std::string_view host = u.substr(0, slash);
  const std::string_view rest = u.substr(slash);
  // The path must be equal to the whole rest of the URL, so a trailing slash, a query or a
  // fragment is enough to refuse it. An "@" would put user information before the host.
  if (host.empty() || host.find('@') != std::string_view::npos || rest != path ||
      rest.find_first_of("%?#") != std::string_view::npos) {
    return fail("carryaccept: endpoint URL");
  }
  // A bracketed host is an address literal, never a name.
  if (host.front() == '[' || host.back() == ':') return fail("carryaccept: endpoint host");
  // Without a colon this is npos, and the substr below then takes the whole host as the name.
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (!validDNSName(name)) return fail("carryaccept: endpoint host");
  if (colon != std::string_view::npos && !validPort(host.substr(colon + 1))) return fail("carryaccept: endpoint port");
  return base::Ok();
}

base::Status ValidateSpec(const Spec& s) {
  if (s.Version != 1 || s.Status != "DEPLOYED" || s.Disabled || s.RecheckAfterMs < 60000) {
    return fail("carryaccept: spec header");
  }
  if (!validDNSName(s.DNSName) || !prefixedHex(s.EgressRegistry, "egressreg:", 16) ||
      !prefixedHex(s.DNSRegistry, "dnsreg:", 16)) {
    return fail("carryaccept: spec names");
  }
  // These calls must come before the exact-body test below, which reads Body64KiB and Body1MiB
  // without asking whether they are set.
  NUMIR_TRY_STATUS(validEndpoint(s.SmallHTTPS, "/v1/small", "small"));
  NUMIR_TRY_STATUS(validEndpoint(s.Body64KiB, "/v1/bytes/65536", "exact_bytes"));
  NUMIR_TRY_STATUS(validEndpoint(s.Body1MiB, "/v1/bytes/1048576", "exact_bytes"));
  NUMIR_TRY_STATUS(validEndpoint(s.EgressV4, "/v1/egress", "trace"));
  NUMIR_TRY_STATUS(validEndpoint(s.EgressV6, "/v1/egress", "trace"));
  if (s.Body64KiB->Bytes != 65536 || s.Body64KiB->SHA256 != Body64KiBDigest() || s.Body1MiB->Bytes != 1048576 ||
      s.Body1MiB->SHA256 != Body1MiBDigest() || s.Body64KiB->ContentType != "application/octet-stream" ||
      s.Body1MiB->ContentType != "application/octet-stream") {
    return fail("carryaccept: spec exact bodies");
  }
  // Both optionals are tested before the verdict is dereferenced on the next line.
  if (!s.DNSLeak || !s.DNSLeak->Verdict || !validDNSName(s.DNSLeak->Zone)) return fail("carryaccept: spec leak");
  const Endpoint& v = *s.DNSLeak->Verdict;
  if (!v.Kind.empty() && v.Kind != "json") return fail("carryaccept: spec leak kind");
  // The verdict's own kind is passed as the wanted one, so that comparison always holds; the line
  // above has already limited it to empty or "json". The host, path and predicate rules still
  // apply.
  return validEndpoint(v, "/v1/leak", v.Kind);
}

bool WindowValid(const Document& d, base::Time now) {
  if (d.IssuedAt.IsZero() || d.NotBefore.IsZero() || d.ExpiresAt.IsZero()) return false;
  // The order must be NotBefore <= IssuedAt < ExpiresAt.
  if (d.NotBefore > d.IssuedAt || !(d.IssuedAt < d.ExpiresAt)) return false;
  // The span runs from NotBefore, not from IssuedAt. Exactly 600 seconds pass and 601 do not.
  if (d.ExpiresAt.Sub(d.NotBefore) > base::Duration(std::chrono::seconds(600))) return false;
  // The start is inclusive and the end exclusive: now equal to IssuedAt is valid, now equal to
  // ExpiresAt is not.
  return !(now < d.NotBefore) && !(now < d.IssuedAt) && now < d.ExpiresAt;
}

base::Result<Document> decodeStrict(std::string_view data) {
  // Runs before the parser so that syntax faults, depth and duplicate keys each keep their own
  // word.
  if (const char* err = tokenScan{data}.document()) return Fail(NewError(err));
  base::json::ParseOptions opt;
  opt.max_depth = 64;  // the top-level container and 63 more
  // The scan above has already refused duplicates, so the parser need not deal with them.
  opt.duplicates = base::json::Duplicates::kKeep;
  auto parsed = base::json::Parse(data, opt);
  if (!parsed) return Fail(NewError("carryaccept: JSON"));
  if (const char* err = exactKeys(*parsed, documentShape())) return Fail(NewError(err));
  Document d;
  reader r;
  // The types are read only after the key walk, so a misspelt key is reported ahead of a wrong
  // type elsewhere in the document.
  r.object(*parsed, [&](const std::string& k, const Value& x) {
    if (k == "kind") r.str(x, d.Kind);
    else if (k == "schemaVersion") r.i64(x, d.SchemaVersion);
    else if (k == "clientId") r.str(x, d.ClientID);
    else if (k == "nonce") r.str(x, d.Nonce);
    else if (k == "issuedAt") r.stamp(x, d.IssuedAt);
    else if (k == "notBefore") r.stamp(x, d.NotBefore);
    else if (k == "expiresAt") r.stamp(x, d.ExpiresAt);
    else if (k == "tunnelDocument") r.tunnel(x, d.TunnelDocument);
    else if (k == "spec") r.spec(x, d.Spec);
    else return false;
    return true;
  });
  if (!r.err) return Fail(r.err.error());
  if (!utcStamps(*parsed)) return Fail(NewError("carryaccept: stamps not in UTC"));
  return d;
}

std::pair<std::optional<Document>, Outcome> Verify(std::string_view document, std::string_view signature,
                                                   const signing::TrustStore* trust, std::string_view client_id,
                                                   std::string_view nonce, const TunnelRef& active, base::Time now) {
  const auto refuse = [](std::string_view reason) {
    return std::pair<std::optional<Document>, Outcome>{std::nullopt, OutcomeOf(reason)};
  };
  // The size limit is inclusive and is tested before any work is done on the bytes.
  if (trust == nullptr || document.empty() || document.size() > kMaxDocument) return refuse("acceptance_invalid");
  // The signature covers the raw bytes and is checked before any of them is parsed.
  if (!signing::Verify(document, signature, *trust, now)) return refuse("acceptance_invalid");
  auto d = decodeStrict(document);
  // The decoder's precise word is dropped here; the caller sees only acceptance_invalid.
  if (!d || d->Kind != "numir.fullcarry.acceptance" || d->SchemaVersion != 1) return refuse("acceptance_invalid");
  if (d->ClientID.empty() || d->ClientID != client_id || !ValidNonce(d->Nonce) || d->Nonce != nonce) {
    return refuse("acceptance_mismatch");
  }
  // Comes before the tunnel and spec checks, so an expired document for another tunnel reports the
  // window.
  if (!WindowValid(*d, now)) return refuse("acceptance_window");
  // The active reference is validated too, so an empty one is a mismatch even against an equally
  // empty document.
  if (!d->TunnelDocument.Validate() || !active.Validate() || d->TunnelDocument != active) {
    return refuse("acceptance_mismatch");
  }
  if (!ValidateSpec(d->Spec)) return refuse("acceptance_invalid");
  return {std::move(*d), Outcome{}};
}

base::Duration Required(const Spec& s) {
  // The largest recheck time that can still have its surplus added and be turned into nanoseconds
  // within 64 bits.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000 - 300000;
  // Saturates instead of overflowing. No real document has that much time left, so NewSession
  // refuses it.
  if (s.RecheckAfterMs > kMaxMs) return base::Duration(std::numeric_limits<int64_t>::max());
  // A recheck of 60000 ms gives 300 s and one of 120000 ms gives 360 s. Values below 60000 count
  // as 60000.
  const int64_t ms = std::max<int64_t>(s.RecheckAfterMs, 60000) + 240000;
  return base::Duration(std::chrono::milliseconds(ms));
}

// now and mono must be readings of the same moment, as the deadline joins the two. Only the time
// left is tested here; the other rules of the document belong to Verify.
std::pair<std::shared_ptr<Session>, Outcome> NewSession(const Document* doc, base::Time now, base::Duration mono,
                                                        Session::MonoClock clock, Session::ActiveRef active) {
  if (doc == nullptr || !clock || !active) return {nullptr, OutcomeOf("acceptance_invalid")};
  const base::Duration remaining = doc->ExpiresAt.Sub(now);
  const base::Duration required = Required(doc->Spec);
  // Equality passes: with 300 s required, 300 s left opens a session and 299 s does not.
  if (remaining < required) return {nullptr, OutcomeOf("acceptance_window")};
  auto s = std::make_shared<Session>();
  s->spec_ = doc->Spec;
  s->tunnel_ = doc->TunnelDocument;
  // Expiry becomes a point on the monotonic clock, so later changes to the wall clock neither
  // lengthen nor shorten the run.
  s->deadline_ = mono + remaining;
  s->required_ = required;
  s->mono_ = std::move(clock);
  s->active_ = std::move(active);
  return {std::move(s), Outcome{}};
}

Session::ActiveRef Snapshot(std::optional<TunnelRef> first,
                            std::function<std::optional<std::optional<TunnelRef>>()> try_read) {
  struct last {
    std::mutex mu;
    std::optional<TunnelRef> ref;
  };
  // Shared ownership lets copies of the returned function use one last reading.
  auto held = std::make_shared<last>();
  held->ref = std::move(first);
  return [held, try_read = std::move(try_read)]() -> std::optional<TunnelRef> {
    // The outer optional says whether a reading was possible, the inner one whether a document
    // exists. try_read is called before the mutex is taken, so a slow reader does not hold up
    // other callers there.
    std::optional<std::optional<TunnelRef>> now = try_read ? try_read() : std::nullopt;
    std::lock_guard<std::mutex> g(held->mu);
    // A reading of "no document" also replaces the old reference, and the session then sees a
    // mismatch.
    if (now) held->ref = std::move(*now);
    return held->ref;
  };
}

// Asks whether a run may start and records nothing, so a refusal here does not void the session.
// The callbacks run with mu_ held and must not call back into this session, or they would
// deadlock.
Outcome Session::Begin() {
  std::lock_guard<std::mutex> g(mu_);
  if (dropped_) return OutcomeOf("acceptance_invalid");
  const std::optional<TunnelRef> a = active_();
  if (!a || *a != tunnel_) return OutcomeOf("acceptance_mismatch");
  // With a deadline of 1600 s and 300 s required, a start at 1300 s passes and any later one does
  // not.
  if (deadline_ - mono_() < required_) return OutcomeOf("acceptance_window");
  return {};
}

// An empty result means the run may go on; otherwise the word names the check that failed. The
// first failure is also kept in voided_ and outlasts its cause: if the old document becomes active
// again, Guard returns empty while Voided still answers.
std::string Session::Guard() {
  std::lock_guard<std::mutex> g(mu_);
  // Reaching the deadline exactly counts as over. A dropped session also answers "deadline",
  // without a look at the clock.
  if (dropped_ || !(mono_() < deadline_)) {
    if (voided_.empty()) voided_ = "acceptance_expired";
    return "deadline";
  }
  const std::optional<TunnelRef> a = active_();
  if (!a || *a != tunnel_) {
    if (voided_.empty()) voided_ = "acceptance_moved";
    return "document";
  }
  return "";
}

std::string Session::Voided() {
  std::lock_guard<std::mutex> g(mu_);
  return voided_;
}

// Returns a copy made under the lock, so a later Drop cannot change what the caller holds.
carryaccept::Spec Session::Spec() {
  std::lock_guard<std::mutex> g(mu_);
  return spec_;
}

// Clears the spec and the reference but keeps voided_, so the reason can still be read afterwards.
void Session::Drop() {
  std::lock_guard<std::mutex> g(mu_);
  spec_ = carryaccept::Spec{};
  tunnel_ = TunnelRef{};
  deadline_ = base::Duration{};
  dropped_ = true;
}

}  // namespace numir::carryaccept
