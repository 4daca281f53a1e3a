// The engine's REALITY client: a TLS 1.3 stream to the server whose hello carries our sealed
// session id, and which is the server only when its certificate is signed with the key the
// two of us share. Any other certificate is the real site's.
#pragma once

#include <atomic>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/tlsclient/client.h"
#include "transports/xray/xengine/bytestream.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

// The TCP connection under the TLS client.
class ConnTransport : public tlsclient::Transport {
 public:
  explicit ConnTransport(base::Conn c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> d) override { return c_.Write(d); }
  base::Conn& conn() { return c_; }

 private:
  base::Conn c_;
};

class RealityStream : public ByteStream {
 public:
  // The clock stamps the hello.
  RealityStream(base::Conn tcp, const RealitySettings& reality, base::Clock& clock);
  ~RealityStream() override;

  // The handshake, ended by the context. ErrNotAuthentic when the certificate is not ours: the
  // stream is then the site's, for a visitor (the spider) to use.
  base::Status Handshake(const base::Context& ctx);

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return tls_->Read(buf); }
  base::Status Write(std::span<const uint8_t> d) override { return tls_->Write(d); }
  void Close() override;
  std::string Alpn() const override { return tls_ ? tls_->alpn() : ""; }
  bool Gathers() const override { return true; }

 private:
  base::Status Seal(const tlsclient::Config::HelloSealInput& in);

  ConnTransport t_;
  RealitySettings reality_;
  base::Clock& clock_;
  std::unique_ptr<tlsclient::Client> tls_;
  // Set by Seal, read by the certificate check; both run inside Handshake.
  base::Bytes auth_key_;
  bool verified_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace numir::xengine::detail
