#include <gtest/gtest.h>

#include "internal/tlsclient/keys.h"

#ifdef NUMIR_HAVE_BROTLI_ENCODER
#include <brotli/encode.h>
#endif

namespace numir::tlsclient {
namespace certcomp_test {

TEST(CertificateCompression, UnknownAlgorithmsAreRefused) {
  for (uint16_t alg : {uint16_t(1), uint16_t(3), uint16_t(0xFFFF)}) {
    EXPECT_FALSE(CertificateCompressionAvailable(alg));
    EXPECT_FALSE(DecompressCertificate(alg, Bytes{1, 2, 3}, 10));
  }
}

#ifdef NUMIR_HAVE_BROTLI_ENCODER
// Compressed by the reference encoder; the stated size must match exactly.
TEST(CertificateCompression, Brotli) {
  Bytes body(3000);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 7 % 13);
  Bytes z(BrotliEncoderMaxCompressedSize(body.size()));
  size_t n = z.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                    body.data(), &n, z.data()));
  z.resize(n);
  auto got = DecompressCertificate(kCertCompressionBrotli, z, body.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body);
  EXPECT_FALSE(DecompressCertificate(kCertCompressionBrotli, z, body.size() - 1));
  EXPECT_FALSE(DecompressCertificate(kCertCompressionBrotli, z, body.size() + 1));
  EXPECT_FALSE(DecompressCertificate(kCertCompressionBrotli, z, kMaxCertificateMessage + 1));
  Bytes bad = z;
  bad[bad.size() / 2] ^= 0xFF;
  auto broken = DecompressCertificate(kCertCompressionBrotli, bad, body.size());
  if (broken) {
    EXPECT_NE(*broken, body);
  }
}
#endif

}  // namespace
}  // namespace numir::tlsclient
