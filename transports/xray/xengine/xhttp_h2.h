// HTTP/2 client connections for the split-HTTP transport (libnghttp2): many request streams
// over one secured byte stream, each with a streamed or fixed body and a streamed response.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "transports/xray/xengine/bytestream.h"

struct nghttp2_session;

namespace numir::xengine::detail {

struct H2Request {
  std::string method, path, authority;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool streaming = false;                                    // the body follows through Write
  std::shared_ptr<const std::string> body;                   // the whole body otherwise, shared, not copied
  bool discard = false;                                      // the response body is dropped as it comes
};

class H2Conn;
struct H2Callbacks;

// One request stream; its state lives under the connection's lock.
class H2Stream {
 public:
  int32_t id() const { return id_; }

 private:
  friend class H2Conn;
  friend struct H2Callbacks;
  int32_t id_ = 0;
  int status_ = 0;
  bool head_ = false, in_eof_ = false, closed_ = false, out_eof_ = false, out_deferred_ = false, discard_ = false;
  bool refused_ = false;  // closed as REFUSED_STREAM: the server did not process it
  std::string in_, out_;
  // A whole body given with the request, sent from where the request keeps it.
  std::shared_ptr<const std::string> fixed_;
  // Where the unread bytes of in_ and the unsent bytes of the body begin.
  size_t in_pos_ = 0, out_pos_ = 0;
  const std::string& Out() const { return fixed_ ? *fixed_ : out_; }
  size_t Unsent() const { return Out().size() - out_pos_; }
  base::Error err_;
};

class H2Conn {
 public:
  // Starts the session on a stream whose TLS handshake agreed on "h2".
  static base::Result<std::shared_ptr<H2Conn>> Start(std::unique_ptr<ByteStream> s);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  base::Result<std::shared_ptr<H2Stream>> Open(const H2Request& r);
  // The response status once its head arrived; an error when the stream, the connection or the
  // context ends first.
  base::Result<int> Head(const base::Context& ctx, H2Stream& s);
  // What Head would return now, or nothing while the answer may still come.
  std::optional<base::Result<int>> Answer(H2Stream& s);
  // The first of the streams, in their order, whose answer is known, once one is; nothing
  // when `stop` (asked under the connection's lock, after each Wake) turns true first; an
  // error when the context ends first.
  base::Result<std::optional<size_t>> AnyAnswered(const base::Context& ctx, std::span<H2Stream* const> ss,
                                                  const std::function<bool()>& stop);
  // Has the waiters of AnyAnswered ask their `stop` again.
  void Wake();
  // A PING's round trip: once it is back, whatever the server sent before answering it has
  // been taken in. An error when the connection or the context ends first.
  base::Status Ping(const base::Context& ctx);
  // Response body bytes; 0 at its end.
  base::Result<size_t> Read(H2Stream& s, std::span<uint8_t> buf);
  // Streamed request body; waits while much is still unsent.
  base::Status Write(H2Stream& s, std::span<const uint8_t> d);
  // Cancels the stream when it is still open.
  void Reset(H2Stream& s);
  // Cancels the stream, its reads failing with `e` once the bytes already held are taken.
  void Abort(H2Stream& s, base::Error e);
  // Ends the connection and every stream on it.
  void Close();

  // New requests may go here: the connection lives and the server has not said GOAWAY.
  bool Accepting() const;
  // The server said GOAWAY without an error: the requests it took are answered here, new
  // ones may go on another connection.
  bool WentAwayGracefully() const;
  // The server refused the stream unprocessed (its request may be sent again).
  bool Refused(H2Stream& s) const;
  int64_t Requests() const;

 private:
  explicit H2Conn(std::unique_ptr<ByteStream> s);
  void Die(base::Error e);
  void ReadLoop();
  void WriteLoop();
  // Sends what the session has until it has nothing more, the lock released around each
  // write; one sender at a time (sending_).
  void SendLocked(std::unique_lock<std::mutex>& lk);
  H2Stream* Find(int32_t id);
  std::optional<base::Result<int>> AnswerLocked(H2Stream& s);

  friend struct H2Callbacks;
  std::unique_ptr<ByteStream> s_;
  nghttp2_session* session_ = nullptr;
  // Guards the session (every nghttp2 call), the streams and their state, and the
  // connection's below.
  mutable std::mutex mu_;
  std::condition_variable cv_;   // streams' readers and writers: bytes came or left, state changed
  std::condition_variable wcv_;  // the writer thread: the session may have frames to send
  bool dead_ = false, goaway_ = false;
  // A callback changed what a waiter on cv_ waits for; writers waiting for their queue to drain.
  bool news_ = false;
  int room_waits_ = 0;
  // A thread is sending (the writer thread, or a streamed write sending its own bytes);
  // what it writes is gathered here. A failed write, for the writer thread to end the
  // connection with.
  bool sending_ = false;
  std::string send_buf_;
  base::Error write_err_;
  uint32_t goaway_code_ = 0;
  int32_t goaway_last_ = 0;  // the last stream the server took, from its GOAWAY
  base::Error err_;
  int64_t requests_ = 0;
  uint64_t pings_sent_ = 0, pings_back_ = 0;  // the PINGs' payloads count them
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::thread reader_, writer_;
};

}  // namespace numir::xengine::detail
