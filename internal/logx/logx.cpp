#include "internal/logx/logx.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "internal/base/ascii.h"

namespace numir::logx {

namespace {

std::mutex out_mu;
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The characters a URL path may carry unescaped.
bool PathKeeps(unsigned char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Host text, escapes resolved; nullopt for a bad escape or a character no host may hold.
std::optional<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2])));
      i += 2;
      continue;
    }
    if (c < 0x80 && !IsAlnum(c) && std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  return UnescapeHost(host).has_value();
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || c >= 0x80) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The path as a URL writes it back: kept when it is already a valid escaped form,
// otherwise unescaped and escaped again. nullopt for a bad escape.
std::optional<std::string> WritePath(std::string_view p) {
  std::string plain;
  bool kept_form = true;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (i + 2 >= p.size() || !IsHex(p[i + 1]) || !IsHex(p[i + 2])) return std::nullopt;
      plain.push_back(static_cast<char>(HexVal(p[i + 1]) << 4 | HexVal(p[i + 2])));
      i += 2;
      continue;
    }
    if (!PathKeeps(c) && std::string_view("!'()*[]").find(static_cast<char>(c)) == std::string_view::npos) kept_form = false;
    plain.push_back(static_cast<char>(c));
  }
  if (kept_form) return std::string(p);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : plain) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A URL rewritten without user information and fragment and with any query replaced;
// nullopt when the text does not parse as a URL.
std::optional<std::string> RewriteURL(std::string_view u) {
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = u.substr(0, u.find('#'));
  // Fragment escapes must be valid too.
  if (size_t hash = u.find('#'); hash != std::string_view::npos) {
    std::string_view frag = u.substr(hash + 1);
    for (size_t i = 0; i < frag.size(); ++i) {
      if (frag[i] == '%' && (i + 2 >= frag.size() || !IsHex(frag[i + 1]) || !IsHex(frag[i + 2]))) return std::nullopt;
    }
  }
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (IsAlnum(c) && !(i == 0 && c >= '0' && c <= '9')) continue;
    if (i > 0 && (c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  bool force_query = false;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    has_query = q + 1 < rest.size();
    force_query = !has_query;
    rest = rest.substr(0, q);
  }
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  const std::string query = has_query ? "?<redacted>" : force_query ? "?" : "";
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return out + std::string(rest) + query;  // opaque
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  std::string host;
  bool has_authority = false;
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    has_authority = true;
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(auth.substr(0, at))) return std::nullopt;
      auth = auth.substr(at + 1);
    }
    if (!ValidHost(auth)) return std::nullopt;
    host = std::string(auth);
  }
  auto path = WritePath(rest);
  if (!path) return std::nullopt;
  if (has_authority || !scheme.empty()) {
    if (has_authority) out += "//" + host;
    if (!path->empty() && (*path)[0] != '/' && !host.empty()) out += "/";
  }
  return out + *path + query;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  static constexpr std::string_view kMarks[] = {"secret",    "password",  "passwd",  "token",
                                                 "credential", "signature", "access_key", "accesskey",
                                                 "private",    "authorization", "x-amz-security-token"};
  const std::string lower = base::LowerASCII(key);
  for (std::string_view m : kMarks) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string RedactURL(std::string_view u) {
  if (u.empty()) return "";
  if (auto rewritten = RewriteURL(u)) return *rewritten;
  size_t q = u.find('?');
  if (q == std::string_view::npos) return std::string(u);
  std::string head(u.substr(0, q));
  // Even a URL that does not parse loses its user information: a password in a log line
  // is what this package exists to prevent.
  if (size_t sep = head.find("://"); sep != std::string::npos) {
    size_t auth_end = head.find('/', sep + 3);
    size_t at = head.rfind('@', auth_end == std::string::npos ? std::string::npos : auth_end);
    if (at != std::string::npos && at > sep) head.erase(sep + 3, at - sep - 2);
  }
  return head + "?<redacted>";
}

std::string RedactValue(std::string_view key, std::string_view value) {
  if (value.empty()) return "";
  if (IsSecretKey(key)) return base::Sprintf("<redacted:%d bytes>", value.size());
  if (value.starts_with("http://") || value.starts_with("https://")) return RedactURL(value);
  return std::string(value);
}

std::string Quote(std::string_view s) {
  if (s.empty()) return "\"\"";
  std::string q = base::Quote(s);
  bool escaped = q.size() != s.size() + 2 || std::string_view(q).substr(1, s.size()) != s;
  if (escaped || s.find_first_of(" \t\"\\\n") != std::string_view::npos) return q;
  return std::string(s);
}

std::string FormatLine(std::string_view level, std::string_view message, const std::vector<Field>& fields) {
  std::string line(level);
  line += " msg=" + Quote(message);
  for (const Field& f : fields) line += " " + f.key + "=" + Quote(RedactValue(f.key, f.value));
  return line;
}

void Emit(std::string_view level, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = FormatLine(level, message, std::vector<Field>(fields)) + "\n";
  std::lock_guard lk(out_mu);
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Info(std::string_view message, std::initializer_list<Field> fields) { Emit("info", message, fields); }

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(out_mu);
  Sink() = std::move(sink);
}

}  // namespace numir::logx
