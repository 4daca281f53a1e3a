// Parsed certificates, as OpenSSL's verifier sees them.
#pragma once

#include <openssl/x509.h>

#include <memory>

#include "internal/tlsclient/hello.h"

namespace numir::tlsclient {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate of exactly these DER bytes; null when they do not parse or trail.
X509Ptr ParseCert(const Bytes& der);

}  // namespace numir::tlsclient
