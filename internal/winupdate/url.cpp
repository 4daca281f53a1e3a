/*
 * Splits an address into the parts that checkURL judges, and turns a redirect's Location into a
 * full address. ParseUpdateURL cuts from the outside in: fragment, scheme, query, authority, then
 * path. Percent-decoding comes last and touches the path alone, so an encoded separator cannot
 * shift a boundary. ResolveReference parses only the base and returns the joined text without
 * applying the host and path rules.
 */
#include "internal/base/format.h"
#include "internal/winupdate/url_internal.h"

namespace numir::winupdate {

using base::Errorf;
using base::Fail;

namespace {

int UrlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> UrlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two hex digits after '%', so "%4" at the end or "%zz" fails the whole
    // address. Decoding runs once: "%252e" becomes "%2e", not ".".
    if (i + 2 >= s.size() || UrlHexValue(s[i + 1]) < 0 || UrlHexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail(Errorf("invalid URL escape %q", bad));
    }
    out.push_back(static_cast<char>(UrlHexValue(s[i + 1]) * 16 + UrlHexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// The bytes Go accepts unescaped in a host name.
bool HostByteOK(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<ParsedURL> ParseUpdateURL(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return Fail(base::NewError("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  std::string_view rest = address;
  // The fragment goes first, because a '?' after '#' belongs to the fragment and must not set
  // has_query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(base::NewError("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Ends the scan at the first byte that cannot belong to a scheme, so the ':' in "/a:b" starts
    // none. It also has to stop after a match, as rest has just changed.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  // "https:numir.app/a.exe" lands here: without a slash after the scheme there is no host, and the
  // remainder is kept as opaque.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (!HostByteOK(c)) return Fail(Errorf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
    u.host = std::string(authority);
    std::string_view hostname = authority;
    size_t colon = std::string_view::npos;
    // Colons inside brackets belong to the address, so the port is sought only after ']':
    // "[::1]:443" gives hostname "[::1]" and port "443". Otherwise the last colon divides them.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail(base::NewError("missing ']' in host"));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(":")) {
        return Fail(Errorf("invalid port %q after host", after));
      }
      if (!after.empty()) colon = close + 1;
    } else {
      colon = authority.rfind(':');
    }
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') return Fail(Errorf("invalid port %q after host", authority.substr(colon)));
      }
      u.port = std::string(port);
      hostname = authority.substr(0, colon);
    }
    u.hostname = std::string(hostname);
  }
  NUMIR_TRY(u.path, UrlUnescape(rest));
  return u;
}

base::Result<std::string> ResolveReference(std::string_view base_address, std::string_view location) {
  NUMIR_TRY(ParsedURL b, ParseUpdateURL(base_address));
  if (location.find("://") != std::string_view::npos) {
    size_t colon = location.find(':');
    bool scheme = colon != std::string_view::npos && location.find('/') > colon;
    if (scheme) return std::string(location);
  }
  std::string origin = b.scheme + "://" + b.host;
  if (location.starts_with("//")) return b.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  // A relative path: against the directory of the address it answered.
  std::string_view raw = base_address.substr(base_address.find("//") + 2);
  size_t slash = raw.find('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(raw.substr(slash));
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

}  // namespace numir::winupdate
