// Designated initialisers name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/docmirror/docmirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/nheader/nheader.h"

namespace numir::docmirror {
namespace docmirror_test {

using base::testing::ErrIs;
using base::testing::IsOk;

TEST(Keys, EnvironmentsAndKinds) {
  EXPECT_EQ(CurrentKey("prod", "notice").value(), "prod/notice/current.json");
  EXPECT_EQ(CurrentKey("stage-2", "rupolicy-sig").value(), "stage-2/rupolicy-sig/current.sig");
  EXPECT_EQ(CurrentKey("prod", "rupolicy").value(), "prod/rupolicy/current.txt");
  struct Case {
    const char* env;
    const char* kind;
    const char* want;
  };
  const std::vector<Case> bad = {
      {"", "fleet", "docmirror: empty environment"},
      {"Prod", "fleet", "docmirror: environment \"Prod\" may hold only [a-z0-9-]"},
      {"pro_d", "fleet", "docmirror: environment \"pro_d\" may hold only [a-z0-9-]"},
      {"prod", "policy", "docmirror: unknown object kind \"policy\""},
  };
  for (const Case& tc : bad) {
    auto k = CurrentKey(tc.env, tc.kind);
    ASSERT_FALSE(k) << tc.env;
    EXPECT_EQ(k.error().message(), tc.want);
  }
}

TEST(URLFor, Forms) {
  struct Case {
    const char* base;
    const char* key;
    const char* want;  // a URL, or an error text
  };
  const std::vector<Case> cases = {
      {"https://m.example/bucket", "prod/fleet/current.json", "https://m.example/bucket/prod/fleet/current.json"},
      {" https://m.example/bucket/// ", "prod/fleet/current.json", "https://m.example/bucket/prod/fleet/current.json"},
      {"https://m.example/mirror?sig=abc#frag", "a/b", "https://m.example/mirror/a/b?sig=abc"},
      {"HTTPS://m.example", "a", "https://m.example/a"},
      {"https://m.example:8443/", "a", "https://m.example:8443/a"},
      {"http://m.example", "a", "docmirror: base URL \"http://m.example\" is not https"},
      {"https:///x", "a", "docmirror: base URL \"https:///x\" names no host"},
      {"m.example/x", "a", "docmirror: base URL \"m.example/x\" is not https"},
      {"https://m.example/%zz", "a", "docmirror: base URL does not parse: parse \"https://m.example/%zz\": invalid URL escape \"%zz\""},
      {"", "a", "docmirror: this build carries no mirror"},
      {"https://m.example", "/abs", "objstore: invalid key..."},
      {"https://m.example", "a/../b", "objstore: invalid key..."},
  };
  for (const Case& tc : cases) {
    Mirror m;
    m.BaseURL = tc.base;
    auto u = m.URLFor(tc.key);
    const std::string want = tc.want;
    if (want.starts_with("https://")) {
      EXPECT_EQ(u.value_or("<" + base::ErrorOf(u).message() + ">"), want) << tc.base;
    } else if (want.ends_with("...")) {
      ASSERT_FALSE(u) << tc.base;
      EXPECT_THAT(u.error().message(), testing::StartsWith(want.substr(0, want.size() - 3)));
    } else {
      ASSERT_FALSE(u) << tc.base;
      EXPECT_EQ(u.error().message(), want) << tc.base;
    }
  }
  Mirror none;
  EXPECT_THAT(none.URLFor("a"), ErrIs(ErrNoMirror));
  EXPECT_FALSE(none.Configured());
}

// A server we script: answers in order and keeps every request.
class Scripted : public base::http::RoundTripper {
 public:
  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    requests.push_back(req);
    if (answers.empty()) return base::Fail(base::NewError("connection refused"));
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  void Answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::Response r;
    r.status_code = status;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.header.Set(k, v);
    answers.push_back(r);
  }
  std::deque<base::Result<base::http::Response>> answers;
  std::vector<base::http::Request> requests;
};

struct Fixture {
  Fixture() {
    m.BaseURL = "https://mirror.test/b";
    m.Transport = server;
    m.Clock = &clock;
    m.Log = [this](const std::string& l) { log.push_back(l); };
  }
  std::shared_ptr<Scripted> server = std::make_shared<Scripted>();
  base::ManualClock clock;
  std::vector<std::string> log;
  Mirror m;
};

TEST(Get, HeadersAndAnswers) {
  Fixture f;
  f.server->Answer(200, "body", {{"ETag", "\"v1\""}});
  auto r = f.m.GetIfChanged(base::Background(), "prod/notice/current.json", "W/\"old\"");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Body, "body");
  EXPECT_EQ(r->ETag, "\"v1\"");
  EXPECT_EQ(r->Status, 200);
  const base::http::Request& req = f.server->requests.at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url->String(), "https://mirror.test/b/prod/notice/current.json");
  EXPECT_EQ(req.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(req.header.Get("If-None-Match"), "W/\"old\"");  // unchanged
  EXPECT_EQ(req.header.Get("User-Agent"), std::string(nheader::UserAgent("chrome_2609")));
  EXPECT_EQ(f.log, std::vector<std::string>{"mirror prod/notice/current.json: 4 bytes in 0s"});

  f.server->Answer(304);
  auto nm = f.m.Get(base::Background(), "k");
  ASSERT_THAT(nm, IsOk());
  EXPECT_TRUE(nm->NotModified);
  EXPECT_TRUE(nm->Body.empty());
  EXPECT_FALSE(f.server->requests.at(1).header.Has("If-None-Match"));
  EXPECT_EQ(f.log.back(), "mirror k: 304 not modified (0s)");
}

