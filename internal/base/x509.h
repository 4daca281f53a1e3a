// What a pin check needs of an X.509 certificate: the DER of its SubjectPublicKeyInfo and
// its validity window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::base {

inline const Error ErrCertificateParse = NewError("x509: the certificate does not parse");

struct CertificateFacts {
  std::vector<uint8_t> spki;  // DER of SubjectPublicKeyInfo
  Time not_before;
  Time not_after;
};

// One DER certificate, nothing after it.
Result<CertificateFacts> ParseCertificateFacts(std::span<const uint8_t> der);

}  // namespace numir::base
