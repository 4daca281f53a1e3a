// The door client and exchanges against the local test control plane (tools/testcp),
// a Python HTTPS server started by the suite on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/x509.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/base/os.h"
#include "internal/base/strconv.h"
#include "internal/base/testing.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/transport.h"
#include "internal/ndial/ndial.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::clientflow {
namespace {

using base::testing::ErrIs;
using base::testing::IsOk;
using Clock = std::chrono::steady_clock;
using tlsclient::testing::Peer;

struct ControlPlane {
  testutil::TempDir dir;
  std::unique_ptr<Peer> peer;
  std::string pin;
  std::map<std::string, int> ports;
  bool ok = false;

  ControlPlane() {
    std::string port_file = dir.Join("ports.json");
    peer = std::make_unique<Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", dir.path(), "--port-file",
        port_file});
    for (int i = 0; i < 200 && !ok; i++) {
      auto text = base::ReadFile(port_file);
      if (text) {
        auto v = base::json::Parse(*text);
        if (!v) break;
        pin = v->Find("pin")->text();
        for (const auto& m : v->Find("ports")->members()) ports[m.key] = static_cast<int>(*m.value.Int64());
        ok = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
};

class DoorLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp_ = new ControlPlane(); }
  static void TearDownTestSuite() {
    delete cp_;
    cp_ = nullptr;
  }
  void SetUp() override {
    if (!cp_->ok) GTEST_SKIP() << "tools/testcp did not start (needs python3 and python3-cryptography)";
  }
  static door::Door Door(const std::string& scenario, std::string server_name = "") {
    door::Door d;
    d.ID = "door-" + scenario;
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = cp_->ports.at(scenario);
    d.Proto = "tcp";
    d.TLSPin = cp_->pin;
    d.ServerName = std::move(server_name);
    return d;
  }
  static std::shared_ptr<DoorClient> Client(const door::Door& d, base::Duration timeout = 20 * base::Second,
                                            std::optional<base::Context> ctx = std::nullopt) {
    auto c = doorClient(4 * base::Second, timeout, "", ctx, d);
    EXPECT_THAT(c, IsOk());
    return c ? *c : nullptr;
  }
  static ControlPlane* cp_;
};
ControlPlane* DoorLive::cp_ = nullptr;

base::json::Value Parsed(const std::string& s) {
  auto v = base::json::Parse(s);
  return v ? *v : base::json::Value();
}

