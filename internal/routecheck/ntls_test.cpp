#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/ndial/ndial.h"
#include "internal/ntlsclient/ntlsclient.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {
namespace ntls_test {

using base::testing::IsOk;

const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPsk(64, 'c');

std::string endpointJSON(const std::string& addr, int port) {
  return base::Sprintf(R"({"addr":%q,"port":%d,"serverName":"door.test","certSha256":"%s"})", addr, port,
                       std::string(64, 'a'));
}

// A ntls rung: the given endpoints, the tunnel behind the carrier placeholder.
std::string ntlsProfile(const std::vector<std::string>& endpoints, const std::string& ntls_extra = "",
                        const std::string& peer = "outer.carrier.invalid:0", const std::string& kind = "ntls",
                        const std::string& addresses = R"(["10.9.0.7/32"])") {
  std::string eps;
  for (const auto& e : endpoints) eps += (eps.empty() ? "" : ",") + e;
  return R"({"addresses":)" + addresses + R"(,"carrier":"ntls","outer":{"kind":")" + kind +
         R"(","ntls":{"version":2,"endpoints":[)" + eps + R"(],"psk":")" + kPsk + "\"" + ntls_extra +
         R"(}},"tunnel":{"privateKey":")" + kKey + R"(","peers":[{"publicKey":")" + kKey +
         R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + peer + R"("}]}})";
}

// A dialer that counts and refuses.
struct CountingDial {
  std::shared_ptr<std::atomic<int>> n = std::make_shared<std::atomic<int>>(0);
  DialFunc fn() {
    return [n = n](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
      ++*n;
      return base::Fail(base::ErrConnRefused);
    };
  }
};

TEST(NtlsMethodTest, BadProfilesTouchNoDoor) {
  register_(std::make_shared<ntlsMethod>());  // other suites file stand-ins under "ntls"
  const std::string ep = endpointJSON("127.0.0.1", 9);
  struct Case {
    const char* what;
    std::string profile;
    Env env;
  } cases[] = {
      {"no profile", "", {}},
      {"outer of another kind", ntlsProfile({ep}, "", "outer.carrier.invalid:0", "vision"), {}},
      {"no ntls payload", R"({"addresses":["10.9.0.7/32"],"outer":{"kind":"ntls"}})", {}},
      {"payload fails validation: no endpoint", ntlsProfile({}), {}},
      {"payload fails validation: unknown hello", ntlsProfile({ep}, R"(,"fingerprint":"netscape")"), {}},
      {"full run, a peer bypassing the carrier", ntlsProfile({ep}, "", "203.0.113.1:51820"), {}},
      {"full run, no inner IPv4 address", ntlsProfile({ep}, "", "outer.carrier.invalid:0", "ntls", R"(["fd00::2/128"])"),
       {}},
  };
  for (auto& c : cases) {
    CountingDial dial;
    c.env.Dial = dial.fn();
    Result r = Check(base::Background(), {"B", "k", "ntls", c.profile}, c.env);
    EXPECT_EQ(r.Outcome, "error") << c.what;
    EXPECT_EQ(r.Stage, "") << c.what;
    EXPECT_EQ(r.Why, "bad-profile") << c.what;
    EXPECT_EQ(*dial.n, 0) << c.what;
  }
  // Door-only, the tunnel part of the profile is not needed: the bypassing peer is dialled.
  CountingDial dial;
  Result r = Check(base::Background(), {"B", "k", "ntls", ntlsProfile({ep}, "", "203.0.113.1:51820")},
                   {.Dial = dial.fn(), .LightOnly = true});
  EXPECT_EQ(r.Outcome, "no-answer");
  EXPECT_EQ(r.Why, "tcp-refused");
  EXPECT_EQ(*dial.n, 1);
}

