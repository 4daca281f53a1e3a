#include "transports/xray/xengine/spider.h"

#include <algorithm>
#include <cctype>

#include "transports/xray/xengine/xhttp.h"
#include "transports/xray/xengine/xhttp_h1.h"
#include "transports/xray/xengine/xhttp_h2.h"

namespace numir::xengine::detail {

using base::Result;
using base::Status;

namespace {

constexpr base::Duration kVisitLimit = base::Minute;
constexpr size_t kMaxPage = 512 * 1024;  // of a page read for its links
constexpr size_t kMaxPaths = 128;
constexpr size_t kMaxPathLength = 512;
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// A value of the pair at `at`, within sane bounds.
int64_t DrawPair(const std::array<int64_t, 10>& y, size_t at, int64_t most) {
  int64_t lo = y[at], hi = y[at + 1];
  if (hi < lo) std::swap(lo, hi);
  return std::clamp<int64_t>(Draw({std::max<int64_t>(lo, 0), std::max<int64_t>(hi, 0)}), 0, most);
}

// A stream held by a shared pointer, for a task's function, which is copied.
class SharedStream : public ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  Status Write(std::span<const uint8_t> d) override { return s_->Write(d); }
  void Close() override { s_->Close(); }
  std::string Alpn() const override { return s_->Alpn(); }

 private:
  std::shared_ptr<ByteStream> s_;
};

struct Ask {
  std::string path, referer, cookie;
};

// One site connection's way of asking for pages; several at once where the protocol allows.
class Pages {
 public:
  virtual ~Pages() = default;
  // Each page's text (up to kMaxPage bytes), "" for one that did not come.
  virtual std::vector<std::string> Get(const base::Context& ctx, const std::vector<Ask>& asks) = 0;
  // The connection can carry no more requests.
  virtual bool Done() const = 0;
  virtual void Close() = 0;
};

class H1Pages : public Pages {
 public:
  H1Pages(std::unique_ptr<ByteStream> s, std::string host) : c_(std::move(s)), host_(std::move(host)) {}
  std::vector<std::string> Get(const base::Context&, const std::vector<Ask>& asks) override {
    std::vector<std::string> out;
    for (const Ask& a : asks) {
      out.emplace_back();
      if (done_) continue;
      if (auto page = One(a); page) {
        out.back() = std::move(*page);
      } else {
        done_ = true;
      }
    }
    return out;
  }
  bool Done() const override { return done_; }
  void Close() override { c_.stream().Close(); }

 private:
  Result<std::string> One(const Ask& a) {
    std::string req = "GET " + a.path + " HTTP/1.1\r\nHost: " + host_ + "\r\nUser-Agent: " + std::string(kUserAgent) +
                      "\r\nAccept: " + std::string(kAccept) + "\r\n";
    if (!a.referer.empty()) req += "Referer: " + a.referer + "\r\n";
    if (!a.cookie.empty()) req += "Cookie: " + a.cookie + "\r\n";
    req += "\r\n";
    NUMIR_TRY_STATUS(c_.Send(req));
    NUMIR_TRY_STATUS(c_.ReadHead());
    std::string page;
    uint8_t b[16 * 1024];
    while (true) {
      NUMIR_TRY(size_t n, c_.Body(b));
      if (n == 0) break;
      if (page.size() + n > kMaxPage) {
        done_ = true;  // the rest of the page is still on the connection
        break;
      }
      page.append(reinterpret_cast<const char*>(b), n);
    }
    if (!c_.keep_alive()) done_ = true;
    return page;
  }

  H1Conn c_;
  const std::string host_;
  bool done_ = false;
};

class H2Pages : public Pages {
 public:
  H2Pages(std::shared_ptr<H2Conn> c, std::string host) : c_(std::move(c)), host_(std::move(host)) {}
  ~H2Pages() override { c_->Close(); }
  std::vector<std::string> Get(const base::Context& ctx, const std::vector<Ask>& asks) override {
    std::vector<std::shared_ptr<H2Stream>> streams;
    for (const Ask& a : asks) {
      H2Request r;
      r.method = "GET";
      r.path = a.path;
      r.authority = host_;
      r.headers.emplace_back("user-agent", std::string(kUserAgent));
      r.headers.emplace_back("accept", std::string(kAccept));
      if (!a.referer.empty()) r.headers.emplace_back("referer", a.referer);
      if (!a.cookie.empty()) r.headers.emplace_back("cookie", a.cookie);
      auto s = c_->Open(r);
      streams.push_back(s ? *s : nullptr);
    }
    std::vector<std::string> out;
    for (auto& s : streams) {
      out.emplace_back();
      if (!s || !c_->Head(ctx, *s)) continue;
      uint8_t b[16 * 1024];
      while (out.back().size() < kMaxPage) {
        auto n = c_->Read(*s, b);
        if (!n || *n == 0) break;
        out.back().append(reinterpret_cast<const char*>(b), std::min(*n, kMaxPage - out.back().size()));
      }
      c_->Reset(*s);
    }
    return out;
  }
  bool Done() const override { return !c_->Accepting(); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<H2Conn> c_;
  const std::string host_;
};

// The link values of a page's href attributes.
std::vector<std::string_view> Hrefs(std::string_view page) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at + 4 < page.size(); at++) {
    if (std::tolower(static_cast<unsigned char>(page[at])) != 'h' ||
        !std::equal(page.begin() + ptrdiff_t(at), page.begin() + ptrdiff_t(at + 4), "href",
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      continue;
    size_t i = page.find_first_not_of(" \t\r\n", at + 4);
    if (i == std::string_view::npos || page[i] != '=') continue;
    i = page.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string_view::npos || (page[i] != '"' && page[i] != '\'')) continue;
    size_t end = page.find(page[i], i + 1);
    if (end == std::string_view::npos) break;
    out.push_back(page.substr(i + 1, end - i - 1));
    at = end;
  }
  return out;
}

}  // namespace

