// The mirror client against nginx, a server we did not write, on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/docmirror/docmirror.h"
#include "internal/nheader/nheader.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::docmirror {
namespace mirror_host_test {

using base::testing::ErrIs;
using base::testing::IsOk;
namespace tt = tlsclient::testing;

constexpr const char* kHost = "mirror.numir.test";

class NginxMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tt::Installed("nginx")) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
    if (!tt::Installed("openssl")) GTEST_SKIP() << "openssl not installed";
    auto d = base::MkdirTemp("", base::Sprintf("docmirror-nginx-%d-*", ::getpid()));
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
    for (const char* sub : {"/tmp", "/www/b/prod/doorset", "/www/b/prod/notice", "/www/b/prod/notice-sig",
                            "/www/b/big/fleet", "/www/b/exact/fleet"}) {
      ASSERT_THAT(base::MkdirAll(dir_ + sub, 0700), IsOk());
    }
    // A throwaway CA and a leaf for the mirror's host name.
    const std::string cmds =
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=Mirror-Test-Root -days 2"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj /CN=" + kHost +
        " && printf 'subjectAltName=DNS:" + kHost + "\\nextendedKeyUsage=serverAuth\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
        " -extfile leaf.ext >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmds.c_str()), 0);
    roots_ = std::make_shared<tlsclient::RootPool>();
    ASSERT_THAT(roots_->AddPEM(base::ReadFile(dir_ + "/ca.pem").value()), IsOk());

    put("/www/b/prod/doorset/current.json", "{\"revision\":9,\"doors\":[]}");
    put("/www/b/prod/notice/current.json", "{\"kind\":\"numir.notice\"}");
    put("/www/b/prod/notice-sig/current.sig", "signature");
    put("/www/b/exact/fleet/current.json", std::string(1048576, 'x'));
    put("/www/b/big/fleet/current.json", std::string(1048577, 'x'));

    auto n = tt::StartNginx(
        dir_, base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/mirror-nginx.conf.in"));
    ASSERT_TRUE(n.peer) << base::testing::ReadWholeFile(dir_ + "/error.log");
    peer_ = std::move(n.peer);
    port_ = n.port;
    auto up = tt::Connect(port_);
    ASSERT_THAT(up, IsOk()) << base::testing::ReadWholeFile(dir_ + "/error.log");
    (void)up->Close();
  }
  void TearDown() override {
    peer_.reset();
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  void put(const std::string& rel, const std::string& data) {
    ASSERT_THAT(base::WriteFile(dir_ + rel, data, 0644), IsOk());
  }

  // The host name never connects; the literal fallback is the way in.
  Mirror Make() {
    Mirror m;
    m.BaseURL = base::Sprintf("https://%s:%d/b", kHost, port_);
    m.FallbackAddrs = {"127.0.0.1"};
    m.TLSRoots = roots_;
    m.Log = [this](const std::string& l) { log_.push_back(l); };
    m.Dial = [this](const base::Context& ctx, std::string_view network, std::string_view addr) -> base::Result<base::Conn> {
      dialled_.emplace_back(addr);
      if (addr.starts_with(kHost)) return base::Fail(base::NewError("dial tcp: lookup mirror.numir.test: no such host"));
      return base::Dial(ctx, network, addr);
    };
    return m;
  }

  std::string dir_;
  int port_ = 0;
  std::shared_ptr<tlsclient::RootPool> roots_;
  std::unique_ptr<tt::Peer> peer_;
  std::vector<std::string> log_;
  std::vector<std::string> dialled_;
};