TEST(Get, Refusals) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    base::Error sentinel;
    const char* text;
  };
  const std::string exact(1048576, 'x');
  const std::vector<Case> cases = {
      {200, exact, {}, {}, ""},
      {200, exact + "x", {}, ErrTooLarge, "docmirror: object exceeds the size limit: k"},
      {200, "x", {{"Content-Length", "1048577"}}, ErrTooLarge,
       "docmirror: object exceeds the size limit: k declares 1048577 bytes"},
      {200, "", {}, ErrFetch, "mirror k: the object is empty"},
      {403, "no", {}, ErrNotPublished, "docmirror: object is not published: k (HTTP 403)"},
      {404, "", {}, ErrNotPublished, "docmirror: object is not published: k (HTTP 404)"},
      {500, "oops", {}, ErrFetch, "mirror k: HTTP 500"},
      {302, "", {{"Location", "https://elsewhere.test:444/x"}}, ErrRedirect,
       "mirror k: docmirror: the mirror answered with a redirect to elsewhere.test:444; the reachability this "
       "mirror was chosen for was measured against one host and a redirect leaves it"},
      {301, "", {{"Location", "/moved"}}, ErrRedirect,
       "mirror k: docmirror: the mirror answered with a redirect to mirror.test; the reachability this mirror was "
       "chosen for was measured against one host and a redirect leaves it"},
  };
  for (const Case& tc : cases) {
    Fixture f;
    f.server->Answer(tc.status, tc.body, tc.headers);
    auto r = f.m.Get(base::Background(), "k");
    if (!tc.sentinel) {
      ASSERT_THAT(r, IsOk()) << tc.status;
      EXPECT_EQ(r->Body.size(), 1048576u);
      continue;
    }
    ASSERT_THAT(r, ErrIs(tc.sentinel)) << tc.status;
    EXPECT_EQ(r.error().message(), tc.text);
    EXPECT_EQ(f.server->requests.size(), 1u);  // a redirect's target is never asked
  }
  Fixture f;  // no answer: the transport's error, named by key
  auto r = f.m.Get(base::Background(), "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mirror k: connection refused");
}

