// Door client and exchange cases against the local test control plane (tools/testcp). Each
// build's suite says how the control plane is reached (StartControlPlane) and includes this
// once.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/fetch.h"
#include "internal/clientflow/transport.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/ndial/ndial.h"
#include "internal/signing/signing.h"

namespace numir::clientflow {
namespace {

using base::testing::ErrIs;
using base::testing::IsOk;
using Clock = std::chrono::steady_clock;

struct ControlPlane {
  virtual ~ControlPlane() = default;
  std::string pin;
  std::map<std::string, int> ports;
  std::vector<door::Door> doors;  // the door rig's, when it runs (--doors)
  std::string bundle;             // the bootstrap bundle naming them
  std::string fleetTrust;         // the trust store the fleet documents are signed under
  bool ok = false;
  std::string why;  // when not ok

  // Reads the JSON the control plane writes once it listens.
  bool Load(const std::string& text) {
    auto v = base::json::Parse(text);
    if (!v || !v->Find("pin") || !v->Find("ports")) return false;
    pin = v->Find("pin")->text();
    for (const auto& m : v->Find("ports")->members()) ports[m.key] = static_cast<int>(m.value.Int64().value_or(0));
    if (const auto* b = v->Find("bundle")) {
      bundle = base::json::Write(*b);
      BootstrapBundle parsed;
      if (base::json::Unmarshal(bundle, parsed)) doors = std::move(parsed.Doors);
    }
    if (const auto* f = v->Find("fleetTrust")) fleetTrust = base::json::Write(*f);
    ok = true;
    return true;
  }
};

std::unique_ptr<ControlPlane> StartControlPlane();

inline int FreePort() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  int port = l->Addr().Port();
  (void)l->Close();  // only the number is wanted
  return port;
}

class DoorLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp_ = StartControlPlane().release(); }
  static void TearDownTestSuite() {
    delete cp_;
    cp_ = nullptr;
  }
  void SetUp() override {
    if (!cp_->ok) GTEST_SKIP() << "no test control plane: " << cp_->why;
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
                                            const base::Context& ctx = base::Background()) {
    auto c = doorClient(ctx, 4 * base::Second, timeout, "", d);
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

TEST_F(DoorLive, CamoALPNReplacesTheProfileList) {
  // The h2 door selects h2 when offered; offered only http/1.1 it selects nothing.
  struct Case {
    std::string alpn;
    bool ok;
  } cases[] = {{"", false}, {"http/1.1", true}, {"spdy/1,http/1.1", true}, {"h2", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.alpn);
    TransportSettings s;
    s.CamoALPN = tc.alpn;
    setTransportSettingsForTest(&s);
    door::Door d = Door("h2");
    auto c = Client(d);
    auto st = getJSON(*c, d.URL() + "/json", [](std::string_view) { return base::Status(); });
    setTransportSettingsForTest(nullptr);
    EXPECT_EQ(bool(st), tc.ok) << base::ErrorOf(st).message();
    if (!tc.ok) {
      EXPECT_THAT(st, ErrIs(ndial::ErrProtocol));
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
  std::atomic<int> dials{0};
  installDialHooks({[&](const base::Context& dc, std::string_view n, std::string_view a) {
                      dials++;
                      return base::Dial(dc, n, a);
                    },
                    nullptr, nullptr});
  auto again = getJSON(*c, d.URL() + "/json", nullptr);
  clearDialHooks();
  EXPECT_THAT(again, ErrIs(base::ErrCanceled));
  EXPECT_EQ(dials.load(), 0);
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
  d.Port = FreePort();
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
    auto c = doorClient(base::Background(), 4 * base::Second, 20 * base::Second, root.ID(), d);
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
  std::vector<bool> resumed;
  (void)forgetSessions();  // a fresh cache: the first handshake is a full one
  httpTransport t(
      [&](const base::Context& c, std::string_view n, std::string_view a) -> base::Result<std::shared_ptr<doorConn>> {
        dials++;
        NUMIR_TRY(base::Conn raw, base::Dial(c, n, a));
        NUMIR_TRY(auto tls, camoHandshake(c, raw, *pin, d));
        resumed.push_back(tls->DidResume);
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
  // The second handshake presents the ticket the first one left in the process's cache.
  EXPECT_THAT(resumed, testing::ElementsAre(false, true));
}


// The control plane's configuration doors: it checks the device's signature and nonce and
// signs what it serves under the test trust store, which the fetch verifies.
TEST_F(DoorLive, ConfigurationFetchAgainstTheControlPlane) {
  if (cp_->ports.count("sync-0") == 0) GTEST_SKIP() << "the control plane has no configuration doors";
  door::Door d = Door("sync-0");
  auto admin = Client(d);
  ASSERT_NE(admin, nullptr);
  auto control = [&](const std::string& json) {
    postResult r = postJSON(*admin, d.URL() + "/testcp/sync/control", json, nullptr);
    ASSERT_FALSE(r.err) << r.err.message();
  };
  base::Ed25519Seed seed{};
  seed.fill(0x07);
  const std::string device_public = base::Base64Std.Encode(base::Ed25519PublicFromSeed(seed));
  const std::string tunnel_public = "vC6n7N/1/5oTaspJywFpRtLvDKjlphITdtA6qfTN/bU=";
  Identity id;
  id.ClientID = "c_873WF1BX3TQWGNHK";
  id.DeviceKeyPrivate = base::Base64Std.Encode(seed);
  id.DeviceKeyPublic = device_public;
  id.TunnelKeyPrivate = "unused";
  id.TunnelKeyPublic = tunnel_public;
  {
    postResult r = postJSON(*admin, d.URL() + "/testcp/sync/device",
                            R"({"clientId":")" + id.ClientID + R"(","deviceKeyPublic":")" + device_public +
                                R"(","tunnelKeyPublic":")" + tunnel_public + R"("})",
                            nullptr);
    ASSERT_FALSE(r.err) << r.err.message();
  }
  auto store = signing::ParseTrustStore(base::testing::ReadTestdata("config-store.json"));
  ASSERT_TRUE(store);
  auto dir = base::MkdirTemp("", "clientflow-live-*");
  ASSERT_TRUE(dir);
  clientflow::Client c{clientSettings{.Dir = *dir}};
  attempt a{4 * base::Second, 20 * base::Second, "", base::Background()};

  control(R"({"door":"sync-0","reset":true})");
  fetchOutcome minted = c.fetchFrom(a, id, Adopted{}, d, *store);
  ASSERT_FALSE(minted.err) << minted.err.message();
  ASSERT_TRUE(minted.answer);
  EXPECT_TRUE(minted.minted);
  EXPECT_FALSE(minted.relayed);
  EXPECT_EQ(minted.answer->Verified.Doc.ClientID, id.ClientID);
  EXPECT_EQ(minted.answer->Verified.KeyID, "cg-active");

  control(R"({"door":"sync-0","relayed":true,"relayHeader":true})");
  fetchOutcome relayed = c.fetchFrom(a, id, Adopted{}, d, *store);
  ASSERT_FALSE(relayed.err) << relayed.err.message();
  EXPECT_FALSE(relayed.minted);
  EXPECT_TRUE(relayed.relayed);

  Adopted held;
  held.Generation = minted.answer->Verified.Doc.Generation;
  held.Revision = minted.answer->Verified.Doc.Revision;
  held.Body = minted.answer->Body;
  // A plane told to move the revision of an unchanged configuration does so at every fetch.
  control(R"({"door":"sync-0","reset":true,"move":true})");
  fetchOutcome moved = c.fetchFrom(a, id, held, d, *store);
  ASSERT_FALSE(moved.err) << moved.err.message();
  ASSERT_TRUE(moved.answer);
  EXPECT_EQ(moved.answer->Verified.Doc.Revision, held.Revision + 1);
  held.Revision = moved.answer->Verified.Doc.Revision;
  held.Body = moved.answer->Body;
  struct Case {
    std::string control;
    std::string want;
  } cases[] = {
      {R"({"door":"sync-0","reset":true,"status":304})", "not modified"},
      // Nothing changed since the plane issued what the device holds.
      {R"({"door":"sync-0","reset":true})", "not modified"},
      {R"({"door":"sync-0","reset":true,"status":429})", "fetch: *"},
      {R"({"door":"sync-0","reset":true,"status":401})",
       "fetch: the service answered that it does not recognise this device (401): *"},
      {R"({"door":"sync-0","reset":true,"window":"expired"})", "clientgen: document is outside its validity window*"},
      {R"({"door":"sync-0","reset":true,"challenge":"empty"})", "challenge returned no nonce"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.control);
    control(tc.control);
    fetchOutcome o = c.fetchFrom(a, id, held, d, *store);
    ASSERT_TRUE(o.err);
    const std::string text = o.err.message();
    if (tc.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(tc.want.substr(0, tc.want.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, tc.want);
    }
  }
  control(R"({"door":"sync-0","reset":true,"status":429})");
  fetchOutcome busy = c.fetchFrom(a, id, held, d, *store);
  EXPECT_NE(base::As<BusyError>(busy.err), nullptr) << busy.err.message();
  control(R"({"door":"sync-0","reset":true})");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace numir::clientflow
