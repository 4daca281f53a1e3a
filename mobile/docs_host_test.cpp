// Notices and the split-policy overlay through the boundary, served by the test control
// plane's document mirror (tools/testcp/mirror.py) over HTTPS with its chain checked, while
// the held issuer door cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/clientflow/docs_fixture_test.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/policy.h"
#include "internal/docmirror/docmirror.h"
#include "internal/door/door.h"
#include "internal/rupolicy/rupolicy.h"
#include "internal/tlsclient/peer_host_test.h"
#include "mobile/board.h"
#include "mobile/mobile.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace docs_host_test {

using Value = base::json::Value;
using clientflow::docstest::Keys;
using clientflow::docstest::MakeKeys;

base::Time Now() { return base::SystemClock().Now(); }

std::string Overlay(std::string_view rev) {
  const std::string body = "77.88.0.0/18\n5.255.255.0/24";
  const base::Sha256Digest sum = base::Sha256(body);
  return base::Sprintf("# numir-overlay rev=%s sha256=%s\n", rev,
                       base::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()))) +
         body + "\n";
}

class MirroredDocs : public ::testing::Test {
 protected:
  MirroredDocs() : policy_(MakeKeys("k-policy-2026-08-a", 21)), notice_(MakeKeys("k-notice-2026-10-a", 22)) {}

  void SetUp() override {
    const std::string port_file = work_.Join("mirror.json");
    ASSERT_TRUE(base::MkdirAll(work_.Join("objects"), 0700));
    mirror_ = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/mirror.py", "--root", work_.Join("objects"), "--dir",
        work_.Join("mirror"), "--port-file", port_file, "--prefix", "/bucket", "--prefix", "/web"});
    std::optional<Value> info;
    for (int i = 0; i < 300 && !info; i++) {
      if (auto text = base::ReadFile(port_file)) {
        if (auto v = base::json::Parse(*text); v && v->Find("port")) info = *v;
      }
      if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!info) GTEST_SKIP() << "tools/testcp/mirror.py did not start (needs python3 and python3-cryptography)";
    port_ = int(info->Find("port")->Int64().value_or(0));
    roots_ = std::make_shared<tlsclient::RootPool>();
    ASSERT_TRUE(roots_->AddPEM(base::ReadFile(info->Find("ca")->text()).value()));
    clientflow::setPolicyTrustForTest(policy_.json);
    clientflow::setNoticeTrustForTest(notice_.json);
    trusted_ = true;

    dir_ = work_.Join("state");
    testutil::WriteIdentity(dir_);
    HoldDarkDoor();
    c_ = NewClientWithHooks(dir_, lines_, clientHooks{.core = clientflow::testHooks{.docMirrorsHook = [this] {
                              std::vector<std::pair<std::string, std::shared_ptr<docmirror::Mirror>>> out;
                              for (const char* name : {"bucket", "web"}) out.emplace_back(name, Mirror(name));
                              return out;
                            }}});
  }
  void TearDown() override {
    c_.reset();
    if (trusted_) {
      clientflow::setPolicyTrustForTest(std::nullopt);
      clientflow::setNoticeTrustForTest(std::nullopt);
    }
  }

  // An issuer door on a port nothing listens on: every walk falls through to the mirrors.
  void HoldDarkDoor() {
    door::Door d;
    d.ID = "door-dark";
    d.Roles = {"issuer", "fleet"};
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = tlsclient::testing::FreePort();
    d.Proto = "tcp";
    d.TLSPin = std::string(64, 'a');
    d.NotBefore = Now().Add(-base::Hour);
    d.NotAfter = Now().Add(24 * base::Hour);
    door::State st = door::State::New();
    door::Set set;
    set.IssuedAt = Now().Add(-base::Hour);
    set.ExpiresAt = Now().Add(24 * base::Hour);
    set.Doors = {d};
    st.Set = set;
    ASSERT_TRUE(door::Store{dir_}.Save(st));
  }
  std::shared_ptr<docmirror::Mirror> Mirror(const std::string& prefix) {
    auto m = std::make_shared<docmirror::Mirror>();
    m->BaseURL = base::Sprintf("https://mirror.numir.test:%d/%s", port_, prefix);
    m->TLSRoots = roots_;
    m->Timeout = 3 * base::Second;
    m->ConnectTimeout = 2 * base::Second;
    const int port = port_;
    m->Dial = [port](const base::Context& ctx, std::string_view network, std::string_view) {
      return base::Dial(ctx, network, base::Sprintf("127.0.0.1:%d", port));
    };
    return m;
  }
  void Put(const std::string& mirror, const std::string& kind, const std::string& body, const std::string& ctl = "") {
    const std::string key = docmirror::CurrentKey(clientflow::mirrorEnv(), kind).value();
    const std::string path = work_.Join("objects/" + mirror + "/" + key);
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0700));
    ASSERT_TRUE(base::WriteFile(path, body, 0600));
    if (!ctl.empty()) ASSERT_TRUE(base::WriteFile(path + ".ctl", ctl, 0600));
  }
  std::string Sign(const Keys& k, std::string_view payload, base::Time at) { return k.signer.Sign(payload, at).value(); }
  void PublishPolicy(const std::string& mirror, std::string_view rev, base::Time signed_at, const std::string& ctl = "") {
    const std::string art = Overlay(rev);
    Put(mirror, "rupolicy", art, ctl);
    Put(mirror, "rupolicy-sig", Sign(policy_, art, signed_at));
  }
  void PublishNotice(const std::string& mirror, base::Time issued, const std::string& ctl = "") {
    const std::string doc =
        base::Sprintf(R"({"kind":"numir.notice","schema":1,"issuedAt":"%s","expiresAt":"%s","notices":[]})",
                      issued.UTC().FormatRFC3339(), issued.Add(10 * 24 * base::Hour).UTC().FormatRFC3339());
    Put(mirror, "notice", doc, ctl);
    Put(mirror, "notice-sig", Sign(notice_, doc, Now().Add(-base::Hour)));
  }
  static Value Parsed(const std::string& text) {
    auto v = base::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }

  testutil::TempDir work_;
  std::unique_ptr<tlsclient::testing::Peer> mirror_;
  int port_ = 0;
  std::shared_ptr<tlsclient::RootPool> roots_;
  Keys policy_, notice_;
  bool trusted_ = false;
  std::string dir_;
  std::shared_ptr<testutil::Lines> lines_ = std::make_shared<testutil::Lines>();
  std::unique_ptr<Client> c_;
};

