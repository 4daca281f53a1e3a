/*
 * Decides whether a latest.json can be believed, which addresses an update may use, and how
 * version strings are ordered. ParseManifest bounds the size, decodes into ManifestRecord, moves
 * on to a Manifest and returns it only once check() passes, which itself runs the version parser
 * and CheckURL. The address rules judge what ParseUpdateURL returns, so they see decoded paths.
 * Nothing is remembered between calls, and failures travel back as error values.
 */
#include <charconv>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/winupdate/url_internal.h"
#include "internal/winupdate/winupdate.h"

#ifndef NUMIR_UPDATE_HOST
#define NUMIR_UPDATE_HOST "numir.app"
#endif
#ifndef NUMIR_UPDATE_PUBLISHER
#define NUMIR_UPDATE_PUBLISHER "Quillo Labs"
#endif

namespace numir::winupdate {

using base::Errorf;
using base::Fail;

std::string_view UpdateHost() { return NUMIR_UPDATE_HOST; }
std::string_view ExpectedPublisher() { return NUMIR_UPDATE_PUBLISHER; }

// The step goes into the payload as well as the text, so a caller can tell the steps apart without
// parsing "update refused at size: ...".
base::Error Refuse(std::string_view step, base::Error cause) {
  std::string msg = "update refused at " + std::string(step) + ": " + cause.message();
  return base::Error::WithPayload(std::move(msg), Error{std::string(step), cause}, {cause});
}

namespace {

// Excludes '/' and '%', so a name of such bytes cannot open another path segment. "." and ".."
// still pass byte by byte, so both callers test for them separately.
bool IsPlainNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Empty pieces are kept, so callers can refuse them: "1..2" gives "1", "" and "2", and empty input
// gives one empty piece. The views point into s.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

base::Result<std::string> UpdatesDir() {
  std::string local = base::Getenv("LOCALAPPDATA");
  // A relative value would tie the folder to the current directory, so it fails like an unset one.
  if (local.empty() || !base::IsAbs(local)) {
    return Fail(base::NewError("LOCALAPPDATA is not set to an absolute path"));
  }
  return base::Join({local, "NUMIR", "updates"});
}

// An empty result means the channel name was refused, so callers must test for it. The file or
// channel name is appended straight to kPathPrefix, which therefore has to end in '/'.
std::string manifestURLFor(std::string_view channel) {
  std::string base_url = "https://" + std::string(UpdateHost()) + std::string(kPathPrefix);
  if (channel.empty()) return base_url + "latest.json";
  if (channel == "." || channel == "..") return "";
  for (char c : channel) {
    if (!IsPlainNameByte(c)) return "";
  }
  return base_url + std::string(channel) + "/latest.json";
}

// Shared by installer and manifest addresses; only the required ending differs, and it is compared
// with case. The first broken rule decides the error.
base::Status checkURL(std::string_view address, std::string_view ending) {
  auto parsed = ParseUpdateURL(address);
  if (!parsed) return Fail(Errorf("address %q does not parse: %w", address, parsed.error()));
  const ParsedURL& u = *parsed;
  if (base::LowerASCII(u.scheme) != "https") return Fail(Errorf("address %q is not https", address));
  if (!u.opaque.empty() || u.has_user) {
    return Fail(Errorf("address %q carries credentials or an opaque part", address));
  }
  if (u.has_query || u.has_fragment) return Fail(Errorf("address %q has a query or fragment", address));
  if (!u.port.empty() && u.port != "443") return Fail(Errorf("address %q uses port %s", address, u.port));
  std::string_view host = u.hostname;
  // Brackets come off for the IP test only, so "[::1]" is tried as "::1"; the host comparison
  // below uses the hostname as parsed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view bare = host.substr(0, host.find('%'));
  if (!bare.empty() && base::ParseAddr(bare)) return Fail(Errorf("address %q is an IP literal", address));
  if (!base::EqualFoldASCII(u.hostname, UpdateHost())) {
    return Fail(Errorf("host %q is not in the allowed list", u.hostname));
  }
  const std::string& path = u.path;
  if (!path.starts_with(kPathPrefix) || !path.ends_with(ending) || path.size() < kPathPrefix.size()) {
    return Fail(Errorf("path %q is not a %s under %s", path, ending, kPathPrefix));
  }
  // The path is already decoded, so "%2e%2e" is refused as ".." and "%2F" splits like a written
  // '/'. An empty segment, as in "a//b.exe", fails too.
  for (std::string_view seg : SplitAll(std::string_view(path).substr(kPathPrefix.size()), '/')) {
    bool plain = !seg.empty() && seg != "." && seg != "..";
    for (char c : seg) plain = plain && IsPlainNameByte(c);
    if (!plain) return Fail(Errorf("path %q has a segment %q that is not a plain name", path, seg));
  }
  return base::Ok();
}

base::Status CheckURL(std::string_view address) { return checkURL(address, ".exe"); }
base::Status checkManifestURL(std::string_view address) { return checkURL(address, ".json"); }

// ---- versions ----

bool Version::Dev() const {
  // Searches the whole text without regard to ASCII case, so "1.2.0-DEV.3" counts. It works on
  // text that parse() would reject.
  const std::string lower = base::LowerASCII(Text);
  return lower.find("unsigned") != std::string::npos || lower.find("dev") != std::string::npos;
}

// Only the first '-' splits: "1.4.0-rc-1.2" gives 1, 4, 0, build 0 and the identifiers "rc-1" and
// "2". A trailing '-' fails, as it leaves one empty identifier.
base::Result<Version::Parsed> Version::parse() const {
  std::string_view text = Text;
  std::string_view core = text, pre;
  bool has_pre = false;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    has_pre = true;
  }
  auto parts = SplitAll(core, '.');
  if (parts.size() != 3 && parts.size() != 4) {
    return Fail(Errorf("version %q is not major.minor.patch[.build]", Text));
  }
  uint32_t nums[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Nine digits reach at most 999999999, which fits uint32_t, so the accumulation below cannot
    // overflow. Leading zeros are accepted.
    bool digits = !p.empty() && p.size() <= 9;
    for (char c : p) digits = digits && c >= '0' && c <= '9';
    if (!digits) return Fail(Errorf("version %q: %w", Text, Errorf("part %q is not a number", p)));
    uint32_t v = 0;
    for (char c : p) v = v * 10 + static_cast<uint32_t>(c - '0');
    nums[i] = v;
  }
  Parsed out{nums[0], nums[1], nums[2], nums[3], {}};
  if (has_pre) {
    for (std::string_view id : SplitAll(pre, '.')) {
      bool ok = !id.empty();
      for (char c : id) {
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
      }
      if (!ok) return Fail(Errorf("version %q has a malformed pre-release %q", Text, pre));
      out.Pre.emplace_back(id);
    }
  }
  return out;
}

namespace {

// Go's strconv.ParseInt(s, 10, 64) succeeding: an optional sign, digits, no overflow.
bool PreNumber(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars accepts a leading '-' but not '+', so only the minus is put back. A value beyond
  // int64_t returns false, and Compare then treats it as text.
  std::string text = (neg ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Gives -1, 0 or 1, or an error if either side does not parse. An absent fourth part counts as 0,
// so 1.4.0 equals 1.4.0.0.
base::Result<int> Version::Compare(const Version& other) const {
  NUMIR_TRY(Parsed a, parse());
  NUMIR_TRY(Parsed b, other.parse());
  const uint32_t an[4] = {a.Major, a.Minor, a.Patch, a.Build};
  const uint32_t bn[4] = {b.Major, b.Minor, b.Patch, b.Build};
  for (int i = 0; i < 4; ++i) {
    if (an[i] != bn[i]) return an[i] < bn[i] ? -1 : 1;
  }
  if (a.Pre.empty() && b.Pre.empty()) return 0;
  // With equal numbers a release outranks its pre-releases: 1.4.0 is newer than 1.4.0-rc.9.
  if (a.Pre.empty()) return 1;
  if (b.Pre.empty()) return -1;
  size_t common = std::min(a.Pre.size(), b.Pre.size());
  for (size_t i = 0; i < common; ++i) {
    int64_t x = 0, y = 0;
    bool xn = PreNumber(a.Pre[i], x), yn = PreNumber(b.Pre[i], y);
    // Two numbers compare by value, putting rc.2 before rc.10, which text order would reverse. A
    // number ranks below text.
    if (xn && yn) {
      if (x != y) return x < y ? -1 : 1;
    } else if (xn) {
      return -1;
    } else if (yn) {
      return 1;
    } else if (a.Pre[i] != b.Pre[i]) {
      return a.Pre[i] < b.Pre[i] ? -1 : 1;
    }
  }
  // The shared identifiers are equal here, so the shorter list is older: 1.4.0-rc comes before
  // 1.4.0-rc.1.
  if (a.Pre.size() == b.Pre.size()) return 0;
  return a.Pre.size() < b.Pre.size() ? -1 : 1;
}

// ---- manifest ----

namespace {

// Binds JSON keys to members for decoding. A schema, version, build, url, sha256 or size still at
// its initial value is refused later by check(); a min_supported of 0 passes.
struct ManifestRecord {
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("schema", &ManifestRecord::schema), Field("version", &ManifestRecord::version),
                      Field("build", &ManifestRecord::build),
                      Field("minSupportedBuild", &ManifestRecord::min_supported),
                      Field("url", &ManifestRecord::url), Field("sha256", &ManifestRecord::sha256),
                      Field("size", &ManifestRecord::size), Field("publisher", &ManifestRecord::publisher),
                      Field("notes", &ManifestRecord::notes),
                      Field("publishedAt", &ManifestRecord::published_at)};
  }
  int64_t schema = 0;
  std::string version;
  int64_t build = 0;
  int64_t min_supported = 0;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string publisher;
  std::map<std::string, std::string> notes;
  std::string published_at;
};

}  // namespace

// Stops at the first failure. The notes and the publication date are not examined, so code using
// them must cope with arbitrary content.
base::Status Manifest::check() const {
  if (Schema != 1) return Fail(Errorf("schema %d is not 1", Schema));
  if (Version.empty()) return Fail(base::NewError("version is empty"));
  if (Build < 1) return Fail(Errorf("build %d is not positive", Build));
  if (MinSupportedBuild < 0 || MinSupportedBuild > Build) {
    return Fail(Errorf("minSupportedBuild %d is outside 0..%d", MinSupportedBuild, Build));
  }
  bool hex = SHA256.size() == 64;
  for (char c : SHA256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return Fail(base::NewError("sha256 is not 64 lowercase hex characters"));
  if (Size < 1 || Size > kMaxInstaller) return Fail(Errorf("size %d is outside 1..%d", Size, kMaxInstaller));
  if (Publisher != ExpectedPublisher()) {
    return Fail(Errorf("publisher %q is not %q", Publisher, ExpectedPublisher()));
  }
  winupdate::Version v{Version};
  if (v.Dev()) return Fail(Errorf("version %q is a developer build", Version));
  if (auto p = v.parse(); !p) return Fail(p.error());
  return CheckURL(URL);
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxManifest) {
    return Fail(Errorf("latest.json is %d bytes, more than %d", bytes.size(), kMaxManifest));
  }
  ManifestRecord rec;
  if (auto st = base::json::Unmarshal(bytes, rec); !st) {
    return Fail(Errorf("latest.json is not valid JSON: %w", st.error()));
  }
  // Filled by position, so the order must follow the members of Manifest; swapping two strings
  // such as url and sha256 would still compile.
  Manifest m{rec.schema, rec.version, rec.build, rec.min_supported, rec.url, rec.sha256,
             rec.size, rec.publisher, rec.notes, rec.published_at};
  if (auto st = m.check(); !st) return Fail(Errorf("latest.json refused: %w", st.error()));
  return m;
}

}  // namespace numir::winupdate