// Doors that never get as far as TLS.
TEST(NtlsMethodTest, DoorsThatDoNotAnswer) {
  register_(std::make_shared<ntlsMethod>());  // other suites file stand-ins under "ntls"
  // Ports nobody listens on.
  std::vector<std::string> eps;
  for (int i = 0; i < 2; ++i) {
    auto ln = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_THAT(ln, IsOk());
    eps.push_back(endpointJSON("127.0.0.1", ln->Addr().Port()));
    (void)ln->Close();
  }
  const std::string prof = ntlsProfile(eps);
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  auto refuse = [](int64_t) { return base::Fail(base::NewError("platform: no")); };
  struct Case {
    const char* what;
    std::string profile;
    Env env;
    std::string outcome, stage, why;
  } cases[] = {
      {"refused twice", prof, {.LightOnly = true}, "no-answer", "tcp", "tcp-refused"},
      {"the budget is gone before the first", prof, {.LightOnly = true, .Budget = base::Duration(1)}, "no-answer", "tcp",
       "tcp-timeout"},
      {"the platform will not protect the socket", prof, {.Protect = refuse, .LightOnly = true}, "unsupported", "tcp",
       "protect-refused"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Env env = c.env;
    env.Log = [&](const std::string& l) { log.push_back(l); };
    Result r = Check(base::Background(), {"B", "k", "ntls", c.profile}, env);
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.Stage, c.stage) << c.what;
    EXPECT_EQ(r.Why, c.why) << c.what;
    EXPECT_EQ(r.Up, 0) << c.what;
    for (const auto& l : log) EXPECT_EQ(l.find(kPsk), std::string::npos) << l;
  }
  // Cancelled by the caller between endpoints: the first is probed, then the check stops.
  auto ctx = base::WithCancel(base::Background());
  int dials = 0;
  Env env{.Dial = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
            ++dials;
            ctx.cancel();
            return base::Fail(base::ErrConnRefused);
          },
          .LightOnly = true};
  Result r = ntlsMethod().Check(ctx.ctx, {"B", "k", "ntls", prof}, env);
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(r.Outcome, "error");
  EXPECT_EQ(r.Stage, "tcp");
  EXPECT_EQ(r.Why, "cancelled");
}

TEST(NtlsHelpersTest, TlsWhy) {
  struct Case {
    base::Error err;
    std::string why;
  } cases[] = {
      {base::Errorf("ntlsclient: %w", ndial::ErrVersionFloor), "tls-version"},
      {base::NewError("relay client: certificate pin mismatch"), "tls-pin"},
      // The pin rule comes before the time-out rule.
      {base::NewError("pin check timeout"), "tls-pin"},
      {base::Errorf("ntlsclient: %w", base::ErrDeadline), "tls-timeout"},
      {base::NewError("read: i/o timeout"), "tls-timeout"},
      {base::NewError("context deadline exceeded"), "tls-timeout"},
      {base::NewError("read: connection reset by peer"), "tls-reset"},
      {base::NewError("unexpected EOF"), "tls-reset"},
      {base::NewError("use of closed network connection"), "tls-reset"},
      {base::NewError("tls: handshake failure alert"), "tls-failed"},
      {base::Error(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsWhy(c.err), c.why) << (c.err ? c.err.message() : "no error");
}

TEST(NtlsHelpersTest, VolumeFrames) {
  bool short_seen = false, long_seen = false;
  for (int i = 0; i < 2000; ++i) {
    base::Bytes f = volumeFrame();
    ASSERT_GE(f.size(), 1000u);
    ASSERT_LE(f.size(), 1400u);
    short_seen = short_seen || f.size() < 1100;
    long_seen = long_seen || f.size() > 1300;
    EXPECT_EQ(f[0] | f[1] | f[2] | f[3], 0);
  }
  EXPECT_TRUE(short_seen && long_seen) << "the lengths do not spread over the range";
  base::Bytes a = volumeFrame(1200), b = volumeFrame(1200);
  EXPECT_NE(base::Bytes(a.begin() + 4, a.end()), base::Bytes(b.begin() + 4, b.end()));
}

// A stream that hands out scripted bytes, then ends.
class Scripted : public relay::Stream {
 public:
  explicit Scripted(base::Bytes b) : b_(std::move(b)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == b_.size()) return size_t(0);
    size_t n = std::min<size_t>({buf.size(), b_.size() - at_, 3});  // short reads on purpose
    std::copy_n(b_.begin() + at_, n, buf.begin());
    at_ += n;
    return n;
  }
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  void SetDeadline(base::IODeadline) override {}
  void SetReadDeadline(base::IODeadline) override {}
  void SetWriteDeadline(base::IODeadline) override {}

 private:
  base::Bytes b_;
  size_t at_ = 0;
};

TEST(NtlsHelpersTest, AwaitLiveness) {
  std::vector<uint8_t> buf(2048);
  // Two frames, then the beat; what follows the beat is not read.
  Scripted ok({0, 3, 1, 2, 3, 0, 1, 9, 0, 0, 0, 5});
  liveness l = awaitLiveness(ok, buf);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.read, 5 + 3 + 2);
  // Ending inside a frame is the plain end of the stream.
  Scripted cut({0, 3, 1, 2, 3, 0, 4, 1});
  l = awaitLiveness(cut, buf);
  ASSERT_TRUE(l.err);
  EXPECT_EQ(l.err.message(), "EOF");
  EXPECT_EQ(l.read, 5);
  EXPECT_EQ(streamWhy(l.err), "closed");
  // A frame above the buffer.
  Scripted big({0x08, 0x01});
  l = awaitLiveness(big, buf);
  EXPECT_TRUE(base::Is(l.err, relay::ErrFrameTooLarge));
}

}  // namespace ntls_test
}  // namespace numir::routecheck
