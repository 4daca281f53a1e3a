#include "cmd/numir-windows-service/noticeflow.h"

#include <algorithm>

#include "internal/base/os.h"
#include "internal/boundedlog/boundedlog.h"
#include "internal/durable/durable.h"

namespace numir::service {

namespace {

int noticeRank(std::string_view severity) {
  if (severity == "critical") return 3;
  if (severity == "warning") return 2;
  if (severity == "info") return 1;
  return 0;
}

struct noticeAnswer {
  std::string status, etag, error;
  int64_t issuedAtMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("status", &noticeAnswer::status), Field("etag", &noticeAnswer::etag),
                      Field("issuedAtMs", &noticeAnswer::issuedAtMs), Field("error", &noticeAnswer::error)};
  }
};

// False when ctx ended first.
bool noticeSleep(const base::Context& ctx, base::Duration d) { return !base::WaitFor(ctx, d); }

}  // namespace

base::Result<noticeDoc> parseNoticeDoc(std::string_view bytes) {
  noticeDoc d;
  NUMIR_TRY_STATUS(base::json::Unmarshal(bytes, d));
  if (d.expiresMs <= 0) return base::Fail(ErrNoExpiry);
  return d;
}

std::vector<ipc::NoticeCard> rankNotices(const noticeDoc* doc, std::string_view platform, int64_t build,
                                         bool include_test, int64_t now_ms) {
  if (!doc || now_ms >= doc->expiresMs) return {};
  std::vector<const noticeItem*> kept;
  for (const noticeItem& n : doc->notices) {
    if (platform == "windows") {
      if (!n.forAll) continue;
    } else if (std::find(n.platforms.begin(), n.platforms.end(), platform) == n.platforms.end()) {
      continue;
    }
    if (auto b = n.builds.find(std::string(platform)); b != n.builds.end()) {
      if (b->second.min > 0 && build < b->second.min) continue;
      if (b->second.max > 0 && build > b->second.max) continue;
    }
    if (n.audience == "test" && !include_test) continue;
    if (!(n.startsMs <= now_ms && now_ms < n.endsMs)) continue;
    if (noticeRank(n.severity) == 0) continue;
    kept.push_back(&n);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const noticeItem* a, const noticeItem* b) {
    int ra = noticeRank(a->severity), rb = noticeRank(b->severity);
    if (ra != rb) return ra > rb;
    if (a->startsMs != b->startsMs) return a->startsMs > b->startsMs;
    return a->id < b->id;
  });
  if (kept.size() > 5) kept.resize(5);
  std::vector<ipc::NoticeCard> out;
  for (const noticeItem* n : kept) {
    ipc::NoticeCard c;
    c.id = n->id;
    c.key = n->key;
    c.severity = n->severity;
    c.titleRu = n->title.ru;
    c.titleEn = n->title.en;
    c.bodyRu = n->body.ru;
    c.bodyEn = n->body.en;
    c.action = n->action.empty() ? "none" : n->action;
    c.dismissible = n->dismissible;
    out.push_back(std::move(c));
  }
  return out;
}

base::Status writeAtomically(std::string_view path, std::string_view bytes) {
  return durable::WriteFile(path, bytes, 0600);
}

noticeFlow::noticeFlow(AskFunc ask, std::string dir, LogFunc logf)
    : ask_(std::move(ask)), dir_(std::move(dir)), logf_(std::move(logf)) {
  if (auto text = base::ReadFile(base::Join(dir_, kNoticeFile))) {
    if (auto d = parseNoticeDoc(*text)) doc_ = std::make_shared<const noticeDoc>(std::move(*d));
  }
  if (auto text = base::ReadFile(base::Join(dir_, kNoticeMetaFile))) {
    (void)base::json::Unmarshal(*text, meta_);  // the fields that decoded stay
  }
}

void noticeFlow::loop(const base::Context& ctx) {
  if (!noticeSleep(ctx, kNoticeFirstAsk)) return;
  while (true) {
    askOnce();
    if (!noticeSleep(ctx, kNoticeEvery)) return;
  }
}

noticeMeta noticeFlow::meta() {
  std::lock_guard g(mu_);
  return meta_;
}

void noticeFlow::saveMeta(const std::string& etag, int64_t floor) {
  auto text = base::json::Marshal(noticeMeta{etag, floor});
  base::Status st = text ? writeAtomically(base::Join(dir_, kNoticeMetaFile), *text) : base::Fail(text.error());
  if (!st) log("notice: could not store the etag: " + st.error().message());
}

void noticeFlow::askOnce() {
  if (!ask_) return;
  std::string etag;
  int64_t floor = 0;
  {
    std::lock_guard g(mu_);
    etag = meta_.etag;
    floor = meta_.floorMs;
  }
  std::string text = ask_(etag, floor);
  noticeAnswer a;
  if (!base::json::Unmarshal(text, a)) {
    log("notice: an unreadable answer from the core; keeping the cache");
    return;
  }
  if (a.status == "new") {
    auto d = parseNoticeDoc(text);
    if (!d) {
      log("notice: a new document the service could not read; keeping the cache");
      return;
    }
    if (auto st = writeAtomically(base::Join(dir_, kNoticeFile), text); !st) {
      log("notice: could not store the new document: " + st.error().message());
    }
    int64_t issued = d->issuedAtMs;
    {
      std::lock_guard g(mu_);
      doc_ = std::make_shared<const noticeDoc>(std::move(*d));
      meta_.etag = a.etag;
      meta_.floorMs = std::max(meta_.floorMs, issued);
      etag = meta_.etag;
      floor = meta_.floorMs;
    }
    saveMeta(etag, floor);
    log("notice: a new document");
  } else if (a.status == "same") {
    if (a.etag.empty()) return;
    {
      std::lock_guard g(mu_);
      meta_.etag = a.etag;
      floor = meta_.floorMs;
    }
    saveMeta(a.etag, floor);
  } else if (a.status == "none") {
    (void)base::Remove(base::Join(dir_, kNoticeFile));  // a file left behind is replaced by the next "new"
    {
      std::lock_guard g(mu_);
      doc_.reset();
      meta_.etag.clear();
      floor = meta_.floorMs;
    }
    saveMeta("", floor);
  } else if (a.status == "off") {
    // nothing changes
  } else {
    log("notice: " + boundedlog::logSafe(a.error) + " \xE2\x80\x94 keeping the cache");
  }
}

std::vector<ipc::NoticeCard> noticeFlow::cards(base::Time now) {
  std::shared_ptr<const noticeDoc> d;
  {
    std::lock_guard g(mu_);
    d = doc_;
  }
  return rankNotices(d.get(), "windows", 0, false, now.UnixMilli());
}

}  // namespace numir::service
