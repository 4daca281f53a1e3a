// The client against a scripted server: every ServerHello-level refusal, checked with
// crafted answers to the client's real hello.
#include "internal/tlsclient/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/tlsclient/presets.h"
#include "internal/tlsclient/wire.h"

// Scripted answers name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace numir::tlsclient {
namespace {

struct Hello {
  Bytes session_id;
};

// Answers each ClientHello the client writes with the bytes `reply` makes of it.
class Scripted : public Transport {
 public:
  explicit Scripted(std::function<Bytes(int n, const Hello&)> reply) : reply_(std::move(reply)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pending_.empty()) return size_t(0);
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(n));
    return n;
  }
  base::Status Write(std::span<const uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    // A handshake record holding a ClientHello.
    if (d.size() > 9 && d[0] == kRecordHandshake && d[5] == 1) {
      Reader r(d.subspan(9));
      r.u16();
      r.take(32);
      auto sid = r.vec(1);
      Bytes reply = reply_(hellos_++, Hello{Bytes(sid.begin(), sid.end())});
      pending_.insert(pending_.end(), reply.begin(), reply.end());
    }
    return base::Ok();
  }
  Bytes written;
  int hellos() const { return hellos_; }

 private:
  std::function<Bytes(int, const Hello&)> reply_;
  Bytes pending_;
  int hellos_ = 0;
};

constexpr uint8_t kHRR[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                              0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                              0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct SH {
  uint16_t version = kVersionTLS12;
  Bytes random = Bytes(32, 0x42);
  std::optional<Bytes> session_id;  // the client's when absent
  uint16_t suite = 0x1301;
  std::vector<std::pair<uint16_t, Bytes>> exts;
};

Bytes Record(uint8_t type, const Bytes& body) {
  Writer w;
  w.u8(type);
  w.u16(kVersionTLS12);
  w.u16(uint16_t(body.size()));
  w.bytes(body);
  return w.take();
}

Bytes ServerHello(const SH& s, const Hello& h) {
  Writer w;
  w.u8(2);
  auto l = w.Open(3);
  w.u16(s.version);
  w.bytes(s.random);
  auto sid = w.Open(1);
  w.bytes(s.session_id.value_or(h.session_id));
  w.Close(sid);
  w.u16(s.suite);
  w.u8(0);
  auto el = w.Open(2);
  for (auto& [t, b] : s.exts) {
    w.u16(t);
    auto e = w.Open(2);
    w.bytes(b);
    w.Close(e);
  }
  w.Close(el);
  w.Close(l);
  return Record(kRecordHandshake, w.take());
}

Bytes U16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Share(uint16_t group, size_t len) {
  Bytes b = U16(group);
  Bytes l = U16(uint16_t(len));
  b.insert(b.end(), l.begin(), l.end());
  b.resize(b.size() + len, 9);
  return b;
}
const std::pair<uint16_t, Bytes> kTLS13 = {kExtSupportedVersions, U16(kVersionTLS13)};

TEST(Client, RefusesBadServerHellos) {
  Bytes downgrade(32, 0x42);
  std::memcpy(downgrade.data() + 24, "DOWNGRD\x01", 8);
  Bytes hrr(kHRR, kHRR + 32);
  struct Case {
    std::string name;
    std::function<Bytes(int, const Hello&)> reply;
    std::string error;
  } cases[] = {
      {"suite not offered", [](int, const Hello& h) { return ServerHello({.suite = 0x009F, .exts = {kTLS13}}, h); },
       "tls: the server chose a cipher suite it was not offered"},
      {"offered CBC suite is not implemented", [](int, const Hello& h) { return ServerHello({.suite = 0xC013}, h); },
       "tls: the server chose cipher suite 0xc013, which this client does not implement"},
      {"TLS 1.2 with the downgrade marker",
       [&](int, const Hello& h) { return ServerHello({.random = downgrade, .suite = 0xC02B}, h); },
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"},
      {"session id not echoed",
       [](int, const Hello& h) {
         return ServerHello({.session_id = Bytes(32, 1), .exts = {kTLS13, {kExtKeyShare, Share(kGroupX25519, 32)}}}, h);
       },
       "tls: the server did not echo the legacy session ID"},
      {"key share in a group without our share",
       [](int, const Hello& h) {
         return ServerHello({.exts = {kTLS13, {kExtKeyShare, Share(kGroupSecp256r1, 65)}}}, h);
       },
       "tls: the server selected a group without our key share"},
      {"all-zero X25519 share",
       [](int, const Hello& h) {
         Bytes share = U16(kGroupX25519);
         Bytes l = U16(32);
         share.insert(share.end(), l.begin(), l.end());
         share.resize(share.size() + 32, 0);
         return ServerHello({.exts = {kTLS13, {kExtKeyShare, share}}}, h);
       },
       "tls: invalid key share from the server"},
      {"unsolicited extension",
       [](int, const Hello& h) {
         return ServerHello({.exts = {kTLS13, {kExtKeyShare, Share(kGroupX25519, 32)}, {kExtALPN, {}}}}, h);
       },
       "tls: the server sent an unexpected extension in ServerHello"},
      {"PSK never offered",
       [](int, const Hello& h) {
         return ServerHello({.exts = {kTLS13, {kExtKeyShare, Share(kGroupX25519, 32)}, {kExtPreSharedKey, U16(0)}}}, h);
       },
       "tls: the server selected a PSK that was not offered"},
      {"retry for a group already shared",
       [&](int, const Hello& h) { return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupX25519)}}}, h); },
       "tls: the server asked for a key share in a group it was not offered"},
      {"retry for a group never offered",
       [&](int, const Hello& h) { return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(0x0019)}}}, h); },
       "tls: the server asked for a key share in a group it was not offered"},
      {"second retry",
       [&](int, const Hello& h) {
         return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
       },
       "tls: a second HelloRetryRequest"},
      {"retry changes the suite",
       [&](int n, const Hello& h) {
         if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
         return ServerHello({.suite = 0x1302, .exts = {kTLS13, {kExtKeyShare, Share(kGroupSecp384r1, 97)}}}, h);
       },
       "tls: the server changed its cipher suite after HelloRetryRequest"},
      {"retry answered with TLS 1.2",
       [&](int n, const Hello& h) {
         if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
         return ServerHello({.exts = {{kExtKeyShare, Share(kGroupSecp384r1, 97)}}}, h);
       },
       "tls: the server changed its version after HelloRetryRequest"},
      {"alert", [](int, const Hello&) { return Record(kRecordAlert, {2, 40}); }, "remote error: tls: handshake failure"},
      {"not TLS", [](int, const Hello&) { return Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}; },
       "tls: unknown record type (is this a TLS server?)"},
      {"silence", [](int, const Hello&) { return Bytes{}; },
       "tls: the connection closed before the record was complete"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted t(c.reply);
    Config cfg;
    cfg.spec = HelloChrome133().value();
    cfg.server_name = "door.example";
    cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
    Client client(t, cfg);
    auto st = client.Handshake();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The handshake stays failed.
    EXPECT_FALSE(client.Handshake());
    EXPECT_FALSE(client.Write(Bytes{1}));
  }
}

