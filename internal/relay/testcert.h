// Test-only: a fresh self-signed certificate and its key, for pins and test servers.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "internal/base/crypto.h"

namespace numir::relay::relaytest {

struct TestCert {
  base::Bytes der;
  std::string certPEM;
  std::string keyPEM;
  base::Bytes certPin() const {
    auto s = base::Sha256(der);
    return base::Bytes(s.begin(), s.end());
  }
  base::Bytes spkiPin() const;
};

inline std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline TestCert MakeTestCert(const std::string& cn = "relay.test") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  TestCert c;
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  c.der.assign(der, der + n);
  OPENSSL_free(der);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  c.certPEM = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPEM = BioText(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

inline base::Bytes TestCert::spkiPin() const {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &out);
  auto s = base::Sha256(base::ByteView(out, static_cast<size_t>(n)));
  OPENSSL_free(out);
  X509_free(x);
  return base::Bytes(s.begin(), s.end());
}

}  // namespace numir::relay::relaytest
