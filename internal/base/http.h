// HTTP request and response records, header maps with canonical names, and the
// round-tripper interface that request decorators and transports share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace numir::base::http {

// "content-type" -> "Content-Type"; a name holding a byte that no header name may hold
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  // The first value, "" when there is none.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }
  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct URL {
  std::string scheme;
  std::string host;  // host or host:port, brackets kept for IPv6
  std::string path;
  std::string raw_query;
  // The request target: path ("/" when empty) and "?query" when there is one.
  std::string RequestURI() const;
  std::string String() const;
  bool operator==(const URL&) const = default;
};

struct Request {
  std::string method = "GET";
  std::optional<URL> url;
  Header header;
  std::string body;
  std::optional<Context> ctx;
  // The request's context, the background context when it has none.
  Context Ctx() const { return ctx ? *ctx : Background(); }
};

// An answer's body read as it arrives. Read returns at least one byte, or 0 at the end
// of the body.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Status Close() = 0;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  std::string body;
  // Set by streaming transports: the body is read from here and `body` stays empty. The
  // receiver closes it.
  std::shared_ptr<Body> stream;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

}  // namespace numir::base::http
