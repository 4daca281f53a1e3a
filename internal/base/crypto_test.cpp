/*
 * Checks the crypto wrappers against published vectors, values computed with other
 * implementations, and each other. Small helpers turn hex or text into bytes and bytes back into
 * hex, so the vectors stay readable and a mismatch prints as hex. Most tests walk a local table of
 * cases and assert that a Result holds a value before dereferencing it. One-shot results serve as
 * the reference for the incremental, reusable and in-place forms, which are run over the same
 * input. Refusals are checked by error identity, so a call that fails for a different reason does
 * not pass.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace numir::base {
namespace crypto_test {

// Decodes two digits per byte: "af" gives 10 << 4 | 15 = 0xaf. A bad digit records a failure and
// counts as 0. ADD_FAILURE is used because it does not return, whereas the ASSERT macros need a
// function returning void.
Bytes H(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit in fixture: " << c;
    return 0;
  };
  Bytes out;
  // The bound i + 1 < size keeps hex[i + 1] in range and makes the empty string decode to no
  // bytes, as the vector with an empty message needs.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

// Inverse of H for lowercase hex: 0x0b becomes "0b", the high nibble first and leading zeros kept.
// Expected strings in the tables must therefore be lowercase, because the comparison is on text.
std::string X(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes 0, 1, 2 and so on, wrapping after 255 because of the cast: Seq(300)[256] is 0 again.
// The longer AEAD messages below rely on that wrap, as they reach 703 bytes.
Bytes Seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

// The sample plaintext of RFC 8439, 114 bytes long. It spans one full 64-byte ChaCha20 block and
// 50 bytes of a second, so the vectors built on it cover a partial last block. Changing one
// character breaks the ChaCha20, ChaCha20-Poly1305 and XChaCha20-Poly1305 vectors.
const std::string kLadies =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// ---- hashes and MACs ----

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X(Sha256(c.input)), c.digest) << c.input;
    Sha256Hasher h;
    // One byte per call makes the hasher buffer partial blocks throughout. For the empty input the
    // loop does not run, so Sum is then taken from a hasher that has seen no Write.
    for (char ch : c.input) h.Write(std::string_view(&ch, 1));
    EXPECT_EQ(X(h.Sum()), c.digest) << c.input;
  }
}

// Takes a digest in the middle of a message and goes on writing. If Sum finalised the running
// state, the later "c" would not lead to the digest of "abc". After Reset the hasher must give the
// digest of no input, so nothing of "abc" may remain.
TEST(Sha256, SumLeavesStateRunningAndResetStartsOver) {
  Sha256Hasher h;
  h.Write("ab");
  EXPECT_EQ(X(h.Sum()), X(Sha256("ab")));
  h.Write("c");
  EXPECT_EQ(X(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Reset();
  EXPECT_EQ(X(h.Sum()), X(Sha256("")));
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), T("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {T("Jefe"), T("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Keys longer than the block are hashed first.
      {Bytes(131, 0xaa), T("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X(HmacSha256(c.key, c.data)), c.mac);
    HmacSha256Hasher h(c.key);
    // The message goes in as two halves, "Hi There" as 4 and 4 bytes, with a Sum in between. The
    // middle value must equal the one-shot MAC of the first half, and taking it must not change
    // the final MAC.
    h.Write(ByteView(c.data).first(c.data.size() / 2));
    EXPECT_EQ(X(h.Sum()), X(HmacSha256(c.key, ByteView(c.data).first(c.data.size() / 2))));
    h.Write(ByteView(c.data).subspan(c.data.size() / 2));
    EXPECT_EQ(X(h.Sum()), c.mac);
  }
}

// Runs extract and expand separately, then the combined call, and expects the same output from
// both routes. The 42-byte length needs two HMAC outputs, 32 bytes and then 10 of the second, so
// both the chaining from block to block and the final cut are covered.
TEST(Hkdf, Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    const char* prk;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), Seq(13), H("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(X(prk), c.prk);
    auto okm = HkdfSha256Expand(prk, c.info, c.len);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(X(*okm), c.okm);
    auto full = HkdfSha256(c.salt, c.ikm, c.info, c.len);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(X(*full), c.okm);
  }
}

TEST(Hkdf, LengthLimitsAndEmptyKey) {
  Bytes prk(32, 1);
  // HKDF numbers its output blocks with a single byte, starting at 1, so 255 blocks is the limit:
  // 255 * 32 = 8160 bytes pass, and 8161 would need block 256. A length of 0 is a success with an
  // empty result, not an error.
  auto max = HkdfSha256Expand(prk, {}, 255 * 32);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256Expand(prk, {}, 255 * 32 + 1).has_value());
  auto zero = HkdfSha256Expand(prk, {}, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());
  // An empty PRK and an empty IKM are allowed; values from CPython's hmac and from
  // python3-cryptography's HKDF.
  auto empty = HkdfSha256Expand({}, T("x"), 40);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(X(*empty), "ee2a9c0f86d1baecb6aee41ec7cc4b390f0fb6200c5901c817b81f2b0910a4509df27cd4a84e9909");
  auto no_ikm = HkdfSha256(T("salt"), {}, {}, 16);
  ASSERT_TRUE(no_ikm.has_value());
  EXPECT_EQ(X(*no_ikm), "3575f53d43a910da7c16d7ec27dce663");
}

// ---- hashes chosen at run time ----

// SHA-384 digests are FIPS 180-2's examples; HMAC-SHA-384 is RFC 4231's test cases 1, 2 and
// 6. The SHA-256 rows must agree with the fixed-size functions above.
TEST(HashKind, DigestsAndHmac) {
  struct Case {
    HashKind kind;
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {HashKind::kSha256, T("Jefe"), T("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashKind::kSha384, Bytes(20, 0x0b), T("Hi There"),
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {HashKind::kSha384, T("Jefe"), T("what do ya want for nothing?"),
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {HashKind::kSha384, Bytes(131, 0xaa), T("Test Using Larger Than Block-Size Key - Hash Key First"),
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const auto& c : cases) {
    // The output length follows the kind, 32 or 48 bytes, so a caller sizing buffers with HashSize
    // must get the same number back from Hmac.
    EXPECT_EQ(X(Hmac(c.kind, c.key, c.data)), c.mac);
    EXPECT_EQ(Hmac(c.kind, c.key, c.data).size(), HashSize(c.kind));
    // The fixed-size functions exist for SHA-256 alone, hence the branch. It ties the two
    // interfaces together, so a change to one that alters its bytes shows up even where no
    // published value is listed.
    if (c.kind == HashKind::kSha256) {
      EXPECT_EQ(X(Hmac(c.kind, c.key, c.data)), X(HmacSha256(c.key, c.data)));
      EXPECT_EQ(X(Hash(c.kind, c.data)), X(Sha256(c.data)));
    }
  }
  EXPECT_EQ(HashSize(HashKind::kSha256), 32u);
  EXPECT_EQ(HashSize(HashKind::kSha384), 48u);
  EXPECT_EQ(X(Hash(HashKind::kSha384, T("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(X(Hash(HashKind::kSha384, {})),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
}

// SHA-256: RFC 5869 test cases 1 to 3. SHA-384 has no published HKDF vectors: the rows are
// the same inputs computed with CPython's hmac and hashlib, writing out RFC 5869's two
// steps (extract = HMAC(salt or HashLen zeros, ikm); T(i) = HMAC(prk, T(i-1) || info || i)).
TEST(HashKind, Hkdf) {
  // The 80-byte inputs of RFC 5869 test case 2: ikm counts 00 to 4f, salt 60 to af and info b0 to
  // ff. The last info byte is 0xb0 + 0x4f = 0xff, so no value wraps.
  Bytes ikm2 = Seq(0x50), salt2(0x50), info2(0x50);
  for (size_t i = 0; i < 0x50; ++i) {
    salt2[i] = uint8_t(0x60 + i);
    info2[i] = uint8_t(0xb0 + i);
  }
  struct Case {
    HashKind kind;
    Bytes ikm, salt, info;
    // 82 bytes take three SHA-256 blocks (32 + 32 + 18) but two SHA-384 blocks (48 + 34), so the
    // same length exercises the chaining differently for the two kinds.
    size_t len;
    const char* prk;
    const char* okm;
  } cases[] = {
      {HashKind::kSha256, Bytes(22, 0x0b), Seq(13), H("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {HashKind::kSha256, ikm2, salt2, info2, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {HashKind::kSha256, Bytes(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {HashKind::kSha384, Bytes(22, 0x0b), Seq(13), H("f0f1f2f3f4f5f6f7f8f9"), 42,
       "704b39990779ce1dc548052c7dc39f303570dd13fb39f7acc564680bef80e8dec70ee9a7e1f3e293ef68eceb072a5ade",
       "9b5097a86038b805309076a44b3a9f38063e25b516dcbf369f394cfab43685f748b6457763e4f0204fc5"},
      {HashKind::kSha384, ikm2, salt2, info2, 82,
       "b319f6831dff9314efb643baa29263b30e4a8d779fe31e9c901efd7de737c85b62e676d4dc87b0895c6a7dc97b52cebb",
       "484ca052b8cc724fd1c4ec64d57b4e818c7e25a8e0f4569ed72a6a05fe0649eebf69f8d5c832856bf4e4fbc17967d54975324a94987f"
       "7f41835817d8994fdbd6f4c09c5500dca24a56222fea53d8967a8b2e"},
      {HashKind::kSha384, Bytes(22, 0x0b), {}, {}, 42,
       "10e40cf072a4c5626e43dd22c1cf727d4bb140975c9ad0cbc8e45b40068f8f0ba57cdb598af9dfa6963a96899af047e5",
       "c8c96e710f89b0d7990bca68bcdec8cf854062e54c73a7abc743fade9b242daacc1cea5670415b52849c"},
  };
  for (const auto& c : cases) {
    Bytes prk = HkdfExtract(c.kind, c.salt, c.ikm);
    EXPECT_EQ(X(prk), c.prk);
    // An absent salt and one of HashLen zeros are the same.
    if (c.salt.empty()) {
      // This holds because HMAC pads a key shorter than its block with zeros: no key at all and
      // HashSize zero bytes fill the block identically.
      EXPECT_EQ(X(HkdfExtract(c.kind, Bytes(HashSize(c.kind), 0), c.ikm)), c.prk);
    }
    auto okm = HkdfExpand(c.kind, prk, c.info, c.len);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(X(*okm), c.okm);
  }
  // The limits scale with the hash: 255 * 32 = 8160 bytes for SHA-256 and 255 * 48 = 12240 for
  // SHA-384. One byte more must be refused, and a length of 0 must succeed with nothing in it even
  // when info is present.
  for (HashKind kind : {HashKind::kSha256, HashKind::kSha384}) {
    Bytes prk(HashSize(kind), 1);
    auto max = HkdfExpand(kind, prk, {}, 255 * HashSize(kind));
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->size(), 255 * HashSize(kind));
    EXPECT_FALSE(HkdfExpand(kind, prk, {}, 255 * HashSize(kind) + 1).has_value());
    auto none = HkdfExpand(kind, prk, T("x"), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // An empty PRK is HMAC's empty key, the same as zeros.
    auto empty = HkdfExpand(kind, {}, T("x"), 40);
    auto zeros = HkdfExpand(kind, Bytes(HashSize(kind), 0), T("x"), 40);
    ASSERT_TRUE(empty.has_value() && zeros.has_value());
    EXPECT_EQ(*empty, *zeros);
  }
  // Pins the empty-key result to the same reference value the fixed-size HkdfSha256Expand is held
  // to above, so that the two could not drift together unnoticed.
  EXPECT_EQ(X(*HkdfExpand(HashKind::kSha256, {}, T("x"), 40)),
            "ee2a9c0f86d1baecb6aee41ec7cc4b390f0fb6200c5901c817b81f2b0910a4509df27cd4a84e9909");
}

// P_SHA256 and P_SHA384 as written out in CPython's hmac (A(i) = HMAC(secret, A(i-1));
// output = HMAC(secret, A(1) || label || seed) || ...); the SHA-384 row's inputs are those of
// a vector circulated among TLS implementers, and agree with it.
TEST(HashKind, Tls12Prf) {
  struct Case {
    HashKind kind;
    Bytes secret, seed;
    // Both lengths end 4 bytes into a fourth block: 100 = 3 * 32 + 4 and 148 = 3 * 48 + 4. The
    // cases thus cover several steps of the A(i) chain and a truncated last block.
    size_t len;
    const char* out;
  } cases[] = {
      {HashKind::kSha256, H("9bbe436ba940f017b17652849a71db35"), H("a0ba9f936cda311827a6f796ffd5198c"), 100,
       "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def"
       "17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
      {HashKind::kSha384, H("b80b733d6ceefcdc71566ea48e5567df"), H("cd665cf6a8447dd6ff8b27555edb7465"), 148,
       "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb400fed27"
       "00884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d31e2dec479e4"
       "f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
  };
  for (const auto& c : cases) {
    auto out = Tls12Prf(c.kind, c.secret, "test label", c.seed, c.len);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(X(*out), c.out);
    // A shorter output is a prefix of the longer one.
    auto part = Tls12Prf(c.kind, c.secret, "test label", c.seed, 12);
    ASSERT_TRUE(part.has_value());
    // 12 bytes are 24 hex digits, hence the substring length. 12 is also the size of the
    // verify_data that TLS 1.2 takes from this function for its Finished message.
    EXPECT_EQ(X(*part), std::string(c.out).substr(0, 24));
  }
}

// BLAKE2s-256 of "abc" is the example of RFC 7693 appendix B; the keyed values are from the
// reference KAT (key 00..1f, input 00..n-1) and from CPython's hashlib for other sizes.
TEST(Blake2s, UnkeyedAndKeyed) {
  EXPECT_EQ(X(Blake2s256(T("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(X(Blake2s256(Seq(200))), "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741");
  Blake2sHasher h;
  Bytes in = Seq(200);
  // BLAKE2s works on 64-byte blocks. The first write stops one byte short of a block and the
  // second crosses the boundary, so the hasher has to join bytes from two calls into one block and
  // still match the one-shot digest of all 200 bytes.
  h.Write(ByteView(in).first(63));
  h.Write(ByteView(in).subspan(63));
  EXPECT_EQ(X(h.Sum()), "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741");

  struct Case {
    // Input lengths 63, 64 and 65 sit around the 64-byte block. The last block is compressed with
    // a final flag, so an input that ends exactly on a boundary must not be flushed early. In
    // keyed mode the padded key forms a block of its own ahead of the data, which is why an empty
    // input still has a MAC that depends on the key.
    size_t key_len, in_len, out_len;
    const char* mac;
  } cases[] = {
      {32, 0, 32, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {32, 1, 32, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {32, 63, 32, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {32, 64, 32, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {32, 65, 32, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {32, 255, 32, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      {16, 0, 16, "af4e5d3bb230e9ff9096ca6f7c501f76"},
      {32, 0, 16, "9536f9b267655743dee97b8a670f9f53"},
      {16, 3, 16, "a63420ca605c6a6d122381a74bde7c9c"},
      {32, 100, 16, "0b67d33f8b859c3157fbabd9e6e47ed0"},
  };
  for (const auto& c : cases) {
    Bytes key = Seq(c.key_len), data = Seq(c.in_len);
    // The digest length is part of BLAKE2s's parameters, so a 16-byte MAC is not the front half of
    // the 32-byte one. For a 32-byte key and no input the table has 9536... for 16 bytes and
    // 48a8... for 32. Both wrappers therefore need their own rows.
    if (c.out_len == 16) {
      auto r = Blake2s128Keyed(key, data);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(X(*r), c.mac) << c.key_len << "/" << c.in_len;
    } else {
      auto r = Blake2s256Keyed(key, data);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(X(*r), c.mac) << c.key_len << "/" << c.in_len;
    }
  }
}

TEST(Blake2s, KeyedRefusesBadSizes) {
  // One byte larger than the longest digest, so that the 33-byte span used below still lies inside
  // the array.
  uint8_t out[33];
  // An empty key is an error and does not fall back to the unkeyed hash. The key limits are probed
  // at 0 and 33 bytes, just outside 1 to 32, and the output limits at the same two sizes, with the
  // other argument valid in each call.
  EXPECT_TRUE(Is(ErrorOf(Blake2sKeyed({}, T("x"), std::span(out, 16))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(Blake2sKeyed(Bytes(33, 1), T("x"), std::span(out, 16))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(Blake2sKeyed(Bytes(16, 1), T("x"), std::span(out, 33))), ErrCryptoBufferSize));
  EXPECT_TRUE(Is(ErrorOf(Blake2sKeyed(Bytes(16, 1), T("x"), std::span(out, 0))), ErrCryptoBufferSize));
}

// Reference values from CPython's hmac over hashlib.blake2s.
TEST(HmacBlake2s, KnownValues) {
  // Covers an empty key with empty data, a short key, and a 100-byte key. The last exceeds the
  // 64-byte block, so HMAC replaces it with its BLAKE2s digest before padding.
  struct Case {
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {T("key"), T("The quick brown fox jumps over the lazy dog"),
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {Bytes(100, 1), T("abc"), "ba784a3e7635de0f80e9605229d41f2adc1c43e6ebd38c866f5e192e04cad572"},
  };
  for (const auto& c : cases) EXPECT_EQ(X(HmacBlake2s(c.key, c.data)), c.mac);
}

// ---- Ed25519 ----

struct EdVector {
  // All four fields are hex and are decoded where they are used. msg may be empty, as in the first
  // vector, so a test that alters a message byte has to pick another one.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
// RFC 8032 section 7.1, tests 1-3.
const EdVector kEdVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
     "4655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
     "dc027beceea1ec40a"},
};

// Signs each message through three routes: the key pair, the bare 32-byte seed, and the 64-byte
// seed || public key. Ed25519 derives its nonce from the key and the message instead of drawing it
// at random, so all three must give the published signature exactly.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEdVectors) {
    Bytes seed = H(v.seed), msg = H(v.msg);
    auto kp = Ed25519KeyFromSeed(seed);
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(X(kp->public_key), v.pub);
    EXPECT_EQ(X(Ed25519Sign(*kp, msg)), v.sig);
    auto by_seed = Ed25519Sign(seed, msg);
    ASSERT_TRUE(by_seed.has_value());
    EXPECT_EQ(X(*by_seed), v.sig);
    auto priv = kp->PrivateKey();
    auto by_priv = Ed25519Sign(priv, msg);
    ASSERT_TRUE(by_priv.has_value());
    EXPECT_EQ(X(*by_priv), v.sig);
    EXPECT_TRUE(Ed25519Verify(H(v.pub), msg, H(v.sig)));
  }
}

TEST(Ed25519, VerifyRefuses) {
  // The third vector has a two-byte message. The first one's is empty, and flip(msg, 0) would then
  // index past the end.
  const auto& v = kEdVectors[2];
  Bytes pub = H(v.pub), msg = H(v.msg), sig = H(v.sig);
  // Takes its argument by value, so each table row gets an altered copy and the originals stay
  // intact for the next row.
  auto flip = [](Bytes b, size_t i) {
    b[i] ^= 1;
    return b;
  };
  // S + L: same signature value modulo the group order, but not canonical.
  auto plus_l = [](Bytes s) {
    // The group order in little-endian form, matching how S is stored in bytes 32 to 63 of a
    // signature.
    static const uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    // Adds byte by byte with carry. For this signature S begins 18 ff: 0x18 + 0xed = 0x105 stores
    // 05 and carries 1, then 0xff + 0xd3 + 1 = 0x1d3 stores d3 and carries 1. The top byte becomes
    // 0x0a + 0x10 = 0x1a, so the sum fits in 32 bytes and no carry is lost at the end.
    for (int i = 0; i < 32; ++i) {
      unsigned t = s[32 + i] + l[i] + carry;
      s[32 + i] = uint8_t(t);
      carry = t >> 8;
    }
    return s;
  };
  struct Case {
    const char* name;
    // Index 0 of a signature lies in R and index 40 in S, so the two halves are altered
    // separately. The size rows go one byte below and one above the valid lengths, and the name
    // tells which row failed.
    Bytes pub, msg, sig;
  } cases[] = {
      {"message changed", pub, flip(msg, 0), sig},
      {"R changed", pub, msg, flip(sig, 0)},
      {"S changed", pub, msg, flip(sig, 40)},
      {"other key", H(kEdVectors[0].pub), msg, sig},
      {"short key", Bytes(pub.begin(), pub.end() - 1), msg, sig},
      {"long key", [&] { Bytes b = pub; b.push_back(0); return b; }(), msg, sig},
      {"short signature", pub, msg, Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", pub, msg, [&] { Bytes b = sig; b.push_back(0); return b; }()},
      {"empty signature", pub, msg, {}},
      {"non-canonical S", pub, msg, plus_l(sig)},
      {"zero key and signature", Bytes(32, 0), msg, Bytes(64, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.name;
}

TEST(Ed25519, CheckPublicKeyRefusesSmallOrderAndNonCanonicalPoints) {
  // 30 bytes of ff. With one byte in front and one behind, an encoding is 32 bytes, little-endian.
  // The prime p = 2^255 - 19 is thus ed ff..ff 7f, ec in front means p - 1, and a last byte of ff
  // in place of 7f sets the sign bit that is stored above y.
  const std::string ff30(60, 'f');
  struct Case {
    // Among the small-order rows, y = 1 is the identity, y = p - 1 has order 2, the two encodings
    // with y = 0 have order 4, and the remaining four have order 8. Rows in these pairs differ in
    // the sign bit alone, 7a against fa in the last byte for example.
    std::string hex;
    const Error* want;  // nullptr: accepted
  } cases[] = {
      // The eight points of order 1, 2, 4 and 8.
      {"01" + std::string(62, '0'), &ErrCryptoSmallOrder},
      {"ec" + ff30 + "7f", &ErrCryptoSmallOrder},
      {std::string(64, '0'), &ErrCryptoSmallOrder},
      {std::string(62, '0') + "80", &ErrCryptoSmallOrder},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", &ErrCryptoSmallOrder},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", &ErrCryptoSmallOrder},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", &ErrCryptoSmallOrder},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", &ErrCryptoSmallOrder},
      // y >= p, with and without the sign bit: y = p and p + 1 alias two of the points above.
      {"ed" + ff30 + "7f", &ErrCryptoNonCanonical},
      {"ee" + ff30 + "7f", &ErrCryptoNonCanonical},
      {"ee" + ff30 + "ff", &ErrCryptoNonCanonical},
      {"ff" + ff30 + "7f", &ErrCryptoNonCanonical},
      {"ff" + ff30 + "ff", &ErrCryptoNonCanonical},
      // x = 0 written as negative.
      {"01" + std::string(60, '0') + "80", &ErrCryptoNonCanonical},
      {"ec" + ff30 + "ff", &ErrCryptoNonCanonical},
      // y = p - 2 is canonical (whether it is on the curve is for verification to find).
      {"eb" + ff30 + "7f", nullptr},
      {kEdVectors[0].pub, nullptr},
      {kEdVectors[2].pub, nullptr},
  };
  for (const auto& c : cases) {
    Status st = Ed25519CheckPublicKey(H(c.hex));
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.hex << ": " << st.error().message();
    } else {
      // The fatal assertion comes first because error() is meaningful only on a failed Status.
      ASSERT_FALSE(st) << c.hex;
      EXPECT_TRUE(Is(st.error(), *c.want)) << c.hex << ": " << st.error().message();
    }
  }
  // Lengths of 0, 31 and 33 must be reported as a size error, ahead of any judgement about the
  // point the bytes might encode.
  for (size_t n : {0, 31, 33}) {
    Status st = Ed25519CheckPublicKey(Bytes(n, 7));
    ASSERT_FALSE(st) << n;
    EXPECT_TRUE(Is(st.error(), ErrCryptoKeySize)) << n;
  }
}

// Besides the mismatched public half, the lengths 31 and 63 fall just short of the two accepted
// private key sizes, 32 and 64. A 33-byte seed is refused when the key pair is built, before any
// signing.
TEST(Ed25519, SignRefusesBadPrivateKeys) {
  auto kp = Ed25519KeyFromSeed(H(kEdVectors[0].seed));
  ASSERT_TRUE(kp.has_value());
  auto priv = kp->PrivateKey();
  priv[40] ^= 1;  // public half no longer matches the seed
  EXPECT_TRUE(Is(ErrorOf(Ed25519Sign(priv, T("m"))), ErrCryptoBadPrivateKey));
  EXPECT_TRUE(Is(ErrorOf(Ed25519Sign(Bytes(31, 1), T("m"))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(Ed25519Sign(Bytes(63, 1), T("m"))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(Ed25519KeyFromSeed(ByteView(Bytes(33, 1)))), ErrCryptoKeySize));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto a = Ed25519GenerateKey();
  auto b = Ed25519GenerateKey();
  // Two random 32-byte seeds coincide with a probability of 2^-256, so an equal pair means the
  // generator is not delivering randomness.
  EXPECT_NE(X(a.seed), X(b.seed));
  EXPECT_EQ(X(Ed25519PublicFromSeed(a.seed)), X(a.public_key));
  auto sig = Ed25519Sign(a, T("hello"));
  EXPECT_TRUE(Ed25519Verify(a.public_key, T("hello"), sig));
  // The same signature must fail under the other key, which shows that verification depends on the
  // key it is given.
  EXPECT_FALSE(Ed25519Verify(b.public_key, T("hello"), sig));
}

// ---- X25519 ----

X25519Key K(std::string_view hex) {
  // Starts as zeros, so a fixture that is too short leaves the rest defined. A wrong length is
  // recorded with EXPECT because ASSERT cannot be used in a function that returns a value, and the
  // copy below is capped at 32 bytes so that a long fixture cannot overrun the array.
  X25519Key k{};
  Bytes b = H(hex);
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

TEST(X25519, Rfc7748) {
  // Section 5.2, first vector: the scalar is used unclamped as given.
  auto out = X25519(K("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    K("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(X(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1.
  X25519Key alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  X25519Key bob = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(X(X25519PublicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(X(X25519PublicFromPrivate(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. Both must reach the
  // published secret, which also shows that X25519PublicFromPrivate and X25519 treat a private key
  // the same way.
  auto s1 = X25519(alice, X25519PublicFromPrivate(bob));
  auto s2 = X25519(bob, X25519PublicFromPrivate(alice));
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(X(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(X(*s2), X(*s1));
}

TEST(X25519, RefusesLowOrderPoints) {
  // A random scalar will do. Clamping clears the low three bits, which makes the scalar a multiple
  // of 8, and that sends a point of small order to the identity whatever the other bits are.
  X25519Key priv = X25519GenerateKey().private_key;
  // Points of small order on the curve or its twist, each of which forces an all-zero result.
  const char* low[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : low) EXPECT_TRUE(Is(ErrorOf(X25519(priv, K(p))), ErrCryptoLowOrder)) << p;
  // The span overload checks the two lengths separately: first a short private key with a valid
  // peer key, then a valid private key with a peer key one byte too long.
  EXPECT_TRUE(Is(ErrorOf(X25519(ByteView(Bytes(31, 1)), ByteView(Bytes(32, 9)))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(X25519(ByteView(Bytes(32, 1)), ByteView(Bytes(33, 9)))), ErrCryptoKeySize));
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  auto a = X25519GenerateKey();
  auto b = X25519GenerateKey();
  // Keys are little-endian, so byte 0 holds bits 0 to 7 and byte 31 holds bits 248 to 255. The
  // three masks test bits 0 to 2 clear, bit 255 clear and bit 254 set. Clamping such a key again
  // must change nothing.
  EXPECT_EQ(a.private_key[0] & 7, 0);
  EXPECT_EQ(a.private_key[31] & 0x80, 0);
  EXPECT_EQ(a.private_key[31] & 0x40, 0x40);
  EXPECT_EQ(X(X25519Clamp(a.private_key)), X(a.private_key));
  auto s1 = X25519(a.private_key, b.public_key);
  auto s2 = X25519(b.private_key, a.public_key);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(X(*s1), X(*s2));
}

// ---- ChaCha20, HChaCha20, AEADs ----

// ---- ECDH ----

TEST(Ecdh, AgreesAndRefusesBadPoints) {
  struct Case {
    EcdhCurve curve;
    // An uncompressed point is one tag byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97
    // and 1 + 2 * 66 = 133. A P-521 coordinate needs 66 bytes because 521 bits do not fit in 65.
    // The shared secret is a single coordinate, with the length fixed even if its leading bytes
    // are zero.
    size_t point_size, secret_size;
  } cases[] = {{EcdhCurve::kP256, 65, 32}, {EcdhCurve::kP384, 97, 48}, {EcdhCurve::kP521, 133, 66}};
  for (const auto& c : cases) {
    auto a = EcdhKey::Generate(c.curve), b = EcdhKey::Generate(c.curve);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->curve(), c.curve);
    ASSERT_EQ(a->PublicKey().size(), c.point_size);
    EXPECT_EQ(a->PublicKey()[0], 4);
    EXPECT_NE(a->PublicKey(), b->PublicKey());
    auto ab = a->Agree(b->PublicKey()), ba = b->Agree(a->PublicKey());
    ASSERT_TRUE(ab.has_value() && ba.has_value());
    EXPECT_EQ(ab->size(), c.secret_size);
    EXPECT_EQ(*ab, *ba);

    const Bytes& good = b->PublicKey();
    // For a given x only y and p - y are on the curve, so changing the last byte of Y leaves the
    // curve except with negligible probability. The length and the 04 tag stay valid, so this row
    // gets past format checks and tests the curve equation itself.
    Bytes off_curve = good;
    off_curve.back() ^= 0x55;
    // The same x with the sign of y, the compressed form libcrypto would otherwise accept.
    Bytes compressed(good.begin(), good.begin() + 1 + (c.point_size - 1) / 2);
    // The tag is 02 for an even y and 03 for an odd one, read from the last byte: 0x3d gives 2 + 1
    // = 3. The point itself is valid, so the refusal must rest on the form alone.
    compressed[0] = uint8_t(2 + (good.back() & 1));
    // A valid point of a different curve: P-384 when testing P-256, and P-256 otherwise. PublicKey
    // returns a reference into a temporary key, and the copy into other_curve is made before that
    // temporary is destroyed.
    Bytes other_curve = (c.curve == EcdhCurve::kP256 ? EcdhKey::Generate(EcdhCurve::kP384)
                                                     : EcdhKey::Generate(EcdhCurve::kP256))
                            ->PublicKey();
    // A single zero byte is the standard encoding of the point at infinity, which would give no
    // usable shared secret.
    Bytes infinity = {0};
    for (const Bytes& bad : {off_curve, compressed, Bytes(good.begin(), good.end() - 1),
                             other_curve, infinity, Bytes{}}) {
      EXPECT_TRUE(Is(ErrorOf(a->Agree(bad)), ErrCryptoInvalidPoint)) << X(bad);
    }
  }
}

TEST(ChaCha20, Rfc8439KeystreamXor) {
  Bytes key = Seq(32), nonce = H("000000000000004a00000000"), in = T(kLadies);
  Bytes out(in.size());
  ASSERT_TRUE(ChaCha20Xor(key, 1, nonce, in, out).has_value());
  EXPECT_EQ(X(out),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e"
            "65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40"
            "b8eedf2785e42874d");
  // In place, and back.
  ASSERT_TRUE(ChaCha20Xor(key, 1, nonce, out, out).has_value());
  // Encryption and decryption are the same xor, so a second run with the same key, counter and
  // nonce restores the text. Here in and out are the same buffer, which covers the exact aliasing
  // that the interface allows.
  EXPECT_EQ(out, in);
  EXPECT_TRUE(Is(ErrorOf(ChaCha20Xor(Seq(31), 1, nonce, in, out)), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(ChaCha20Xor(key, 1, Seq(8), in, out)), ErrCryptoNonceSize));
  EXPECT_TRUE(Is(ErrorOf(ChaCha20Xor(key, 1, nonce, in, std::span(out).first(3))), ErrCryptoBufferSize));
  // The last block of the counter space is usable; one byte further is not.
  Bytes block(64), two(65);
  // 64 bytes starting at counter 2^32 - 1 use exactly the last block. The 65th byte would need
  // counter 2^32, which does not fit in 32 bits; wrapping to 0 would reuse keystream, so the call
  // must refuse.
  EXPECT_TRUE(ChaCha20Xor(key, 0xffffffff, nonce, block, block).has_value());
  EXPECT_TRUE(Is(ErrorOf(ChaCha20Xor(key, 0xffffffff, nonce, two, two)), ErrCryptoCounterOverflow));
}

TEST(HChaCha20, DraftVector) {
  auto sub = HChaCha20(Seq(32), H("000000090000004a0000000031415927"));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(X(*sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// One published AEAD case. sealed is hex for the ciphertext with the 16-byte tag straight after
// it, the layout that the Seal functions return, so it can be compared in one piece.
struct AeadVector {
  const char* name;
  Bytes key, nonce, aad, plaintext;
  const char* sealed;  // ciphertext || tag
};

// ChaChaClassMatchesVector takes element 0 of this list, so further vectors belong after the first
// one.
std::vector<AeadVector> ChaChaVectors() {
  return {
      // RFC 8439 section 2.8.2.
      {"rfc8439", H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       H("070000004041424344454647"), H("50515253c0c1c2c3c4c5c6c7"), T(kLadies),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
       "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
       "d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
}

// p is 60 bytes, so its last 16-byte AES block holds only 12, and the 20 bytes of associated data
// also end in a partial block. Cases 4 and 16 share p, a and iv and differ in key length, 16
// against 32 bytes, from which AesGcmSeal has to pick the cipher.
std::vector<AeadVector> GcmVectors() {
  Bytes p = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  Bytes a = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes iv = H("cafebabefacedbaddecaf888");
  // The GCM specification's test cases 2, 4 and 16.
  return {
      {"gcm tc2", Bytes(16, 0), Bytes(12, 0), {}, Bytes(16, 0),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"gcm tc4", H("feffe9928665731c6d6a8f9467308308"), iv, a, p,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e091"
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"gcm tc16", H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), iv, a, p,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

// Uses the key, associated data and plaintext of the RFC 8439 vector with a 24-byte nonce.
// XChaCha20 feeds the first 16 nonce bytes to HChaCha20 for a subkey and the other 8 to the
// ordinary cipher, so this case depends on both parts being right.
std::vector<AeadVector> XChaChaVectors() {
  // draft-irtf-cfrg-xchacha appendix A.3.1.
  return {
      {"xchacha", H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       H("404142434445464748494a4b4c4d4e4f5051525354555657"), H("50515253c0c1c2c3c4c5c6c7"), T(kLadies),
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
       "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812"
       "f615c68b13b52e"
       "c0875924c1c7987947deafd8780acf49"},
  };
}

using SealFn = Result<Bytes> (*)(ByteView, ByteView, ByteView, ByteView);

// Takes seal and open as function pointers so that the three one-shot pairs share one set of
// checks. Default arguments do not carry over to a pointer type, hence the associated data is
// passed in each call. A failed ASSERT returns from this helper alone, and the caller's loop goes
// on with the next vector.
void CheckOneShot(const AeadVector& v, SealFn seal, SealFn open) {
  std::string want = v.sealed;
  auto sealed = seal(v.key, v.nonce, v.plaintext, v.aad);
  ASSERT_TRUE(sealed.has_value()) << v.name;
  EXPECT_EQ(X(*sealed), want) << v.name;
  auto opened = open(v.key, v.nonce, *sealed, v.aad);
  ASSERT_TRUE(opened.has_value()) << v.name;
  EXPECT_EQ(*opened, v.plaintext) << v.name;

  // Any change to ciphertext, tag, AAD or nonce fails authentication.
  Bytes bad = *sealed;
  bad[0] ^= 1;
  EXPECT_TRUE(Is(ErrorOf(open(v.key, v.nonce, bad, v.aad)), ErrCryptoOpen)) << v.name;
  // Starts again from the valid bytes, so that each attempt has a single fault and its refusal can
  // be put down to that fault.
  bad = *sealed;
  bad.back() ^= 0x80;
  EXPECT_TRUE(Is(ErrorOf(open(v.key, v.nonce, bad, v.aad)), ErrCryptoOpen)) << v.name;
  Bytes aad = v.aad;
  // Both ChaCha20-Poly1305 and GCM pad associated data with zeros to 16 bytes, so an appended zero
  // can leave the padded bytes unchanged: 12 bytes and 13 bytes both pad to the same 16 here. Only
  // the length that is authenticated along with the data tells them apart.
  aad.push_back(0);
  EXPECT_TRUE(Is(ErrorOf(open(v.key, v.nonce, *sealed, aad)), ErrCryptoOpen)) << v.name;
  Bytes nonce = v.nonce;
  nonce[nonce.size() - 1] ^= 1;
  EXPECT_TRUE(Is(ErrorOf(open(v.key, nonce, *sealed, v.aad)), ErrCryptoOpen)) << v.name;
  // 15 bytes cannot even hold a tag. This counts as a failed authentication, not as a size error,
  // so a caller has one error to handle for any unusable input.
  EXPECT_TRUE(Is(ErrorOf(open(v.key, v.nonce, ByteView(*sealed).first(15), v.aad)), ErrCryptoOpen)) << v.name;
  // 8 bytes is a wrong nonce length and 15 a wrong key length for all three ciphers, so these two
  // checks can be shared by every vector.
  EXPECT_TRUE(Is(ErrorOf(seal(v.key, ByteView(v.nonce).first(8), v.plaintext, v.aad)), ErrCryptoNonceSize));
  EXPECT_TRUE(Is(ErrorOf(seal(ByteView(v.key).first(15), v.nonce, v.plaintext, v.aad)), ErrCryptoKeySize));
}

TEST(Aead, PublishedVectorsOneShot) {
  for (const auto& v : ChaChaVectors()) CheckOneShot(v, ChaCha20Poly1305Seal, ChaCha20Poly1305Open);
  for (const auto& v : GcmVectors()) CheckOneShot(v, AesGcmSeal, AesGcmOpen);
  for (const auto& v : XChaChaVectors()) CheckOneShot(v, XChaCha20Poly1305Seal, XChaCha20Poly1305Open);
}

TEST(Aead, EmptyPlaintextAndAad) {
  Bytes key(32, 7), nonce(12, 1);
  auto sealed = ChaCha20Poly1305Seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed.has_value());
  // With nothing to encrypt, the output is the tag alone. Opening those 16 bytes must succeed with
  // an empty plaintext, which keeps an authentic empty message distinct from a failure.
  EXPECT_EQ(sealed->size(), kAeadTagSize);
  auto opened = ChaCha20Poly1305Open(key, nonce, *sealed, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// The reusable form must give the same bytes as the one-shot form across many calls with
// changing nonces, in place and not, and must recover after a failed open.
TEST(Aead, ReusableContextMatchesOneShotAndWorksInPlace) {
  struct Case {
    AeadKind kind;
    size_t key_len;
    SealFn seal;
  } cases[] = {
      {AeadKind::kChaCha20Poly1305, 32, ChaCha20Poly1305Seal},
      {AeadKind::kAes128Gcm, 16, AesGcmSeal},
      {AeadKind::kAes256Gcm, 32, AesGcmSeal},
  };
  for (const auto& c : cases) {
    Bytes key = Seq(c.key_len);
    auto aead = Aead::New(c.kind, key);
    ASSERT_TRUE(aead.has_value());
    // Message lengths run from 0 to 19 * 37 = 703 bytes, with the associated data left out
    // whenever the counter is divisible by 3. The mix of present and absent data shows whether
    // anything carries over from one call to the next in the shared context.
    for (uint32_t counter = 0; counter < 20; ++counter) {
      Bytes nonce(12, 0);
      nonce[4] = uint8_t(counter);
      Bytes msg = Seq(counter * 37);
      Bytes aad = Seq(counter % 3 == 0 ? 0 : 13);
      auto want = c.seal(key, nonce, msg, aad);
      ASSERT_TRUE(want.has_value());

      Bytes buf(msg.size() + Aead::kOverhead);
      std::copy(msg.begin(), msg.end(), buf.begin());
      // The plaintext is the front of buf and the output is all of buf, so the ciphertext replaces
      // the text and the tag lands in the 16 spare bytes at the end.
      auto n = aead->Seal(nonce, ByteView(buf).first(msg.size()), aad, buf);
      ASSERT_TRUE(n.has_value());
      ASSERT_EQ(*n, buf.size());
      EXPECT_EQ(buf, *want) << counter;

      // Runs for counters 1, 5, 9, 13 and 17. The message has at least 37 bytes there, so bad[0]
      // is ciphertext and not part of the tag. The successful Open right after uses the same
      // context.
      if (counter % 4 == 1) {
        Bytes bad = buf;
        bad[0] ^= 1;
        Bytes out(bad.size());
        EXPECT_TRUE(Is(ErrorOf(aead->Open(nonce, bad, aad, out)), ErrCryptoOpen));
        // The failed open leaves no unauthenticated plaintext behind.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + msg.size()), Bytes(msg.size(), 0));
      }
      auto m = aead->Open(nonce, buf, aad, buf);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *m), msg) << counter;
    }
    Bytes small(3);
    // 4 bytes of plaintext need 4 + 16 = 20 bytes of output, and opening 20 sealed bytes yields 4.
    // Both exceed the 3 bytes on offer, and the size is reported before authentication is
    // considered, since the zero-filled input carries no valid tag.
    EXPECT_TRUE(Is(ErrorOf(aead->Seal(Bytes(12, 0), Bytes(4, 0), {}, small)), ErrCryptoBufferSize));
    EXPECT_TRUE(Is(ErrorOf(aead->Open(Bytes(12, 0), Bytes(20, 0), {}, small)), ErrCryptoBufferSize));
    // Exactly the 20 bytes that this Seal needs, so the nonce length is the one thing wrong with
    // the call.
    Bytes big(20);
    EXPECT_TRUE(Is(ErrorOf(aead->Seal(Bytes(24, 0), Bytes(4, 0), {}, big)), ErrCryptoNonceSize));
  }
  // 32 bytes is a valid AES key length but not for this kind: here the kind fixes the key size,
  // whereas AesGcmSeal takes it from the key.
  EXPECT_TRUE(Is(ErrorOf(Aead::New(AeadKind::kAes128Gcm, Bytes(32, 0))), ErrCryptoKeySize));
  EXPECT_TRUE(Is(ErrorOf(ChaCha20Poly1305::New(Bytes(16, 0))), ErrCryptoKeySize));
}

TEST(Aead, ChaChaClassMatchesVector) {
  const auto v = ChaChaVectors()[0];
  auto c = ChaCha20Poly1305::New(v.key);
  ASSERT_TRUE(c.has_value());
  Bytes out(v.plaintext.size() + ChaCha20Poly1305::kOverhead);
  ASSERT_TRUE(c->Seal(v.nonce, v.plaintext, v.aad, out).has_value());
  EXPECT_EQ(X(out), v.sealed);
}

// The in-place forms give the general form's bytes at every length around the block and
// tag boundaries, touch nothing outside their room, and refuse a forged or short input
// without decrypting it.
TEST(Aead, ChaChaInPlaceMatchesGeneralForm) {
  // The guard strips lie outside the span handed to the calls, so a write beyond the promised room
  // shows up as a changed guard byte instead of going unnoticed.
  constexpr size_t kLead = ChaCha20Poly1305::kSealLead, kSlack = ChaCha20Poly1305::kSlack, kGuard = 32;
  Bytes key = RandomBytes(32);
  auto c = ChaCha20Poly1305::New(key);
  ASSERT_TRUE(c.has_value());
  // The open's calls change shape past 192, 448, 960, 1024 and 1472 bytes.
  const size_t lengths[] = {0,   1,   15,  16,  17,   47,   48,   63,   64,   65,   112,  127,  128, 192,
                            193, 448, 449, 960, 961, 1024, 1025, 1420, 1424, 1472, 1473, 1500, 8191, 65535};
  // Starts 16 below 2^64, so after 16 lengths the counter wraps to 0, which is well defined for
  // unsigned types. Nonces stay distinct over the 28 lengths while their upper bytes go from ff to
  // 00.
  uint64_t counter = 0xfffffffffffffff0u;  // the nonce's high bytes in use
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    Bytes nonce(12, 0);
    // Stores the counter little-endian in nonce bytes 4 to 11 and leaves the first four at zero.
    for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
    counter++;
    Bytes msg = RandomBytes(len);
    Bytes want(len + kAeadTagSize);
    ASSERT_TRUE(c->Seal(nonce, msg, {}, want).has_value());

    // Guard bytes on both sides; the lead starts as junk, which the seal must not depend on.
    Bytes room(kGuard + kLead + len + kAeadTagSize + kSlack + kGuard, 0x5a);
    // Without the guards the span is kLead + len + 16 + kSlack bytes, the exact minimum, so the
    // call gets no spare byte. The text starts at kLead, and the ciphertext must end up in the
    // same place.
    auto buf = std::span<uint8_t>(room).subspan(kGuard, room.size() - 2 * kGuard);
    std::copy(msg.begin(), msg.end(), buf.begin() + kLead);
    auto n = c->SealInPlace(nonce, buf, len);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, len + kAeadTagSize);
    EXPECT_EQ(X(buf.subspan(kLead, *n)), X(want));
    EXPECT_EQ(Bytes(room.begin(), room.begin() + kGuard), Bytes(kGuard, 0x5a));
    EXPECT_EQ(Bytes(room.end() - kGuard, room.end()), Bytes(kGuard, 0x5a));

    // Open the general form's output in a room of its own.
    Bytes oroom(kGuard + want.size() + kSlack + kGuard, 0xa5);
    auto obuf = std::span<uint8_t>(oroom).subspan(kGuard, want.size() + kSlack);
    std::copy(want.begin(), want.end(), obuf.begin());
    // With no text, offsets 0 and len would both name the first tag byte, so the pair of flips is
    // run for non-empty messages.
    if (len > 0) {
      // A flipped bit in the text, then in the tag: refused, the ciphertext as it was.
      for (size_t at : {size_t(0), len}) {
        obuf[at] ^= 0x10;
        // Taken after the flip and over the whole span, slack included, so the comparison shows
        // that a refused open writes nothing at all. The second xor below undoes the flip for the
        // next round.
        Bytes before(obuf.begin(), obuf.end());
        EXPECT_TRUE(Is(ErrorOf(c->OpenInPlace(nonce, obuf, want.size())), ErrCryptoOpen)) << at;
        EXPECT_EQ(Bytes(obuf.begin(), obuf.end()), before) << at;
        obuf[at] ^= 0x10;
      }
    }
    Bytes other = nonce;
    // Byte 11 is the last of the nonce, so this covers the end of the counter field. The buffer is
    // valid here and must still be refused.
    other[11] ^= 1;
    EXPECT_TRUE(Is(ErrorOf(c->OpenInPlace(other, obuf, want.size())), ErrCryptoOpen));
    // Runs on the same buffer as the refused attempts above and can succeed only if they left the
    // ciphertext and the tag as they were.
    auto m = c->OpenInPlace(nonce, obuf, want.size());
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(*m, len);
    EXPECT_EQ(Bytes(obuf.begin(), obuf.begin() + len), msg);
    EXPECT_EQ(Bytes(oroom.begin(), oroom.begin() + kGuard), Bytes(kGuard, 0xa5));
    EXPECT_EQ(Bytes(oroom.end() - kGuard, oroom.end()), Bytes(kGuard, 0xa5));

    // One byte less room than asked for is refused before anything is written.
    Bytes tight(kLead + len + kAeadTagSize + kSlack - 1, 0);
    // For len 64 the call needs 64 + 64 + 16 + 48 = 192 bytes and gets 191, so this pins the exact
    // boundary of the size check.
    EXPECT_TRUE(Is(ErrorOf(c->SealInPlace(nonce, tight, len)), ErrCryptoBufferSize));
    Bytes otight(want.begin(), want.end());
    // Keeps the sealed bytes and adds one byte less slack than needed. The message would
    // authenticate, so the shortage of room is the sole ground for refusal, and the sealed bytes
    // must come through unchanged.
    otight.resize(want.size() + kSlack - 1);
    EXPECT_TRUE(Is(ErrorOf(c->OpenInPlace(nonce, otight, want.size())), ErrCryptoBufferSize));
    EXPECT_EQ(Bytes(otight.begin(), otight.begin() + want.size()), want);
  }
  Bytes buf(kLead + 16 + kSlack);
  // A sealed length of 15 is less than a tag and must be refused before 16 is subtracted from it,
  // since size_t would wrap to a huge value. The error is the one for failed authentication, as in
  // the one-shot form.
  EXPECT_TRUE(Is(ErrorOf(c->OpenInPlace(Bytes(12, 0), buf, 15)), ErrCryptoOpen));
  // The buffer is large enough for both calls, so the 8-byte nonce is what they must report.
  EXPECT_TRUE(Is(ErrorOf(c->SealInPlace(Bytes(8, 0), buf, 0)), ErrCryptoNonceSize));
  EXPECT_TRUE(Is(ErrorOf(c->OpenInPlace(Bytes(8, 0), buf, 16)), ErrCryptoNonceSize));
}

// ---- helpers ----

TEST(CryptoHelpers, RandomAndConstantTimeEqual) {
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).empty());
  // Covers equal, different in the last byte, and prefix pairs. "abc" against "ab" must be unequal
  // although the common part matches, and two empty views count as equal.
  struct Case {
    Bytes x, y;
    bool eq;
  } cases[] = {
      {{}, {}, true}, {T("abc"), T("abc"), true}, {T("abc"), T("abd"), false}, {T("abc"), T("ab"), false},
      {{}, T("a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.x, c.y), c.eq) << X(c.x) << " " << X(c.y);
  Bytes z = T("secret");
  // Passes the vector as a span over its own storage, so the six bytes are overwritten in place
  // and the size stays 6.
  SecureZero(z);
  EXPECT_EQ(z, Bytes(6, 0));
}

}  // namespace
}  // namespace numir::base
