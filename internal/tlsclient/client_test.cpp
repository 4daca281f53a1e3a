// The client against a scripted server: every ServerHello-level refusal, checked with
// crafted answers to the client's real hello.
#include "internal/tlsclient/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/tlsclient/keys.h"
#include "internal/tlsclient/presets.h"
#include "internal/tlsclient/record.h"
#include "internal/tlsclient/wire.h"

// Scripted answers name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace numir::tlsclient {
namespace client_test {

struct Hello {
  Bytes session_id;
  Bytes message;  // the whole ClientHello handshake message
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
      Bytes reply = reply_(hellos_++, Hello{Bytes(sid.begin(), sid.end()), Bytes(d.begin() + 5, d.end())});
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
  std::optional<Bytes> session_id;  // when absent: the client's in TLS 1.3, none in TLS 1.2
  uint16_t suite = 0x1301;
  uint8_t compression = 0;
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
  bool tls13 = std::any_of(s.exts.begin(), s.exts.end(), [](auto& e) { return e.first == kExtSupportedVersions; });
  auto sid = w.Open(1);
  w.bytes(s.session_id.value_or(tls13 ? h.session_id : Bytes{}));
  w.Close(sid);
  w.u16(s.suite);
  w.u8(s.compression);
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
  // The cookie joins the shuffled run: the other entries keep their order, GREASE stays
  // first and last.
  std::vector<uint16_t> without = b.types;
  auto at = std::find(without.begin(), without.end(), kExtCookie);
  ASSERT_NE(at, without.end());
  size_t cookie_index = size_t(at - without.begin());
  without.erase(at);
  EXPECT_EQ(without, a.types);
  EXPECT_GT(cookie_index, 0u);
  EXPECT_LT(cookie_index, b.types.size() - 1);
  EXPECT_TRUE(IsGrease(b.types.front()));
  EXPECT_TRUE(IsGrease(b.types.back()));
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

// A retry that asks only for a cookie changes no share: the second hello's key_share is the
// first one's, byte for byte (RFC 8446 4.1.2).
TEST(Client, RetryWithOnlyACookieKeepsTheShares) {
  Bytes hrr(kHRR, kHRR + 32);
  std::vector<Bytes> hellos;
  Scripted t([&](int n, const Hello& h) {
    hellos.push_back(h.message);
    if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtCookie, {0, 2, 'c', 'k'}}}}, h);
    return Record(kRecordAlert, {2, 40});
  });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.server_name = "door.example";
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  Client client(t, cfg);
  ASSERT_FALSE(client.Handshake());
  ASSERT_EQ(hellos.size(), 2u);
  auto key_share = [](const Bytes& m) {
    Reader r(std::span<const uint8_t>(m).subspan(4));
    r.u16();
    r.take(32);
    r.vec(1);
    r.vec(2);
    r.vec(1);
    Reader ex = r.sub(2);
    while (!ex.empty()) {
      uint16_t type = ex.u16();
      auto body = ex.vec(2);
      if (type == kExtKeyShare) return Bytes(body.begin(), body.end());
    }
    return Bytes{};
  };
  ASSERT_FALSE(key_share(hellos[0]).empty());
  EXPECT_EQ(key_share(hellos[1]), key_share(hellos[0]));
}

