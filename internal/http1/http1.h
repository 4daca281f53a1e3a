// HTTP/1.1 framing over any byte stream: requests are written here, answers are parsed by
// Boost.Beast's response parser, fed by hand, so the body can be read piece by piece under
// the caller's deadlines. Bodies may be sized by Content-Length, chunked or delimited by
// the end of the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/http.h"

namespace numir::http1 {

inline const base::Error ErrBadAnswer = base::NewError("http1: malformed HTTP answer");
inline const base::Error ErrBadRequest = base::NewError("http1: request cannot be sent");
// The connection ended before the answer was whole.
inline const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

// The status line and the header fields together may not exceed this.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kReadChunk = 32 << 10;

// The stream an exchange runs over.
class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or 0 when the peer closed its side.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

// The request's bytes: request line, Host, User-Agent, Content-Length (when there is a
// body or the method carries one), the other fields in name order, then the body. Names
// or values that could end a line early are refused.
base::Result<std::string> WriteRequest(const base::http::Request& req);

// Reads one answer from the stream.
class ResponseReader {
 public:
  // Each read asks the stream for at most read_chunk bytes.
  explicit ResponseReader(Stream& s, size_t read_chunk = kReadChunk);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Status and header fields; interim 1xx answers are skipped. `body` and `stream` are
  // left empty.
  base::Result<base::http::Response> ReadHeader();
  // Body bytes: at least one, or 0 at the end of the body.
  base::Result<size_t> ReadBody(std::span<uint8_t> buf);
  // The whole answer has been read.
  bool Done() const;
  // The connection may carry another request: the answer was whole, the peer did not ask
  // to close, and nothing beyond the answer arrived.
  bool Reusable() const;
  // Bytes of the answer seen so far (0: the peer has sent nothing yet).
  uint64_t BytesSeen() const { return seen_; }

 private:
  struct Impl;
  base::Status Fill();
  Stream& s_;
  size_t read_chunk_;
  std::unique_ptr<Impl> p_;
  uint64_t seen_ = 0;
};

}  // namespace numir::http1
