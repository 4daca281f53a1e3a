#include "internal/notice/notice.h"

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/trim_space.h"
#include "internal/base/unicode.h"

namespace numir::notice {

namespace {

using base::Sprintf;

base::Error invalid(std::string_view text) { return base::Errorf("%w: %s", ErrInvalid, text); }

const std::vector<std::string_view> kSeverities = {"info", "warning", "critical"};
const std::vector<std::string_view> noticeActions = {"", "none", "help", "update", "servers"};
const std::vector<std::string_view> noticePlatforms = {"android", "ios"};
const std::vector<std::string_view> kAudiences = {"", "all", "test"};
const std::vector<std::string_view> kImportances = {"", "optional", "required", "recommended"};
// Checked in this order; the first found is reported.
const std::vector<std::string_view> kMarkup = {"<", ">", "](", "http", "www.", "://", "javascript:"};

bool in(const std::vector<std::string_view>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool bidiControl(char32_t r) {
  return r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool privateUse(char32_t r) {
  return (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) || (r >= 0x100000 && r <= 0x10FFFD);
}

// Lower case as far as the markup fragments can tell: ASCII letters, and the two
// characters whose lower case is an ASCII letter.
std::string lowerForMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune >= 'A' && r.rune <= 'Z') {
      out.push_back(static_cast<char>(r.rune - 'A' + 'a'));
    } else if (r.rune == 0x0130) {
      out.push_back('i');
    } else if (r.rune == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string hex4(char32_t r) { return Sprintf("U+%04X", static_cast<uint32_t>(r)); }

}  // namespace

base::Status plainText(std::string_view s, int max_breaks) {
  if (!base::ValidUTF8(s)) return base::Fail(base::NewError("not valid UTF-8"));
  if (base::TrimSpace(s).size() != s.size()) return base::Fail(base::NewError("leading or trailing whitespace"));
  int breaks = 0;
  for (std::string_view rest = s; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (r == '\n') {
      ++breaks;
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return base::Fail(base::NewError("control character " + hex4(r)));
    if (r == 0x200B || r == 0xFEFF) return base::Fail(base::NewError("invisible character " + hex4(r)));
    if (bidiControl(r)) return base::Fail(base::NewError("bidirectional control " + hex4(r)));
    if (privateUse(r)) return base::Fail(base::NewError("private-use character " + hex4(r)));
    // Every other format character (soft hyphen, word joiner, Arabic letter mark, tags...)
    // is as invisible on screen as a zero-width space.
    if (base::IsFormat(r)) return base::Fail(base::NewError("invisible character " + hex4(r)));
  }
  if (breaks > max_breaks) return base::Fail(base::Errorf("%d line breaks, at most %d", breaks, max_breaks));
  const std::string lower = lowerForMarkup(s);
  for (std::string_view frag : kMarkup) {
    if (lower.find(frag) != std::string::npos) {
      return base::Fail(base::Errorf("contains %q \u2014 a notice is plain text, without links or markup", frag));
    }
  }
  return base::Ok();
}

base::Result<Document> Parse(std::string_view data) {
  if (data.empty()) return base::Fail(invalid("empty document"));
  if (data.size() > kMaxDocument) {
    return base::Fail(invalid(Sprintf("document is %d bytes, over the %d cap", data.size(), kMaxDocument)));
  }
  Document d;
  size_t end = 0;
  if (auto st = base::json::Unmarshal(data, d, {.allow_trailing = true}, &end); !st) {
    return base::Fail(invalid(Sprintf("does not parse: %v", st.error())));
  }
  return d;
}

base::Time Document::StartOf(const Notice& n) const {
  if (n.StartsAt && !n.StartsAt->IsZero()) return *n.StartsAt;
  return IssuedAt;
}

base::Status validateNotice(const Notice& n, const Document& d) {
  auto idOK = [](std::string_view id) {
    if (id.empty() || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  };
  if (!idOK(n.ID)) return base::Fail(invalid("id must match [a-z0-9-]{1,40}"));
  if (!in(kSeverities, n.Severity)) {
    return base::Fail(invalid(Sprintf("severity %q (info, warning or critical)", n.Severity)));
  }
  struct Field {
    std::string_view name;
    const std::string& text;
    size_t limit;
    int breaks;
  };
  const Field fields[] = {{"title.ru", n.Title.RU, 48, 0},
                          {"title.en", n.Title.EN, 48, 0},
                          {"body.ru", n.Body.RU, 280, 2},
                          {"body.en", n.Body.EN, 280, 2}};
  for (const Field& f : fields) {
    if (base::TrimSpace(f.text).empty()) {
      return base::Fail(invalid(Sprintf("%s is empty (both languages are required)", f.name)));
    }
    const size_t count = base::RuneCount(f.text);
    if (count > f.limit) return base::Fail(invalid(Sprintf("%s is %d characters, at most %d", f.name, count, f.limit)));
    if (auto st = plainText(f.text, f.breaks); !st) {
      return base::Fail(invalid(Sprintf("%s: %v", f.name, st.error())));
    }
  }
  if (n.EndsAt.IsZero()) return base::Fail(invalid("endsAt is required"));
  const base::Time start = d.StartOf(n);
  if (!n.EndsAt.After(start)) return base::Fail(invalid("endsAt is not after startsAt"));
  if (n.EndsAt.Sub(start) > kMaxNoticeSpan) {
    return base::Fail(invalid(Sprintf("a notice may run at most %s", kMaxNoticeSpan.String())));
  }
  std::set<std::string> seen;
  for (const std::string& p : n.Platforms) {
    if (!in(noticePlatforms, p)) return base::Fail(invalid(Sprintf("unknown platform %q", p)));
    if (!seen.insert(p).second) return base::Fail(invalid(Sprintf("platform %q listed twice", p)));
  }
  // A map in byte order of its keys, so that the first failure is always the same one.
  for (const auto& [platform, b] : n.Builds) {
    if (!in(noticePlatforms, platform)) return base::Fail(invalid(Sprintf("builds for unknown platform %q", platform)));
    if (b.Min < 0 || b.Max < 0) return base::Fail(invalid(Sprintf("builds.%s has a negative bound", platform)));
    if (b.Min > 0 && b.Max > 0 && b.Max < b.Min) {
      return base::Fail(invalid(Sprintf("builds.%s.min is above max", platform)));
    }
  }
  if (!in(kAudiences, n.Audience)) return base::Fail(invalid(Sprintf("audience %q (all or test)", n.Audience)));
  if (!in(noticeActions, n.Action)) {
    return base::Fail(invalid(Sprintf("action %q is not one of none, help, update, servers", n.Action)));
  }
  if (n.Dismissible == false && n.Severity != "critical") {
    return base::Fail(invalid("only a critical notice may be non-dismissible"));
  }
  return base::Ok();
}

base::Status Document::Validate() const {
  if (Kind != "numir.notice") return base::Fail(invalid(Sprintf("kind %q, want %q", Kind, "numir.notice")));
  if (Schema != 1) return base::Fail(invalid(Sprintf("schema %d, want %d", Schema, 1)));
  if (IssuedAt.IsZero()) return base::Fail(invalid("issuedAt is missing"));
  if (ExpiresAt.IsZero() || !ExpiresAt.After(IssuedAt)) return base::Fail(invalid("expiresAt must be after issuedAt"));
  if (ExpiresAt.Sub(IssuedAt) > kMaxDocumentSpan) {
    return base::Fail(invalid(Sprintf("expiresAt is more than %s after issuedAt", kMaxDocumentSpan.String())));
  }
  if (!Notices) {
    return base::Fail(invalid("notices is missing (an empty list withdraws everything; absent is a mistake)"));
  }
  if (Notices->size() > kMaxNotices) {
    return base::Fail(invalid(Sprintf("%d notices, at most %d", Notices->size(), kMaxNotices)));
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < Notices->size(); ++i) {
    const Notice& n = (*Notices)[i];
    if (auto st = validateNotice(n, *this); !st) {
      return base::Fail(base::Errorf("%w: notice %d (%q): %w", ErrInvalid, i, n.ID, st.error()));
    }
    if (!ids.insert(n.ID).second) return base::Fail(invalid(Sprintf("duplicate notice id %q", n.ID)));
  }
  for (const auto& [platform, u] : Update) {
    if (!in(noticePlatforms, platform)) return base::Fail(invalid(Sprintf("update for unknown platform %q", platform)));
    if (u.LatestVersion <= 0) return base::Fail(invalid(Sprintf("update.%s.latestVersion must be positive", platform)));
    if (u.MinSupportedVersion < 0) {
      return base::Fail(invalid(Sprintf("update.%s.minSupportedVersion is negative", platform)));
    }
    if (!in(kImportances, u.Importance)) {
      return base::Fail(invalid(Sprintf("update.%s.importance %q", platform, u.Importance)));
    }
    if (base::RuneCount(u.LatestVersionName) > 32) {
      return base::Fail(invalid(Sprintf("update.%s.latestVersionName is too long", platform)));
    }
    if (auto st = plainText(u.LatestVersionName, 0); !st) {
      return base::Fail(invalid(Sprintf("update.%s.latestVersionName: %v", platform, st.error())));
    }
  }
  return base::Ok();
}

base::Result<Checked> Check(std::string_view document, std::string_view signature, const signing::TrustStore* trust,
                            base::Time now) {
  if (trust == nullptr) return base::Fail(ErrNoTrust);
  if (document.size() > kMaxDocument) {
    return base::Fail(invalid(Sprintf("document is %d bytes, over the %d cap", document.size(), kMaxDocument)));
  }
  auto sig = signing::Verify(document, signature, *trust, now);
  if (!sig) return base::Fail(base::Errorf("%w: %w", ErrSignature, sig.error()));
  NUMIR_TRY(Document d, Parse(document));
  NUMIR_TRY_STATUS(d.Validate());
  if (now.Before(d.ExpiresAt)) return Checked{std::move(d), std::move(*sig)};
  return base::Fail(base::Errorf("%w: expired %s", ErrExpired, d.ExpiresAt.FormatRFC3339()));
}

std::string DismissKey(const Notice& n) {
  const std::string joined = n.Severity + "|" + n.Title.RU + "|" + n.Body.RU + "|" + n.Title.EN + "|" + n.Body.EN;
  const base::Sha256Digest sum = base::Sha256(joined);
  return n.ID + ":" + base::HexEncode(std::span<const uint8_t>(sum.data(), sum.size())).substr(0, 12);
}

View Document::View() const {
  notice::View v;
  v.IssuedAtMs = IssuedAt.UnixMilli();
  v.ExpiresMs = ExpiresAt.UnixMilli();
  v.Update = Update;
  if (Notices) {
    for (const Notice& n : *Notices) {
      NoticeView nv;
      nv.ID = n.ID;
      nv.Key = DismissKey(n);
      nv.Severity = n.Severity;
      nv.Title = n.Title;
      nv.Body = n.Body;
      nv.StartsMs = StartOf(n).UnixMilli();
      nv.EndsMs = n.EndsAt.UnixMilli();
      nv.Platforms = n.Platforms.empty() ? std::vector<std::string>{"android", "ios"} : n.Platforms;
      nv.Builds = n.Builds;
      nv.Audience = n.Audience.empty() ? "all" : n.Audience;
      nv.Action = n.Action.empty() ? "none" : n.Action;
      nv.Dismissible = n.IsDismissible();
      nv.ForAll = n.Platforms.empty();
      v.Notices.push_back(std::move(nv));
    }
  }
  return v;
}

}  // namespace numir::notice
