// The service's notices: the last good document kept on disk beside its entity tag and the
// floor of issue times, refreshed in the background, and ranked into the status's cards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-windows-service/service.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::service {

struct noticeText {
  std::string ru, en;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ru", &noticeText::ru), Field("en", &noticeText::en)};
  }
};

struct noticeBuilds {
  int64_t min = 0, max = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("min", &noticeBuilds::min), Field("max", &noticeBuilds::max)};
  }
};

struct noticeItem {
  std::string id, key, severity;
  noticeText title, body;
  int64_t startsMs = 0, endsMs = 0;
  std::vector<std::string> platforms;
  std::map<std::string, noticeBuilds> builds;
  std::string audience, action;
  bool dismissible = false;
  bool forAll = false;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("id", &noticeItem::id),           Field("key", &noticeItem::key),
                      Field("severity", &noticeItem::severity), Field("title", &noticeItem::title),
                      Field("body", &noticeItem::body),       Field("startsMs", &noticeItem::startsMs),
                      Field("endsMs", &noticeItem::endsMs),   Field("platforms", &noticeItem::platforms),
                      Field("builds", &noticeItem::builds),   Field("audience", &noticeItem::audience),
                      Field("action", &noticeItem::action),   Field("dismissible", &noticeItem::dismissible),
                      Field("forAll", &noticeItem::forAll)};
  }
};

struct noticeDoc {
  int64_t issuedAtMs = 0;
  int64_t expiresMs = 0;
  std::vector<noticeItem> notices;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("issuedAtMs", &noticeDoc::issuedAtMs), Field("expiresMs", &noticeDoc::expiresMs),
                      Field("notices", &noticeDoc::notices)};
  }
};

struct noticeMeta {
  std::string etag;
  int64_t floorMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("etag", &noticeMeta::etag), Field("floorMs", &noticeMeta::floorMs)};
  }
};

inline const base::Error ErrNoExpiry = base::NewError("notice: no expiry");
inline constexpr std::string_view kNoticeFile = "notice.json";
inline constexpr std::string_view kNoticeMetaFile = "notice-meta.json";
inline constexpr base::Duration kNoticeFirstAsk = 20 * base::Second;
inline constexpr base::Duration kNoticeEvery = 30 * base::Minute;

base::Result<noticeDoc> parseNoticeDoc(std::string_view bytes);
std::vector<ipc::NoticeCard> rankNotices(const noticeDoc* doc, std::string_view platform, int64_t build,
                                         bool include_test, int64_t now_ms);

// The file replaced whole and flushed: a crash leaves the old content or the new.
base::Status writeAtomically(std::string_view path, std::string_view bytes);

class noticeFlow {
 public:
  // The client's notices answer for an entity tag and a floor of issue times.
  using AskFunc = std::function<std::string(std::string_view etag, int64_t floor_ms)>;

  // Loads the cache from dir; ask may be empty (the flow then asks nothing).
  noticeFlow(AskFunc ask, std::string dir, LogFunc logf);

  // Waits 20 s, then asks every 30 minutes until ctx ends.
  void loop(const base::Context& ctx);
  void askOnce();
  std::vector<ipc::NoticeCard> cards(base::Time now);
  noticeMeta meta();

 private:
  void saveMeta(const std::string& etag, int64_t floor);
  void log(const std::string& line) {
    if (logf_) logf_(line);
  }

  const AskFunc ask_;
  const std::string dir_;
  const LogFunc logf_;
  std::mutex mu_;  // guards doc_ and meta_
  std::shared_ptr<const noticeDoc> doc_;
  noticeMeta meta_;
};

}  // namespace numir::service
