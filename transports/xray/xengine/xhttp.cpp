#include "transports/xray/xengine/xhttp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "transports/xray/xengine/xhttp_h2.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr size_t kMaxHead = 16 * 1024;

uint64_t RandomU64() {
  uint8_t b[8];
  base::RandomFill(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

Range Or(const Range& r, const Range& def) { return r.to == 0 ? def : r; }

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

// The Referer carrying the padding, its length drawn each time; "" for none.
std::string Referer(const XhttpSettings& s, const std::string& host, const std::string& base) {
  size_t pad = size_t(std::max<int64_t>(0, Draw(Or(s.x_padding_bytes, kDefaultPadding))));
  if (pad == 0) return "";
  return "https://" + host + base + "?x_padding=" + std::string(pad, 'X');
}

// Base64url pieces of the data under numbered names.
std::vector<std::string> Pieces(const XhttpSettings& s, std::span<const uint8_t> d, const Range& def) {
  std::string enc = base::Base64RawURL.Encode(d);
  std::vector<std::string> out;
  Range r = Or(s.uplink_chunk_size, def);
  if (r.from < 64 && s.uplink_chunk_size.to != 0) r = {64, std::max<int64_t>(64, r.to)};
  for (size_t i = 0; i < enc.size();) {
    size_t n = std::min(enc.size() - i, size_t(std::max<int64_t>(1, Draw(r))));
    out.push_back(enc.substr(i, n));
    i += n;
  }
  return out;
}

// The headers of one packet-up upload that carry data outside the body.
std::vector<std::pair<std::string, std::string>> UplinkFields(const XhttpOptions& o, std::span<const uint8_t> d) {
  const XhttpSettings& s = o.settings;
  std::vector<std::pair<std::string, std::string>> out;
  if (o.placement == UplinkPlacement::kHeader) {
    auto ps = Pieces(s, d, kDefaultHeaderChunk);
    for (size_t i = 0; i < ps.size(); i++) out.emplace_back(base::Sprintf("%s-%d", s.uplink_data_key, int64_t(i)), ps[i]);
  } else if (o.placement == UplinkPlacement::kCookie) {
    auto ps = Pieces(s, d, kDefaultCookieChunk);
    std::string v;
    for (size_t i = 0; i < ps.size(); i++) v += base::Sprintf("%s%s_%d=%s", i ? "; " : "", s.uplink_data_key, int64_t(i), ps[i]);
    out.emplace_back("Cookie", v);
  }
  return out;
}

// The path of a request: the base, the session and the sequence number when there are, the
// configured query.
std::string RequestTarget(const XhttpOptions& o, const std::string& session, std::string_view seq) {
  std::string t = o.base;
  if (!session.empty()) t += session;
  if (!seq.empty()) t += "/" + std::string(seq);
  if (!o.query.empty()) t += "?" + o.query;
  return t;
}

std::string Lower(std::string v) {
  for (auto& ch : v) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return v;
}

class XhttpStream : public ByteStream {
 public:
  XhttpStream(const XhttpOptions& o, std::string host, Connector connect, std::unique_ptr<ByteStream> first)
      : o_(o), s_(o_.settings), host_(std::move(host)), connect_(std::move(connect)),
        life_(base::WithCancel(base::Background())), first_(std::move(first)) {
    if (o_.mode != XhttpMode::kStreamOne) session_ = NewSessionId();
  }
  ~XhttpStream() override { Close(); }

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
      size_t n = std::min<size_t>(d.size(), size_t(std::max<int64_t>(1, Draw(Or(s_.sc_max_each_post_bytes, kDefaultMaxEachPost)))));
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
  std::mutex wmu_, cmu_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<ByteStream> first_;
  std::unique_ptr<H1Conn> down_, up_;
  int64_t seq_ = 0;
  int64_t up_requests_ = 0, up_limit_ = 0, up_secs_ = 0;
  base::MonoTime up_born_{};
};

// The same transport over one HTTP/2 connection: each request a stream of it. packet-up
// gathers what is written into uploads of at most the largest payload, one at least the
// minimum interval after the last, several in flight at once; the server puts them back in
// order by their sequence numbers.
class XhttpH2 : public ByteStream {
 public:
  XhttpH2(const XhttpOptions& o, std::string host, std::shared_ptr<H2Conn> c, std::shared_ptr<XhttpPool> pool)
      : o_(o), s_(o_.settings), host_(std::move(host)), c_(std::move(c)), pool_(std::move(pool)),
        life_(base::WithCancel(base::Background())) {
    if (o_.mode != XhttpMode::kStreamOne) session_ = NewSessionId();
  }
  ~XhttpH2() override {
    Close();
    if (uploader_.joinable()) uploader_.join();
    if (reaper_.joinable()) reaper_.join();
    if (pool_) {
      pool_->Release(c_);
    } else {
      c_->Close();
    }
  }

  Status Open(const base::Context& ctx) {
    const bool one = o_.mode == XhttpMode::kStreamOne;
    NUMIR_TRY(main_, c_->Open(Request(one ? "POST" : "GET", Target(""), one)));
    if (o_.mode == XhttpMode::kStreamUp) {
      H2Request up = Request("POST", Target(""), true);
      up.discard = true;  // the server may keep its answer alive with padding
      NUMIR_TRY(up_, c_->Open(up));
    }
    NUMIR_TRY(int status, c_->Head(ctx, *main_));
    if (status != 200) return Fail(Errorf("xengine: xhttp download: HTTP %d", int64_t(status)));
    if (o_.mode == XhttpMode::kPacketUp) {
      uploader_ = std::thread([this] { Uploader(); });
      reaper_ = std::thread([this] { Reaper(); });
    }
    return Ok();
  }

  // A reader blocked here may be woken by Close on another thread just before this object
  // goes: the call keeps the connection and the stream it waits on alive.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::shared_ptr<H2Conn> c = c_;
    std::shared_ptr<H2Stream> s = main_;
    auto r = c->Read(*s, buf);
    if (r || o_.mode != XhttpMode::kPacketUp) return r;
    // A failed upload is the better cause: uploads still out settle at once on a dead
    // connection and within a round trip on a live one.
    std::unique_lock lk(umu_);
    ucv_.wait_for(lk, std::chrono::seconds(1), [&] { return (inflight_.empty() && !taking_) || upload_err_ || stopped_; });
    if (upload_err_) return Fail(upload_err_);
    return r;
  }

  Status Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(wmu_);
    if (closed_) return Fail(Error("xengine: xhttp: closed"));
    std::shared_ptr<H2Conn> c = c_;
    if (o_.mode != XhttpMode::kPacketUp) {
      std::shared_ptr<H2Stream> s = o_.mode == XhttpMode::kStreamOne ? main_ : up_;
      return c->Write(*s, d);
    }
    const size_t room = size_t(std::max<int64_t>(1, Or(s_.sc_max_each_post_bytes, kDefaultMaxEachPost).to));
    std::unique_lock ul(umu_);
    while (!d.empty()) {
      ucv_.wait(ul, [&] { return pending_.size() < room || upload_err_ || stopped_; });
      if (upload_err_) return Fail(upload_err_);
      if (stopped_) return Fail(Error("xengine: xhttp: closed"));
      size_t n = std::min(d.size(), room - pending_.size());
      pending_.append(reinterpret_cast<const char*>(d.data()), n);
      d = d.subspan(n);
      ucv_.notify_all();
    }
    return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    life_.cancel();
    {
      std::lock_guard lk(umu_);
      stopped_ = true;
      ucv_.notify_all();
    }
    if (main_) c_->Reset(*main_);
    if (up_) c_->Reset(*up_);
  }

 private:
  // Uploads in flight at once; below the public server's default of 30 held out of order.
  static constexpr size_t kMaxInFlight = 8;

  struct Upload {
    int64_t seq;
    std::shared_ptr<H2Stream> s;
  };

  std::string Target(std::string_view seq) const { return RequestTarget(o_, session_, seq); }

  H2Request Request(std::string method, std::string path, bool streaming) const {
    H2Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.authority = host_;
    r.streaming = streaming;
    r.headers.emplace_back("user-agent", std::string(kUserAgent));
    if (std::string ref = Referer(s_, host_, o_.base); !ref.empty()) r.headers.emplace_back("referer", ref);
    if (streaming) r.headers.emplace_back("content-type", "application/grpc");
    return r;
  }

  // The first failed upload ends the association: writes and the download fail with it.
  void FailUploads(Error e) {
    {
      std::lock_guard lk(umu_);
      if (upload_err_) return;
      upload_err_ = e;
      ucv_.notify_all();
    }
    c_->Abort(*main_, std::move(e));
  }

  // Takes what was written, an upload at a time in sequence order, without waiting for answers.
  void Uploader() {
    const bool in_body = o_.placement == UplinkPlacement::kBody;
    const std::string& method = o_.upload_method;
    const Range interval = Or(s_.sc_min_posts_interval_ms, kDefaultMinPostsInterval);
    base::MonoTime last{};
    bool posted = false;
    while (true) {
      std::string chunk;
      int64_t seq;
      {
        std::unique_lock lk(umu_);
        ucv_.wait(lk, [&] { return stopped_ || upload_err_ || (!pending_.empty() && inflight_.size() < kMaxInFlight); });
        if (stopped_ || upload_err_) return;
        if (posted) {
          // The clock is monotonic; the wait ends early only when the association does.
          int64_t ms = std::max<int64_t>(0, Draw(interval));
          base::Duration left = ms * base::Millisecond - (base::SystemClock().Monotonic() - last);
          if (left > base::Duration()) {
            ucv_.wait_for(lk, left.Chrono(), [&] { return stopped_ || bool(upload_err_); });
            if (stopped_ || upload_err_) return;
          }
        }
        size_t n = std::min<size_t>(pending_.size(),
                                    size_t(std::max<int64_t>(1, Draw(Or(s_.sc_max_each_post_bytes, kDefaultMaxEachPost)))));
        chunk = pending_.substr(0, n);
        pending_.erase(0, n);
        seq = seq_++;
        taking_ = true;
        ucv_.notify_all();  // room for writers
      }
      last = base::SystemClock().Monotonic();
      posted = true;
      std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
      H2Request r = Request(method, Target(std::to_string(seq)), false);
      if (in_body) {
        r.headers.emplace_back("content-length", std::to_string(d.size()));
        r.body = std::move(chunk);
      } else {
        for (auto& [k, v] : UplinkFields(o_, d)) r.headers.emplace_back(Lower(k), v);
      }
      auto st = c_->Open(r);
      if (!st) FailUploads(Errorf("xengine: xhttp upload %d: %w", seq, st.error()));
      std::lock_guard lk(umu_);
      taking_ = false;
      ucv_.notify_all();
      if (!st) return;
      inflight_.push_back({seq, *st});
    }
  }

  // Waits for the answers of the uploads in flight, oldest first.
  void Reaper() {
    while (true) {
      Upload u;
      {
        std::unique_lock lk(umu_);
        ucv_.wait(lk, [&] { return stopped_ || !inflight_.empty(); });
        if (inflight_.empty()) return;
        u = inflight_.front();
      }
      auto status = c_->Head(life_.ctx, *u.s);
      c_->Reset(*u.s);  // the answer's body, if any, is of no use
      if (!status) {
        FailUploads(Errorf("xengine: xhttp upload %d: %w", u.seq, status.error()));
      } else if (*status != 200) {
        FailUploads(Errorf("xengine: xhttp upload %d: HTTP %d", u.seq, int64_t(*status)));
      }
      std::lock_guard lk(umu_);
      inflight_.pop_front();
      ucv_.notify_all();
    }
  }

  const XhttpOptions o_;
  const XhttpSettings& s_;
  std::string host_, session_;
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<XhttpPool> pool_;
  base::CancelableContext life_;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<H2Stream> main_, up_;
  // packet-up: bytes written and not yet taken, the uploads out, the first failure.
  std::mutex umu_;
  std::condition_variable ucv_;
  std::string pending_;
  std::deque<Upload> inflight_;
  Error upload_err_;
  bool stopped_ = false;
  bool taking_ = false;  // an upload between pending_ and inflight_
  int64_t seq_ = 0;
  std::thread uploader_, reaper_;
};

}  // namespace

