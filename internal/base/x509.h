// The few facts of an X.509 certificate that pinning needs: its SubjectPublicKeyInfo and
// its validity window.
#pragma once

#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"

namespace numir::base {

inline const Error ErrCertParse = NewError("x509: certificate does not parse");

struct CertFacts {
  Bytes spki;  // DER of the SubjectPublicKeyInfo
  Time not_before;
  Time not_after;
};

// One DER certificate with nothing after it.
Result<CertFacts> ParseCertFacts(ByteView der);

}  // namespace numir::base
