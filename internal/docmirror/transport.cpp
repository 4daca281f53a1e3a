// The mirror's HTTPS client. Connections are never reused, so every request goes through
// the dialling with its literal fallbacks.
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/docmirror/docmirror.h"
#include "internal/http1/http1.h"

namespace numir::docmirror {

namespace {

// One exchange's connection and the reader of its answer; closing it ends the exchange.
class exchange : public http1::Stream, public base::http::Body {
 public:
  exchange(base::CancelableContext ctx, base::Conn raw, std::unique_ptr<ndial::Conn> tls)
      : ctx_(std::move(ctx)), raw_(std::move(raw)), tls_(std::move(tls)) {
    // The request's deadline or cancellation closes the socket, which wakes a blocked read.
    base::Conn raw_copy = raw_;
    stop_ = base::AfterFunc(ctx_.ctx, [raw_copy]() mutable { (void)raw_copy.Close(); });
  }
  ~exchange() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (reader_ && reader_->Done()) return size_t{0};
    auto r = reader_ ? reader_->ReadBody(buf) : tls_->Read(buf);
    if (!r && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
    return r;
  }
  base::Status Write(std::span<const uint8_t> data) override {
    auto st = tls_->Write(data);
    if (!st && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
    return st;
  }
  base::Status Close() override {
    std::call_once(closed_, [&] {
      (void)stop_.Stop();
      (void)raw_.Close();
      ctx_.cancel();
    });
    return base::Ok();
  }

  // Bytes of the stream underneath, for the reader.
  class raw_stream : public http1::Stream {
   public:
    explicit raw_stream(exchange& e) : e_(e) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      auto r = e_.tls_->Read(buf);
      if (!r && e_.ctx_.ctx.IsDone()) return base::Fail(e_.ctx_.ctx.Err());
      return r;
    }
    base::Status Write(std::span<const uint8_t> data) override { return e_.Write(data); }

   private:
    exchange& e_;
  };

  base::Result<base::http::Response> Start(const base::http::Request& req) {
    NUMIR_TRY(std::string bytes, http1::WriteRequest(req));
    NUMIR_TRY_STATUS(Write(base::AsBytes(bytes)));
    stream_ = std::make_unique<raw_stream>(*this);
    reader_ = std::make_unique<http1::ResponseReader>(*stream_);
    auto head = reader_->ReadHeader();
    if (!head && ctx_.ctx.IsDone()) return base::Fail(ctx_.ctx.Err());
    return head;
  }

 private:
  base::CancelableContext ctx_;
  base::Conn raw_;
  std::unique_ptr<ndial::Conn> tls_;
  base::AfterFuncStop stop_;
  std::unique_ptr<raw_stream> stream_;
  std::unique_ptr<http1::ResponseReader> reader_;
  std::once_flag closed_;
};

class mirrorClient : public base::http::RoundTripper {
 public:
  explicit mirrorClient(Mirror m) : m_(std::move(m)) {}

  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    if (!req.url) return base::Fail(base::NewError("docmirror: a request without a URL"));
    std::string address = req.url->host;
    if (!base::SplitHostPort(address)) address = base::JoinHostPort(address, "443");
    auto ctx = base::WithTimeout(req.Ctx(), m_.timeout());
    base::Conn raw;
    auto tls = m_.dialTLS(ctx.ctx, address, &raw);
    if (!tls) {
      ctx.cancel();
      return base::Fail(tls.error());
    }
    auto ex = std::make_shared<exchange>(ctx, raw, std::move(*tls));
    auto resp = ex->Start(req);
    if (!resp) {
      (void)ex->Close();
      return base::Fail(resp.error());
    }
    resp->stream = ex;
    return resp;
  }

 private:
  Mirror m_;
};

}  // namespace

std::shared_ptr<base::http::RoundTripper> build(const Mirror& m) {
  Mirror copy = m;
  copy.Transport = nullptr;
  copy.lazy_ = std::make_shared<Mirror::Lazy>();  // the client must not keep itself alive
  return std::make_shared<mirrorClient>(std::move(copy));
}

}  // namespace numir::docmirror