TEST_F(MirroredDocs, TheOverlayComesFromTheFirstMirrorThatServesItAndIsThenUnchanged) {
  const base::Time signed_at = Now().Add(-base::Hour).Truncate(base::Second);
  PublishPolicy("bucket", "2026.12.1", signed_at, R"({"status":500})");
  PublishPolicy("web", "2026.12.2", signed_at);

  const std::string text = c_->PolicyOverlayJSON();
  Value got = Parsed(text);
  ASSERT_TRUE(got.Find("ok") && got.Find("ok")->boolean()) << text << "\n" << lines_->Joined();
  EXPECT_EQ(got.Find("rev")->text(), "2026.12.2");
  EXPECT_EQ(got.Find("body")->text(), Overlay("2026.12.2"));
  EXPECT_EQ(base::ParseRFC3339(got.Find("signedAt")->text()).value().UnixNano(), signed_at.UnixNano()) << text;
  // The detached signature travels along, so a holder of the body can verify it again.
  ASSERT_TRUE(got.Find("sig")) << text;
  EXPECT_TRUE(rupolicy::Check(got.Find("body")->text(), got.Find("sig")->text(), &policy_.store, Now())) << text;
  EXPECT_THAT(lines_->Joined(), ::testing::HasSubstr("split policy rev=2026.12.2 fetched from MIRROR web"));

  // The mirror holds the revision the device holds.
  EXPECT_EQ(c_->PolicyOverlayIfNewerJSON("2026.12.2"), R"({"ok":false,"rev":"2026.12.2","unchanged":true})");

  // An overlay signed by a key the trust store does not hold is refused, its reason given.
  Put("web", "rupolicy-sig", Sign(notice_, Overlay("2026.12.2"), signed_at));
  Value forged = Parsed(c_->PolicyOverlayJSON());
  EXPECT_FALSE(forged.Find("ok")->boolean());
  EXPECT_THAT(forged.Find("error")->text(), ::testing::StartsWith("mirror web served a split policy that does not verify: "));
}

TEST_F(MirroredDocs, NoticesNewThenSameByETagOrIssuedAtAndNoneWhenUnpublished) {
  const base::Time issued = Now().Add(-2 * base::Hour).Truncate(base::Second);
  PublishNotice("bucket", issued);

  Value fresh = Parsed(c_->NoticeIfNewerJSON("", 0));
  ASSERT_EQ(fresh.Find("status")->text(), "new") << base::json::Write(fresh) << "\n" << lines_->Joined();
  EXPECT_EQ(fresh.Find("issuedAtMs")->Int64().value_or(0), issued.UnixMilli());
  EXPECT_EQ(fresh.Find("expiresMs")->Int64().value_or(0), issued.Add(10 * 24 * base::Hour).UnixMilli());
  const std::string etag = fresh.Find("etag")->text();
  ASSERT_FALSE(etag.empty());

  // The held ETag makes the mirror answer 304; a held issuedAt equal to the served one is
  // the same notice too, and so is a held one that is newer (an older document is refused).
  struct Case {
    std::string name, etag;
    int64_t held_ms;
  } cases[] = {
      {"by ETag", etag, 0},
      {"by issuedAt", "", issued.UnixMilli()},
      {"older than held", "", issued.Add(base::Hour).UnixMilli()},
  };
  for (const auto& c : cases) {
    Value same = Parsed(c_->NoticeIfNewerJSON(c.etag, c.held_ms));
    EXPECT_EQ(same.Find("status")->text(), "same") << c.name << ": " << base::json::Write(same);
    EXPECT_FALSE(same.Find("notices")) << c.name;
  }

  // The first mirror fails and the second serves it.
  PublishNotice("bucket", issued, R"({"status":500})");
  PublishNotice("web", issued.Add(base::Minute), R"({"etag":"\"web-1\""})");
  Value second = Parsed(c_->NoticeIfNewerJSON(etag, issued.UnixMilli()));
  EXPECT_EQ(second.Find("status")->text(), "new") << base::json::Write(second);
  EXPECT_EQ(second.Find("etag")->text(), "\"web-1\"");
  EXPECT_EQ(second.Find("issuedAtMs")->Int64().value_or(0), issued.Add(base::Minute).UnixMilli());

  // Published nowhere.
  ASSERT_TRUE(base::RemoveAll(work_.Join("objects")));
  EXPECT_EQ(c_->NoticeIfNewerJSON("", 0), R"({"status":"none"})");
}

}  // namespace docs_host_test
}  // namespace numir::mobile
