#include "transports/xray/xengine/xhttp_h1.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/time.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxHead = 16 * 1024;

// One HTTP/1.1 connection: requests out, responses in, bodies by length, chunks or close.
class H1Conn {
 public:
  explicit H1Conn(std::unique_ptr<ByteStream> s) : s_(std::move(s)) { buf_.resize(16 * 1024); }
  ByteStream& stream() { return *s_; }
  Status Send(std::string_view text) { return s_->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
  Status Send(std::span<const uint8_t> d) { return s_->Write(d); }

  // Reads the status line and headers; the body follows through Body.
  Status ReadHead() {
    std::string line;
    NUMIR_TRY(line, Line());
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12 || line[8] != ' ')
      return Fail(Errorf("xengine: xhttp: bad status line %q", line));
    status_ = 0;
    for (int i = 9; i < 12; i++) {
      if (!std::isdigit(static_cast<unsigned char>(line[size_t(i)]))) return Fail(Errorf("xengine: xhttp: bad status line %q", line));
      status_ = status_ * 10 + (line[size_t(i)] - '0');
    }
    headers_.clear();
    size_t total = line.size();
    while (true) {
      NUMIR_TRY(line, Line());
      total += line.size();
      if (total > kMaxHead) return Fail(Error("xengine: xhttp: response head too long"));
      if (line.empty()) break;
      size_t c = line.find(':');
      if (c == std::string::npos) return Fail(Errorf("xengine: xhttp: bad header line %q", line));
      std::string k = line.substr(0, c);
      for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
      v = a == std::string::npos ? "" : v.substr(a, b - a + 1);
      headers_[k] = v;
    }
    std::string te = Header("transfer-encoding");
    for (auto& ch : te) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    chunked_ = te.find("chunked") != std::string::npos;
    left_ = -1;
    chunk_left_ = 0;
    body_done_ = false;
    if (!chunked_ && headers_.count("content-length")) {
      left_ = 0;
      for (char ch : Header("content-length")) {
        if (!std::isdigit(static_cast<unsigned char>(ch)) || left_ > (int64_t(1) << 40))
          return Fail(Error("xengine: xhttp: bad Content-Length"));
        left_ = left_ * 10 + (ch - '0');
      }
    }
    keep_alive_ = Header("connection") != "close" && (chunked_ || left_ >= 0);
    return Ok();
  }
  int status() const { return status_; }
  std::string Header(const std::string& lower) const {
    auto it = headers_.find(lower);
    return it == headers_.end() ? "" : it->second;
  }
  bool keep_alive() const { return keep_alive_; }

  // Body bytes; 0 at its end.
  Result<size_t> Body(std::span<uint8_t> out) {
    if (body_done_ || out.empty()) return size_t(0);
    if (!chunked_) {
      size_t want = out.size();
      if (left_ >= 0) want = std::min<size_t>(want, size_t(left_));
      if (want == 0) {
        body_done_ = true;
        return size_t(0);
      }
      NUMIR_TRY(size_t n, Raw(out.subspan(0, want)));
      if (n == 0) {
        if (left_ > 0) return Fail(Error("xengine: xhttp: response body cut short"));
        body_done_ = true;
      }
      if (left_ >= 0) left_ -= int64_t(n);
      return n;
    }
    while (chunk_left_ == 0) {
      std::string line;
      if (after_chunk_) {
        NUMIR_TRY(line, Line());
        if (!line.empty()) return Fail(Error("xengine: xhttp: bad chunk end"));
        after_chunk_ = false;
      }
      NUMIR_TRY(line, Line());
      uint64_t size = 0;
      size_t i = 0;
      for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); i++) {
        if (size > (uint64_t(1) << 32)) return Fail(Error("xengine: xhttp: chunk too large"));
        char ch = char(std::tolower(static_cast<unsigned char>(line[i])));
        size = size * 16 + uint64_t(ch <= '9' ? ch - '0' : ch - 'a' + 10);
      }
      if (i == 0) return Fail(Errorf("xengine: xhttp: bad chunk size %q", line));
      if (size == 0) {
        while (true) {  // trailers
          NUMIR_TRY(line, Line());
          if (line.empty()) break;
        }
        body_done_ = true;
        return size_t(0);
      }
      chunk_left_ = size;
      after_chunk_ = true;
    }
    NUMIR_TRY(size_t n, Raw(out.subspan(0, size_t(std::min<uint64_t>(out.size(), chunk_left_)))));
    if (n == 0) return Fail(Error("xengine: xhttp: response body cut short"));
    chunk_left_ -= n;
    return n;
  }
  Status Drain() {
    uint8_t b[4096];
    while (true) {
      NUMIR_TRY(size_t n, Body(b));
      if (n == 0) return Ok();
    }
  }

 private:
  Result<size_t> Raw(std::span<uint8_t> out) {
    if (pos_ < end_) {
      size_t n = std::min(out.size(), end_ - pos_);
      std::copy_n(buf_.begin() + ptrdiff_t(pos_), n, out.begin());
      pos_ += n;
      return n;
    }
    return s_->Read(out);
  }
  Result<std::string> Line() {
    std::string line;
    while (true) {
      if (pos_ == end_) {
        NUMIR_TRY(size_t n, s_->Read(buf_));
        if (n == 0) return Fail(Error("xengine: xhttp: the server closed the connection"));
        pos_ = 0;
        end_ = n;
      }
      auto it = std::find(buf_.begin() + ptrdiff_t(pos_), buf_.begin() + ptrdiff_t(end_), uint8_t('\n'));
      line.append(buf_.begin() + ptrdiff_t(pos_), it);
      if (line.size() > kMaxHead) return Fail(Error("xengine: xhttp: response head too long"));
      if (it != buf_.begin() + ptrdiff_t(end_)) {
        pos_ = size_t(it - buf_.begin()) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pos_ = end_;
    }
  }

  std::unique_ptr<ByteStream> s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  bool chunked_ = false, after_chunk_ = false, body_done_ = false, keep_alive_ = false;
  int64_t left_ = -1;
  uint64_t chunk_left_ = 0;
};

std::string Chunk(size_t n) { return base::Sprintf("%x\r\n", n); }

class XhttpH1 : public ByteStream {
 public:
  XhttpH1(const XhttpOptions& o, std::string host, Connector connect, std::unique_ptr<ByteStream> first)
      : o_(o), s_(o_.settings), host_(std::move(host)), connect_(std::move(connect)),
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
    if (up_secs_ > 0 && base::SystemClock().Monotonic() - up_born_ >= up_secs_ * base::Second) return false;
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
    up_born_ = base::SystemClock().Monotonic();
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
                                                Connector connect, std::unique_ptr<ByteStream> first) {
  auto x = std::make_unique<XhttpH1>(o, std::move(host), std::move(connect), std::move(first));
  NUMIR_TRY_STATUS(x->Open(ctx));
  return std::unique_ptr<ByteStream>(std::move(x));
}

}  // namespace numir::xengine::detail