Result<XhttpOptions> CheckXhttp(const XhttpSettings& s) {
  XhttpOptions o;
  o.settings = s;
  if (s.mode.empty() || s.mode == "auto" || s.mode == "stream-one") {
    o.mode = XhttpMode::kStreamOne;
  } else if (s.mode == "stream-up") {
    o.mode = XhttpMode::kStreamUp;
  } else if (s.mode == "packet-up") {
    o.mode = XhttpMode::kPacketUp;
  } else {
    return Fail(Errorf("xengine: xhttp mode %q", s.mode));
  }
  if (s.uplink_http_method == "GET" && o.mode != XhttpMode::kPacketUp)
    return Fail(Error("xengine: xhttp: a GET uplink needs mode packet-up"));
  o.placement = s.uplink_data_placement == "header"   ? UplinkPlacement::kHeader
                : s.uplink_data_placement == "cookie" ? UplinkPlacement::kCookie
                                                      : UplinkPlacement::kBody;
  o.upload_method = s.uplink_http_method.empty() ? "POST" : s.uplink_http_method;
  o.base = NormalisedPath(s.path);
  o.query = PathQuery(s.path);
  return o;
}

std::string NormalisedPath(std::string_view path) {
  std::string p(path.substr(0, path.find('?')));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

std::string PathQuery(std::string_view path) {
  size_t q = path.find('?');
  return q == std::string_view::npos ? "" : std::string(path.substr(q + 1));
}

int64_t Draw(const Range& r) {
  if (r.to <= r.from) return r.from;
  uint64_t span = uint64_t(r.to - r.from) + 1;
  return r.from + int64_t(RandomU64() % span);
}

std::string NewSessionId() {
  std::array<uint8_t, 16> b{};
  base::RandomFill(b);
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

XhttpPool::~XhttpPool() { Close(); }

bool XhttpPool::Fits(H2Conn& c) {
  if (!c.Accepting() || c.left_usage == 0) return false;
  if (c.max_requests > 0 && c.Requests() >= c.max_requests) return false;
  if (c.max_secs > 0 && base::SystemClock().Monotonic() - c.born >= c.max_secs * base::Second) return false;
  return true;
}

std::shared_ptr<H2Conn> XhttpPool::Take() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<H2Conn>> keep, free;
  for (auto& c : conns_) {
    if (!Fits(*c)) {
      if (c->sessions == 0) c->Close();
      continue;
    }
    keep.push_back(c);
    if (c->max_concurrency == 0 || c->sessions < c->max_concurrency) free.push_back(c);
  }
  conns_.swap(keep);
  if (closed_ || free.empty()) return nullptr;
  auto c = free[size_t(Draw({0, int64_t(free.size()) - 1}))];
  if (c->left_usage > 0) c->left_usage--;
  c->sessions++;
  return c;
}

void XhttpPool::Add(const std::shared_ptr<H2Conn>& c, const XmuxSettings& x) {
  std::lock_guard lk(mu_);
  c->max_concurrency = Draw(x.max_concurrency);
  c->max_requests = Draw(x.h_max_request_times);
  c->max_secs = Draw(x.h_max_reusable_secs);
  int64_t reuse = Draw(x.c_max_reuse_times);
  c->left_usage = reuse > 0 ? reuse - 1 : -1;
  c->born = base::SystemClock().Monotonic();
  c->sessions = 1;
  if (!closed_) conns_.push_back(c);
}

void XhttpPool::Release(const std::shared_ptr<H2Conn>& c) {
  std::lock_guard lk(mu_);
  if (--c->sessions > 0) return;
  if (!closed_ && std::find(conns_.begin(), conns_.end(), c) != conns_.end() && Fits(*c)) return;  // idle, kept
  c->Close();
  std::erase(conns_, c);
}

void XhttpPool::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (auto& c : conns_)
    if (c->sessions == 0) c->Close();
  conns_.clear();
}

