// One HTTP/1.1 exchange over a TLS connection of its own, bounded by a context: the request
// is written, the answer's head read, and the body read through the exchange itself.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/base/socket.h"
#include "internal/http1/http1.h"
#include "internal/ndial/ndial.h"

namespace numir::http1 {

// Reads and writes that fail after the context ended report the context's error. Closing
// (or destroying) it closes the socket and cancels the context, once.
class TLSExchange : public Stream, public base::http::Body {
 public:
  // raw is the socket under tls; the end of ctx closes it, which wakes a blocked read.
  TLSExchange(base::CancelableContext ctx, base::Conn raw, std::unique_ptr<ndial::Conn> tls);
  ~TLSExchange() override;

  // Body bytes once Start has read the head; 0 at the end of the body.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  base::Status Close() override;

  // Writes req and reads the answer's status and header fields.
  base::Result<base::http::Response> Start(const base::http::Request& req);

 private:
  // The bytes of the TLS stream underneath, for the reader.
  class rawStream : public Stream {
   public:
    explicit rawStream(TLSExchange& e) : e_(e) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override;
    base::Status Write(std::span<const uint8_t> data) override { return e_.Write(data); }

   private:
    TLSExchange& e_;
  };

  base::CancelableContext ctx_;
  base::Conn raw_;
  std::unique_ptr<ndial::Conn> tls_;
  base::AfterFuncStop stop_;
  std::unique_ptr<rawStream> stream_;
  std::unique_ptr<ResponseReader> reader_;
  std::once_flag closed_;
};

}  // namespace numir::http1
