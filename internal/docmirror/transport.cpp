// The mirror's HTTPS client. Connections are never reused, so every request goes through
// the dialling with its literal fallbacks.
#include "internal/base/format.h"
#include "internal/base/net.h"
#include "internal/docmirror/docmirror.h"
#include "internal/http1/exchange.h"

namespace numir::docmirror {

namespace {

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
    auto ex = std::make_shared<http1::TLSExchange>(ctx, raw, std::move(*tls));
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
