// The door channel against nginx, a server we did not write, serving a door set signed by
// python3-cryptography (tools/signfixtures/make_door_fixtures.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/base/x509.h"
#include "internal/clientflow/mirror.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace doorrefresh_host_test {

using base::testing::IsOk;
namespace tt = tlsclient::testing;

// The door the test serves, whatever the state or the bundle would offer.
class OneDoor : public doorsync::Channel {
 public:
  OneDoor(std::shared_ptr<doorChannel> inner, door::Door d) : inner_(std::move(inner)), d_(std::move(d)) {}
  std::string Name() const override { return inner_->Name(); }
  std::vector<door::Door> Doors(const door::State&, base::Time) override { return {d_}; }
  base::Result<door::Set> Get(const base::Context& ctx, const door::Door& d) override { return inner_->Get(ctx, d); }

 private:
  std::shared_ptr<doorChannel> inner_;
  door::Door d_;
};

TEST(DoorChannel, FetchesASignedSetFromNginx) {
  if (!tt::Installed("nginx")) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
  if (!tt::Installed("openssl")) GTEST_SKIP() << "openssl not installed";
  testutil::TempDir dir;
  const std::string& p = dir.path();
  for (const char* sub : {"/tmp", "/www/v1/fleet", "/state"}) ASSERT_THAT(base::MkdirAll(p + sub, 0700), IsOk());
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=door "
                          "-days 2 -keyout " + p + "/key.pem -out " + p + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const tlsclient::Bytes der = tt::DERFromPEM(p + "/cert.pem");
  auto facts = base::ParseCertFacts(der);
  ASSERT_THAT(facts, IsOk());
  const std::string served = base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/internal/door/testdata/set-full.json");
  ASSERT_THAT(base::WriteFile(p + "/www/v1/fleet/doors", served, 0644), IsOk());
  auto nginx = tt::StartNginx(p, base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/doors-nginx.conf.in"));
  ASSERT_TRUE(nginx.peer) << base::testing::ReadWholeFile(p + "/error.log");
  const int port = nginx.port;
  auto up = tt::Connect(port);
  ASSERT_THAT(up, IsOk()) << base::testing::ReadWholeFile(p + "/error.log");
  (void)up->Close();

  door::Door d;
  d.ID = "nginx";
  d.Roles = {"fleet"};
  d.Family = "v4";
  d.Addr = "127.0.0.1";
  d.Port = port;
  d.Proto = "tcp";
  d.TLSPin = "sha256/" + base::Base64Std.Encode(base::Sha256(facts->spki));

  Client c{clientSettings{.Dir = p + "/state"}};
  Identity idt;
  idt.ClientID = "dev-1";
  auto channel = std::make_shared<doorChannel>(&c.access(), idt);
  EXPECT_EQ(channel->Name(), "door");
  auto set = channel->Get(base::Background(), d);
  ASSERT_THAT(set, IsOk());
  EXPECT_EQ(set->Revision, 7u);

  // Through the refresh: verified against the fleet store, adopted and saved.
  auto trust = signing::ParseTrustStore(
      base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/internal/door/testdata/fleet-store.json"));
  ASSERT_THAT(trust, IsOk());
  setRefreshChannelsForTest(std::vector<std::shared_ptr<doorsync::Channel>>{std::make_shared<OneDoor>(channel, d)});
  door::State state = door::State::New();
  const base::Time now = base::ParseRFC3339("2026-03-01T12:00:00Z").value();
  doorsync::Status st = c.access().syncDoorsCtx(base::Background(), state, door::Store{c.dir()}, idt, &*trust, now);
  setRefreshChannelsForTest(std::nullopt);
  EXPECT_EQ(st.Source, "fresh") << st.LastError;
  EXPECT_EQ(st.Revision, 7u);
  EXPECT_TRUE(state.IsProven("nginx"));
  auto saved = door::Store{c.dir()}.Load();
  ASSERT_THAT(saved, IsOk());
  ASSERT_TRUE(saved->Set.has_value());
  EXPECT_EQ(saved->Set->Revision, 7u);

  // A door whose pin does not match never hands out a set.
  door::Door wrong = d;
  wrong.TLSPin = "sha256/" + base::Base64Std.Encode(base::Sha256(std::string("other")));
  EXPECT_FALSE(channel->Get(base::Background(), wrong));
}

}  // namespace
}  // namespace numir::clientflow
