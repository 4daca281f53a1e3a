#include "transports/xray/xengine/xhttp_h1.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace beast_http = boost::beast::http;

// ---- the connection ----

namespace {

// The status line and header fields together.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// The line the unparsed bytes start with, past the end of a chunk before it.
std::string FirstLine(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::string_view line = pending.substr(0, pending.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

struct H1Conn::Parser {
  std::optional<beast_http::response_parser<beast_http::buffer_body>> p;
};

H1Conn::H1Conn(std::unique_ptr<ByteStream> s) : s_(std::move(s)), p_(std::make_unique<Parser>()) {}

H1Conn::~H1Conn() = default;

Result<size_t> H1Conn::Fill() {
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + kReadChunk);
  auto n = s_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_.data()) + old, kReadChunk));
  in_.resize(old + (n ? *n : 0));
  if (!n) return Fail(n.error());
  if (*n == 0) eof_ = true;
  return *n;
}

Status H1Conn::ReadHead() {
  auto& p = p_->p.emplace();
  p.header_limit(uint32_t(kMaxHead));
  p.body_limit(std::numeric_limits<uint64_t>::max());
  while (!p.is_header_done()) {
    std::string_view pending = std::string_view(in_).substr(in_pos_);
    boost::system::error_code ec;
    size_t n = pending.empty() ? 0 : p.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    in_pos_ += n;
    if (pending.empty() || ec == beast_http::error::need_more) {
      if (eof_) return Fail(Error("xengine: xhttp: the server closed the connection"));
      NUMIR_TRY_STATUS(Fill());
      continue;
    }
    if (ec == beast_http::error::header_limit) return Fail(Error("xengine: xhttp: response head too long"));
    if (ec == beast_http::error::bad_content_length) return Fail(Error("xengine: xhttp: bad Content-Length"));
    if (ec == beast_http::error::bad_version || ec == beast_http::error::bad_status ||
        ec == beast_http::error::bad_reason)
      return Fail(Errorf("xengine: xhttp: bad status line %q", FirstLine(pending)));
    if (ec) return Fail(Errorf("xengine: xhttp: bad response head: %s", ec.message()));
  }
  status_ = int(p.get().result_int());
  keep_alive_ = p.keep_alive() && !p.need_eof();
  return Ok();
}

Result<size_t> H1Conn::Body(std::span<uint8_t> out) {
  auto& p = *p_->p;
  if (out.empty()) return size_t(0);
  while (!p.is_done()) {
    auto& body = p.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    std::string_view pending = std::string_view(in_).substr(in_pos_);
    boost::system::error_code ec;
    if (!pending.empty()) {
      in_pos_ += p.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    } else if (eof_) {
      p.put_eof(ec);
    } else {
      NUMIR_TRY_STATUS(Fill());
      continue;
    }
    size_t got = out.size() - body.size;
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec == beast_http::error::need_more) {
      ec = {};
      if (got == 0) {
        if (eof_) return Fail(Error("xengine: xhttp: response body cut short"));
        NUMIR_TRY_STATUS(Fill());
        continue;
      }
    }
    if (ec == beast_http::error::partial_message) return Fail(Error("xengine: xhttp: response body cut short"));
    if (ec == beast_http::error::bad_chunk)
      return Fail(Errorf("xengine: xhttp: bad chunk size %q", FirstLine(pending)));
    if (ec) return Fail(Errorf("xengine: xhttp: bad response body: %s", ec.message()));
    if (got > 0) return got;
  }
  return size_t(0);
}

Status H1Conn::Drain() {
  uint8_t b[4096];
  while (true) {
    NUMIR_TRY(size_t n, Body(b));
    if (n == 0) return Ok();
  }
}

// ---- the transport ----

