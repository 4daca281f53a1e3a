#include <algorithm>
#include <charconv>

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"
#include "internal/carryprobe/carryprobe.h"

namespace numir::carryprobe {
namespace {

std::string_view text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The closing blank line may start this far in; the body allowance comes on top of it.
constexpr int64_t kHeadAllowance = kHeadLimit + 4;
// Worst framing of a chunked body under dechunk's rules: one-byte chunks whose size lines are
// eight digits ("00000001\r\n" + byte + "\r\n"), then "00000000\r\n\r\n".
constexpr int64_t kChunkedSmallBody = kSmallBodyLimit * 13 + 12;

// A decimal length with no sign and no leading zeros, within signed 64 bits.
std::optional<int64_t> parseLength(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Question> Ask(std::string_view user_agent, const RandomSource& random, const Target& t) {
  std::string hp = t.Host + t.Path;
  if (t.Host.empty() || !t.Path.starts_with("/") || hp.find_first_of("\r\n ") != std::string::npos ||
      (t.Kind == "exact_bytes" && (t.Bytes < 1 || t.Bytes > kExactBytesMax)))
    return base::Fail(ErrTarget);
  Question q;
  q.t_ = t;
  std::string path = t.Path;
  if (t.Kind == "doh") {
    uint16_t id = 0;
    while (id == 0) {
      uint8_t b[2];
      if (random) {
        NUMIR_TRY_STATUS(random(b));
      } else {
        base::RandomFill(b);
      }
      id = uint16_t(b[0] << 8 | b[1]);
    }
    NUMIR_TRY(Bytes query, DNSQuery(id, t.Name, 1));
    q.id_ = id;
    path += "?dns=" + base::Base64RawURL.Encode(query);
  }
  std::string ua;
  for (char c : user_agent)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) ua += c;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + t.Host + "\r\n";
  if (!ua.empty()) req += "User-Agent: " + ua + "\r\n";
  req += "Accept: " + t.Accept + "\r\nAccept-Language: en-US,en;q=0.9\r\n";
  req += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
  q.request_.assign(req.begin(), req.end());
  return q;
}

int64_t Question::ReadLimit() const {
  if (t_.Kind == "none") return 65536;
  // The caller reads one byte past the longest acceptable answer, so that more is seen.
  if (t_.Kind == "exact_bytes") return kHeadAllowance + t_.Bytes + 1;
  return kHeadAllowance + kChunkedSmallBody + 1;
}

const std::vector<std::string>* response::values(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

std::string response::first(const std::string& name) const {
  auto v = values(name);
  return v ? v->front() : std::string();
}

std::optional<response> parseResponse(ByteView answer) {
  std::string_view a = text(answer);
  size_t end = a.substr(0, size_t(std::min<int64_t>(int64_t(a.size()), kHeadAllowance))).find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = a.substr(0, end);
  response r;
  r.body.assign(answer.begin() + end + 4, answer.end());
  bool first_line = true;
  for (;;) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (first_line) {
      // At most three parts on single spaces; the reason phrase is not read.
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      std::string_view version = line.substr(0, sp), rest = line.substr(sp + 1);
      std::string_view code = rest.substr(0, rest.find(' '));
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
      if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      if (r.status < 100 || r.status > 599) return std::nullopt;
      first_line = false;
    } else {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      std::string_view name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
      r.headers[base::LowerASCII(name)].emplace_back(base::TrimSpace(line.substr(colon + 1)));
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  return r;
}

Deframed dechunk(ByteView body, int64_t limit, bool ended) {
  const std::string early = ended ? "short" : "truncated";
  std::string_view b = text(body);
  Deframed out;
  for (;;) {
    size_t eol = b.find("\r\n");
    if (eol == std::string_view::npos) return {early, {}};
    std::string_view line = b.substr(0, eol);
    if (line.empty() || line.size() > 8 ||
        !std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return {"framing", {}};
    uint32_t size = 0;
    std::from_chars(line.data(), line.data() + line.size(), size, 16);
    b.remove_prefix(eol + 2);
    if (size > 0) {
      if (int64_t(out.body.size()) + int64_t(size) > limit) return {"body", {}};
      if (b.size() < size_t(size) + 2) return {early, {}};
      if (b.substr(size, 2) != "\r\n") return {"framing", {}};
      out.body.insert(out.body.end(), b.begin(), b.begin() + size);
      b.remove_prefix(size_t(size) + 2);
      continue;
    }
    if (b.size() < 2) return {early, {}};
    if (b.substr(0, 2) != "\r\n") return {"framing", {}};
    if (b.size() > 2) return {"extra", {}};
    return out;
  }
}

Deframed deframe(const response& r, std::string_view kind, int64_t limit, bool ended) {
  if (auto te = r.values("transfer-encoding")) {
    if (r.values("content-length") || kind == "exact_bytes" || kind == "no_content" || kind == "small" ||
        te->size() != 1 || !base::EqualFoldASCII(te->front(), "chunked"))
      return {"framing", {}};
    return dechunk(r.body, limit, ended);
  }
  if (auto cl = r.values("content-length")) {
    std::optional<int64_t> d = cl->size() == 1 ? parseLength(cl->front()) : std::nullopt;
    if (!d) return {"framing", {}};
    int64_t got = int64_t(r.body.size());
    if (*d > limit) return {kind == "exact_bytes" ? "extra" : "body", {}};
    if (*d < got) return {"extra", {}};
    if (got < *d) return {ended ? "short" : "truncated", {}};
    return {"", r.body};
  }
  if (r.status == 204) return r.body.empty() ? Deframed{"", {}} : Deframed{"extra", {}};
  return {"framing", {}};
}

bool noStore(const std::vector<std::string>* values) {
  if (!values) return false;
  for (const auto& v : *values) {
    std::string_view s = v;
    for (;;) {
      size_t comma = s.find(',');
      if (base::EqualFoldASCII(base::TrimSpace(s.substr(0, comma)), "no-store")) return true;
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool mediaIs(std::string_view value, std::string_view wanted) {
  if (value.empty()) return false;
  return base::EqualFoldASCII(base::TrimSpace(value.substr(0, value.find(';'))), wanted);
}

std::optional<TraceMap> traceFields(ByteView body) {
  std::string_view b = text(body);
  if (b.empty() || b.back() != '\n') return std::nullopt;
  b.remove_suffix(1);
  TraceMap out;
  for (;;) {
    size_t nl = b.find('\n');
    std::string_view line = b.substr(0, nl);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || line.find('\r') != std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    if (!std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      return std::nullopt;
    if (!out.emplace(std::string(key), std::string(line.substr(eq + 1))).second) return std::nullopt;
    if (nl == std::string_view::npos) break;
    b.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<TraceMap> TraceFields(ByteView body) { return traceFields(body); }

bool traceEchoes(ByteView body, std::string_view host) {
  auto f = traceFields(body);
  if (!f) return false;
  auto is = [&](const char* k, std::string_view want) {
    auto it = f->find(k);
    return it != f->end() && it->second == want;
  };
  return is("h", host) && is("visit_scheme", "https") && is("http", "http/1.1") && f->contains("ip");
}

std::optional<base::IPAddr> TraceAddr(ByteView body) {
  auto f = traceFields(body);
  if (!f) return std::nullopt;
  auto it = f->find("ip");
  if (it == f->end()) return std::nullopt;
  auto a = base::ParseAddr(it->second);
  if (!a) return std::nullopt;
  return a->Unmap();
}

Judgement Question::Judge(ByteView answer, bool ended) const {
  Judgement j;
  auto fail = [&](const char* why) {
    j.why = why;
    return j;
  };
  if (answer.empty()) return fail("no_answer");
  auto r = parseResponse(answer);
  if (!r) return fail("headers");
  j.status = r->status;
  j.length = int64_t(r->body.size());
  const std::string& kind = t_.Kind;
  if (kind == "none") return fail("no_predicate");
  if (r->status >= 300 && r->status <= 399) return fail("redirect");
  int want = (kind == "no_content" || kind == "small") ? 204 : 200;
  if (r->status != want) return fail("status");
  if (auto ce = r->values("content-encoding"); ce && (ce->size() != 1 || !base::EqualFoldASCII(ce->front(), "identity")))
    return fail("encoding");
  if (kind == "small") {
    auto cl = r->values("content-length");
    if (!cl || cl->size() != 1 || cl->front() != "0" || r->values("transfer-encoding")) return fail("framing");
    if (!noStore(r->values("cache-control"))) return fail("cache");
  }
  if (kind == "exact_bytes") {
    if (r->values("content-range")) return fail("range");
    if (!t_.ContentType.empty() && !mediaIs(r->first("content-type"), t_.ContentType)) return fail("type");
  }
  Deframed d = deframe(*r, kind, kind == "exact_bytes" ? t_.Bytes : kSmallBodyLimit, ended);
  if (!d.why.empty()) return fail(d.why.c_str());
  j.length = int64_t(d.body.size());
  j.body = std::move(d.body);
  const Bytes& body = *j.body;
  if (kind == "doh") {
    if (!mediaIs(r->first("content-type"), "application/dns-message")) return fail("type");
    if (!dnsAnswers(body, id_, t_.Name)) return fail("body");
  } else if (kind == "json") {
    if (!mediaIs(r->first("content-type"), "application/json")) return fail("type");
    std::string_view s = base::TrimSpace(text(body));
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return fail("body");
  } else if (kind == "small" || kind == "no_content") {
    if (!body.empty()) return fail("body");
  } else if (kind == "trace") {
    if (!mediaIs(r->first("content-type"), "text/plain")) return fail("type");
    if (!traceEchoes(body, t_.Host)) return fail("body");
  } else if (kind == "exact_bytes") {
    if (j.length != t_.Bytes) return fail("short");
    if (!t_.SHA256.empty() && !base::EqualFoldASCII(base::HexEncode(base::Sha256(body)), t_.SHA256)) return fail("digest");
  } else {
    return fail("body");
  }
  j.passed = true;
  return j;
}

}  // namespace numir::carryprobe
