#include "internal/nheader/nheader.h"

#include <gtest/gtest.h>

namespace numir::nheader {
namespace nheader_test {

using base::http::Header;
using base::http::Request;
using base::http::Response;

constexpr std::string_view kFallback =
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 Mobile "
    "Safari/537.36";

TEST(Nheader, UserAgentByExactProfile) {
  struct Case {
    const char* profile;
    std::string_view want;
  };
  const Case cases[] = {
      {"chrome", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/133.0.0.0 Safari/537.36"},
      {"edge", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/133.0.0.0 Safari/537.36 Edg/133.0.0.0"},
      {"firefox", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0"},
      {"safari", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                 "Version/17.6 Safari/605.1.15"},
      {"ios", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/17.6 Mobile/15E148 Safari/604.1"},
      {"chrome_2609", kFallback},
      {"Chrome", kFallback},
      {"", kFallback},
      {"opera", kFallback},
      {"chrome ", kFallback},
  };
  for (const Case& c : cases) EXPECT_EQ(UserAgent(c.profile), c.want) << c.profile;
}

TEST(Nheader, StampFillsOnlyWhatIsMissing) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> before;
    const char* accept;
    const char* language;
  };
  const Case cases[] = {
      {{}, "*/*", "en-US,en;q=0.9"},
      {{{"accept", "application/json"}, {"user-agent", "curl/8"}}, "application/json", "en-US,en;q=0.9"},
      {{{"Accept", ""}, {"Accept-Language", ""}}, "*/*", "en-US,en;q=0.9"},
      {{{"accept-language", "de"}}, "*/*", "de"},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [k, v] : c.before) h.Add(k, v);
    Stamp(&h, "firefox");
    EXPECT_EQ(*h.Values("User-Agent"), std::vector<std::string>{std::string(UserAgent("firefox"))});
    EXPECT_EQ(h.Get("Accept"), c.accept);
    EXPECT_EQ(h.Get("Accept-Language"), c.language);
    for (const auto& [name, values] : h.All()) EXPECT_EQ(name, base::http::CanonicalHeaderKey(name));
  }
  Stamp(nullptr, "chrome");  // nothing to stamp, no crash
}

class Recorder : public base::http::RoundTripper {
 public:
  base::Result<Response> RoundTrip(const Request& req) override {
    seen = req;
    if (fail) return base::Fail(base::NewError("refused"));
    Response r;
    r.status_code = 204;
    return r;
  }
  std::optional<Request> seen;
  bool fail = false;
};

TEST(Nheader, RoundTripStampsACopy) {
  auto rec = std::make_shared<Recorder>();
  auto t = Transport(rec, "safari");
  EXPECT_EQ(t->Unwrap(), rec);

  Request req;
  req.method = "POST";
  req.url = base::http::URL{"https", "door.example", "/v1/x", ""};
  req.header.Set("Accept", "application/json");
  req.body = "{}";
  const Request before = req;

  auto resp = t->RoundTrip(req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 204);
  EXPECT_EQ(req.header, before.header);
  EXPECT_FALSE(req.ctx.has_value());
  ASSERT_TRUE(rec->seen.has_value());
  EXPECT_EQ(rec->seen->header.Get("User-Agent"), UserAgent("safari"));
  EXPECT_EQ(rec->seen->header.Get("Accept"), "application/json");
  EXPECT_EQ(rec->seen->body, "{}");
  EXPECT_EQ(rec->seen->url, before.url);
  EXPECT_TRUE(rec->seen->ctx.has_value());

  // The request's own context is the one forwarded.
  auto c = base::WithCancel(base::Background());
  req.ctx = c.ctx;
  ASSERT_TRUE(t->RoundTrip(req).has_value());
  EXPECT_TRUE(rec->seen->ctx->same(c.ctx));

  rec->fail = true;
  auto err = t->RoundTrip(req);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "refused");
}

}  // namespace
}  // namespace numir::nheader