namespace {

std::string Chunk(size_t n) { return base::Sprintf("%x\r\n", n); }

class XhttpH1 : public ByteStream {
 public:
  XhttpH1(const XhttpOptions& o, std::string host, Connector connect, base::Clock& clock,
          std::unique_ptr<ByteStream> first)
      : o_(o), s_(o_.settings), host_(std::move(host)), connect_(std::move(connect)), clock_(clock),
        life_(base::WithCancel(base::Background())), first_(std::move(first)) {
    if (o_.mode != XhttpMode::kStreamOne) session_ = NewSessionId();
  }
  ~XhttpH1() override { Close(); }

  Status Open(const base::Context& ctx) {
    down_ = std::make_unique<H1Conn>(std::move(first_));
    const bool one = o_.mode == XhttpMode::kStreamOne;
    std::string head = Head(one ? "POST" : "GET", Target(""), one ? Streaming() : std::string());
    NUMIR_TRY_STATUS(Bounded(ctx, *down_, [&] { return down_->Send(head); }));
    if (o_.mode == XhttpMode::kStreamUp) {
      NUMIR_TRY(up_, NewConn(ctx));
      std::string uhead = Head("POST", Target(""), Streaming());
      NUMIR_TRY_STATUS(Bounded(ctx, *up_, [&] { return up_->Send(uhead); }));
    }
    NUMIR_TRY_STATUS(Bounded(ctx, *down_, [&] { return down_->ReadHead(); }));
    if (down_->status() != 200) return Fail(Errorf("xengine: xhttp download: HTTP %d", down_->status()));
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override { return down_->Body(buf); }

  Status Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(wmu_);
    if (closed_) return Fail(Error("xengine: xhttp: closed"));
    if (o_.mode != XhttpMode::kPacketUp) {
      H1Conn& c = o_.mode == XhttpMode::kStreamOne ? *down_ : *up_;
      std::string frame = Chunk(d.size());
      frame.append(reinterpret_cast<const char*>(d.data()), d.size());
      frame += "\r\n";
      return c.Send(frame);
    }
    const bool in_body = o_.placement == UplinkPlacement::kBody;
    while (!d.empty()) {
      size_t n = std::min<size_t>(d.size(), size_t(std::max<int64_t>(1, Draw(OrDefault(s_.sc_max_each_post_bytes, kDefaultMaxEachPost)))));
      NUMIR_TRY_STATUS(Post(d.subspan(0, n), in_body));
      d = d.subspan(n);
    }
    return Ok();
  }

  void Close() override {
    life_.cancel();
    std::lock_guard lk(cmu_);
    closed_ = true;
    if (down_) down_->stream().Close();
    if (up_) up_->stream().Close();
  }

 private:
  Result<std::unique_ptr<H1Conn>> NewConn(const base::Context& ctx) {
    NUMIR_TRY(std::unique_ptr<ByteStream> s, connect_(ctx));
    std::string alpn = s->Alpn();
    if (!alpn.empty() && alpn != "http/1.1") {
      s->Close();
      return Fail(Errorf("xengine: xhttp: the server chose %q after HTTP/1.1", alpn));
    }
    std::lock_guard lk(cmu_);
    if (closed_) {
      s->Close();
      return Fail(Error("xengine: xhttp: closed"));
    }
    return std::make_unique<H1Conn>(std::move(s));
  }

  // Runs one step of the opening exchange; the context's end closes the connection.
  template <class F>
  Status Bounded(const base::Context& ctx, H1Conn& c, F f) {
    ByteStream* s = &c.stream();
    auto stop = base::AfterFunc(ctx, [s] { s->Close(); });
    Status st = f();
    stop.StopAndWait();
    if (!st && ctx.IsDone()) return Fail(Errorf("xengine: xhttp: %w", ctx.Err()));
    return st;
  }

  std::string Target(std::string_view seq) const { return RequestTarget(o_, session_, seq); }

  static std::string Streaming() { return "Content-Type: application/grpc\r\nTransfer-Encoding: chunked\r\n"; }

