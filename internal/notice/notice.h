// The signed notices document: short bilingual messages for the users, with per-platform
// update information, checked as plain text before anything reaches the screen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/signing/signing.h"

namespace numir::notice {

inline const base::Error ErrInvalid = base::NewError("notice: invalid");
inline const base::Error ErrExpired = base::NewError("notice: the document has expired");
inline const base::Error ErrNoTrust = base::NewError("notice: no trust bundle");
inline const base::Error ErrSignature = base::NewError("notice signature");

inline constexpr size_t kMaxDocument = 65536;
inline constexpr size_t kMaxNotices = 3;
inline constexpr base::Duration kMaxDocumentSpan = 30 * 24 * base::Hour;
inline constexpr base::Duration kMaxNoticeSpan = 14 * 24 * base::Hour;

struct Text {
  std::string RU;  // "ru"
  std::string EN;  // "en"

  bool operator==(const Text&) const = default;
  static constexpr std::string_view kJsonName = "Text";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ru", &Text::RU), Field("en", &Text::EN)};
  }
};

struct BuildRange {
  int64_t Min = 0;  // "min"
  int64_t Max = 0;  // "max"

  bool operator==(const BuildRange&) const = default;
  static constexpr std::string_view kJsonName = "BuildRange";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("min", &BuildRange::Min), Field("max", &BuildRange::Max)};
  }
};

struct Update {
  int64_t LatestVersion = 0;        // "latestVersion"
  std::string LatestVersionName;    // "latestVersionName"
  int64_t MinSupportedVersion = 0;  // "minSupportedVersion"
  std::string Importance;           // "importance"

  bool operator==(const Update&) const = default;
  static constexpr std::string_view kJsonName = "Update";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("latestVersion", &Update::LatestVersion),
                      Field("latestVersionName", &Update::LatestVersionName),
                      Field("minSupportedVersion", &Update::MinSupportedVersion),
                      Field("importance", &Update::Importance)};
  }
};

struct Notice {
  std::string ID;                            // "id"
  std::string Severity;                      // "severity"
  Text Title;                                // "title"
  Text Body;                                 // "body"
  std::optional<base::Time> StartsAt;        // "startsAt", omitted when absent
  base::Time EndsAt;                         // "endsAt"
  std::vector<std::string> Platforms;        // "platforms", omitted when empty
  std::map<std::string, BuildRange> Builds;  // "builds", omitted when empty
  std::string Audience;                      // "audience", omitted when empty
  std::string Action;                        // "action", omitted when empty
  std::optional<bool> Dismissible;           // "dismissible", omitted when absent

  bool IsDismissible() const { return Dismissible.value_or(true); }

  bool operator==(const Notice&) const = default;
  static constexpr std::string_view kJsonName = "Notice";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("id", &Notice::ID),
                      Field("severity", &Notice::Severity),
                      Field("title", &Notice::Title),
                      Field("body", &Notice::Body),
                      Field("startsAt", &Notice::StartsAt, OmitEmpty),
                      Field("endsAt", &Notice::EndsAt),
                      Field("platforms", &Notice::Platforms, OmitEmpty),
                      Field("builds", &Notice::Builds, OmitEmpty),
                      Field("audience", &Notice::Audience, OmitEmpty),
                      Field("action", &Notice::Action, OmitEmpty),
                      Field("dismissible", &Notice::Dismissible, OmitEmpty)};
  }
};

struct Document {
  std::string Kind;                                 // "kind"
  int64_t Schema = 0;                               // "schema"
  base::Time IssuedAt;                              // "issuedAt"
  base::Time ExpiresAt;                             // "expiresAt"
  std::optional<std::vector<Notice>> Notices;       // "notices": absent or null is a mistake
  std::map<std::string, notice::Update> Update;     // "update", omitted when empty

  base::Status Validate() const;
  base::Time StartOf(const Notice& n) const;
  struct View View() const;

  bool operator==(const Document&) const = default;
  static constexpr std::string_view kJsonName = "Document";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("kind", &Document::Kind),         Field("schema", &Document::Schema),
                      Field("issuedAt", &Document::IssuedAt), Field("expiresAt", &Document::ExpiresAt),
                      Field("notices", &Document::Notices),
                      Field("update", &Document::Update, base::json::OmitEmpty)};
  }
};

struct NoticeView {
  std::string ID;                            // "id"
  std::string Key;                           // "key"
  std::string Severity;                      // "severity"
  Text Title;                                // "title"
  Text Body;                                 // "body"
  int64_t StartsMs = 0;                      // "startsMs"
  int64_t EndsMs = 0;                        // "endsMs"
  std::vector<std::string> Platforms;        // "platforms"
  std::map<std::string, BuildRange> Builds;  // "builds"
  std::string Audience;                      // "audience"
  std::string Action;                        // "action"
  bool Dismissible = false;                  // "dismissible"
  bool ForAll = false;                       // "forAll", omitted when false

  static constexpr std::string_view kJsonName = "NoticeView";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("id", &NoticeView::ID),
                      Field("key", &NoticeView::Key),
                      Field("severity", &NoticeView::Severity),
                      Field("title", &NoticeView::Title),
                      Field("body", &NoticeView::Body),
                      Field("startsMs", &NoticeView::StartsMs),
                      Field("endsMs", &NoticeView::EndsMs),
                      Field("platforms", &NoticeView::Platforms),
                      Field("builds", &NoticeView::Builds),
                      Field("audience", &NoticeView::Audience),
                      Field("action", &NoticeView::Action),
                      Field("dismissible", &NoticeView::Dismissible),
                      Field("forAll", &NoticeView::ForAll, base::json::OmitEmpty)};
  }
};

struct View {
  int64_t IssuedAtMs = 0;                            // "issuedAtMs"
  int64_t ExpiresMs = 0;                             // "expiresMs"
  std::vector<NoticeView> Notices;                   // "notices"
  std::map<std::string, notice::Update> Update;      // "update"

  static constexpr std::string_view kJsonName = "View";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("issuedAtMs", &View::IssuedAtMs), Field("expiresMs", &View::ExpiresMs),
                      Field("notices", &View::Notices), Field("update", &View::Update)};
  }
};

base::Result<Document> Parse(std::string_view data);

struct Checked {
  Document Doc;
  signing::Signature Sig;
};
base::Result<Checked> Check(std::string_view document, std::string_view signature, const signing::TrustStore* trust,
                            base::Time now);

std::string DismissKey(const Notice& n);

// The plain-text rule: no controls, invisible or bidirectional marks, private use, markup
// or links, and at most max_breaks line feeds.
base::Status plainText(std::string_view s, int max_breaks);
base::Status validateNotice(const Notice& n, const Document& d);

}  // namespace numir::notice
