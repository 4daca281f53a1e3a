// The few facts of an X.509 certificate that pinning needs, read through OpenSSL.
#pragma once

#include "internal/base/crypto.h"
#include "internal/base/error.h"

namespace numir::base {

// The DER bytes of the certificate's SubjectPublicKeyInfo; an error when the DER does not
// parse as one certificate.
Result<Bytes> CertificateSPKI(ByteView der);

}  // namespace numir::base
