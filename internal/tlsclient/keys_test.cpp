#include "internal/tlsclient/keys.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace numir::tlsclient {
namespace keys_test {

Bytes H(std::string_view hex) {
  std::string s;
  for (char c : hex)
    if (c != ' ' && c != '\n') s += c;
  auto r = base::HexDecode(s);
  EXPECT_TRUE(r.has_value()) << hex;
  return r.value_or(Bytes{});
}
std::string X(const Bytes& b) { return base::HexEncode(b); }

// RFC 8448 section 3, "Simple 1-RTT Handshake".
constexpr std::string_view kShared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
constexpr std::string_view kHelloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr std::string_view kServerFinishedHash = "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";

TEST(KeySchedule, RFC8448OneRTT) {
  const base::HashKind md = base::HashKind::kSha256;
  auto early = ExtractSecret(md, {}, {});
  ASSERT_TRUE(early);
  EXPECT_EQ(X(*early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  auto derived = DeriveSecret(md, *early, "derived", base::Hash(md, {}));
  ASSERT_TRUE(derived);
  EXPECT_EQ(X(*derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  auto hs = ExtractSecret(md, *derived, H(kShared));
  ASSERT_TRUE(hs);
  EXPECT_EQ(X(*hs), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");

  struct Case {
    std::string_view label, context, secret;
  } cases[] = {
      {"c hs traffic", kHelloHash, "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"},
      {"s hs traffic", kHelloHash, "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38"},
  };
  for (const auto& c : cases) {
    auto s = DeriveSecret(md, *hs, c.label, H(c.context));
    ASSERT_TRUE(s);
    EXPECT_EQ(X(*s), c.secret) << c.label;
  }
  auto d2 = DeriveSecret(md, *hs, "derived", base::Hash(md, {}));
  ASSERT_TRUE(d2);
  auto master = ExtractSecret(md, *d2, {});
  ASSERT_TRUE(master);
  EXPECT_EQ(X(*master), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  auto cap = DeriveSecret(md, *master, "c ap traffic", H(kServerFinishedHash));
  auto sap = DeriveSecret(md, *master, "s ap traffic", H(kServerFinishedHash));
  ASSERT_TRUE(cap && sap);
  EXPECT_EQ(X(*cap), "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(X(*sap), "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");

  // Traffic keys and the client's Finished.
  struct KeyCase {
    std::string_view secret, key, iv;
  } keys[] = {
      {"b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38", "3fce516009c21727d0f2e4e86ee403bc",
       "5d313eb2671276ee13000b30"},
      {"b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21", "dbfaa693d1762c5b666af5d950258d01",
       "5bd3c71b836e0b76bb73265f"},
      {"9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5", "17422dda596ed5d9acd890e3c63f5051",
       "5b78923dee08579033e523d9"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(X(HkdfExpandLabel(md, H(k.secret), "key", {}, 16).value()), k.key);
    EXPECT_EQ(X(HkdfExpandLabel(md, H(k.secret), "iv", {}, 12).value()), k.iv);
  }
  auto fk = HkdfExpandLabel(md, H("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21"), "finished",
                            {}, 32);
  ASSERT_TRUE(fk);
  EXPECT_EQ(X(*fk), "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
  EXPECT_EQ(X(base::Hmac(md, *fk, H(kServerFinishedHash))),
            "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");
}

Bytes Payload() {
  Bytes p;
  for (uint8_t i = 0; i < 50; i++) p.push_back(i);
  return p;
}

// The application-data and close_notify records of the same trace, both directions; the
// server's start at sequence 1 because its NewSessionTicket took 0.
TEST(RecordCipher, RFC8448Records) {
  const CipherSuite* suite = FindSuite(0x1301);
  ASSERT_NE(suite, nullptr);
  struct Case {
    std::string_view name, secret;
    uint64_t skip;
    uint8_t type;
    Bytes content;
    std::string_view record;
  } cases[] = {
      {"client data", "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5", 0, kRecordApplicationData,
       Payload(),
       "1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b62974e1f5a6292a2"
       "977014bd1e3deae63aeebb21694915e4"},
      {"client alert", "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5", 1, kRecordAlert, {1, 0},
       "1703030013c9872760655666b74d7ff1153efd6db6d0b0e3"},
      {"server data", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643", 1, kRecordApplicationData,
       Payload(),
       "17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59a8fcc49c4bf2e5f0a2"
       "1c0047c2abf332540dd032e167c2955d"},
      {"server alert", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643", 2, kRecordAlert, {1, 0},
       "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto seal = RecordCipher::FromSecret(suite, H(c.secret));
    auto open = RecordCipher::FromSecret(suite, H(c.secret));
    ASSERT_TRUE(seal && open);
    // Earlier records advance both sides; the published record must not open out of turn.
    Bytes published = H(c.record);
    for (uint64_t i = 0; i < c.skip; i++) {
      uint8_t t = kRecordApplicationData;
      EXPECT_FALSE(open->Open(t, ByteView(published).first(5), ByteView(published).subspan(5)));
      auto earlier = seal->Seal(kRecordHandshake, Bytes{1});
      ASSERT_TRUE(earlier);
      t = kRecordApplicationData;
      ASSERT_TRUE(open->Open(t, ByteView(*earlier).first(5), ByteView(*earlier).subspan(5)));
    }
    auto rec = seal->Seal(c.type, c.content);
    ASSERT_TRUE(rec);
    EXPECT_EQ(X(*rec), c.record);

    Bytes want = H(c.record);
    uint8_t type = want[0];
    auto back = open->Open(type, ByteView(want).first(5), ByteView(want).subspan(5));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(*back, c.content);
  }
}

TEST(RecordCipher, TamperedRecordIsRefused) {
  const CipherSuite* suite = FindSuite(0x1301);
  Bytes rec = H("1703030043a23f7054b62c94d0affafe8228ba55cbefacea42f914aa66bcab3f2b9819a8a5b46b395bd54a9a20441e2b62974e"
                "1f5a6292a2977014bd1e3deae63aeebb21694915e4");
  for (size_t at : {size_t(3), size_t(10), rec.size() - 1}) {
    Bytes bad = rec;
    bad[at] ^= 1;
    auto open = RecordCipher::FromSecret(suite, H("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
    uint8_t t = kRecordApplicationData;
    EXPECT_FALSE(open->Open(t, ByteView(bad).first(5), ByteView(bad).subspan(5))) << at;
  }
}

// TLS 1.2 records: sealed here, opened by a second instance, for every 1.2 AEAD; the GCM
// form carries the sequence number as its explicit nonce.
TEST(RecordCipher, TLS12RoundTrip) {
  for (uint16_t id : {0xC02B, 0xC030, 0xCCA9}) {
    const CipherSuite* s = FindSuite(id);
    Bytes key(s->key_len, 7), iv(s->iv_len, 9);
    auto a = RecordCipher::New(s, key, iv), b = RecordCipher::New(s, key, iv);
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 3; i++) {
      auto rec = a->Seal(kRecordApplicationData, Payload());
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->size(), 5 + Payload().size() + 16 + (s->iv_len == 4 ? 8 : 0));
      if (s->iv_len == 4) {
        EXPECT_EQ((*rec)[12], i);
      }
      uint8_t t = (*rec)[0];
      auto back = b->Open(t, ByteView(*rec).first(5), ByteView(*rec).subspan(5));
      ASSERT_TRUE(back) << id;
      EXPECT_EQ(*back, Payload());
    }
  }
}

// Records of the suites the RFC 8448 trace does not cover, sealed by python3-cryptography's
// AESGCM and ChaCha20Poly1305 with nonces and AAD built by hand: the TLS 1.3 SHA-384 suite
// from the secret 00..2f, and the TLS 1.2 AES-256-GCM (explicit nonce) and ChaCha20 forms
// from fixed keys. Two records each, so the second reuses the keyed context.
TEST(RecordCipher, IndependentRecordsPerSuite) {
  struct Case {
    uint16_t suite;
    std::string_view secret, key, iv;  // a secret for TLS 1.3, else key and iv
    std::string_view records[2];
  } cases[] = {
      {0x1302, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f", "",
       "",
       {"170303001f205213507a2196f7f4a73a949b2963820baf11584cae0f6905605c9ba9dce6",
        "170303001ff574159cab622d5b313fb5a9cc3e3aec4c5924f6d0260166e8ac1b7621bc67"}},
      {0xC030, "", "1111111111111111111111111111111111111111111111111111111111111111", "a1a2a3a4",
       {"170303002600000000000000004ae62bc717be09b81c0d8bd23dee83dc5cdbcc5422e8e9b636143715d70f",
        "1703030026000000000000000147dc929a785111a4cb6a863c8c2dde904f606fac862fbd4c2bb87fe31721"}},
      {0xCCA8, "", "2222222222222222222222222222222222222222222222222222222222222222", "b0b1b2b3b4b5b6b7b8b9babb",
       {"170303001ea114c128dca6c2cfbc1eb4cbeaa6bb3ce3035e36fd94fdfabd392167a2a2",
        "170303001e41c06e98d77c8d431fa10187d7195811f526c1da489b9c7a9faf79d04a18"}},
  };
  const std::string_view text = "hello, records";
  const Bytes content(text.begin(), text.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    const CipherSuite* suite = FindSuite(c.suite);
    ASSERT_NE(suite, nullptr);
    auto make = [&] {
      return c.secret.empty() ? RecordCipher::New(suite, H(c.key), H(c.iv)) : RecordCipher::FromSecret(suite, H(c.secret));
    };
    auto seal = make(), open = make();
    ASSERT_TRUE(seal && open);
    for (std::string_view want : c.records) {
      auto rec = seal->Seal(kRecordApplicationData, content);
      ASSERT_TRUE(rec);
      EXPECT_EQ(X(*rec), want);
      Bytes published = H(want);
      uint8_t type = published[0];
      auto back = open->Open(type, ByteView(published).first(5), ByteView(published).subspan(5));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(type, kRecordApplicationData);
      EXPECT_EQ(*back, content);
    }
    // A replayed record no longer opens: the sequence number moved on.
    Bytes first = H(c.records[0]);
    uint8_t type = first[0];
    auto replay = open->Open(type, ByteView(first).first(5), ByteView(first).subspan(5));
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message(), "tls: bad record MAC");
  }
}

// The PRF against an independent computation (P_SHA256 written out in Python's hmac).
TEST(KeySchedule, TLS12PRF) {
  auto out = Tls12PRF(base::HashKind::kSha256, H("9bbe436ba940f017b17652849a71db35"), "test label",
                      H("a0ba9f936cda311827a6f796ffd5198c"), 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(X(*out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def"
            "17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
}

TEST(KeyExchange, AgreesAndRefusesBadShares) {
  for (uint16_t g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) {
    auto a = GenerateKeyShare(g), b = GenerateKeyShare(g);
    ASSERT_TRUE(a && b);
    auto s1 = SharedSecret(*a, b->public_key), s2 = SharedSecret(*b, a->public_key);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);
    Bytes bad = b->public_key;
    bad.back() ^= 0x55;
    if (g != kGroupX25519) {
      EXPECT_FALSE(SharedSecret(*a, bad)) << g;  // off the curve
    }
    EXPECT_FALSE(SharedSecret(*a, ByteView(b->public_key).first(5))) << g;
  }
  auto x = GenerateKeyShare(kGroupX25519);
  EXPECT_FALSE(SharedSecret(*x, Bytes(32, 0)));  // low-order point
}

}  // namespace
}  // namespace numir::tlsclient
