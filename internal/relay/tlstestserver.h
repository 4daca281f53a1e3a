// Test-only, host only: a loopback TLS server over OpenSSL's libssl with a self-signed
// certificate, TLS 1.3 or 1.2, a chosen ALPN answer and a record of what each client
// offered. Each accepted connection is handed, after its handshake, to a session function.
// Blocking POSIX sockets: one thread per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/relay.h"
#include "internal/relay/testcert.h"

namespace numir::relay::relaytest {

// One accepted TLS connection as a relay Stream (deadlines are not needed by the servers).
class SSLStream : public Stream {
 public:
  SSLStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) return size_t(n);
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
    return base::Fail(base::NewError("tls read failed"));
  }
  base::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(wmu_);
    size_t off = 0;
    while (off < data.size()) {
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (n <= 0) return base::Fail(base::NewError("tls write failed"));
      off += size_t(n);
    }
    return base::Ok();
  }
  base::Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }
  void SetDeadline(base::IODeadline) override {}
  void SetReadDeadline(base::IODeadline) override {}
  void SetWriteDeadline(base::IODeadline) override {}

 private:
  SSL* ssl_;
  int fd_;
  std::mutex wmu_;
};

struct TLSServerOptions {
  TestCert cert = MakeTestCert();
  int minVersion = TLS1_3_VERSION;
  int maxVersion = TLS1_3_VERSION;
  // The protocol to select when the client offers it; empty selects none.
  std::string alpn;
  // Runs after each handshake; the connection closes when it returns.
  std::function<void(Stream&)> session;
  // No TLS at all: the backend behind a TLS-terminating proxy.
  bool plain = false;
  // Listen address (IPv4), loopback by default; port 0 picks a free one.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

// A plain accepted socket as a Stream.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::NewError("read failed"));
    return size_t(n);
  }
  base::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(wmu_);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return base::Fail(base::NewError("write failed"));
      off += size_t(n);
    }
    return base::Ok();
  }
  base::Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }
  void SetDeadline(base::IODeadline) override {}
  void SetReadDeadline(base::IODeadline) override {}
  void SetWriteDeadline(base::IODeadline) override {}

 private:
  int fd_;
  std::mutex wmu_;
};

class TLSServer {
 public:
  explicit TLSServer(TLSServerOptions o) : o_(std::move(o)) {
    // libssl writes with write(2): a client that hung up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, o_.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, o_.maxVersion);
    BIO* cb = BIO_new_mem_buf(o_.cert.certPEM.data(), static_cast<int>(o_.cert.certPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(o_.cert.keyPEM.data(), static_cast<int>(o_.cert.keyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    SSL_CTX_set_alpn_select_cb(ctx_, &TLSServer::SelectALPN, this);
    SSL_CTX_set_tlsext_servername_callback(ctx_, &TLSServer::OnSNI);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);

    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
    a.sin_port = htons(o_.port);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~TLSServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }
  std::string Addr() const { return o_.host + ":" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  const TestCert& Cert() const { return o_.cert; }
  // What clients offered, one entry per handshake attempt.
  std::vector<std::string> SNIs() {
    std::lock_guard lk(mu_);
    return snis_;
  }
  std::vector<std::vector<std::string>> Offers() {
    std::lock_guard lk(mu_);
    return offers_;
  }
  int Handshakes() const { return handshakes_.load(); }

 private:
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<TLSServer*>(arg);
    std::vector<std::string> offered;
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
      i += n + 1;
    }
    {
      std::lock_guard lk(self->mu_);
      self->offers_.push_back(offered);
    }
    if (self->o_.alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (std::string(reinterpret_cast<const char*>(in + i + 1), n) == self->o_.alpn) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += n + 1;
    }
    // Chosen even though not offered: a server that insists.
    *out = reinterpret_cast<const unsigned char*>(self->o_.alpn.data());
    *outlen = static_cast<unsigned char>(self->o_.alpn.size());
    return SSL_TLSEXT_ERR_OK;
  }
  static int OnSNI(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TLSServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lk(self->mu_);
    self->snis_.push_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
  }
  void loop() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        if (o_.plain) {
          FdStream s(fd);
          ++handshakes_;
          if (o_.session) o_.session(s);
          ::shutdown(fd, SHUT_RDWR);
          std::lock_guard lk2(mu_);
          fds_.remove(fd);
          ::close(fd);
          return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          ++handshakes_;
          SSLStream s(ssl, fd);
          if (o_.session) o_.session(s);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard lk2(mu_);
        fds_.remove(fd);
        ::close(fd);
      });
    }
  }

  TLSServerOptions o_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<int> fds_;
  std::list<std::thread> workers_;
  std::vector<std::string> snis_;
  std::vector<std::vector<std::string>> offers_;
  std::atomic<int> handshakes_{0};
};

}  // namespace numir::relay::relaytest
