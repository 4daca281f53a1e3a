#include "internal/base/kem.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::base {
namespace kem_test {

using testing::ErrIs;
using testing::IsOk;

Bytes Hex(const std::string& h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h.substr(0, 16);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

struct Vector {
  Bytes seed, public_key, entropy, ciphertext, secret;
};

std::vector<Vector> Vectors() {
  std::vector<Vector> out;
  for (const auto& f : testing::TabLines(testing::ReadTestdata("mlkem/ml_kem_768.txt"))) {
    if (f.size() != 5) {
      ADD_FAILURE() << "malformed vector line";
      continue;
    }
    out.push_back({Hex(f[0]), Hex(f[1]), Hex(f[2]), Hex(f[3]), Hex(f[4])});
  }
  EXPECT_EQ(out.size(), 3u);
  return out;
}

// FIPS 203 known answers: the key from its seed, the encapsulation from its entropy, and the
// decapsulation of that ciphertext by the key of the same seed.
TEST(MlKem768, KnownAnswers) {
  for (const Vector& v : Vectors()) {
    auto key = MlKem768Key::FromSeed(v.seed);
    ASSERT_THAT(key, IsOk());
    EXPECT_EQ(key->PublicKey(), v.public_key);
    auto enc = MlKem768EncapsulateWithEntropy(v.public_key, v.entropy);
    ASSERT_THAT(enc, IsOk());
    EXPECT_EQ(enc->ciphertext, v.ciphertext);
    EXPECT_EQ(enc->shared_secret, v.secret);
    auto ss = key->Decapsulate(v.ciphertext);
    ASSERT_THAT(ss, IsOk());
    EXPECT_EQ(*ss, v.secret);
  }
}

TEST(MlKem768, RandomRoundTripAndImplicitRejection) {
  auto key = MlKem768Key::Generate();
  ASSERT_THAT(key, IsOk());
  ASSERT_EQ(key->PublicKey().size(), kMlKem768PublicKeySize);
  auto enc = MlKem768Encapsulate(key->PublicKey());
  ASSERT_THAT(enc, IsOk());
  auto ss = key->Decapsulate(enc->ciphertext);
  ASSERT_THAT(ss, IsOk());
  EXPECT_EQ(*ss, enc->shared_secret);
  auto again = MlKem768Encapsulate(key->PublicKey());
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(again->shared_secret, enc->shared_secret);

  // A changed ciphertext decapsulates without error to an unrelated secret, the same one
  // every time.
  Bytes bad = enc->ciphertext;
  bad[100] ^= 1;
  auto r1 = key->Decapsulate(bad), r2 = key->Decapsulate(bad);
  ASSERT_THAT(r1, IsOk());
  ASSERT_THAT(r2, IsOk());
  EXPECT_NE(*r1, enc->shared_secret);
  EXPECT_EQ(*r1, *r2);
}

TEST(MlKem768, MalformedInputsRefused) {
  Vector v = Vectors().at(0);
  // The first coefficient set to q = 3329 (0xD01 in 12 bits): not reduced.
  Bytes unreduced = v.public_key;
  unreduced[0] = 0x01;
  unreduced[1] = (unreduced[1] & 0xF0) | 0x0D;
  EXPECT_THAT(MlKem768Encapsulate(unreduced), ErrIs(ErrCryptoKemKey));
  EXPECT_THAT(MlKem768Encapsulate(Bytes(v.public_key.begin(), v.public_key.end() - 1)), ErrIs(ErrCryptoKemKey));
  EXPECT_THAT(MlKem768EncapsulateWithEntropy(v.public_key, Bytes(31, 0)), ErrIs(ErrCryptoKeySize));
  EXPECT_THAT(MlKem768Key::FromSeed(Bytes(63, 0)), ErrIs(ErrCryptoKeySize));
  auto key = MlKem768Key::FromSeed(v.seed);
  ASSERT_THAT(key, IsOk());
  EXPECT_THAT(key->Decapsulate(Bytes(kMlKem768CiphertextSize - 1, 0)), ErrIs(ErrCryptoKemCiphertext));
}

}  // namespace
}  // namespace numir::base
