#include "internal/splitcore/overlay.h"

#include <cctype>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"

namespace numir::splitcore {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return out;
}

bool IsComment(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return !t.empty() && t[0] == '#';
}

// The first run of 64 hexadecimal digits directly behind a "sha256=" of the line.
std::optional<std::string> HeaderDigest(std::string_view header) {
  static constexpr std::string_view kKey = "sha256=";
  for (size_t at = header.find(kKey); at != std::string_view::npos; at = header.find(kKey, at + 1)) {
    std::string_view rest = header.substr(at + kKey.size());
    if (rest.size() < 64) continue;
    std::string digest;
    for (char c : rest.substr(0, 64)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) break;
      digest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (digest.size() == 64) return digest;
  }
  return std::nullopt;
}

OverlayCheck Refuse(std::string why) { return OverlayCheck{{}, false, std::move(why)}; }

}  // namespace

OverlayCheck parseOverlayWhy(std::string_view text, const Limits& limits) {
  std::vector<std::string_view> lines = Lines(text);
  std::optional<std::string_view> header;
  std::string body;
  for (std::string_view line : lines) {
    if (!header && !line.empty() && line[0] == '#') header = line;
  }
  bool first = true;
  for (std::string_view line : lines) {
    if (IsComment(line)) continue;  // the header line is one of these
    if (!first) body.push_back('\n');
    body.append(line);
    first = false;
  }
  std::string_view trimmed = base::TrimSpace(body);

  std::optional<std::string> want = header ? HeaderDigest(*header) : std::nullopt;
  if (!want) return Refuse("header");
  if (base::HexEncode(base::Sha256(trimmed)) != *want) return Refuse("sha");

  Policy prefixes = Parse(trimmed).prefixes;
  if (prefixes.empty()) return Refuse("empty");
  for (const Prefix& p : prefixes) {
    if (p.Bits < (p.V6() ? kOverlayNarrowestV6 : kOverlayNarrowestV4)) return Refuse("wide");
  }
  if (prefixes.size() > static_cast<size_t>(kOverlayMaxPrefixes)) return Refuse("count");
  if (std::string why = limits.CheckLimits(prefixes); !why.empty()) return Refuse(std::move(why));
  return OverlayCheck{std::move(prefixes), true, ""};
}

OverlayCheck parseOverlayWhy(std::string_view text) { return parseOverlayWhy(text, loadLimits()); }

OverlayResult ParseOverlay(std::string_view text) {
  OverlayCheck c = parseOverlayWhy(text);
  return OverlayResult{std::move(c.prefixes), c.passed};
}

}  // namespace numir::splitcore
