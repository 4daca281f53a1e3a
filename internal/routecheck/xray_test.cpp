#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/carrier/carrier.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {
namespace xray_test {

using base::testing::IsOk;

// A carrier that owns a loopback UDP socket nobody answers on, and reports whatever the
// case scripts.
struct Script {
  bool refuse_params = false;
  base::Error start_error{};
  bool no_local = false;
  std::vector<std::pair<std::string, base::Error>> reports{};  // observed once started
};

class FakeCarrier : public carrier::Carrier {
 public:
  explicit FakeCarrier(bool no_local) {
    if (!no_local) sock_ = *base::ListenUDP("udp", "127.0.0.1:0");
  }
  base::Status Close() override {
    if (sock_.IsValid()) (void)sock_.Close();  // a second close changes nothing
    closed = true;
    return base::Ok();
  }
  std::string LocalAddr() override { return sock_.IsValid() ? sock_.LocalAddr().String() : ""; }
  carrier::Stats Stats() override { return {}; }
  bool Up() override { return false; }
  std::atomic<bool> closed{false};

 private:
  base::UDPSocket sock_;
};

class FakeAdapter : public carrier::Adapter {
 public:
  Script script;
  std::shared_ptr<FakeCarrier> last;
  carrier::Spec seen;
  std::string Family() const override { return "fakecarry"; }
  std::string L4() const override { return "tcp"; }
  base::Status Validate(const base::json::Raw& params) override {
    if (script.refuse_params) return base::Fail(base::NewError("fake: params refused"));
    return base::Ok();
  }
  base::Result<std::shared_ptr<carrier::Carrier>> Start(const base::Context&, const carrier::Spec& spec) override {
    seen = spec;
    if (script.start_error) return base::Fail(script.start_error);
    last = std::make_shared<FakeCarrier>(script.no_local);
    for (const auto& [stage, err] : script.reports) spec.Observe(stage, err);
    return std::static_pointer_cast<carrier::Carrier>(last);
  }
};

std::shared_ptr<FakeAdapter> Adapter() {
  static std::shared_ptr<FakeAdapter> a = [] {
    auto x = std::make_shared<FakeAdapter>();
    carrier::Register(x);
    return x;
  }();
  return a;
}

const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

std::string Carried(const std::string& carrier, const std::string& kind, std::string endpoint = "203.0.113.5:443",
                    std::string peer = "outer.carrier.invalid:0", int64_t budget_ms = 1500) {
  return R"({"addresses":["10.9.0.7/32"],"carrier":")" + carrier + R"(","handshakeBudgetMs":)" +
         std::to_string(budget_ms) + R"(,"outer":{"kind":")" + kind + R"(","endpoint":")" + endpoint +
         R"(","params":{"a":1}},"tunnel":{"privateKey":")" + kKey + R"(","peers":[{"publicKey":")" + kKey +
         R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + peer + R"("}]}})";
}

TEST(XrayMethodTest, ProfileAndAdapter) {
  register_(std::make_shared<xrayMethod>("xray-vision"));
  register_(std::make_shared<xrayMethod>("xray-fakecarry"));
  Adapter();
  struct Case {
    const char* what;
    std::string family, profile;
    std::string outcome, why;
  } cases[] = {
      {"carrier of the other family", "xray-vision", Carried("xray-xhttp", "vision"), "error", "bad-profile"},
      {"no carrier counts as awg", "xray-vision", Carried("", "vision"), "error", "bad-profile"},
      // The carrier raised is the outer kind's: a vision rung must not raise a web carrier.
      {"outer kind of another family", "xray-vision", Carried("xray-vision", "web"), "error", "bad-profile"},
      {"outer kind of another family, registered", "xray-vision", Carried("xray-vision", "fakecarry"), "error",
       "bad-profile"},
      {"no outer endpoint", "xray-vision", Carried("xray-vision", "vision", ""), "error", "bad-profile"},
      {"no adapter in this build", "xray-vision", Carried("xray-vision", "vision"), "unsupported", "no-adapter"},
      {"no placeholder peer", "xray-fakecarry", Carried("xray-fakecarry", "fakecarry", "203.0.113.5:443", "203.0.113.5:1"),
       "error", "bad-profile"},
  };
  for (const auto& c : cases) {
    Result r = Check(base::Background(), {"B", "k", c.family, c.profile}, {});
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.Why, c.why) << c.what;
  }
}

TEST(XrayMethodTest, CarrierFailures) {
  register_(std::make_shared<xrayMethod>("xray-fakecarry"));
  auto a = Adapter();
  const std::string prof = Carried("xray-fakecarry", "fakecarry");
  struct Case {
    const char* what;
    Script script;
    std::string outcome, stage, why;
    base::Duration at_least;
  } cases[] = {
      {"params refused", {.refuse_params = true}, "error", "", "bad-profile", {}},
      {"protect refused at start", {.start_error = base::Errorf("dial: %w", errProtectRefused)}, "unsupported", "tcp",
       "protect-refused", {}},
      {"start fails", {.start_error = base::NewError("fake: no")}, "error", "", "local-error", {}},
      {"no local address", {.no_local = true}, "error", "", "local-error", {}},
      {"never connects", {}, "no-answer", "tcp", "no-connect", 1400 * base::Millisecond},
      {"connect error", {.reports = {{"", base::Errorf("dial: %w", base::ErrConnRefused)}}}, "no-answer", "tcp",
       "tcp-refused", {}},
      {"connected, never a transport", {.reports = {{"connect", {}}}}, "no-answer", "transport", "no-transport",
       1400 * base::Millisecond},
      {"connected, then reset", {.reports = {{"connect", {}}, {"", base::NewError("tls: connection reset by peer")}}},
       "no-answer", "transport", "tls-reset", {}},
      {"transport up, no handshake", {.reports = {{"connect", {}}, {"transport", {}}}}, "no-answer", "handshake",
       "no-handshake", 1400 * base::Millisecond},
      {"protect refused during the run",
       {.reports = {{"connect", {}}, {"transport", {}}, {"", base::Errorf("%w", errProtectRefused)}}}, "unsupported",
       "tcp", "protect-refused", {}},
  };
  for (const auto& c : cases) {
    a->script = c.script;
    a->last = nullptr;
    std::vector<std::string> log;
    Result r = Check(base::Background(), {"B", "k", "xray-fakecarry", prof},
                     {.Log = [&](const std::string& l) { log.push_back(l); }});
    EXPECT_EQ(r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(r.Stage, c.stage) << c.what;
    EXPECT_EQ(r.Why, c.why) << c.what;
    EXPECT_GE(r.Ms, c.at_least.Milliseconds()) << c.what;
    if (a->last) {
      EXPECT_TRUE(a->last->closed) << c.what << ": the carrier outlived its check";
    }
    for (const auto& l : log) EXPECT_EQ(l.find(kKey), std::string::npos);
  }
  // What the carrier was asked for.
  EXPECT_EQ(a->seen.Family, "fakecarry");
  EXPECT_EQ(a->seen.Endpoint, "203.0.113.5:443");
  EXPECT_EQ(a->seen.Params.bytes, R"({"a":1})");
  EXPECT_EQ(a->seen.ConnectTimeout, 2500 * base::Millisecond);
  EXPECT_EQ(a->seen.TransportTimeout, 3500 * base::Millisecond);
  EXPECT_TRUE(a->seen.AcceptFrom);
}

}  // namespace xray_test
}  // namespace numir::routecheck
