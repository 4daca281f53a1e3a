// The spider on scripted sites over in-memory pipes, HTTP/1.1 and HTTP/2 (an nghttp2 server):
// where it starts, which of the site's links it follows, what each request carries.
#include "transports/xray/xengine/spider.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "internal/base/pipe.h"
#include "transports/xray/xengine/xhttp.h"

namespace numir::xengine::detail {
namespace spider_test {

class PipeStream : public ByteStream {
 public:
  PipeStream(base::PipeEnd e, std::string alpn) : e_(std::move(e)), alpn_(std::move(alpn)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return e_.Read(b); }
  base::Status Write(std::span<const uint8_t> d) override { return e_.Write(d); }
  void Close() override { (void)e_.Close(); }
  std::string Alpn() const override { return alpn_; }

 private:
  base::PipeEnd e_;
  std::string alpn_;
};

struct Asked {
  std::string target;
  std::map<std::string, std::string> h;  // names in lower case
};

// The site's pages; any other path is an empty page.
const std::map<std::string, std::string> kPages = {
    {"/start?q=1",
     R"(<a href="/a">A</a> <a class=x href = 'https://dest.test/b?x=1&amp;y=2#top'>B</a> <link href="/style.css">)"
     R"( <a href="https://other.test/c">C</a> <a href="//cdn.test/d">D</a> <A HREF="/e">E</A> <a href="/f/img.png">)"},
    {"/a", R"(<a href="/a/deeper">deeper</a>)"},
};
const std::vector<std::string> kSitePages = {"/start?q=1", "/a", "/b?x=1&y=2", "/e", "/a/deeper"};

std::string Page(const std::string& target) {
  auto it = kPages.find(target);
  return it == kPages.end() ? "" : it->second;
}

// Answers requests for pages until the client goes; `close` says Connection: close on the first.
void ServeH1(base::PipeEnd& e, bool close, std::vector<Asked>& asked) {
  std::string pending;
  uint8_t b[4096];
  while (true) {
    while (pending.find("\r\n\r\n") == std::string::npos) {
      auto r = e.Read(b);
      if (!r || *r == 0) return;
      pending.append(reinterpret_cast<char*>(b), *r);
    }
    std::string head = pending.substr(0, pending.find("\r\n\r\n") + 2);
    pending.erase(0, head.size() + 2);
    Asked a;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    a.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    for (size_t at = eol + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      std::string f = head.substr(at, end - at);
      std::string k = f.substr(0, f.find(':'));
      for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      a.h[k] = f.substr(f.find(':') + 2);
      at = end + 2;
    }
    asked.push_back(a);
    std::string body = Page(a.target);
    (void)e.Write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                  (close ? "Connection: close\r\n" : "") + "\r\n" + body);
    if (close) return;
  }
}

// The same over HTTP/2, one connection, single threaded.
struct H2Site {
  nghttp2_session* ses = nullptr;
  std::vector<Asked>* asked = nullptr;
  std::map<int32_t, Asked> open;
  std::map<int32_t, std::string> out;

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                      uint8_t, void* u) {
    auto* s = static_cast<H2Site*>(u);
    std::string k(reinterpret_cast<const char*>(n), nl), val(reinterpret_cast<const char*>(v), vl);
    Asked& a = s->open[f->hd.stream_id];
    if (k == ":path") a.target = val;
    a.h[k] = val;
    return 0;
  }
  static ssize_t Body(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                      void* u) {
    std::string& o = static_cast<H2Site*>(u)->out[id];
    size_t n = std::min(len, o.size());
    std::memcpy(buf, o.data(), n);
    o.erase(0, n);
    if (o.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
  static int OnFrame(nghttp2_session* ses, const nghttp2_frame* f, void* u) {
    auto* s = static_cast<H2Site*>(u);
    if (f->hd.type != NGHTTP2_HEADERS || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Asked a = s->open[f->hd.stream_id];
    a.target = a.h[":path"];
    s->asked->push_back(a);
    s->out[f->hd.stream_id] = Page(a.target);
    std::string k = ":status", v = "200";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider prov{};
    prov.read_callback = Body;
    nghttp2_submit_response(ses, f->hd.stream_id, &nv, 1, &prov);
    return 0;
  }
};

void ServeH2(base::PipeEnd& e, std::vector<Asked>& asked) {
  H2Site site;
  site.asked = &asked;
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, H2Site::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2Site::OnFrame);
  nghttp2_session_server_new(&site.ses, cb, &site);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(site.ses, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<uint8_t> b(65536);
  while (true) {
    const uint8_t* p;
    ssize_t n;
    bool failed = false;
    while ((n = nghttp2_session_mem_send(site.ses, &p)) > 0)
      if (!e.Write(std::span<const uint8_t>(p, size_t(n)))) failed = true;
    if (failed) break;
    auto r = e.Read(b);
    if (!r || *r == 0) break;
    if (nghttp2_session_mem_recv(site.ses, b.data(), *r) < 0) break;
  }
  nghttp2_session_del(site.ses);
}

// The first request asks for the start path; two further visitors ask for three pages each,
// the site's own pages linked from those it got (never another site's, nor files), new ones
// first, each referred by the page before it; every request carries the browser's headers and a
// padding cookie of the drawn length. A site that ends the connection ends the visit.
TEST(Spider, BrowsesTheSiteFromItsStartPath) {
  struct Case {
    std::string name, alpn;
    bool close;
    size_t requests;
  } cases[] = {
      {"HTTP/1.1", "http/1.1", false, 7},
      {"HTTP/1.1 that says close", "", true, 1},
      {"HTTP/2", "h2", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealitySettings r;
    r.server_name = "dest.test";
    r.spider_x = "/start?q=1";
    r.spider_y = {10, 20, 2, 2, 3, 3, 1, 1, 0, 0};
    auto [mine, theirs] = base::Pipe();
    std::vector<Asked> asked;
    std::thread site([&, e = std::move(theirs)]() mutable {
      c.alpn == "h2" ? ServeH2(e, asked) : ServeH1(e, c.close, asked);
      (void)e.Close();
    });
    Spider spider(r);
    spider.Visit(std::make_unique<PipeStream>(std::move(mine), c.alpn));
    site.join();  // the visit closes the connection when it is done
    ASSERT_EQ(asked.size(), c.requests);
    EXPECT_EQ(asked[0].target, "/start?q=1");
    EXPECT_EQ(asked[0].h.count("referer"), 0u);
    std::map<std::string, int> referred;
    for (size_t i = 0; i < asked.size(); i++) {
      SCOPED_TRACE(asked[i].target);
      auto& h = asked[i].h;
      EXPECT_NE(std::find(kSitePages.begin(), kSitePages.end(), asked[i].target), kSitePages.end());
      EXPECT_EQ(c.alpn == "h2" ? h[":authority"] : h["host"], "dest.test");
      EXPECT_EQ(h["user-agent"], std::string(kUserAgent));
      const std::string& cookie = h["cookie"];
      ASSERT_TRUE(cookie.starts_with("padding=")) << cookie;
      EXPECT_GE(cookie.size() - 8, 10u);
      EXPECT_LE(cookie.size() - 8, 20u);
      EXPECT_EQ(cookie.find_first_not_of('0', 8), std::string::npos);
      if (i > 0) referred[h["referer"]]++;
    }
    if (c.requests > 1) {
      std::set<std::string> targets;
      for (const auto& a : asked) targets.insert(a.target);
      EXPECT_EQ(targets, std::set<std::string>(kSitePages.begin(), kSitePages.end()));
      // The first round of both visitors comes from the start page.
      EXPECT_GE(referred["https://dest.test/start?q=1"], 2);
      for (const auto& [ref, n] : referred) {
        ASSERT_TRUE(ref.starts_with("https://dest.test")) << ref;
        EXPECT_NE(std::find(kSitePages.begin(), kSitePages.end(), ref.substr(17)), kSitePages.end()) << ref;
      }
    }
    spider.Close();
  }
}

}  // namespace spider_test
}  // namespace numir::xengine::detail