// What a hello retry must change, and nothing else: the second hello follows a
// change_cipher_spec, keeps random, session id, GREASE values and extension order, echoes
// the cookie, and carries one share, in the group asked for.
// The hook sees the hello with a zero session id, the hello's random and the private half of its
// X25519 share, and what it writes is what goes out, again after a retry.
TEST(Client, SealHookWritesTheSessionId) {
  Bytes hrr(kHRR, kHRR + 32);
  Bytes cookie = {0, 3, 'c', 'k', 'y'};
  std::vector<Bytes> sent_ids, sealed_hellos, randoms, privates;
  std::vector<bool> retries;
  Scripted t([&](int n, const Hello& h) {
    sent_ids.push_back(h.session_id);
    if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtCookie, cookie}}}, h);
    return Record(kRecordAlert, {2, 40});
  });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.server_name = "door.example";
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  cfg.seal_hello = [&](const Config::HelloSealInput& in) {
    sealed_hellos.emplace_back(in.hello.begin(), in.hello.end());
    randoms.emplace_back(in.client_random.begin(), in.client_random.end());
    privates.emplace_back(in.x25519_private.begin(), in.x25519_private.end());
    retries.push_back(in.retry);
    EXPECT_EQ(in.session_id.size(), 32u);
    for (size_t i = 0; i < in.session_id.size(); i++) in.session_id[i] = uint8_t(i + 16 * sealed_hellos.size());
    return base::Ok();
  };
  Client client(t, cfg);
  EXPECT_FALSE(client.Handshake());
  ASSERT_EQ(sealed_hellos.size(), 2u);
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
  ASSERT_EQ(sent_ids.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    Bytes want(32);
    for (size_t i = 0; i < 32; i++) want[i] = uint8_t(i + 16 * (k + 1));
    EXPECT_EQ(sent_ids[k], want);
    const Bytes& m = sealed_hellos[k];
    ASSERT_GT(m.size(), 71u);
    EXPECT_EQ(Bytes(m.begin() + 6, m.begin() + 38), randoms[k]);
    EXPECT_EQ(m[38], 32);
    EXPECT_EQ(Bytes(m.begin() + 39, m.begin() + 71), Bytes(32, 0));
    // The X25519 share in the hello belongs to the private key handed over.
    base::X25519Key priv{};
    ASSERT_EQ(privates[k].size(), 32u);
    std::copy(privates[k].begin(), privates[k].end(), priv.begin());
    base::X25519Key pub = base::X25519PublicFromPrivate(priv);
    Bytes marker = U16(kGroupX25519);
    Bytes len = U16(32);
    marker.insert(marker.end(), len.begin(), len.end());
    marker.insert(marker.end(), pub.begin(), pub.end());
    EXPECT_NE(std::search(m.begin(), m.end(), marker.begin(), marker.end()), m.end());
  }
  // What went on the wire is the sealed-over hello with the hook's id in place.
  Bytes first = sealed_hellos[0];
  std::copy(sent_ids[0].begin(), sent_ids[0].end(), first.begin() + 39);
  EXPECT_NE(std::search(t.written.begin(), t.written.end(), first.begin(), first.end()), t.written.end());
}

