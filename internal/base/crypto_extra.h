// HMAC-SHA512 and the Ed25519 key and signature of an X.509 certificate.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/crypto.h"

namespace numir::base {

using Sha512Digest = std::array<uint8_t, 64>;
Sha512Digest HmacSha512(ByteView key, ByteView data);

inline const Error ErrCertNotEd25519 = NewError("crypto: certificate key is not Ed25519");

// The raw Ed25519 public key of a DER certificate and the bytes of its signature field.
struct CertEd25519 {
  Bytes public_key;
  Bytes signature;
};
// ErrCertNotEd25519 for a well-formed certificate with another key type.
Result<CertEd25519> CertificateEd25519(ByteView der);

}  // namespace numir::base