TEST_F(NginxMirror, ObjectsETagsAndFallback) {
  Mirror m = Make();
  auto first = m.FetchNotice(base::Background(), "prod", "");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Body, "{\"kind\":\"numir.notice\"}");
  EXPECT_EQ(first->Sig, "signature");
  EXPECT_FALSE(first->ETag.empty());  // nginx's own
  EXPECT_EQ(log_.at(0), "mirror: dial tcp: lookup mirror.numir.test: no such host; reached 127.0.0.1 by its literal "
                        "address instead");

  // The held tag: nginx answers 304 and the signature is not asked for.
  const size_t dials = dialled_.size();
  auto again = m.FetchNotice(base::Background(), "prod", first->ETag);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->NotModified);
  EXPECT_EQ(again->ETag, first->ETag);
  EXPECT_EQ(dialled_.size(), dials + 2);  // one request: the host name, then the literal
  EXPECT_THAT(log_.back(), testing::StartsWith("mirror prod/notice/current.json: 304 not modified ("));

  // What the server saw.
  auto hdr = m.GetIfChanged(base::Background(), "hdr/fleet/current.json", "\"tag\"");
  ASSERT_THAT(hdr, IsOk());
  EXPECT_EQ(hdr->Body, std::string(nheader::UserAgent("chrome_2609")) + "|no-cache|\"tag\"");
  EXPECT_EQ(dialled_.size(), dials + 4);  // no connection is reused

  DoorSetChannel ch(std::make_shared<Mirror>(Make()), "prod");
  auto set = ch.Get(base::Background(), door::Door{});
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Revision, 9u);
}

TEST_F(NginxMirror, Refusals) {
  Mirror m = Make();
  struct Case {
    const char* key;
    base::Error sentinel;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"exact/fleet/current.json", {}, ""},
      {"big/fleet/current.json", ErrTooLarge, "docmirror: object exceeds the size limit: big/fleet/current.json declares 1048577 bytes"},
      {"forbidden/current.json", ErrNotPublished, "docmirror: object is not published: forbidden/current.json (HTTP 403)"},
      {"nothing/fleet/current.json", ErrNotPublished, "docmirror: object is not published: nothing/fleet/current.json (HTTP 404)"},
      {"broken/fleet/current.json", ErrFetch, "mirror broken/fleet/current.json: HTTP 500"},
      {"empty/fleet/current.json", ErrFetch, "mirror empty/fleet/current.json: the object is empty"},
      {"moved/fleet/current.json", ErrRedirect,
       "mirror moved/fleet/current.json: docmirror: the mirror answered with a redirect to elsewhere.numir.test:8443; "
       "the reachability this mirror was chosen for was measured against one host and a redirect leaves it"},
  };
  for (const Case& tc : cases) {
    auto r = m.Get(base::Background(), tc.key);
    if (!tc.sentinel) {
      ASSERT_THAT(r, IsOk()) << tc.key;
      EXPECT_EQ(r->Body.size(), 1048576u);
      continue;
    }
    ASSERT_THAT(r, ErrIs(tc.sentinel)) << tc.key;
    EXPECT_EQ(r.error().message(), tc.text);
  }
}

TEST_F(NginxMirror, ChainCheckedAgainstTheHostName) {
  // Roots that did not issue the leaf: the literal address changes where the connection
  // goes, never what the certificate must prove.
  Mirror m = Make();
  m.TLSRoots = std::make_shared<tlsclient::RootPool>();
  ASSERT_THAT(m.TLSRoots->AddPEM(tt::ReadText(dir_ + "/leaf.pem")), IsOk());
  auto r = m.Get(base::Background(), "prod/doorset/current.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("mirror prod/doorset/current.json: "));

  // The right roots, but a base URL naming another host: the certificate does not match.
  Mirror other = Make();
  other.BaseURL = base::Sprintf("https://other.numir.test:%d/b", port_);
  other.Dial = [](const base::Context& ctx, std::string_view network, std::string_view addr) -> base::Result<base::Conn> {
    if (addr.starts_with("other")) return base::Fail(base::NewError("no such host"));
    return base::Dial(ctx, network, addr);
  };
  EXPECT_FALSE(other.Get(base::Background(), "prod/doorset/current.json"));

  // Every address fails: the host name's error.
  Mirror dead = Make();
  dead.FallbackAddrs = {"127.0.0.1:1"};  // not a literal address: never connects
  auto d = dead.Get(base::Background(), "prod/doorset/current.json");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "mirror prod/doorset/current.json: dial tcp: lookup mirror.numir.test: no such host");
}

}  // namespace
}  // namespace numir::docmirror
