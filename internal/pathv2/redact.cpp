#include "internal/pathv2/redact.h"

#include <cstdlib>

#include "internal/base/net.h"
#include "internal/base/regex.h"

namespace numir::pathv2 {
namespace {

// Compiled with the program: a pattern that does not compile stops it at start.
const base::Regex kIPv4Literal = base::Regex::MustCompile(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
const base::Regex kIPv6Literal =
    base::Regex::MustCompile(R"((?i)\[?(?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}(?:%[0-9a-z._-]+)?\]?)");

base::IPPrefix MustPrefix(std::string_view s) {
  auto p = base::ParsePrefix(s);
  if (!p) std::abort();
  return *p;
}
const base::IPPrefix kCGNAT = MustPrefix("100.64.0.0/10");

std::string AddrClass(base::IPAddr a) {
  a = a.Unmap();
  std::string c = a.Is4() ? "ip4" : "ip6";
  if (a.IsLoopback()) {
    c += ":loopback";
  } else if (a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast()) {
    c += ":link-local";
  } else if (a.Is4() && kCGNAT.Contains(a)) {
    c += ":cgnat";
  } else if (a.IsPrivate()) {
    c += ":private";
  } else if (a.IsUnspecified()) {
    c += ":unspecified";
  }
  return c;
}

std::string RedactToken(std::string_view tok) {
  std::string_view s = tok;
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  if (size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  auto a = base::ParseAddr(s);
  if (!a) return std::string(tok);
  return "<" + AddrClass(*a) + ">";
}

}  // namespace

std::string RedactDetail(std::string_view text) {
  if (text.empty()) return std::string();
  std::string v4 = kIPv4Literal.ReplaceAllFunc(text, RedactToken);
  return kIPv6Literal.ReplaceAllFunc(v4, RedactToken);
}

}  // namespace numir::pathv2
