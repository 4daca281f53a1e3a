#include "internal/base/http.h"

#include <gtest/gtest.h>

namespace numir::base::http {
namespace http_test {

TEST(HTTP, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"}, {"ACCEPT-LANGUAGE", "Accept-Language"}, {"user-agent", "User-Agent"},
      {"x-a--b", "X-A--B"},            {"bad key", "bad key"},                {"", ""},
      {"www-authenticate", "Www-Authenticate"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HTTP, HeaderNamesMatchInAnyCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Get("Accept"), "a");
  ASSERT_NE(h.Values("aCcEpT"), nullptr);
  EXPECT_EQ(*h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("Accept", "c");
  EXPECT_EQ(*h.Values("accept"), (std::vector<std::string>{"c"}));
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
}

TEST(HTTP, URLForms) {
  URL u{"https", "198.51.100.5:443", "/v1/fleet/doors", "a=1"};
  EXPECT_EQ(u.RequestURI(), "/v1/fleet/doors?a=1");
  EXPECT_EQ(u.String(), "https://198.51.100.5:443/v1/fleet/doors?a=1");
  EXPECT_EQ((URL{"https", "[2001:db8::1]:8443", "", ""}).RequestURI(), "/");
}

}  // namespace
}  // namespace numir::base::http
