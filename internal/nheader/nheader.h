// Requests carry the headers of the browser whose TLS hello they send: a fixed
// User-Agent per hello profile, and an Accept and Accept-Language when they have none.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/http.h"

namespace numir::nheader {

// Exact profile names; any other name, the empty one included, gets the chrome_2609 text.
std::string_view UserAgent(std::string_view profile);

// Nothing when h is null.
void Stamp(base::http::Header* h, std::string_view profile);

// Stamps a copy of each request and forwards the copy; the caller's request is untouched.
class Stamping : public base::http::RoundTripper {
 public:
  Stamping(std::shared_ptr<base::http::RoundTripper> next, std::string profile)
      : next_(std::move(next)), profile_(std::move(profile)) {}
  base::Result<base::http::Response> RoundTrip(const base::http::Request& req) override;
  const std::shared_ptr<base::http::RoundTripper>& Unwrap() const { return next_; }

 private:
  std::shared_ptr<base::http::RoundTripper> next_;
  std::string profile_;
};

std::shared_ptr<Stamping> Transport(std::shared_ptr<base::http::RoundTripper> next, std::string profile);

}  // namespace numir::nheader