  // The request head; the padding rides in the Referer's query, its length drawn each time.
  std::string Head(std::string_view method, const std::string& target, const std::string& extra) const {
    std::string h = std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nUser-Agent: " +
                    std::string(kUserAgent) + "\r\n";
    if (std::string ref = Referer(s_, host_, o_.base); !ref.empty()) h += "Referer: " + ref + "\r\n";
    h += extra;
    h += "\r\n";
    return h;
  }

  // One numbered upload; a reused connection that fails before its answer is replaced once.
  Status Post(std::span<const uint8_t> d, bool in_body) {
    std::string seq = std::to_string(seq_);
    const std::string& method = o_.upload_method;
    std::string extra;
    if (in_body) {
      extra = base::Sprintf("Content-Length: %d\r\n", int64_t(d.size()));
    } else {
      for (const auto& [k, v] : UplinkFields(o_, d)) extra += k + ": " + v + "\r\n";
      if (method != "GET") extra += "Content-Length: 0\r\n";
    }
    std::string head = Head(method, Target(seq), extra);
    for (int attempt = 0;; attempt++) {
      bool reused = up_ && up_requests_ > 0;
      if (!up_ || !UsableUpload()) NUMIR_TRY_STATUS(FreshUpload());
      Status st = up_->Send(head);
      if (st && in_body) st = up_->Send(d);
      if (st) st = up_->ReadHead();
      if (!st) {
        if (reused && attempt == 0 && !closed_) {
          DropUpload();
          continue;
        }
        return Fail(Errorf("xengine: xhttp upload %s: %w", seq, st.error()));
      }
      up_requests_++;
      if (up_->status() != 200) return Fail(Errorf("xengine: xhttp upload %s: HTTP %d", seq, up_->status()));
      NUMIR_TRY_STATUS(up_->Drain());
      if (!up_->keep_alive()) DropUpload();
      seq_++;
      return Ok();
    }
  }

  // The limits of one upload connection are drawn when it opens.
  bool UsableUpload() {
    if (up_limit_ > 0 && up_requests_ >= up_limit_) return false;
    if (up_secs_ > 0 && clock_.Monotonic() - up_born_ >= up_secs_ * base::Second) return false;
    return true;
  }
  Status FreshUpload() {
    DropUpload();
    std::unique_ptr<H1Conn> c;
    NUMIR_TRY(c, NewConn(life_.ctx));
    std::lock_guard lk(cmu_);
    up_ = std::move(c);
    up_requests_ = 0;
    up_limit_ = Draw(s_.xmux.h_max_request_times);
    up_secs_ = Draw(s_.xmux.h_max_reusable_secs);
    up_born_ = clock_.Monotonic();
    return Ok();
  }
  void DropUpload() {
    std::lock_guard lk(cmu_);
    if (up_) up_->stream().Close();
    up_.reset();
  }

  const XhttpOptions o_;
  const XhttpSettings& s_;
  std::string host_;
  Connector connect_;
  base::Clock& clock_;
  std::string session_;
  base::CancelableContext life_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<ByteStream> first_;  // until Open
  std::unique_ptr<H1Conn> down_;       // set by Open; then the reader's (and stream-one's writer's)
  // One writer at a time: guards the upload's sequence number and its connection's use.
  std::mutex wmu_;
  int64_t seq_ = 0;
  int64_t up_requests_ = 0, up_limit_ = 0, up_secs_ = 0;
  base::MonoTime up_born_{};
  // Guards up_ being replaced (by the writer, under wmu_ too) or closed (by Close), and
  // closed_ with it when a new connection is kept.
  std::mutex cmu_;
  std::unique_ptr<H1Conn> up_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> OpenXhttpH1(const base::Context& ctx, const XhttpOptions& o, std::string host,
                                                Connector connect, base::Clock& clock,
                                                std::unique_ptr<ByteStream> first) {
  auto x = std::make_unique<XhttpH1>(o, std::move(host), std::move(connect), clock, std::move(first));
  NUMIR_TRY_STATUS(x->Open(ctx));
  return std::unique_ptr<ByteStream>(std::move(x));
}

}  // namespace numir::xengine::detail