// Every truncation of a ServerHello, and a change of each byte of its fields, is refused
// with the refusal that byte calls for, without reading outside the message. The script
// ends the stream after its answer, so an intact ServerHello fails too, with kEnd: a
// refusal is only seen in its own text.
TEST(Client, MangledServerHellosAreRefused) {
  const std::string kEnd = "tls: the connection closed before the record was complete";
  const std::string kMalformed = "tls: malformed ServerHello";
  Hello probe{Bytes(32, 0), {}};
  Bytes full = ServerHello({.exts = {kTLS13, {kExtKeyShare, Share(kGroupX25519, 32)}}}, probe);
  const Bytes msg(full.begin() + 5, full.end());
  // The message's layout: type 0, length 1-3, version 4-5, random 6-37, session id length 38
  // and the id 39-70, suite 71-72, compression 73, extensions length 74-75, then
  // supported_versions (type 76-77, length 78-79, version 80-81) and key_share (type 82-83,
  // length 84-85, group 86-87, share length 88-89, share 90-121).
  ASSERT_EQ(msg.size(), 122u);

  // The refusal of the message `mangle` makes of the hello with the client's session id.
  auto refusal = [&](const std::function<void(Bytes&)>& mangle) -> std::string {
    Scripted t([&](int, const Hello& h) {
      Bytes m = msg;
      std::copy(h.session_id.begin(), h.session_id.end(), m.begin() + 39);
      mangle(m);
      return Record(kRecordHandshake, m);
    });
    Config cfg;
    cfg.spec = HelloChrome133().value();
    cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
    Client client(t, cfg);
    auto st = client.Handshake();
    return st ? std::string("accepted") : st.error().message();
  };
  ASSERT_EQ(refusal([](Bytes&) {}), kEnd) << "the intact hello";

  for (size_t n = 1; n < msg.size(); n++) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    std::string want = kMalformed;
    if (n < 4) want = kEnd;  // the handshake header is incomplete: the client waits for it
    // Nothing after the compression method: a TLS 1.2 answer that claims our session.
    if (n == 74) want = "tls: the server echoed a session ID it cannot know";
    EXPECT_EQ(refusal([&](Bytes& m) {
                m.resize(n);
                // Keep the handshake header's length honest so the body itself is short.
                if (n >= 4) {
                  size_t body = n - 4;
                  m[1] = uint8_t(body >> 16);
                  m[2] = uint8_t(body >> 8);
                  m[3] = uint8_t(body);
                }
              }),
              want);
  }

  struct Case {
    std::vector<size_t> at;
    std::string want;
  } cases[] = {
      {{0}, "tls: unexpected handshake message, wanted ServerHello"},
      {{1}, "tls: handshake message too large"},
      {{2}, kEnd},  // longer than what was sent: the client waits for the rest
      {{3}, kMalformed},
      {{4, 5}, "tls: a TLS 1.3 ServerHello with a legacy version other than TLS 1.2"},
      {{38}, kMalformed},
      {{39, 70}, "tls: the server did not echo the legacy session ID"},
      {{71, 72}, "tls: the server chose a cipher suite it was not offered"},
      {{73}, "tls: the server selected a compression method"},
      {{74, 75, 78, 79, 84, 85, 88, 89}, kMalformed},
      {{76, 77, 82, 83}, "tls: the server sent an unexpected extension in ServerHello"},
      {{80, 81}, "tls: the server selected an unsupported version"},
      {{86, 87}, "tls: the server selected a group without our key share"},
  };
  for (const Case& c : cases) {
    for (size_t at : c.at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " changed");
      EXPECT_EQ(refusal([&](Bytes& m) { m[at] ^= 0x5A; }), c.want);
    }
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

// ---- a scripted TLS 1.3 server that gets as far as the encrypted flight ----

Bytes HandshakeMsg(uint8_t type, const Bytes& body) {
  Writer w;
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  return w.take();
}

Bytes ExtBlock(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Writer w;
  auto l = w.Open(2);
  for (auto& [t, b] : exts) {
    w.u16(t);
    auto e = w.Open(2);
    w.bytes(b);
    w.Close(e);
  }
  w.Close(l);
  return w.take();
}

// The client's X25519 share in its hello.
Bytes ClientX25519(const Bytes& hello) {
  Reader r(std::span<const uint8_t>(hello).subspan(4));
  r.u16();
  r.take(32);
  r.vec(1);
  r.vec(2);
  r.vec(1);
  Reader ex = r.sub(2);
  while (!ex.empty()) {
    uint16_t type = ex.u16();
    Reader body = ex.sub(2);
    if (type != kExtKeyShare) continue;
    Reader list = body.sub(2);
    while (!list.empty()) {
      uint16_t g = list.u16();
      auto k = list.vec(2);
      if (g == kGroupX25519) return Bytes(k.begin(), k.end());
    }
  }
  return {};
}

// The client's handshake traffic secret of the last Flight13, to read the alert it seals.
Bytes last_client_hs;

