#include "internal/http1/http1.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "internal/base/format.h"

namespace numir::http1 {

namespace beast_http = boost::beast::http;
using base::Errorf;
using base::Fail;

namespace {

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0 || (c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool MethodHasBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

base::Result<std::string> WriteRequest(const base::http::Request& req) {
  if (!req.url) return Fail(Errorf("%w: no URL", ErrBadRequest));
  if (!ValidName(req.method)) return Fail(Errorf("%w: invalid method %q", ErrBadRequest, req.method));
  const std::string& host = req.url->host;
  if (host.empty() || !ValidValue(host) || host.find(' ') != std::string::npos)
    return Fail(Errorf("%w: invalid host %q", ErrBadRequest, host));
  std::string target = req.url->RequestURI();
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return Fail(Errorf("%w: invalid request target %q", ErrBadRequest, target));
  }
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  auto field = [&out](std::string_view k, std::string_view v) {
    out.append(k);
    out.append(": ");
    out.append(v);
    out.append("\r\n");
  };
  for (const auto& [k, vs] : req.header.All()) {
    if (!ValidName(k)) return Fail(Errorf("%w: invalid header field name %q", ErrBadRequest, k));
    for (const auto& v : vs)
      if (!ValidValue(v)) return Fail(Errorf("%w: invalid header field value for %q", ErrBadRequest, k));
  }
  if (const auto* ua = req.header.Values("User-Agent"))
    for (const auto& v : *ua) field("User-Agent", v);
  if (!req.body.empty() || MethodHasBody(req.method)) field("Content-Length", std::to_string(req.body.size()));
  for (const auto& [k, vs] : req.header.All()) {
    // Framing is ours alone: a caller's length or coding could desynchronise the stream.
    if (k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Connection")
      continue;
    for (const auto& v : vs) field(k, v);
  }
  out.append("\r\n");
  out.append(req.body);
  return out;
}

struct ResponseReader::Impl {
  std::optional<beast_http::response_parser<beast_http::buffer_body>> parser;
  std::string in;  // bytes read and not yet parsed
  size_t in_off = 0;
  bool eof = false;
  bool header_done = false;
  // Pending bytes the parser last answered "need more" for (0: none). Beast may not be
  // handed them again until more have arrived: it would only answer the same, and 1.74
  // asserts when a last chunk it has begun is put again short of five bytes.
  size_t stalled = 0;

  void Reset() {
    stalled = 0;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  std::string_view Pending() const { return std::string_view(in).substr(in_off); }
  // The first `cap` pending bytes may be put: there are some, and more than the parser
  // last asked more for. A last chunk whose size line Beast has seen whole (a stalled size
  // line that is whole has size 0) must come back with five bytes at least
  // ("0\r\n\r\n"); the answer's rest is never shorter.
  bool Ready(size_t cap) const {
    std::string_view view = Pending().substr(0, cap);
    if (view.empty()) return false;
    if (stalled == 0) return true;
    if (view.size() <= stalled) return false;
    if (!header_done) return true;
    std::string_view seen = view.substr(0, stalled);
    if (seen.starts_with("\r\n")) seen.remove_prefix(2);  // the line end of the chunk before
    return seen.find('\n') == std::string_view::npos || view.size() >= 5;
  }
  void Consume(size_t n) {
    in_off += n;
    if (in_off == in.size()) {
      in.clear();
      in_off = 0;
    }
  }
};

ResponseReader::ResponseReader(Stream& s, size_t read_chunk)
    : s_(s), read_chunk_(read_chunk == 0 ? kReadChunk : read_chunk), p_(std::make_unique<Impl>()) {
  p_->Reset();
}
ResponseReader::~ResponseReader() = default;

base::Status ResponseReader::Fill() {
  if (p_->in_off > 0) {
    p_->in.erase(0, p_->in_off);
    p_->in_off = 0;
  }
  size_t old = p_->in.size();
  p_->in.resize(old + read_chunk_);
  auto n = s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p_->in.data()) + old, read_chunk_));
  if (!n) {
    p_->in.resize(old);
    return Fail(n.error());
  }
  p_->in.resize(old + *n);
  if (*n == 0) p_->eof = true;
  seen_ += *n;
  return {};
}

namespace {

// Beast reports malformed input through ec, but a trailer field too long for its field
// table is thrown (std::length_error); no exception leaves this reader.
size_t BeastPut(beast_http::response_parser<beast_http::buffer_body>& p, std::string_view data,
                boost::system::error_code& ec, std::string& thrown) {
  try {
    return p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  } catch (const std::exception& e) {
    thrown = e.what();
    return 0;
  }
}

void BeastPutEOF(beast_http::response_parser<beast_http::buffer_body>& p, boost::system::error_code& ec,
                 std::string& thrown) {
  try {
    p.put_eof(ec);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
}

}  // namespace

static base::Error ParseError(const boost::system::error_code& ec) {
  if (ec == beast_http::error::partial_message) return ErrUnexpectedEOF;
  return Errorf("%w: %s", ErrBadAnswer, ec.message());
}

base::Result<base::http::Response> ResponseReader::ReadHeader() {
  for (;;) {
    auto& p = *p_->parser;
    while (!p.is_header_done()) {
      boost::system::error_code ec;
      if (!p_->Ready(std::string_view::npos)) {
        if (p_->eof) return Fail(ErrUnexpectedEOF);
        NUMIR_TRY_STATUS(Fill());
        continue;
      }
      std::string_view pend = p_->Pending();
      std::string thrown;
      size_t n = BeastPut(p, pend, ec, thrown);
      if (!thrown.empty()) return Fail(Errorf("%w: %s", ErrBadAnswer, thrown));
      p_->Consume(n);
      if (ec == beast_http::error::need_more) {
        p_->stalled = pend.size() - n;
        continue;
      }
      p_->stalled = 0;
      if (ec) return Fail(ParseError(ec));
    }
    const auto& msg = p.get();
    int code = static_cast<int>(msg.result_int());
    // Beast takes any three digits; "000" or "099" is no answer anyone sends.
    if (code < 100) return Fail(Errorf("%w: status code %d", ErrBadAnswer, code));
    if (code >= 100 && code < 200 && code != 101) {
      p_->Reset();  // an interim answer: the real one follows
      continue;
    }
    base::http::Response r;
    r.status_code = code;
    auto reason_view = msg.reason();
    std::string reason(reason_view.data(), reason_view.size());
    r.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      r.header.Add(base::http::CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                   std::string(value.data(), value.size()));
    }
    p_->header_done = true;
    return r;
  }
}

base::Result<size_t> ResponseReader::ReadBody(std::span<uint8_t> buf) {
  if (!p_->header_done) return Fail(Errorf("%w: body read before the header", ErrBadAnswer));
  auto& p = *p_->parser;
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (p.is_done()) return size_t{0};
    auto& body = p.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    boost::system::error_code ec;
    // At most the bound at a time: a chunk-size line or trailer that does not end within
    // it can never be parsed, and is refused below.
    std::string_view pend = p_->Pending().substr(0, kMaxHeaderBytes);
    size_t n = 0;
    std::string thrown;
    if (p_->Ready(kMaxHeaderBytes)) {
      n = BeastPut(p, pend, ec, thrown);
      p_->Consume(n);
    } else if (!pend.empty() || !p_->eof) {
      // Beast bounds no chunk-size line or trailer: a door must not make us hold them
      // without end.
      if (pend.size() == kMaxHeaderBytes)
        return Fail(Errorf("%w: a chunk header or trailer longer than %d bytes", ErrBadAnswer, kMaxHeaderBytes));
      // Bytes the parser cannot use yet stay pending; after the end of the stream
      // nothing can complete them, and reading again would only return 0 forever.
      if (p_->eof) return Fail(ErrUnexpectedEOF);
      NUMIR_TRY_STATUS(Fill());
      continue;
    } else {
      BeastPutEOF(p, ec, thrown);
    }
    if (!thrown.empty()) return Fail(Errorf("%w: %s", ErrBadAnswer, thrown));
    size_t written = buf.size() - body.size;
    if (ec == beast_http::error::need_buffer) ec = {};
    p_->stalled = 0;
    if (ec == beast_http::error::need_more) {
      ec = {};
      p_->stalled = pend.size() - n;
    }
    if (ec) return Fail(ParseError(ec));
    if (written > 0) return written;
  }
}

bool ResponseReader::Done() const { return p_->header_done && p_->parser->is_done(); }

bool ResponseReader::Reusable() const {
  return Done() && p_->parser->keep_alive() && p_->Pending().empty() && !p_->eof;
}

}  // namespace numir::http1
