// The split-HTTP transport over HTTP/1.1: the download (or stream-one's exchange) on the first
// connection, stream-up's upload on a second, packet-up's uploads on a few upload connections
// kept alive within their limits, one upload in flight on each.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "transports/xray/xengine/xhttp.h"

namespace numir::xengine::detail {

// One HTTP/1.1 connection: requests out, answers in, parsed by Boost.Beast; bodies sized by
// Content-Length, chunked or ended with the connection.
class H1Conn {
 public:
  explicit H1Conn(std::unique_ptr<ByteStream> s);
  ~H1Conn();
  H1Conn(const H1Conn&) = delete;
  H1Conn& operator=(const H1Conn&) = delete;

  ByteStream& stream() { return *s_; }
  base::Status Send(std::string_view text) { return s_->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
  base::Status Send(std::span<const uint8_t> d) { return s_->Write(d); }

  // Reads the next answer's status line and header fields; its body follows through Body.
  base::Status ReadHead();
  int status() const { return status_; }
  // The connection may carry another request once this answer's body is read.
  bool keep_alive() const { return keep_alive_; }
  // Body bytes; 0 at its end.
  base::Result<size_t> Body(std::span<uint8_t> out);
  // Reads the rest of the body.
  base::Status Drain();

 private:
  struct Parser;
  base::Result<size_t> Fill();

  std::unique_ptr<ByteStream> s_;
  std::unique_ptr<Parser> p_;
  std::string in_;  // read and not yet parsed, from in_pos_
  size_t in_pos_ = 0;
  bool eof_ = false;
  int status_ = 0;
  bool keep_alive_ = false;
};

// Opens the transport on `first`, a connection whose server chose HTTP/1.1 (or said
// nothing); more connections come from `connect`. The clock times the upload connections'
// reuse.
base::Result<std::unique_ptr<ByteStream>> OpenXhttpH1(const base::Context& ctx, const XhttpOptions& o, std::string host,
                                                      Connector connect, base::Clock& clock,
                                                      std::unique_ptr<ByteStream> first);

}  // namespace numir::xengine::detail
