#include "internal/ndial/ndial.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/socket.h"
#include "internal/nhello/nhello.h"

namespace numir::ndial {
namespace ndial_test {

// Both ends of a loopback TCP connection.
struct Pair {
  base::Conn client, server;
};
Pair Loopback() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = base::Dial(base::Background(), "tcp", l->Addr().String());
  EXPECT_TRUE(c);
  auto s = l->Accept();
  EXPECT_TRUE(s);
  (void)l->Close();  // both ends are accepted; the listener is no longer needed
  return {*c, *s};
}

Options Pinned() {
  Options o;
  o.Profile = "chrome_2609";
  o.VerifyPeer = [](auto&, auto&) { return base::Error(); };
  return o;
}

Options WithProfile(std::string profile, bool verify_chain) {
  Options o;
  o.Profile = std::move(profile);
  o.VerifyChain = verify_chain;
  return o;
}

Options Offering(std::vector<std::string> alpn) {
  Options o = Pinned();
  o.ALPN = std::move(alpn);
  return o;
}

TEST(Handshake, RefusalsBeforeTheHandshakeLeaveTheConnectionOpen) {
  struct Case {
    std::string name;
    Options opts;
    base::Error sentinel;
    std::string message;
  } cases[] = {
      {"no profile", {}, ErrNoProfile,
       "ndial: no usable ClientHello profile: the caller named none, and this package has no plain-TLS path"},
      {"no judge", WithProfile("chrome_2609", false), ErrUnauthenticated,
       "ndial: neither a pin nor a root pool: the peer would be unauthenticated"},
      {"unknown profile", WithProfile("Chrome", true), ErrNoProfile,
       base::Sprintf("ndial: no usable ClientHello profile: nhello: unknown ClientHello profile: \"Chrome\"; this build "
                     "offers %v",
                     nhello::Names())},
      // Protocol names that cannot be framed are refused before anything is sent.
      {"empty protocol name", Offering({"http/1.1", ""}), {},
       "ndial: applying hello profile \"chrome_2609\": tls: invalid application protocol name \"\""},
      {"protocol name too long", Offering({std::string(256, 'a')}), {},
       "ndial: applying hello profile \"chrome_2609\": tls: invalid application protocol name \"" +
           std::string(256, 'a') + "\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Loopback();
    auto r = Handshake(base::Background(), p.client, c.opts);
    ASSERT_FALSE(r);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), c.sentinel));
    }
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing was sent and the connection still works.
    ASSERT_TRUE(p.client.Write(std::string_view("x")));
    uint8_t b[1];
    auto n = p.server.Read(b);
    ASSERT_TRUE(n);
    EXPECT_EQ(b[0], 'x');
  }
}

const base::Error kWalkOver = base::NewError("walk over");

// A peer that takes the hello and never answers: ending the context ends the handshake,
// and the error is the context's end, whatever cause the caller gave.
TEST(Handshake, CancelledContextAbortsAStalledHandshake) {
  for (const base::Error& cause : {base::Error(), kWalkOver}) {
    SCOPED_TRACE(cause ? cause.message() : "no cause");
    Pair p = Loopback();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread silent([&, cancel = cancel] {
      uint8_t b[512];
      (void)p.server.Read(b);  // the hello arrived; now give up on the handshake
      cancel(cause);
    });
    auto r = Handshake(ctx, p.client, Pinned());
    silent.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
    EXPECT_EQ(r.error().message(), "context canceled");
    if (cause) {
      EXPECT_TRUE(base::Is(r.error(), cause));
    }
  }
}

