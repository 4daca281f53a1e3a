// The update requests' HTTPS client: TLS with the chain and the host name checked against
// the given roots (the system's by default), one connection per request, HTTP/1.1 answers
// read through the shared framing.
#include <mutex>

#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/http1/http1.h"
#include "internal/ndial/ndial.h"
#include "internal/winupdate/https_internal.h"

namespace numir::winupdate {

namespace {

inline constexpr base::Duration kConnectTimeout = 30 * base::Second;

class updateExchange : public http1::Stream, public base::http::Body {
 public:
  updateExchange(base::CancelableContext ctx, base::Conn raw, std::unique_ptr<ndial::Conn> tls)
      : ctx_(std::move(ctx)), raw_(std::move(raw)), tls_(std::move(tls)) {
    // The request's end closes the socket, which wakes a blocked read.
    base::Conn raw_copy = raw_;
    stop_ = base::AfterFunc(ctx_.ctx, [raw_copy]() mutable { (void)raw_copy.Close(); });
  }
  ~updateExchange() override { (void)Close(); }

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
      (void)stop_.Stop();  // whether it had fired changes nothing now
      (void)raw_.Close();  // the exchange is over either way
      ctx_.cancel();
    });
    return base::Ok();
  }

  class rawStream : public http1::Stream {
   public:
    explicit rawStream(updateExchange& e) : e_(e) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      auto r = e_.tls_->Read(buf);
      if (!r && e_.ctx_.ctx.IsDone()) return base::Fail(e_.ctx_.ctx.Err());
      return r;
    }
    base::Status Write(std::span<const uint8_t> data) override { return e_.Write(data); }

   private:
    updateExchange& e_;
  };

  base::Result<base::http::Response> Start(const base::http::Request& req) {
    NUMIR_TRY(std::string bytes, http1::WriteRequest(req));
    NUMIR_TRY_STATUS(Write(base::AsBytes(bytes)));
    stream_ = std::make_unique<rawStream>(*this);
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
  std::unique_ptr<rawStream> stream_;
  std::unique_ptr<http1::ResponseReader> reader_;
  std::once_flag closed_;
};

class httpsTransport : public base::http::RoundTripper {
 public:
  explicit httpsTransport(HTTPSOptions o) : o_(std::move(o)) {}

  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override {
    if (!req.url) return base::Fail(base::NewError("winupdate: a request without a URL"));
    std::string address = req.url->host;
    std::string host = address;
    if (auto hp = base::SplitHostPort(address); hp) {
      host = hp->host;
      if (hp->port.empty()) address = base::JoinHostPort(host, "443");
    } else {
      address = base::JoinHostPort(address, "443");
    }
    if (!o_.ConnectTo.empty()) address = o_.ConnectTo;
    auto ctx = base::WithCancel(req.Ctx());
    auto dial_ctx = base::WithTimeout(ctx.ctx, kConnectTimeout);
    auto conn = base::Dial(dial_ctx.ctx, "tcp", address);
    if (!conn) {
      dial_ctx.cancel();
      ctx.cancel();
      return base::Fail(conn.error());
    }
    ndial::Options o;
    o.Profile = "chrome_2609";
    o.ServerName = host;
    o.ALPN = {"http/1.1"};
    o.Speaks = {"http/1.1"};
    o.VerifyChain = true;
    o.Roots = o_.Roots;  // absent: the system's roots
    o.MinVersion = 0x0303;
    auto tls = ndial::Handshake(dial_ctx.ctx, *conn, std::move(o));
    dial_ctx.cancel();
    if (!tls) {
      (void)conn->Close();  // the handshake's error is the one reported
      ctx.cancel();
      return base::Fail(tls.error());
    }
    auto ex = std::make_shared<updateExchange>(ctx, *conn, std::move(*tls));
    auto resp = ex->Start(req);
    if (!resp) {
      (void)ex->Close();
      return base::Fail(resp.error());
    }
    resp->stream = ex;
    return resp;
  }

 private:
  HTTPSOptions o_;
};

}  // namespace

std::shared_ptr<base::http::RoundTripper> NewHTTPSTransport(HTTPSOptions o) {
  return std::make_shared<httpsTransport>(std::move(o));
}

std::shared_ptr<base::http::RoundTripper> DefaultTransport() {
  static const std::shared_ptr<base::http::RoundTripper> system = NewHTTPSTransport({});
  return system;
}

}  // namespace numir::winupdate