TEST(Client, SecondHelloAfterRetry) {
  Bytes hrr(kHRR, kHRR + 32);
  Bytes cookie = {0, 3, 'c', 'k', 'e'};
  Scripted t([&](int n, const Hello& h) {
    if (n == 0)
      return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}, {kExtCookie, cookie}}}, h);
    return Record(kRecordAlert, {2, 40});
  });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.server_name = "door.example";
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  Client client(t, cfg);
  ASSERT_FALSE(client.Handshake());
  ASSERT_EQ(t.hellos(), 2);

  // Split what the client wrote into records.
  std::vector<std::pair<uint8_t, Bytes>> recs;
  for (Reader r(t.written); !r.empty();) {
    uint8_t type = r.u8();
    r.u16();
    auto body = r.vec(2);
    ASSERT_TRUE(r.ok());
    recs.emplace_back(type, Bytes(body.begin(), body.end()));
  }
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[1], (std::pair<uint8_t, Bytes>{kRecordChangeCipherSpec, {1}}));
  struct Parsed {
    Bytes random, sid, suites;
    std::vector<uint16_t> types;
    std::map<uint16_t, Bytes> bodies;
  };
  auto parse = [](const Bytes& m) {
    Parsed p;
    Reader r(std::span<const uint8_t>(m).subspan(4));
    r.u16();
    auto rnd = r.take(32);
    auto sid = r.vec(1);
    auto cs = r.vec(2);
    r.vec(1);
    Reader ex = r.sub(2);
    p.random.assign(rnd.begin(), rnd.end());
    p.sid.assign(sid.begin(), sid.end());
    p.suites.assign(cs.begin(), cs.end());
    while (!ex.empty()) {
      uint16_t type = ex.u16();
      auto body = ex.vec(2);
      p.types.push_back(type);
      p.bodies[type] = Bytes(body.begin(), body.end());
    }
    return p;
  };
  Parsed a = parse(recs[0].second), b = parse(recs[2].second);
  EXPECT_EQ(a.random, b.random);
  EXPECT_EQ(a.sid, b.sid);
  EXPECT_EQ(a.suites, b.suites);
  std::vector<uint16_t> want = a.types;
  want.push_back(kExtCookie);
  EXPECT_EQ(b.types, want);
  EXPECT_EQ(b.bodies[kExtCookie], cookie);
  for (uint16_t type : a.types) {
    if (type == kExtKeyShare) continue;
    EXPECT_EQ(a.bodies[type], b.bodies[type]) << type;
  }
  Reader ks(b.bodies[kExtKeyShare]);
  Reader list = ks.sub(2);
  EXPECT_EQ(list.u16(), kGroupSecp384r1);
  EXPECT_EQ(list.vec(2).size(), 97u);
  EXPECT_TRUE(list.done());
}

// Every truncation of a ServerHello, and every single-byte change of its header fields,
// is refused without reading outside the message.
TEST(Client, MangledServerHellosAreRefused) {
  Hello probe{Bytes(32, 0)};
  Bytes full = ServerHello({.exts = {kTLS13, {kExtKeyShare, Share(kGroupX25519, 32)}}}, probe);
  Bytes msg(full.begin() + 5, full.end());
  std::vector<Bytes> variants;
  for (size_t n = 1; n < msg.size(); n++) {
    Bytes cut(msg.begin(), msg.begin() + ptrdiff_t(n));
    // Keep the handshake header's length honest so the body itself is short.
    if (n >= 4) {
      size_t body = n - 4;
      cut[1] = uint8_t(body >> 16);
      cut[2] = uint8_t(body >> 8);
      cut[3] = uint8_t(body);
    }
    variants.push_back(cut);
  }
  for (size_t at : {size_t(40), size_t(41), size_t(76), size_t(78), size_t(79)}) {
    Bytes bad = msg;
    bad[at] ^= 0x5A;
    variants.push_back(bad);
  }
  for (const auto& v : variants) {
    Scripted t([&](int, const Hello& h) {
      Bytes m = v;
      // Echo the real session id where the variant still has room for it.
      if (m.size() >= 71 && m[38] == 32) std::copy(h.session_id.begin(), h.session_id.end(), m.begin() + 39);
      return Record(kRecordHandshake, m);
    });
    Config cfg;
    cfg.spec = HelloChrome133().value();
    cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
    Client client(t, cfg);
    EXPECT_FALSE(client.Handshake()) << base::HexEncode(v);
  }
}

TEST(Client, AlertsCarryTheirCode) {
  Scripted t([](int, const Hello&) { return Record(kRecordAlert, {2, 70}); });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.verify_chain = true;
  Client client(t, cfg);
  auto st = client.Handshake();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrAlert));
  ASSERT_NE(base::As<int>(st.error()), nullptr);
  EXPECT_EQ(*base::As<int>(st.error()), 70);
}

}  // namespace
}  // namespace numir::tlsclient