// A context without a deadline still ends a handshake with a silent server, at the default
// bound (shortened here), naming the bound behind the deadline error.
TEST(Handshake, DefaultBoundEndsASilentHandshake) {
  EXPECT_EQ(HandshakeBound(), kDefaultHandshakeBound);
  SetHandshakeBoundForTesting(base::Duration(std::chrono::milliseconds(300)));
  Pair p = Loopback();
  auto r = Handshake(base::Background(), p.client, Pinned());
  SetHandshakeBoundForTesting(base::Duration(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(r.error(), ErrHandshakeBound));
  // The hello was sent before the wait.
  uint8_t b[8];
  auto n = p.server.Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(b[0], 0x16);
  EXPECT_EQ(HandshakeBound(), kDefaultHandshakeBound);
}

TEST(Handshake, EndedContextSendsNothing) {
  struct Case {
    std::string name;
    bool deadline;
    base::Error cause;
    base::Error want;
  } cases[] = {
      {"cancelled", false, {}, base::ErrCanceled},
      {"cancelled with a cause", false, kWalkOver, base::ErrCanceled},
      {"deadline passed", true, {}, base::ErrDeadlineExceeded},
      {"deadline passed with a cause", true, kWalkOver, base::ErrDeadlineExceeded},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Loopback();
    auto ended = c.deadline ? base::WithDeadline(base::Background(), base::ContextClock::now() - std::chrono::seconds(1), c.cause)
                            : base::WithCancel(base::Background());
    if (!c.deadline) ended.cancel(c.cause);
    auto r = Handshake(ended.ctx, p.client, Pinned());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.want.message());
    if (c.cause) {
      EXPECT_TRUE(base::Is(r.error(), c.cause));
    }
    // The first byte the server sees is ours, written after the refusal: no hello went out.
    ASSERT_TRUE(p.client.Write(std::string_view("x")));
    uint8_t b[1];
    ASSERT_TRUE(p.server.Read(b));
    EXPECT_EQ(b[0], 'x');
    ended.cancel();
  }
}

TEST(SessionCache, LRUAndScopes) {
  auto cache = NewSessionCache(2);
  auto s = [](uint8_t b) {
    SessionState st;
    st.ticket = {b};
    return st;
  };
  cache->Put("a", s(1));
  cache->Put("b", s(2));
  ASSERT_TRUE(cache->Get("a"));  // a is now the most recent
  cache->Put("c", s(3));         // evicts b
  EXPECT_FALSE(cache->Get("b"));
  EXPECT_EQ(cache->Get("a")->ticket, tlsclient::Bytes{1});
  cache->Put("a", std::nullopt);
  EXPECT_FALSE(cache->Get("a"));

  scopedCache one(cache, "192.0.2.1:443"), two(cache, "192.0.2.2:443");
  one.Put("door.example", s(7));
  EXPECT_TRUE(one.Get("door.example"));
  EXPECT_FALSE(two.Get("door.example"));
  EXPECT_EQ(cache->Get("192.0.2.1:443|door.example")->ticket, tlsclient::Bytes{7});
}

TEST(Handshake, ResumedSessionsAreStillJudged) {
  const base::Error bad = base::NewError("pin mismatch");
  std::vector<tlsclient::Bytes> got;
  VerifyPeerFunc v = [&](const std::vector<tlsclient::Bytes>& raw, const auto& chains) {
    got = raw;
    EXPECT_TRUE(chains.empty());
    return bad;
  };
  EXPECT_FALSE(verifyOnResume(v, false, {}));  // a full handshake already ran the callback
  EXPECT_TRUE(base::Is(verifyOnResume(v, true, {}), ErrResumedWithoutCert));
  EXPECT_TRUE(base::Is(verifyOnResume(v, true, {{1, 2}, {3}}), bad));
  EXPECT_EQ(got, (std::vector<tlsclient::Bytes>{{1, 2}, {3}}));
}

TEST(Helpers, RemoteOfAndOffer) {
  EXPECT_EQ(remoteOf(base::Conn()), "?");
  Pair p = Loopback();
  EXPECT_EQ(remoteOf(p.client), p.server.LocalAddr().String());

  tlsclient::HelloSpec spec{{0x1301}, {0}, {tlsclient::ALPNExtension{{"h2", "http/1.1"}}, tlsclient::ALPNExtension{{"x"}}}};
  applyOffer(spec, {});
  EXPECT_EQ(std::get<tlsclient::ALPNExtension>(spec.extensions[0]).protocols, (std::vector<std::string>{"h2", "http/1.1"}));
  applyOffer(spec, {"http/1.1"});
  EXPECT_EQ(std::get<tlsclient::ALPNExtension>(spec.extensions[0]).protocols, (std::vector<std::string>{"http/1.1"}));
  EXPECT_EQ(std::get<tlsclient::ALPNExtension>(spec.extensions[1]).protocols, (std::vector<std::string>{"x"}));
  tlsclient::HelloSpec none{{0x1301}, {0}, {tlsclient::SCTExtension{}}};
  applyOffer(none, {"h2"});
  EXPECT_EQ(none.extensions.size(), 1u);  // a profile without ALPN stays without
}

}  // namespace
}  // namespace numir::ndial
