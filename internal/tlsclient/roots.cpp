#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/tlsclient/certs.h"
#include "internal/tlsclient/client.h"

namespace numir::tlsclient {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

// A root pool is an OpenSSL store: chain verification runs on OpenSSL's own verifier.

RootPool::RootPool() : store_(X509_STORE_new()) {}
RootPool::~RootPool() { X509_STORE_free(store_); }

Status RootPool::AddPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  size_t added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, x) == 1) added++;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return Fail(Error("tls: no certificate in the PEM text"));
  return Ok();
}

Status RootPool::AddDER(std::span<const uint8_t> der) {
  X509Ptr x = ParseCert(Bytes(der.begin(), der.end()));
  if (!x) return Fail(Error("tls: the root certificate does not parse"));
  if (X509_STORE_add_cert(store_, x.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: the root certificate was not added"));
  }
  return Ok();
}

size_t RootPool::size() const {
  size_t n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); i++)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) n++;
  return n;
}

}  // namespace numir::tlsclient
