/*
 * Parses and compares version texts, looks up switch values, tests a screen height and picks the
 * first page of a run. chooseFirst edits its own copy of the incoming facts and builds the page
 * from that copy, so a fact has to be set before the page call that uses it. For an installed
 * version it relies on cmpVersion to tell older, equal and newer apart.
 */
#include "cmd/numir-setup/version.h"

#include <charconv>

#include "cmd/numir-setup/text_internal.h"

namespace numir::setup {

namespace {

bool VersionBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int64_t PartValue(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign character, so without the end check "8x" would count as
  // 8.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

std::vector<int64_t> versionParts(std::string_view v) {
  // t owns the characters that s views, so it has to live until the parts are read.
  std::string t = detail::Trim(v);
  std::string_view s = t;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  size_t cut = 0;
  while (cut < s.size() && s[cut] != '-' && s[cut] != '+' && !VersionBlank(s[cut])) ++cut;
  s = s.substr(0, cut);
  std::vector<int64_t> parts;
  for (size_t at = 0;;) {
    size_t dot = s.find('.', at);
    // Runs at least once, so the list is never empty: "" gives {0} and "2..8" gives {2, 0, 8}.
    parts.push_back(PartValue(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

int cmpVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string argValue(const std::vector<std::string>& args, std::string_view name, std::string_view def) {
  const std::string lname = detail::LowerAscii(name), prefix = lname + "=";
  auto unquote = [](std::string v) {
    size_t b = 0, e = v.size();
    while (b < e && v[b] == '"') ++b;
    while (e > b && v[e - 1] == '"') --e;
    return v.substr(b, e - b);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string low = detail::LowerAscii(args[i]);
    if (low == lname && i + 1 < args.size()) return unquote(args[i + 1]);
    // The value is cut from args[i], not from the folded copy, so it keeps its case.
    if (low.rfind(prefix, 0) == 0) return unquote(args[i].substr(prefix.size()));
  }
  return std::string(def);
}

// Multiplies before dividing: 714 at 144 dpi gives 68544 / 144 = 476, not tight, while 713
// truncates to 475.
bool tightHeight(int64_t height, unsigned dpi) { return height * 96 / (dpi ? dpi : 96) < 476; }

firstChoice chooseFirst(const firstInputs& in) {
  firstChoice c;
  c.facts = in.facts;
  c.title = WizardTitle(in.removing);
  // Removal is settled before the payload and Windows checks, so neither of them can block it.
  if (in.removing) {
    if (in.retry == "stuck") {
      c.facts.ServiceStuck = true;
      c.facts.RulesRemoved = true;
      c.page = UninstallFailedPage(c.facts);
    } else if (in.retry == "rules") {
      c.facts.Interrupted = true;
      c.writeRetry = true;
      c.page = UninstallFailedPage(c.facts);
    } else {
      c.page = UninstallPage(kReasonNone, c.facts);
    }
    return c;
  }
  if (!in.payload.first) {
    c.facts.FailedStep = "payload";
    c.detail = in.payload.second;
    c.page = FailedPage(c.facts);
    return c;
  }
  if (in.windows.unsupported != 0) {
    c.facts.Unsupported = in.windows.unsupported;
    c.facts.ThisOS = in.windows.name;
    c.page = UnsupportedPage(c.facts);
    return c;
  }
  if (!in.installed.empty()) {
    c.facts.Installed = in.installed;
    c.upgrade = true;
    int order = cmpVersion(in.installed, productVersion);
    if (order == 0) {
      c.page = SamePage(c.facts);
    } else if (order < 0) {
      c.page = UpgradePage(c.facts);
      c.title = typeset(English() ? "Update " : "Обновление ") + "NUMIR";
    } else {
      c.page = NewerPage(c.facts);
    }
    return c;
  }
  c.page = WelcomePage(kReasonNone, c.facts);
  return c;
}

}  // namespace numir::setup
