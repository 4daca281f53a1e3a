/*
 * Carries one HTTP/1 request and its response over TLS, bounded by a context. Start sends the
 * request and reads the head; after that, Read yields body bytes, where before it gave plain TLS
 * data. When the context ends, a hook closes the raw socket, and an I/O call that fails then
 * reports the context's error.
 */
#include "internal/http1/exchange.h"

#include "internal/base/encoding.h"

namespace numir::http1 {

TLSExchange::TLSExchange(base::CancelableContext ctx, base::Conn raw, std::unique_ptr<ndial::Conn> tls)
    : ctx_(std::move(ctx)), raw_(std::move(raw)), tls_(std::move(tls)) {
  // The hook holds its own handle, so it never touches this object.
  base::Conn raw_copy = raw_;
  stop_ = base::AfterFunc(ctx_.ctx, [raw_copy]() mutable { (void)raw_copy.Close(); });
}

TLSExchange::~TLSExchange() { (void)Close(); }

base::Result<size_t> TLSExchange::Read(std::span<uint8_t> buf) {
  if (reader_ && reader_->Done()) return size_t{0};
  auto r = reader_ ? reader_->ReadBody(buf) : tls_->Read(buf);
  if (!r && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
  return r;
}

base::Status TLSExchange::Write(std::span<const uint8_t> data) {
  auto st = tls_->Write(data);
  if (!st && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
  return st;
}

base::Status TLSExchange::Close() {
  std::call_once(closed_, [&] {
    (void)stop_.Stop();  // whether it had fired changes nothing now
    (void)raw_.Close();  // the exchange is over either way
    ctx_.cancel();
  });
  return base::Ok();
}

// Goes straight to TLS, since the outer Read would call back into the reader.
base::Result<size_t> TLSExchange::rawStream::Read(std::span<uint8_t> buf) {
  auto r = e_.tls_->Read(buf);
  if (!r && e_.ctx_.ctx.IsDone()) return base::Fail(e_.ctx_.ctx.Err());
  return r;
}

base::Result<base::http::Response> TLSExchange::Start(const base::http::Request& req) {
  NUMIR_TRY(std::string bytes, WriteRequest(req));
  NUMIR_TRY_STATUS(Write(base::AsBytes(bytes)));
  stream_ = std::make_unique<rawStream>(*this);
  reader_ = std::make_unique<ResponseReader>(*stream_);
  auto head = reader_->ReadHeader();
  if (!head && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
  return head;
}

}  // namespace numir::http1