TEST(Fetch, NoticePolicyFleet) {
  Fixture f;
  f.server->Answer(304);
  auto held = f.m.FetchNotice(base::Background(), "prod", "\"e1\"");
  ASSERT_THAT(held, IsOk());
  EXPECT_TRUE(held->NotModified);
  EXPECT_EQ(held->ETag, "\"e1\"");
  EXPECT_EQ(f.server->requests.size(), 1u);  // no second request for the signature

  f.server->Answer(200, "doc", {{"ETag", "\"e2\""}});
  f.server->Answer(200, "sig");
  auto fresh = f.m.FetchNotice(base::Background(), "prod", "");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->Body, "doc");
  EXPECT_EQ(fresh->Sig, "sig");
  EXPECT_EQ(fresh->ETag, "\"e2\"");
  EXPECT_EQ(f.server->requests[1].url->path, "/b/prod/notice/current.json");
  EXPECT_FALSE(f.server->requests[1].header.Has("If-None-Match"));
  EXPECT_EQ(f.server->requests[2].url->path, "/b/prod/notice-sig/current.sig");

  f.server->Answer(200, "prefixes");
  f.server->Answer(404);
  auto pol = f.m.FetchPolicy(base::Background(), "prod");
  EXPECT_THAT(pol, ErrIs(ErrNotPublished));
  EXPECT_EQ(f.server->requests[3].url->path, "/b/prod/rupolicy/current.txt");
  EXPECT_EQ(f.server->requests[4].url->path, "/b/prod/rupolicy-sig/current.sig");

  const size_t before = f.server->requests.size();
  EXPECT_THAT(f.m.FetchPolicy(base::Background(), "PROD"), ErrIs(ErrBadEnv));
  EXPECT_THAT(f.m.FetchFleetDoc(base::Background(), "a_b"), ErrIs(ErrBadEnv));
  EXPECT_EQ(f.server->requests.size(), before);  // refused before any request

  f.server->Answer(200, "{}");
  EXPECT_THAT(f.m.FetchFleetDoc(base::Background(), "prod"), IsOk());
  EXPECT_EQ(f.server->requests.back().url->path, "/b/prod/fleet/current.json");
}

TEST(Channel, PlaceholderDoorAndDecoding) {
  auto f = std::make_shared<Fixture>();
  DoorSetChannel ch(std::shared_ptr<Mirror>(f, &f->m), "prod");
  EXPECT_EQ(ch.Name(), "mirror");
  auto doors = ch.Doors(door::State::New(), base::Time());
  ASSERT_EQ(doors.size(), 1u);
  EXPECT_EQ(doors[0], door::Door{});
  DoorSetChannel off(std::make_shared<Mirror>(), "prod");
  EXPECT_TRUE(off.Doors(door::State::New(), base::Time()).empty());

  f->server->Answer(200, "{\"revision\":5,\"unknown\":true}");
  auto set = ch.Get(base::Background(), door::Door{});
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Revision, 5u);
  EXPECT_EQ(f->server->requests.back().url->path, "/b/prod/doorset/current.json");
  f->server->Answer(200, "[1]");
  auto bad = ch.Get(base::Background(), door::Door{});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::StartsWith("mirror served a door set that does not parse: "));
}

TEST(Dial, LiteralFallback) {
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  const std::string port = std::to_string(ln->Addr().Port());
  std::vector<std::string> tried;
  Mirror m;
  m.BaseURL = "https://mirror.test";
  m.FallbackAddrs = {" ", "127.0.0.1", "127.0.0.2"};
  std::vector<std::string> log;
  m.Log = [&](const std::string& l) { log.push_back(l); };
  m.Dial = [&](const base::Context& ctx, std::string_view network, std::string_view addr) -> base::Result<base::Conn> {
    tried.emplace_back(addr);
    if (addr.starts_with("mirror.test")) return base::Fail(base::NewError("lookup mirror.test: no such host"));
    return base::Dial(ctx, network, addr);
  };
  auto c = m.dialTCP(base::Background(), "mirror.test:" + port);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->RemoteAddr().String(), "127.0.0.1:" + port);
  EXPECT_EQ(tried, (std::vector<std::string>{"mirror.test:" + port, "127.0.0.1:" + port}));
  EXPECT_EQ(log, std::vector<std::string>{
                     "mirror: lookup mirror.test: no such host; reached 127.0.0.1 by its literal address instead"});

  // Every attempt fails: the host name's error is reported; an IPv6 literal is bracketed.
  tried.clear();
  m.FallbackAddrs = {"::1", "192.0.2.1"};
  m.Dial = [&](const base::Context&, std::string_view, std::string_view addr) -> base::Result<base::Conn> {
    tried.emplace_back(addr);
    return base::Fail(base::NewError(std::string("refused ") + std::string(addr)));
  };
  auto all = m.dialTCP(base::Background(), "mirror.test:443");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "refused mirror.test:443");
  EXPECT_EQ(tried, (std::vector<std::string>{"mirror.test:443", "[::1]:443", "192.0.2.1:443"}));

  // A finished context stops the walk.
  tried.clear();
  auto done = base::WithCancel(base::Background());
  done.cancel();
  EXPECT_FALSE(m.dialTCP(done.ctx, "mirror.test:443"));
  EXPECT_EQ(tried, std::vector<std::string>{"mirror.test:443"});
}

}  // namespace
}  // namespace numir::docmirror
