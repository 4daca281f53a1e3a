#include "internal/rupolicy/rupolicy.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/base/unicode.h"

namespace numir::rupolicy {

namespace {

std::vector<std::string_view> SplitLF(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find('\n');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool IsCommentLine(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '#';
}

// White-space separated fields, as the reference strings.Fields splits them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    bool space = base::IsSpace(r.rune) && !(r.rune == base::kRuneError && r.size <= 1);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size ? r.size : 1;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::pair<std::string, std::string>> Tokens(std::string_view artifact) {
  std::string head = header(artifact);
  std::string_view rest(head);
  size_t i = rest.find_first_not_of("# \t");
  rest = i == std::string_view::npos ? std::string_view{} : rest.substr(i);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view tok : Fields(rest)) {
    size_t eq = tok.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(tok.substr(0, eq)), std::string(tok.substr(eq + 1)));
  }
  return out;
}

std::optional<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const uint64_t limit = uint64_t{1} << 63;  // |min|; max is limit - 1
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!neg && v > limit - 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool RevChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// The first run of 64 hexadecimal digits right behind a "sha256=" of the header line.
std::optional<std::string> HeaderDigest(std::string_view head) {
  static constexpr std::string_view kKey = "sha256=";
  for (size_t at = head.find(kKey); at != std::string_view::npos; at = head.find(kKey, at + 1)) {
    std::string_view rest = head.substr(at + kKey.size(), 64);
    if (rest.size() == 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      return base::LowerASCII(rest);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string header(std::string_view artifact) {
  for (std::string_view line : SplitLF(artifact)) {
    if (!line.empty() && line[0] == '#') return std::string(line);
  }
  return "";
}

std::string Body(std::string_view artifact) {
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLF(artifact)) {
    if (IsCommentLine(line)) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return std::string(base::TrimSpace(out));
}

bool HeaderOK(std::string_view artifact) {
  std::optional<std::string> want = HeaderDigest(header(artifact));
  return want && *want == base::HexEncode(base::Sha256(Body(artifact)));
}

std::map<std::string, std::string> HeaderTokens(std::string_view artifact) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : Tokens(artifact)) out[k] = v;
  return out;
}

std::string RevOf(std::string_view artifact) {
  for (const auto& [k, v] : Tokens(artifact)) {
    if (k != "rev" || v.empty() || !RevChar(v[0])) continue;
    size_t end = 0;
    while (end < v.size() && RevChar(v[end])) ++end;
    return v.substr(0, end);
  }
  return "unversioned";
}

base::Time parseTime(std::string_view text) {
  if (text.empty()) return base::Time{};
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? t->UTC() : base::Time{};
}

OverlayMeta ParseMeta(std::string_view artifact) {
  std::map<std::string, std::string> tok = HeaderTokens(artifact);
  auto get = [&](const char* key) -> std::string {
    auto it = tok.find(key);
    return it == tok.end() ? "" : it->second;
  };
  OverlayMeta m;
  m.Rev = RevOf(artifact);
  m.SHA256 = base::LowerASCII(get("sha256"));
  if (std::optional<int64_t> v = Atoi(get("schema")); v && *v > 0) m.Schema = *v;
  m.Generated = parseTime(get("generated"));
  m.Expires = parseTime(get("expires"));
  m.Prev = base::LowerASCII(get("prev"));
  if (std::optional<int64_t> v = Atoi(get("rollout")); v && *v >= 0 && *v <= 100) m.Rollout = *v;
  m.Key = get("key");
  return m;
}

base::Result<CheckResult> Check(std::string_view artifact, std::string_view signature,
                                const signing::TrustStore* store, base::Time now) {
  if (artifact.empty()) return base::Fail(ErrEmptyArtifact);
  if (artifact.size() > kMaxArtifactBytes) {
    return base::Fail(base::Errorf("artifact is %d bytes, over the %d cap", artifact.size(), kMaxArtifactBytes));
  }
  std::string body = Body(artifact);
  size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (lines > kMaxBodyLines) {
    return base::Fail(base::Errorf("artifact body has %d lines, over the %d cap", lines, kMaxBodyLines));
  }
  if (!HeaderOK(artifact)) return base::Fail(ErrHeaderDigest);
  if (store == nullptr) {
    return base::Fail(base::Errorf("policy signature: %w",
                                   base::Errorf("%w: no trust store", signing::ErrNoUsableKey)));
  }
  base::Result<signing::Signature> sig = signing::Verify(artifact, signature, *store, now);
  if (!sig) return base::Fail(base::Errorf("policy signature: %w", sig.error()));
  return CheckResult{std::move(*sig), RevOf(artifact)};
}

}  // namespace numir::rupolicy