// ServerHello with an X25519 share, change_cipher_spec, then the given handshake messages
// sealed under the server's handshake traffic key (suite 0x1301), each as its own record of
// the given inner type.
Bytes Flight13(const Hello& h, const std::vector<Bytes>& encrypted, uint8_t type = kRecordHandshake) {
  base::X25519KeyPair kp = base::X25519GenerateKey();
  Bytes peer = ClientX25519(h.message);
  EXPECT_EQ(peer.size(), 32u);
  auto shared = base::X25519(kp.private_key, peer);
  EXPECT_TRUE(shared);
  Bytes share = U16(kGroupX25519);
  Bytes len = U16(32);
  share.insert(share.end(), len.begin(), len.end());
  share.insert(share.end(), kp.public_key.begin(), kp.public_key.end());
  Bytes sh_rec = ServerHello({.exts = {kTLS13, {kExtKeyShare, share}}}, h);
  Bytes sh(sh_rec.begin() + 5, sh_rec.end());

  const base::HashKind md = base::HashKind::kSha256;
  Bytes transcript = h.message;
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  Bytes early = ExtractSecret(md, {}, {}).value();
  Bytes derived = DeriveSecret(md, early, "derived", base::Hash(md, {})).value();
  Bytes hs = ExtractSecret(md, derived, Bytes(shared->begin(), shared->end())).value();
  Bytes s_hs = DeriveSecret(md, hs, "s hs traffic", base::Hash(md, transcript)).value();
  RecordCipher seal = RecordCipher::FromSecret(FindSuite(0x1301), s_hs).value();
  last_client_hs = DeriveSecret(md, hs, "c hs traffic", base::Hash(md, transcript)).value();

  Bytes out = sh_rec;
  Bytes ccs = Record(kRecordChangeCipherSpec, {1});
  out.insert(out.end(), ccs.begin(), ccs.end());
  for (const Bytes& m : encrypted) {
    Bytes rec = seal.Seal(type, m).value();
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

// A Certificate message with one entry carrying the given extensions.
Bytes CertificateWith(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
  Writer w;
  w.u8(0);  // request context
  auto list = w.Open(3);
  auto der = w.Open(3);
  w.bytes(Bytes(40, 0x30));
  w.Close(der);
  w.bytes(ExtBlock(exts));
  w.Close(list);
  return HandshakeMsg(11, w.take());
}

// The alert the client sent last: a plaintext one, or one sealed under the handshake key of
// the last Flight13 (the first record under that key).
int LastAlert(const Bytes& written) {
  size_t at = 0, last = std::string::npos;
  while (at + 5 <= written.size()) {
    size_t len = size_t(written[at + 3]) << 8 | written[at + 4];
    if (at + 5 + len > written.size()) return -1;
    last = at;
    at += 5 + len;
  }
  if (last == std::string::npos || at != written.size()) return -1;
  ByteView header(written.data() + last, 5);
  ByteView body(written.data() + last + 5, written.size() - last - 5);
  uint8_t type = header[0];
  Bytes plain(body.begin(), body.end());
  if (!last_client_hs.empty()) {
    if (type != kRecordApplicationData) return -1;
    RecordCipher open = RecordCipher::FromSecret(FindSuite(0x1301), last_client_hs).value();
    auto p = open.Open(type, header, body);
    if (!p) return -1;
    plain = *p;
  }
  if (type != kRecordAlert || plain.size() != 2 || plain[0] != 2) return -1;
  return plain[1];
}

// A self-signed P-256 certificate (DER) with the given keyUsage ("" for none), and its key.
struct TestLeaf {
  Bytes der;
  std::shared_ptr<EVP_PKEY> key;
};
TestLeaf MakeLeaf(const char* key_usage) {
  TestLeaf t;
  t.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 3);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, t.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("door.example"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  if (*key_usage) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, key_usage);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, t.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  t.der.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return t;
}

// A TLS 1.2 Certificate message holding one certificate.
Bytes Certificate12(const Bytes& der) {
  Writer w;
  auto list = w.Open(3);
  auto c = w.Open(3);
  w.bytes(der);
  w.Close(c);
  w.Close(list);
  return HandshakeMsg(11, w.take());
}

// A TLS 1.3 Certificate message holding one certificate.
Bytes Certificate13(const Bytes& der) {
  Writer w;
  w.u8(0);
  auto list = w.Open(3);
  auto c = w.Open(3);
  w.bytes(der);
  w.Close(c);
  w.u16(0);
  w.Close(list);
  return HandshakeMsg(11, w.take());
}

// A TLS 1.2 server's first flight up to its ServerKeyExchange (x25519, signed with the
// leaf's key over both randoms), each message its own record; `extra` follows in the
// record of the ServerKeyExchange.
Bytes Flight12(const Hello& h, const TestLeaf& leaf, const std::vector<std::pair<uint16_t, Bytes>>& exts = {},
               const Bytes& extra = {}) {
  Bytes server_random(32, 0x42);
  Bytes out = ServerHello({.random = server_random, .suite = 0xC02B, .exts = exts}, h);
  Bytes cert = Record(kRecordHandshake, Certificate12(leaf.der));
  out.insert(out.end(), cert.begin(), cert.end());
  base::X25519KeyPair kp = base::X25519GenerateKey();
  Writer params;
  params.u8(3);
  params.u16(kGroupX25519);
  auto pt = params.Open(1);
  params.bytes(kp.public_key);
  params.Close(pt);
  Bytes signed_data(h.message.begin() + 6, h.message.begin() + 38);
  signed_data.insert(signed_data.end(), server_random.begin(), server_random.end());
  signed_data.insert(signed_data.end(), params.buf().begin(), params.buf().end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sig_len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, leaf.key.get());
  EVP_DigestSign(ctx, nullptr, &sig_len, signed_data.data(), signed_data.size());
  Bytes sig(sig_len);
  EVP_DigestSign(ctx, sig.data(), &sig_len, signed_data.data(), signed_data.size());
  sig.resize(sig_len);
  EVP_MD_CTX_free(ctx);
  Writer ske;
  ske.bytes(params.buf());
  ske.u16(0x0403);
  auto sl = ske.Open(2);
  ske.bytes(sig);
  ske.Close(sl);
  Bytes body = HandshakeMsg(12, ske.take());
  body.insert(body.end(), extra.begin(), extra.end());
  Bytes rec = Record(kRecordHandshake, body);
  out.insert(out.end(), rec.begin(), rec.end());
  return out;
}

// Repeated extensions (RFC 8446 section 4.2), records that carry nothing, and a second
// change_cipher_spec all end the handshake with a clear error and the right alert.
TEST(Client, HardenedAgainstAbusiveServers) {
  Bytes hrr(kHRR, kHRR + 32);
  Bytes alpn_h2 = {0, 3, 2, 'h', '2'};
  auto x25519 = std::pair<uint16_t, Bytes>{kExtKeyShare, Share(kGroupX25519, 32)};
  auto repeat = [](int n, const Bytes& rec) {
    Bytes out;
    for (int i = 0; i < n; i++) out.insert(out.end(), rec.begin(), rec.end());
    return out;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An empty EncryptedExtensions with its type and `zeros` bytes of padding.
  const Bytes ee_empty = HandshakeMsg(8, ExtBlock({}));
  auto padded = [&](size_t zeros) {
    Bytes m = ee_empty;
    m.push_back(kRecordHandshake);
    m.resize(m.size() + zeros, 0);
    return m;
  };
  struct Case {
    std::string name;
    std::function<Bytes(int, const Hello&)> reply;
    std::string error;
    int alert;
    bool firefox = false;  // the hello offers record_size_limit
    std::string server_name = "door.example";
    bool tls12_session = false;  // the hello offers a stored TLS 1.2 ticket (suite 0xC02B, with EMS)
  } cases[] = {
      {"server_name ack in EncryptedExtensions without a name sent",
       [&](int, const Hello& h) { return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtServerName, {}}}))}); },
       "tls: the server acknowledged a server name the hello did not send", kAlertUnsupportedExtension, false,
       "192.0.2.7"},
      {"server_name ack in a TLS 1.2 ServerHello without a name sent",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{kExtServerName, {}}}}, h); },
       "tls: the server acknowledged a server name the hello did not send", kAlertUnsupportedExtension, false, ""},
      {"TLS 1.2 ServerHello echoing the hello's session id",
       [&](int, const Hello& h) { return ServerHello({.session_id = h.session_id, .suite = 0xC02B}, h); },
       "tls: the server echoed a session ID it cannot know", kAlertIllegalParameter},
      // Padding is spelled as zeros after the real type, sealed as inner type 0.
      {"TLS 1.3 padding past 2^14 + 1 bytes",
       [&](int, const Hello& h) { return Flight13(h, {padded(kMaxPlaintext - ee_empty.size())}, 0); },
       "tls: oversized record received", kAlertRecordOverflow},
      {"TLS 1.3 padding up to 2^14 + 1 bytes",
       [&](int, const Hello& h) { return Flight13(h, {padded(kMaxPlaintext - 1 - ee_empty.size())}, 0); },
       "tls: the connection closed before the record was complete", -1},
      {"record_size_limit below 64",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtRecordSizeLimit, {0, 63}}}))});
       },
       "tls: the server's record_size_limit is below 64", kAlertIllegalParameter, true},
      {"malformed record_size_limit",
       [&](int, const Hello& h) { return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtRecordSizeLimit, {1}}}))}); },
       "tls: malformed record_size_limit", kAlertDecodeError, true},
      {"record_size_limit not offered",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtRecordSizeLimit, {0x40, 0x01}}}))});
       },
       "tls: the server sent an unexpected extension in EncryptedExtensions", kAlertUnsupportedExtension},
      {"key_share twice in ServerHello",
       [&](int, const Hello& h) { return ServerHello({.exts = {kTLS13, x25519, x25519}}, h); },
       "tls: the server sent extension 51 twice in ServerHello", kAlertIllegalParameter},
      {"supported_versions twice in HelloRetryRequest",
       [&](int, const Hello& h) {
         return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}, kTLS13}}, h);
       },
       "tls: the server sent extension 43 twice in HelloRetryRequest", kAlertIllegalParameter},
      {"cookie twice in HelloRetryRequest",
       [&](int, const Hello& h) {
         return ServerHello({.random = hrr, .exts = {kTLS13, {kExtCookie, {0, 1, 7}}, {kExtCookie, {0, 1, 8}}}}, h);
       },
       "tls: the server sent extension 44 twice in HelloRetryRequest", kAlertIllegalParameter},
      {"extended_master_secret twice in a TLS 1.2 ServerHello",
       [&](int, const Hello& h) {
         return ServerHello({.suite = 0xC02B, .exts = {{kExtExtendedMasterSecret, {}}, {kExtExtendedMasterSecret, {}}}}, h);
       },
       "tls: the server sent extension 23 twice in ServerHello", kAlertDecodeError},
      {"ALPN twice in EncryptedExtensions",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtALPN, alpn_h2}, {kExtALPN, alpn_h2}}))});
       },
       "tls: the server sent extension 16 twice in EncryptedExtensions", kAlertDecodeError},
      {"key_share in EncryptedExtensions",
       [&](int, const Hello& h) { return Flight13(h, {HandshakeMsg(8, ExtBlock({x25519}))}); },
       "tls: the server sent an unexpected extension in EncryptedExtensions", kAlertIllegalParameter},
      {"SCT twice in a certificate entry",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({})), CertificateWith({{kExtSCT, {1}}, {kExtSCT, {2}}})});
       },
       "tls: the server sent extension 18 twice in Certificate", kAlertIllegalParameter},
      {"unsolicited extension in a certificate entry",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({})), CertificateWith({{0x7777, {}}})});
       },
       "tls: the server sent an unexpected extension in Certificate", kAlertUnsupportedExtension},
      {"second change_cipher_spec",
       [&](int, const Hello& h) {
         return cat(Flight13(h, {}), Record(kRecordChangeCipherSpec, {1}));
       },
       "tls: unexpected change_cipher_spec", kAlertUnexpectedMessage},
      {"alert of an unknown level",
       [&](int, const Hello& h) { return cat(ServerHello({.suite = 0xC02B}, h), Record(kRecordAlert, {3, 40})); },
       "tls: unknown alert level", kAlertIllegalParameter},
      {"warning alerts without end in TLS 1.2",
       [&](int, const Hello& h) {
         return cat(ServerHello({.suite = 0xC02B}, h), repeat(kMaxWarningAlerts + 1, Record(kRecordAlert, {1, 100})));
       },
       "tls: more than 4 warning alerts in a row", kAlertUnexpectedMessage},
      {"HelloRetryRequest with a compression method",
       [&](int, const Hello& h) {
         return ServerHello({.random = hrr, .compression = 1, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
       },
       "tls: malformed HelloRetryRequest", kAlertDecodeError},
      {"TLS 1.3 ServerHello with a compression method",
       [&](int, const Hello& h) { return ServerHello({.compression = 1, .exts = {kTLS13, x25519}}, h); },
       "tls: the server selected a compression method", kAlertDecodeError},
      {"part of a message after HelloRetryRequest in its record",
       [&](int, const Hello& h) {
         Bytes rec = ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
         Bytes body(rec.begin() + 5, rec.end());
         body.insert(body.end(), {2, 0});
         return Record(kRecordHandshake, body);
       },
       "tls: handshake data after HelloRetryRequest", kAlertUnexpectedMessage},
      {"ServerHello after a retry with a legacy version other than TLS 1.2",
       [&](int n, const Hello& h) {
         if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}}}, h);
         return ServerHello({.version = 0x0305, .exts = {kTLS13, {kExtKeyShare, Share(kGroupSecp384r1, 97)}}}, h);
       },
       "tls: a TLS 1.3 ServerHello with a legacy version other than TLS 1.2", kAlertDecodeError},
      {"malformed encrypted_client_hello in HelloRetryRequest",
       [&](int, const Hello& h) {
         return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}, {kExtECH, Bytes(7, 1)}}},
                            h);
       },
       "tls: malformed ServerHello", kAlertDecodeError},
      // The answer to the GREASE offer is passed over: the retry goes on to the next hello.
      {"encrypted_client_hello confirmation in HelloRetryRequest",
       [&](int n, const Hello& h) {
         if (n == 0)
           return ServerHello(
               {.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp384r1)}, {kExtECH, Bytes(8, 1)}}}, h);
         return Record(kRecordAlert, {2, 40});
       },
       "remote error: tls: handshake failure", -1},
      {"JDK 11 downgrade random",
       [&](int, const Hello& h) {
         Bytes r(32, 0x42);
         const uint8_t jdk11[8] = {0xED, 0xBF, 0xB4, 0xA8, 0xC2, 0x47, 0x10, 0xFF};
         std::copy(jdk11, jdk11 + 8, r.begin() + 24);
         return ServerHello({.random = r, .suite = 0xC02B}, h);
       },
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox", kAlertIllegalParameter},
      {"session id of 33 bytes",
       [&](int, const Hello& h) { return ServerHello({.session_id = Bytes(33, 1), .suite = 0xC02B}, h); },
       "tls: malformed ServerHello", kAlertDecodeError},
      {"record of another version after the ServerHello",
       [&](int, const Hello& h) { return cat(ServerHello({.suite = 0xC02B}, h), Bytes{21, 3, 0xFF, 0, 2, 1, 100}); },
       "tls: a record of another version", kAlertProtocolVersion},
      {"TLS 1.3 leaf whose key usage excludes signing",
       [&](int, const Hello& h) { return Flight13(h, {ee_empty, Certificate13(MakeLeaf("keyAgreement").der)}); },
       "tls: the server certificate's key usage does not allow signing", kAlertBadCertificate},
      {"TLS 1.2 leaf whose key usage excludes signing",
       [&](int, const Hello& h) {
         return cat(ServerHello({.suite = 0xC02B}, h), Record(kRecordHandshake, Certificate12(MakeLeaf("keyEncipherment").der)));
       },
       "tls: the server certificate's key usage does not allow signing", kAlertBadCertificate},
      {"TLS 1.2 leaf whose key usage allows signing",
       [&](int, const Hello& h) {
         return cat(ServerHello({.suite = 0xC02B}, h), Record(kRecordHandshake, Certificate12(MakeLeaf("digitalSignature").der)));
       },
       "tls: the connection closed before the record was complete", -1},
      {"TLS 1.2 CertificateRequest with trailing data",
       [&](int, const Hello& h) {
         return cat(Flight12(h, MakeLeaf("")), Record(kRecordHandshake, HandshakeMsg(13, {1, 64, 0, 2, 4, 3, 0, 0, 9})));
       },
       "tls: malformed CertificateRequest", kAlertDecodeError},
      {"TLS 1.2 ServerHelloDone with a body",
       [&](int, const Hello& h) { return cat(Flight12(h, MakeLeaf("")), Record(kRecordHandshake, HandshakeMsg(14, {0}))); },
       "tls: malformed ServerHelloDone", kAlertDecodeError},
      {"part of a message after ServerHelloDone in its record",
       [&](int, const Hello& h) {
         Bytes body = HandshakeMsg(14, {});
         body.insert(body.end(), {4, 0});
         return cat(Flight12(h, MakeLeaf("")), Record(kRecordHandshake, body));
       },
       "tls: handshake data after ServerHelloDone", kAlertUnexpectedMessage},
      {"TLS 1.2 flight up to ServerHelloDone",
       [&](int, const Hello& h) { return cat(Flight12(h, MakeLeaf("")), Record(kRecordHandshake, HandshakeMsg(14, {}))); },
       "tls: the connection closed before the record was complete", -1},
      {"ALPN answer the hello did not offer",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtALPN, {0, 4, 3, 'f', 'o', 'o'}}}))});
       },
       "tls: the server selected an application protocol it was not offered", kAlertIllegalParameter},
      {"empty timestamp list in a TLS 1.2 ServerHello",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{kExtSCT, {0, 0}}}}, h); },
       "tls: malformed signed_certificate_timestamp list", kAlertDecodeError},
      {"empty timestamp in a certificate entry",
       [&](int, const Hello& h) {
         return Flight13(h, {ee_empty, CertificateWith({{kExtSCT, {0, 2, 0, 0}}})});
       },
       "tls: malformed signed_certificate_timestamp list", kAlertDecodeError},
      {"certificate status with trailing data in a certificate entry",
       [&](int, const Hello& h) {
         return Flight13(h, {ee_empty, CertificateWith({{kExtStatusRequest, {1, 0, 0, 1, 9, 0}}})});
       },
       "tls: malformed certificate status", kAlertDecodeError},
      {"TLS 1.2 CertificateStatus with trailing data",
       [&](int, const Hello& h) {
         return cat(cat(ServerHello({.suite = 0xC02B, .exts = {{kExtStatusRequest, {}}}}, h),
                        Record(kRecordHandshake, Certificate12(MakeLeaf("").der))),
                    Record(kRecordHandshake, HandshakeMsg(22, {1, 0, 0, 1, 9, 0})));
       },
       "tls: malformed certificate status", kAlertDecodeError},
      {"encrypted_client_hello in a TLS 1.2 ServerHello",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{kExtECH, {0, 0}}}}, h); },
       "tls: encrypted_client_hello in a TLS 1.2 ServerHello", kAlertUnsupportedExtension},
      {"malformed retry configs in EncryptedExtensions",
       [&](int, const Hello& h) {
         return Flight13(h, {HandshakeMsg(8, ExtBlock({{kExtECH, {0xBA, 0xDD, 0xEC, 0xCC}}}))});
       },
       "tls: malformed encrypted_client_hello retry configs", kAlertDecodeError},
      {"TLS 1.2 resumption with another cipher suite",
       [&](int, const Hello& h) {
         return ServerHello({.session_id = h.session_id, .suite = 0xC02F, .exts = {{kExtExtendedMasterSecret, {}}}}, h);
       },
       "tls: the server resumed the session with another cipher suite", kAlertIllegalParameter, false, "door.example",
       true},
      {"TLS 1.2 resumption without the session's extended master secret",
       [&](int, const Hello& h) { return ServerHello({.session_id = h.session_id, .suite = 0xC02B}, h); },
       "tls: the resumed session and the server disagree on the extended master secret", kAlertHandshakeFailure, false,
       "door.example", true},
      {"TLS 1.2 ticket promised and not sent",
       [&](int, const Hello& h) {
         return cat(cat(Flight12(h, MakeLeaf(""), {{kExtSessionTicket, {}}}), Record(kRecordHandshake, HandshakeMsg(14, {}))),
                    Record(kRecordChangeCipherSpec, {1}));
       },
       "tls: unexpected message, wanted NewSessionTicket", -1},  // the alert goes out sealed
      {"user_canceled warnings without end in TLS 1.3",
       [&](int, const Hello& h) { return Flight13(h, std::vector<Bytes>(kMaxWarningAlerts + 1, Bytes{1, 90}), kRecordAlert); },
       "tls: more than 4 warning alerts in a row", kAlertUnexpectedMessage},
      {"unknown inner record type",
       [&](int, const Hello& h) { return Flight13(h, {ee_empty}, 42); },
       "tls: unknown record type inside a protected record", kAlertUnexpectedMessage},
      // A repeat is a malformed block even when the type itself would be refused.
      {"unsolicited extension twice in EncryptedExtensions",
       [&](int, const Hello& h) { return Flight13(h, {HandshakeMsg(8, ExtBlock({{0xFFFF, {}}, {0xFFFF, {}}}))}); },
       "tls: the server sent extension 65535 twice in EncryptedExtensions", kAlertDecodeError},
      {"unsolicited extension twice in a TLS 1.2 ServerHello",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{0xFFFF, {}}, {0xFFFF, {}}}}, h); },
       "tls: the server sent extension 65535 twice in ServerHello", kAlertDecodeError},
      {"ec_point_formats without the uncompressed form",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{kExtECPointFormats, {1, 1}}}}, h); },
       "tls: the server cannot take uncompressed points", kAlertIllegalParameter},
      {"empty ec_point_formats",
       [&](int, const Hello& h) { return ServerHello({.suite = 0xC02B, .exts = {{kExtECPointFormats, {0}}}}, h); },
       "tls: malformed ec_point_formats", kAlertDecodeError},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    last_client_hs.clear();
    Scripted t(c.reply);
    Config cfg;
    cfg.spec = (c.firefox ? HelloFirefox148() : HelloChrome133()).value();
    cfg.server_name = c.server_name;
    cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
    if (c.tls12_session) {
      cfg.sessions = NewLRUSessionCache(1);
      cfg.spec.extensions.push_back(PreSharedKeyExtension{});
      SessionState st;
      st.version = kVersionTLS12;
      st.cipher_suite = 0xC02B;
      st.ticket = Bytes(40, 7);
      st.secret = Bytes(48, 1);
      st.extended_master_secret = true;
      st.lifetime_seconds = 3600;
      st.received = base::SystemClock().Monotonic();
      st.peer_certificates = {Bytes(10, 0x30)};
      cfg.sessions->Put(c.server_name, st);
    }
    Client client(t, cfg);
    auto st = client.Handshake();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(LastAlert(t.written), c.alert);
  }
}