size_t XhttpPool::Size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

Result<std::unique_ptr<ByteStream>> DialXhttp(const base::Context& ctx, const XhttpOptions& o, const std::string& host,
                                              Connector connect, std::shared_ptr<XhttpPool> pool) {
  if (pool) {
    if (auto c = pool->Take()) {
      auto x = std::make_unique<XhttpH2>(o, host, std::move(c), pool);
      NUMIR_TRY_STATUS(x->Open(ctx));
      return std::unique_ptr<ByteStream>(std::move(x));
    }
  }
  NUMIR_TRY(std::unique_ptr<ByteStream> first, connect(ctx));
  std::string alpn = first->Alpn();
  if (alpn == "h2") {
    NUMIR_TRY(std::shared_ptr<H2Conn> c, H2Conn::Start(std::move(first)));
    if (pool) {
      pool->Add(c, o.settings.xmux);
    } else {
      c->sessions = 1;
    }
    auto x = std::make_unique<XhttpH2>(o, host, std::move(c), pool);
    NUMIR_TRY_STATUS(x->Open(ctx));
    return std::unique_ptr<ByteStream>(std::move(x));
  }
  if (!alpn.empty() && alpn != "http/1.1") {
    first->Close();
    return Fail(Errorf("xengine: xhttp: the server chose %q", alpn));
  }
  auto x = std::make_unique<XhttpStream>(o, host, std::move(connect), std::move(first));
  NUMIR_TRY_STATUS(x->Open(ctx));
  return std::unique_ptr<ByteStream>(std::move(x));
}

}  // namespace numir::xengine::detail