Spider::Spider(const RealitySettings& r) : host_(r.server_name), y_(r.spider_y) {
  std::string start = r.spider_x.empty() ? "/" : r.spider_x;
  paths_.push_back(start);
  known_.insert(start);
}

Spider::~Spider() { Close(); }

void Spider::Visit(std::unique_ptr<ByteStream> site) {
  std::lock_guard lk(mu_);
  if (closed_) return site->Close();
  std::shared_ptr<ByteStream> s(std::move(site));
  visits_.Go([this, s](const base::Context& ctx) { Browse(ctx, std::make_unique<SharedStream>(s)); });
}

void Spider::Pause(const base::Context& ctx) {
  int64_t lo = y_[8], hi = y_[9];
  if (hi < lo) std::swap(lo, hi);
  int64_t ms = lo + (hi > lo ? int64_t(Random16(uint16_t(std::min<int64_t>(hi - lo + 1, 65535)))) : 0);
  if (ms <= 0) return;
  auto c = base::WithTimeout(ctx, ms * base::Millisecond);
  (void)base::Wait(c.ctx);  // ends at the timeout or with the caller
}

void Spider::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  visits_.Cancel();
  visits_.Wait();
}

void Spider::Browse(const base::Context& group, std::unique_ptr<ByteStream> site) {
  base::CancelableContext visit = base::WithTimeout(group, kVisitLimit);
  const base::Context& ctx = visit.ctx;
  std::unique_ptr<Pages> pages;
  if (site->Alpn() == "h2") {
    auto c = H2Conn::Start(std::move(site));
    if (!c) return;
    pages = std::make_unique<H2Pages>(std::move(*c), host_);
  } else {
    pages = std::make_unique<H1Pages>(std::move(site), host_);
  }
  Pages* p = pages.get();
  auto stop = base::AfterFunc(ctx, [p] { p->Close(); });  // ends a visit stuck on the site
  auto cookie = [&]() -> std::string {
    int64_t n = DrawPair(y_, 0, 8192);
    return n > 0 ? "padding=" + std::string(size_t(n), '0') : "";
  };
  const std::string origin = "https://" + host_;
  std::string first;
  {
    std::lock_guard lk(mu_);
    first = paths_.front();
  }
  std::set<std::string> seen{first};
  std::vector<std::string> got = pages->Get(ctx, {{first, "", cookie()}});
  Learn(got[0]);
  const int64_t visitors = DrawPair(y_, 2, 16), each = DrawPair(y_, 4, 64);
  std::vector<std::string> referers(size_t(visitors), origin + first);
  for (int64_t round = 0; round < each && visitors > 0 && !pages->Done() && !ctx.IsDone(); round++) {
    if (round > 0) {
      if (int64_t ms = DrawPair(y_, 6, 60000); ms > 0 && base::WaitFor(ctx, ms * base::Millisecond)) break;
    }
    std::vector<Ask> asks;
    for (const auto& r : referers) asks.push_back({NextPath(seen), r, cookie()});
    got = pages->Get(ctx, asks);
    for (size_t v = 0; v < asks.size(); v++) {
      Learn(got[v]);
      referers[v] = origin + asks[v].path;
    }
  }
  stop.StopAndWait();
  pages->Close();
}

void Spider::Learn(std::string_view page) {
  const std::string origin = "https://" + host_;
  for (std::string_view link : Hrefs(page)) {
    std::string l(link);
    for (size_t at; (at = l.find("&amp;")) != std::string::npos;) l.replace(at, 5, "&");
    if (l.starts_with(origin + "/")) l.erase(0, origin.size());
    if (!l.starts_with("/") || l.starts_with("//")) continue;  // another site's, or not a path
    l = l.substr(0, l.find('#'));
    std::string path = l.substr(0, l.find('?'));
    // Pages, not the files they use.
    if (path.substr(path.rfind('/') + 1).find('.') != std::string::npos) continue;
    if (l.size() > kMaxPathLength ||
        std::any_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
      continue;
    std::lock_guard lk(mu_);
    if (paths_.size() < kMaxPaths && known_.insert(l).second) paths_.push_back(l);
  }
}

std::string Spider::NextPath(std::set<std::string>& seen) {
  std::lock_guard lk(mu_);
  std::vector<const std::string*> fresh;
  for (const auto& p : paths_)
    if (!seen.count(p)) fresh.push_back(&p);
  std::string p = fresh.empty() ? paths_[size_t(Draw({0, int64_t(paths_.size()) - 1}))]
                                : *fresh[size_t(Draw({0, int64_t(fresh.size()) - 1}))];
  seen.insert(p);
  return p;
}

}  // namespace numir::xengine::detail