// Up to the bound, records that carry nothing are passed over.
TEST(Client, AFewEmptyRecordsAreTolerated) {
  Scripted t([&](int, const Hello& h) {
    Bytes out = ServerHello({.suite = 0xC02B}, h);
    for (int i = 0; i < kMaxWarningAlerts; i++) {
      Bytes a = Record(kRecordAlert, {1, 100});
      out.insert(out.end(), a.begin(), a.end());
    }
    Bytes fatal = Record(kRecordAlert, {2, 40});
    out.insert(out.end(), fatal.begin(), fatal.end());
    return out;
  });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  Client client(t, cfg);
  auto st = client.Handshake();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remote error: tls: handshake failure");
}

// The sealing hook sees the finished hello with a zero session id and its inputs; what it
// writes is what goes out, in both hellos of a retry.
TEST(Client, SealHelloWritesTheSessionId) {
  Bytes hrr(kHRR, kHRR + 32);
  std::vector<Bytes> seen_hellos, sent_ids;
  std::vector<bool> retries;
  Bytes x25519_private;
  Scripted t([&](int n, const Hello& h) {
    sent_ids.push_back(h.session_id);
    if (n == 0) return ServerHello({.random = hrr, .exts = {kTLS13, {kExtKeyShare, U16(kGroupSecp256r1)}}}, h);
    return Record(kRecordAlert, {2, 40});
  });
  Config cfg;
  cfg.spec = HelloChrome133().value();
  cfg.server_name = "door.example";
  cfg.verify_peer = [](auto&, auto&) { return base::Error(); };
  cfg.seal_hello = [&](const Config::HelloSealInput& in) -> base::Status {
    seen_hellos.emplace_back(in.hello.begin(), in.hello.end());
    retries.push_back(in.retry);
    EXPECT_EQ(in.client_random.size(), 32u);
    EXPECT_EQ(in.session_id.size(), 32u);
    if (!in.retry) {
      x25519_private.assign(in.x25519_private.begin(), in.x25519_private.end());
      // The random is the hello's own.
      EXPECT_TRUE(std::equal(in.client_random.begin(), in.client_random.end(), in.hello.begin() + 6));
    }
    for (size_t i = 0; i < in.session_id.size(); i++) in.session_id[i] = uint8_t(i + (in.retry ? 100 : 1));
    return base::Ok();
  };
  Client client(t, cfg);
  ASSERT_FALSE(client.Handshake());
  ASSERT_EQ(seen_hellos.size(), 2u);
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
  ASSERT_EQ(x25519_private.size(), 32u);
  for (int k = 0; k < 2; k++) {
    const Bytes& m = seen_hellos[size_t(k)];
    ASSERT_GT(m.size(), 71u);
    EXPECT_EQ(m[38], 32);
    EXPECT_EQ(Bytes(m.begin() + 39, m.begin() + 71), Bytes(32, 0)) << k;
    Bytes want(32);
    for (size_t i = 0; i < 32; i++) want[i] = uint8_t(i + (k ? 100 : 1));
    EXPECT_EQ(sent_ids[size_t(k)], want);
  }
  // The standalone share's private key matches the X25519 public key the first hello sent.
  base::X25519Key priv{};
  std::copy(x25519_private.begin(), x25519_private.end(), priv.begin());
  auto pub = base::X25519PublicFromPrivate(priv);
  EXPECT_EQ(ClientX25519(seen_hellos[0]), Bytes(pub.begin(), pub.end()));

  // A failing hook ends the handshake before anything is sent.
  Scripted quiet([](int, const Hello&) { return Bytes{}; });
  cfg.seal_hello = [](const Config::HelloSealInput&) -> base::Status { return base::Fail(base::Error("seal: no key")); };
  Client refused(quiet, cfg);
  auto st = refused.Handshake();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "seal: no key");
  EXPECT_TRUE(quiet.written.empty());
}

}  // namespace
}  // namespace numir::tlsclient