TEST_F(DoorLive, GetAnswers) {
  door::Door d = Door("main");
  auto c = Client(d);
  struct Case {
    std::string path;
    bool ok;
    int status;  // of a statusError
  } cases[] = {
      {"/json", true, 0}, {"/chunked", true, 0}, {"/size/1048576", true, 0}, {"/missing", false, 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::string raw;
    auto st = getJSON(*c, d.URL() + tc.path, [&](std::string_view b) {
      raw = std::string(b);
      return base::json::Parse(b).has_value() ? base::Status() : base::Fail(base::NewError("bad json"));
    });
    if (tc.ok) {
      EXPECT_THAT(st, IsOk());
      EXPECT_FALSE(raw.empty());
      continue;
    }
    ASSERT_FALSE(st);
    const auto* se = base::As<statusError>(st.error());
    ASSERT_NE(se, nullptr) << st.error().message();
    EXPECT_EQ(se->StatusCode, tc.status);
    EXPECT_EQ(se->Method, "GET");
    EXPECT_EQ(se->Body, "not here");
    EXPECT_EQ(st.error().message(), d.URL() + tc.path + ": HTTP 404 not here");
    EXPECT_FALSE(doorDidNotDeliver(st.error()));
  }
}

TEST_F(DoorLive, AnswerCapCutsAtOneMebibyte) {
  door::Door d = Door("main");
  auto c = Client(d);
  size_t got = 0;
  auto st = getJSON(*c, d.URL() + "/size/1048577", [&](std::string_view b) {
    got = b.size();
    return base::json::Parse(b).has_value() ? base::Status() : base::Fail(base::NewError("bad json"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(got, kMaxAnswerBytes);
  EXPECT_FALSE(doorDidNotDeliver(st.error()));
}

TEST_F(DoorLive, PostAnswers) {
  door::Door d = Door("main");
  auto c = Client(d);
  struct Case {
    std::string path;
    int status;
    std::string err;
  } cases[] = {
      {"/notmod", 304, ""},
      {"/json", 200, ""},
      {"/busy", 500, d.URL() + "/busy: HTTP 500 busy"},
      {"/missing", 404, d.URL() + "/missing: HTTP 404 not here"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    base::http::Header seen;
    auto r = postJSONH(*c, d.URL() + tc.path, "{}", [](std::string_view) { return base::Status(); },
                       [&](const base::http::Header& h) { seen = h; });
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.err.message(), tc.err);
    EXPECT_TRUE(seen.Has("Date") || tc.status == 304 || !seen.All().empty());
  }
}

TEST_F(DoorLive, RedirectIsNotFollowed) {
  door::Door d = Door("main");
  auto c = Client(d);
  auto st = getJSON(*c, d.URL() + "/redirect", nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              testing::HasSubstr("door door-main answered with a redirect to elsewhere.example:9443; NUMIR's control "
                                 "plane does not redirect and this client does not follow one"));
}

TEST_F(DoorLive, RequestsCarryBrowserHeadersAndNoServerName) {
  struct Case {
    std::string server_name;
    std::string expect;  // recorded, "null" for none
  } cases[] = {{"", "null"}, {"door.example", "\"door.example\""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server_name);
    door::Door d = Door("main", tc.server_name);
    auto c = Client(d);
    std::string raw;
    auto r = postJSON(*c, d.URL() + "/record", "{\"a\":1}", [&](std::string_view b) {
      raw = std::string(b);
      return base::Status();
    });
    ASSERT_EQ(r.status, 200) << r.err.message();
    auto v = Parsed(raw);
    ASSERT_TRUE(v.is_object()) << raw;
    EXPECT_EQ(base::json::Write(*v.Find("serverName")), tc.expect);
    const auto* h = v.Find("headers");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Find("Content-Type")->text(), "application/json");
    EXPECT_THAT(h->Find("User-Agent")->text(), testing::HasSubstr("Chrome/"));
    EXPECT_EQ(v.Find("body")->text(), "{\"a\":1}");
  }
}

TEST_F(DoorLive, IdleConnectionIsReused) {
  door::Door d = Door("main");
  auto c = Client(d);
  std::vector<int64_t> conns;
  for (int i = 0; i < 2; i++) {
    std::string raw;
    ASSERT_THAT(getJSON(*c, d.URL() + "/record", [&](std::string_view b) {
      raw = std::string(b);
      return base::Status();
    }),
                IsOk());
    conns.push_back(*Parsed(raw).Find("conn")->Int64());
  }
  EXPECT_EQ(conns[0], conns[1]);
  EXPECT_TRUE(c->Transport().HasIdle());
}

TEST_F(DoorLive, HandshakeRefusals) {
  struct Case {
    std::string scenario;
    std::string pin;  // "" keeps the right one
    base::Error sentinel;
    int window;  // 0 none, 1 not yet, 2 expired
    std::string text;
  } cases[] = {
      {"tls12", "", ndial::ErrVersionFloor, 0, "door door-tls12: "},
      {"h2", "", ndial::ErrProtocol, 0, "door door-h2: "},
      {"notyet", "", base::Error(), 1, "door door-notyet certificate is outside its validity window: it is not valid until "},
      {"expired", "", base::Error(), 2, "door door-expired certificate is outside its validity window: it expired at "},
      {"main", "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", base::Error(), 0,
       "door door-main key pin mismatch: expected sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=, got " +
           cp_->pin},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.scenario);
    door::Door d = Door(tc.scenario);
    if (!tc.pin.empty()) d.TLSPin = tc.pin;
    auto c = Client(d);
    auto st = getJSON(*c, d.URL() + "/json", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(doorDidNotDeliver(st.error()));
    EXPECT_THAT(st.error().message(), testing::HasSubstr(tc.text));
    if (tc.sentinel) {
      EXPECT_THAT(st, ErrIs(tc.sentinel));
    }
    const auto* w = base::As<certWindowError>(st.error());
    EXPECT_EQ(w != nullptr, tc.window != 0);
    if (w) {
      EXPECT_EQ(w->NotYet, tc.window == 1);
      EXPECT_EQ(w->Door, d.ID);
    }
  }
}

TEST_F(DoorLive, StalledAnswerEndsAfterThreeSeconds) {
  door::Door d = Door("main");
  auto c = Client(d);
  auto start = Clock::now();
  auto st = getJSON(*c, d.URL() + "/stall", [](std::string_view) { return base::Status(); });
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  const auto* s = base::As<stalledError>(st.error());
  ASSERT_NE(s, nullptr) << st.error().message();
  EXPECT_EQ(s->got, 10u);
  EXPECT_TRUE(doorDidNotDeliver(st.error()));
  EXPECT_THAT(st.error().message(), testing::StartsWith("the door stopped delivering its answer after 10 byte(s): "));
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(DoorLive, StalledErrorBodyKeepsWhatArrived) {
  door::Door d = Door("main");
  auto c = Client(d);
  auto start = Clock::now();
  auto r = postJSON(*c, d.URL() + "/busy-stall", "{}", nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.err.message(), d.URL() + "/busy-stall: HTTP 500 busy");
}

TEST_F(DoorLive, RequestTimeOutHoldsWhileBytesTrickle) {
  door::Door d = Door("main");
  auto c = Client(d, 1 * base::Second);
  auto start = Clock::now();
  auto st = getJSON(*c, d.URL() + "/trickle", [](std::string_view) { return base::Status(); });
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_LT(took, std::chrono::seconds(5)) << st.error().message();
}

TEST_F(DoorLive, EndedOwnerUnblocksARead) {
  door::Door d = Door("main");
  auto owner = base::WithCancel(base::Background());
  auto c = Client(d, 60 * base::Second, owner.ctx);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    owner.cancel();
  });
  auto start = Clock::now();
  auto st = getJSON(*c, d.URL() + "/silent", nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_FALSE(st);
  EXPECT_THAT(st, ErrIs(base::ErrCanceled));
  // Ended before sending: nothing is dialled.
  auto again = getJSON(*c, d.URL() + "/json", nullptr);
  EXPECT_THAT(again, ErrIs(base::ErrCanceled));
}

TEST_F(DoorLive, OneAuthorityOnly) {
  door::Door d = Door("main");
  auto c = Client(d);
  door::Door other = Door("tls12");
  auto st = getJSON(*c, other.URL() + "/json", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "door door-main is 127.0.0.1:" + std::to_string(d.Port) +
                                      "; refusing to dial 127.0.0.1:" + std::to_string(other.Port) +
                                      " — this transport reaches one NUMIR authority and nothing else");
}

TEST_F(DoorLive, RefusedConnectionIsUnreachableForBoth) {
  door::Door d = Door("main");
  d.Port = tlsclient::testing::FreePort();
  auto c = Client(d);
  auto st = getJSON(*c, d.URL() + "/json", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(doorDidNotDeliver(st.error()));
  EXPECT_THAT(st, ErrIs(base::ErrConnRefused));
  auto p = postJSON(*c, d.URL() + "/json", "{}", nullptr);
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(doorDidNotDeliver(p.err));
  EXPECT_EQ(p.err.message(), st.error().message());
}

TEST_F(DoorLive, TraceMarksTheDialAndTheExchange) {
  struct Case {
    const char* name;
    DialHooks hooks;
    std::string label;
  } cases[] = {
      {"system dialer", {}, "net.Dialer"},
      {"context hook",
       {[](const base::Context& c, std::string_view n, std::string_view a) { return base::Dial(c, n, a); }, nullptr,
        nullptr},
       "DialContext"},
      {"plain hook",
       {nullptr, [](std::string_view n, std::string_view a) { return base::Dial(base::Background(), n, a); }, nullptr},
       "Dial(abandonable)"},
  };
  coldtrace::DisableWatchdogForTest();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    coldtrace::ResetForTest();
    std::mutex mu;
    std::vector<std::string> lines;
    coldtrace::SetSink([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    coldtrace::SetEnabled(true);
    installDialHooks(tc.hooks);
    coldtrace::Span root = coldtrace::Root("walk", "", 10 * base::Second);
    door::Door d = Door("main");
    auto c = doorClient(4 * base::Second, 20 * base::Second, root.ID(), std::nullopt, d);
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT(getJSON(**c, d.URL() + "/json", [](std::string_view) { return base::Status(); }), IsOk());
    root.End();
    clearDialHooks();
    coldtrace::SetEnabled(false);
    coldtrace::SetSink(nullptr);
    std::string addr = "127.0.0.1:" + std::to_string(d.Port);
    auto has = [&](const std::string& needle) {
      for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(has(" dial seam [" + addr + "] installed=" + tc.label + " budget=")) << testing::PrintToString(lines);
    EXPECT_TRUE(has(" dial exit [" + addr + "] ok"));
    EXPECT_TRUE(has("point [door=door-main ms=") || has("tls point [door=door-main ms="));
    EXPECT_TRUE(has("http point [/json conn reused=false]"));
    EXPECT_TRUE(has("http point [/json wrote]"));
    EXPECT_TRUE(has("http point [/json first-byte]"));
  }
}

TEST_F(DoorLive, IdleConnectionClosesAfterItsTimeOut) {
  door::Door d = Door("main");
  auto pin = parsePin(d.TLSPin);
  ASSERT_THAT(pin, IsOk());
  std::atomic<int> dials{0};
  httpTransport t(
      [&](const base::Context& c, std::string_view n, std::string_view a) -> base::Result<std::shared_ptr<doorConn>> {
        dials++;
        NUMIR_TRY(base::Conn raw, base::Dial(c, n, a));
        NUMIR_TRY(auto tls, camoHandshake(c, raw, *pin, d));
        return std::make_shared<doorConn>(std::move(tls), raw);
      },
      200 * base::Millisecond);
  base::http::Request req;
  req.url = base::http::URL{"https", "127.0.0.1:" + std::to_string(d.Port), "/json", ""};
  for (int i = 0; i < 2; i++) {
    auto r = t.RoundTrip(req);
    ASSERT_THAT(r, IsOk());
    bodyRead b = readDoorBody(*r->stream, kMaxAnswerBytes, nullptr);
    EXPECT_TRUE(b.err.ok());
    EXPECT_THAT(r->stream->Close(), IsOk());
  }
  EXPECT_EQ(dials.load(), 1) << "the second request reuses the idle connection";
  for (int i = 0; i < 100 && t.HasIdle(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(t.HasIdle());
  auto r = t.RoundTrip(req);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->stream->Close(), IsOk());
  EXPECT_EQ(dials.load(), 2);
}

// python3-cryptography, not our code, checks the signature over the canonical bytes.
TEST(SignedRequestVerifier, PythonAcceptsTheSignature) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography not installed";
  base::Bytes seed(32);
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(200 - i);
  requestMap m{{"clientId", base::json::Value::String("c-1")},
               {"nonce", base::json::Value::String("n<&>\u2028")},
               {"n", base::json::Value::Int(9007199254740993)},
               {"f", base::json::Value::Number("1e21")}};
  auto body = signedRequest(&m, seed);
  ASSERT_THAT(body, IsOk());
  testutil::TempDir dir;
  ASSERT_THAT(base::WriteFile(dir.Join("body.json"), *body, 0600), IsOk());
  auto pub = base::Ed25519PublicFromSeed(base::Ed25519KeyFromSeed(seed)->seed);
  std::string script = dir.Join("verify.py");
  ASSERT_THAT(base::WriteFile(script,
                              "import base64, json, sys\n"
                              "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
                              "m = json.load(open(sys.argv[1]))\n"
                              "sig = base64.b64decode(m.pop('sig'))\n"
                              "def enc(v):\n"
                              "    s = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                              "    for a, b in (('<', '\\\\u003c'), ('>', '\\\\u003e'), ('&', '\\\\u0026'),\n"
                              "                 ('\\u2028', '\\\\u2028'), ('\\u2029', '\\\\u2029')):\n"
                              "        s = s.replace(a, b)\n"
                              "    return s.encode()\n"
                              "canon = enc(m)\n"
                              "Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2])).verify(sig, canon)\n",
                              0600),
              IsOk());
  std::string cmd = "python3 " + script + " " + dir.Join("body.json") + " " + base::HexEncode(pub);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << *body;
}

// nginx, a server we did not write, as the door.
class NginxDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tlsclient::testing::Installed("nginx")) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
    if (!tlsclient::testing::Installed("openssl")) GTEST_SKIP() << "openssl not installed";
    const std::string& p = dir_.path();
    for (const char* sub : {"/tmp", "/www", "/www/files"}) ASSERT_THAT(base::MkdirAll(p + sub, 0700), IsOk());
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=nginx-door "
                      "-days 2 -keyout " + p + "/key.pem -out " + p + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto pem = base::ReadFile(p + "/cert.pem");
    ASSERT_THAT(pem, IsOk());
    std::string b64;
    for (auto line : base::Fields(*pem)) {
      if (line.find("-----") == std::string_view::npos && line.find("CERTIFICATE") == std::string_view::npos)
        b64 += line;
    }
    auto der = base::Base64Std.Decode(b64);
    ASSERT_THAT(der, IsOk());
    auto facts = base::ParseCertFacts(*der);
    ASSERT_THAT(facts, IsOk());
    pin_ = "sha256/" + base::Base64Std.Encode(base::Sha256(facts->spki));
    std::string mib(kMaxAnswerBytes - 2, 'a');
    ASSERT_THAT(base::WriteFile(p + "/www/files/1m.json", "\"" + mib + "\"", 0644), IsOk());
    ASSERT_THAT(base::WriteFile(p + "/www/files/1m1.json", "\"" + mib + "a\"", 0644), IsOk());
    ASSERT_THAT(base::WriteFile(p + "/www/files/small.json", "{\"ok\":true,\"n\":1}", 0644), IsOk());
    port_ = tlsclient::testing::FreePort();
    std::string conf = base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/nginx.conf.in");
    for (auto [from, to] : {std::pair<std::string, std::string>{"@DIR@", p}, {"@PORT@", std::to_string(port_)}}) {
      for (size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
    }
    ASSERT_THAT(base::WriteFile(p + "/nginx.conf", conf, 0600), IsOk());
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"nginx", "-p", p, "-c", p + "/nginx.conf"});
    auto up = tlsclient::testing::Connect(port_);
    ASSERT_THAT(up, IsOk()) << base::testing::ReadWholeFile(p + "/error.log");
    (void)up->Close();  // only a check that nginx listens
  }
  door::Door Door() const {
    door::Door d;
    d.ID = "nginx";
    d.Family = "v4";
    d.Addr = "127.0.0.1";
    d.Port = port_;
    d.Proto = "tcp";
    d.TLSPin = pin_;
    return d;
  }
  testutil::TempDir dir_;
  std::unique_ptr<Peer> peer_;
  std::string pin_;
  int port_ = 0;
};

TEST_F(NginxDoor, Answers) {
  door::Door d = Door();
  auto c = doorClient(4 * base::Second, 20 * base::Second, "", std::nullopt, d);
  ASSERT_THAT(c, IsOk());
  struct Case {
    std::string path;
    std::string err;  // "" for success
    size_t size;      // bytes handed to the decoder
  } cases[] = {
      {"/json", "", 17},
      {"/chunked", "", 17},
      {"/files/1m.json", "", kMaxAnswerBytes},
      {"/files/1m1.json", "bad json", kMaxAnswerBytes},
      {"/missing", d.URL() + "/missing: HTTP 404 not here", 0},
      {"/busy", d.URL() + "/busy: HTTP 500 busy", 0},
      {"/redirect", "answered with a redirect to elsewhere.example:9443;", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    size_t got = 0;
    auto st = getJSON(**c, d.URL() + tc.path, [&](std::string_view b) {
      got = b.size();
      return base::json::Parse(b).has_value() ? base::Status() : base::Fail(base::NewError("bad json"));
    });
    EXPECT_EQ(got, tc.size);
    if (tc.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), testing::HasSubstr(tc.err));
    }
  }
  auto nm = postJSON(**c, d.URL() + "/notmod", "{}", nullptr);
  EXPECT_EQ(nm.status, 304);
  EXPECT_TRUE(nm.err.ok());
  auto busy = postJSON(**c, d.URL() + "/busy", "{}", nullptr);
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.err.message(), d.URL() + "/busy: HTTP 500 busy");
}

}  // namespace
}  // namespace numir::clientflow
