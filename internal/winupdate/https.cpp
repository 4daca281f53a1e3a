// The update requests' HTTPS client: TLS with the chain and the host name checked against
// the given roots (the system's by default), one connection per request, HTTP/1.1 answers
// read through the shared framing.
#include "internal/base/net.h"
#include "internal/base/socket.h"
#include "internal/http1/exchange.h"
#include "internal/ndial/ndial.h"
#include "internal/winupdate/https_internal.h"

namespace numir::winupdate {

namespace {

inline constexpr base::Duration kConnectTimeout = 30 * base::Second;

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
    auto ex = std::make_shared<http1::TLSExchange>(ctx, *conn, std::move(*tls));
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
