#include "transports/xray/xengine/xhttp_h1.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "transports/xray/xengine/xhttp_upq.h"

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

// Upload connections of packet-up, each with one POST in flight at a time.
constexpr size_t kUploadConns = 4;

UploadLimits H1UplinkLimits(const XhttpSettings& s) {
  UploadLimits l = UplinkLimits(s);
  l.window_posts = std::min(l.window_posts, kUploadConns);
  return l;
}

class XhttpH1 : public ByteStream {
 public:
  XhttpH1(const XhttpOptions& o, std::string host, Connector connect, base::Clock& clock,
          std::unique_ptr<ByteStream> first)
      : o_(o), s_(o_.settings), host_(std::move(host)), connect_(std::move(connect)), clock_(clock),
        life_(base::WithCancel(base::Background())), first_(std::move(first)), q_(H1UplinkLimits(o_.settings), clock) {
    if (o_.mode != XhttpMode::kStreamOne) session_ = NewSessionId();
  }
  ~XhttpH1() override {
    Close();
    if (dispatcher_.joinable()) dispatcher_.join();
    for (auto& w : workers_)
      if (w.th.joinable()) w.th.join();
  }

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
    if (o_.mode == XhttpMode::kPacketUp) {
      for (size_t i = 0; i < kUploadConns; i++) workers_[i].th = std::thread([this, i] { Work(workers_[i]); });
      dispatcher_ = std::thread([this] { Dispatch(); });
    }
    return Ok();
  }

  // A failed upload is the better cause of the download's end.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = down_->Body(buf);
    if (o_.mode == XhttpMode::kPacketUp && (!r || *r == 0)) {
      if (Error e = q_.failure()) return Fail(e);
    }
    return r;
  }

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
    return q_.Push(d);  // never waits for an upload
  }

  uint64_t Dropped() const override { return q_.dropped(); }

  void Close() override {
    life_.cancel();
    q_.Stop();
    std::lock_guard lk(cmu_);
    closed_ = true;
    if (down_) down_->stream().Close();
    if (up_) up_->stream().Close();
    for (auto& w : workers_) {
      if (w.conn) w.conn->stream().Close();
      w.stop = true;
    }
    wcv_.notify_all();
  }

 private:
  // One upload connection and the limits drawn when it opened; its thread posts one upload
  // at a time on it.
  struct Worker {
    std::unique_ptr<H1Conn> conn;  // replaced by its thread (under cmu_ too), closed by Close
    int64_t requests = 0, limit = 0, secs = 0;
    base::MonoTime born{};
    std::optional<UploadQueue::Upload> job;  // under cmu_
    bool busy = false, stop = false;         // under cmu_
    std::thread th;
  };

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

  // Hands each upload to the first idle connection, so that a connection is reused while it
  // keeps up and another opens only while uploads overlap.
  void Dispatch() {
    while (true) {
      std::optional<UploadQueue::Upload> u = q_.Take();
      if (!u) return;
      std::unique_lock lk(cmu_);
      // The queue lets no more out than there are connections, and a connection is idle
      // before its upload counts as answered.
      Worker* w = nullptr;
      wcv_.wait(lk, [&] {
        if (closed_) return true;
        for (auto& x : workers_)
          if (!x.busy) return (w = &x), true;
        return false;
      });
      if (closed_) return;
      w->busy = true;
      w->job = std::move(u);
      wcv_.notify_all();
    }
  }

  void Work(Worker& w) {
    const bool in_body = o_.placement == UplinkPlacement::kBody;
    while (true) {
      UploadQueue::Upload u;
      {
        std::unique_lock lk(cmu_);
        wcv_.wait(lk, [&] { return w.stop || w.job.has_value(); });
        if (w.stop) return;
        u = std::move(*w.job);
        w.job.reset();
      }
      const size_t bytes = u.data.size();
      Status st = Post(w, u.seq, std::span(reinterpret_cast<const uint8_t*>(u.data.data()), bytes), in_body);
      if (!st) {
        q_.Fail(st.error());
        std::lock_guard lk(cmu_);
        if (down_) down_->stream().Close();  // the reader learns the cause from the queue
      }
      {
        std::lock_guard lk(cmu_);
        w.busy = false;
        wcv_.notify_all();
      }
      if (st) {
        q_.Answered(u.seq, bytes);
      } else {
        q_.Done(bytes);
      }
      if (!st) return;
    }
  }

  // One numbered upload; a reused connection that fails before its answer is replaced once.
  Status Post(Worker& w, int64_t seq_n, std::span<const uint8_t> d, bool in_body) {
    std::string seq = std::to_string(seq_n);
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
      bool reused = w.conn && w.requests > 0;
      if (!w.conn || !Usable(w)) NUMIR_TRY_STATUS(Fresh(w));
      H1Conn& c = *w.conn;
      Status st = c.Send(head);
      if (st && in_body) st = c.Send(d);
      if (st) st = c.ReadHead();
      if (!st) {
        if (reused && attempt == 0 && !closed_) {
          Drop(w);
          continue;
        }
        return Fail(Errorf("xengine: xhttp upload %s: %w", seq, st.error()));
      }
      w.requests++;
      if (c.status() != 200) return Fail(Errorf("xengine: xhttp upload %s: HTTP %d", seq, c.status()));
      NUMIR_TRY_STATUS(c.Drain());
      if (!c.keep_alive()) Drop(w);
      return Ok();
    }
  }

  // The limits of one upload connection are drawn when it opens.
  bool Usable(const Worker& w) {
    if (w.limit > 0 && w.requests >= w.limit) return false;
    if (w.secs > 0 && clock_.Monotonic() - w.born >= w.secs * base::Second) return false;
    return true;
  }
  Status Fresh(Worker& w) {
    Drop(w);
    std::unique_ptr<H1Conn> c;
    NUMIR_TRY(c, NewConn(life_.ctx));
    std::lock_guard lk(cmu_);
    w.conn = std::move(c);
    w.requests = 0;
    w.limit = Draw(s_.xmux.h_max_request_times);
    w.secs = Draw(s_.xmux.h_max_reusable_secs);
    w.born = clock_.Monotonic();
    return Ok();
  }
  void Drop(Worker& w) {
    std::lock_guard lk(cmu_);
    if (w.conn) w.conn->stream().Close();
    w.conn.reset();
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
  std::mutex wmu_;                     // one writer at a time
  // Guards stream-up's connection and the upload connections being replaced or closed, the
  // workers' jobs and closed_ with them when a new connection is kept; wcv_ tells of each change.
  std::mutex cmu_;
  std::condition_variable wcv_;
  std::unique_ptr<H1Conn> up_;  // stream-up's
  UploadQueue q_;               // packet-up's
  std::array<Worker, kUploadConns> workers_;
  std::thread dispatcher_;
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
