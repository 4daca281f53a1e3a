#include "transports/xray/xengine/xhttp_h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Windows large enough for bulk transfer; the response bytes we hold are bounded by them
// because the window reopens only as the reader takes bytes.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// Streamed request bytes waiting for the wire before Write waits.
constexpr size_t kMaxUnsent = 1 << 20;

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The library calls back under the connection's lock, from inside mem_recv and mem_send.
struct H2Callbacks {
  static H2Conn* C(void* u) { return static_cast<H2Conn*>(u); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = C(u)->Find(f->hd.stream_id);
    if (!s || s->head_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        s->err_ = Errorf("xengine: xhttp: the server's answer has status %q", v);
        C(u)->news_ = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
      }
      s->status_ = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    }
    return 0;
  }

  // The library's own checks refused a frame of the stream, which it resets: the cause is ours
  // to tell, not the server's reset.
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* f, int lib_error, void* u) {
    H2Stream* s = C(u)->Find(f->hd.stream_id);
    if (s && !s->err_) {
      s->err_ = Errorf("xengine: xhttp: the server's answer is malformed (%s)", nghttp2_strerror(lib_error));
      C(u)->news_ = true;
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    H2Conn* c = C(u);
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      uint64_t n = 0;
      for (uint8_t b : f->ping.opaque_data) n = n << 8 | b;
      c->pings_back_ = std::max(c->pings_back_, n);
      c->news_ = true;
      return 0;
    }
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->news_ = true;
      c->goaway_ = true;
      c->goaway_code_ = f->goaway.error_code;
      c->goaway_last_ = f->goaway.last_stream_id;
      if (f->goaway.error_code != NGHTTP2_NO_ERROR)
        c->err_ = Errorf("xengine: xhttp: the server ended the connection (GOAWAY %s)",
                         nghttp2_http2_strerror(f->goaway.error_code));
    }
    H2Stream* s = c->Find(f->hd.stream_id);
    if (!s) return 0;
    if (f->hd.type == NGHTTP2_HEADERS) c->news_ = true;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_RESPONSE) s->head_ = true;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_HEADERS && !s->head_ && s->status_ >= 200)
      s->head_ = true;
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->in_eof_ = true;
      c->news_ = true;
    }
    return 0;
  }

  static int OnData(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    H2Stream* s = C(u)->Find(id);
    if (!s || s->discard_) {
      nghttp2_session_consume(ses, id, len);  // nobody reads it; the windows stay open
      return 0;
    }
    if (s->in_pos_ > 0 && s->in_pos_ == s->in_.size()) {
      s->in_.clear();
      s->in_pos_ = 0;
    }
    s->in_.append(reinterpret_cast<const char*>(data), len);
    C(u)->news_ = true;
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    H2Conn* c = C(u);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    H2Stream& s = *it->second;
    s.closed_ = true;
    c->news_ = true;
    if (!s.in_eof_ && code == NGHTTP2_REFUSED_STREAM) s.refused_ = true;
    if (!s.in_eof_ && !s.err_) {
      if (code == NGHTTP2_REFUSED_STREAM && c->goaway_)
        s.err_ = Error("xengine: xhttp: the server went away before the request");
      else
        s.err_ = Errorf("xengine: xhttp: the server reset the request (%s)", nghttp2_http2_strerror(code));
    }
    c->streams_.erase(it);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<H2Stream*>(src->ptr);
    size_t n = std::min(len, s->Unsent());
    if (n == 0 && !s->out_eof_) {
      s->out_deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, s->Out().data() + s->out_pos_, n);
    // The sent bytes are dropped once all went (or half the queue is sent), not per frame:
    // an erase from the front moved the whole queue for every 16 KiB frame.
    s->out_pos_ += n;
    if (s->fixed_) {
      // Kept whole: the request may be sent again.
    } else if (s->out_pos_ == s->out_.size()) {
      s->out_.clear();
      s->out_pos_ = 0;
    } else if (s->out_pos_ >= s->out_.size() / 2) {
      s->out_.erase(0, s->out_pos_);
      s->out_pos_ = 0;
    }
    if (s->Unsent() == 0 && s->out_eof_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

H2Conn::H2Conn(std::unique_ptr<ByteStream> s) : s_(std::move(s)) {}

Result<std::shared_ptr<H2Conn>> H2Conn::Start(std::unique_ptr<ByteStream> s) {
  std::shared_ptr<H2Conn> c(new H2Conn(std::move(s)));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cb) nghttp2_session_callbacks_del(cb);
    return Fail(Error("xengine: xhttp: out of memory"));
  }
  nghttp2_session_callbacks_set_on_header_callback(cb, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, H2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, H2Callbacks::OnClose);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, H2Callbacks::OnInvalidFrame);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&c->session_, cb, c.get(), opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) return Fail(Errorf("xengine: xhttp: %s", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, 2);
  nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
  c->writer_ = std::thread([p = c.get()] { p->WriteLoop(); });
  return c;
}

H2Conn::~H2Conn() {
  Close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  nghttp2_session_del(session_);
}

H2Stream* H2Conn::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Under mu_.
void H2Conn::Die(Error e) {
  if (dead_) return;
  dead_ = true;
  if (err_) e = err_;
  err_ = e;
  for (auto& [id, s] : streams_) {
    // Past the GOAWAY's last stream: the server never took it, though the library had not
    // refused it yet.
    if (goaway_ && id > goaway_last_ && !s->in_eof_) s->refused_ = true;
    s->closed_ = true;
    if (!s->err_ && !s->in_eof_) s->err_ = e;
  }
  streams_.clear();
  s_->Close();
  cv_.notify_all();
  wcv_.notify_one();
}

void H2Conn::ReadLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = s_->Read(buf);
    std::unique_lock lk(mu_);
    if (dead_) return;
    if (!n || *n == 0) {
      Die(n ? Error("xengine: xhttp: the server closed the connection")
             : Errorf("xengine: xhttp: connection: %w", n.error()));
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      Die(Errorf("xengine: xhttp: HTTP/2: %s", nghttp2_strerror(int(rv))));
      return;
    }
    if (goaway_ && streams_.empty()) {
      Die(err_ ? err_ : Error("xengine: xhttp: the server ended the connection (GOAWAY)"));
      return;
    }
    // Waiters are woken only by what they wait for (window updates and settings, most of what
    // comes while uploading, wake nobody), the writer thread only when there is something to
    // send and no send under way: a wake-up per read cost a context switch for every TLS
    // record. Both once the lock is free, or the woken wait for it at once.
    const bool news = std::exchange(news_, false);
    const bool send = !sending_ && nghttp2_session_want_write(session_);
    lk.unlock();
    if (news) cv_.notify_all();
    if (send) wcv_.notify_one();
  }
}

void H2Conn::SendLocked(std::unique_lock<std::mutex>& lk) {
  sending_ = true;
  while (!dead_ && !write_err_) {
    send_buf_.clear();
    while (send_buf_.size() < 256 * 1024) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n < 0) {
        Die(Errorf("xengine: xhttp: HTTP/2: %s", nghttp2_strerror(int(n))));
        break;
      }
      if (n == 0) break;
      send_buf_.append(reinterpret_cast<const char*>(p), size_t(n));
    }
    // Body bytes left a queue a writer may wait on; a stream may have closed as its last
    // frame went.
    const bool news = std::exchange(news_, false) || room_waits_ > 0;
    if (dead_ || send_buf_.empty()) {
      if (news) cv_.notify_all();
      break;
    }
    lk.unlock();
    if (news) cv_.notify_all();
    Status st = s_->Write({reinterpret_cast<const uint8_t*>(send_buf_.data()), send_buf_.size()});
    lk.lock();
    if (!st) {
      write_err_ = st.error();
      wcv_.notify_one();  // the writer thread ends the connection
    }
  }
  sending_ = false;
}

void H2Conn::WriteLoop() {
  std::unique_lock lk(mu_);
  while (true) {
    wcv_.wait(lk, [&] { return dead_ || write_err_ || (!sending_ && nghttp2_session_want_write(session_)); });
    if (dead_) return;
    if (write_err_) {
      // The reader may still hold the server's last words (a GOAWAY and its cause): it ends
      // the connection when it meets the close; failing here is the fallback.
      cv_.wait_for(lk, std::chrono::seconds(1), [&] { return dead_; });
      Die(Errorf("xengine: xhttp: connection: %w", write_err_));
      return;
    }
    SendLocked(lk);
  }
}

Result<std::shared_ptr<H2Stream>> H2Conn::Open(const H2Request& r) {
  auto st = std::make_shared<H2Stream>();
  std::string m = ":method", sc = ":scheme", https = "https", a = ":authority", p = ":path";
  std::vector<nghttp2_nv> nv{Nv(m, r.method), Nv(sc, https), Nv(a, r.authority), Nv(p, r.path)};
  for (const auto& [k, v] : r.headers) nv.push_back(Nv(k, v));
  nghttp2_data_provider prov{};
  prov.source.ptr = st.get();
  prov.read_callback = H2Callbacks::ReadBody;
  bool body = r.streaming || (r.body && !r.body->empty());
  st->discard_ = r.discard;
  if (!r.streaming) {
    st->fixed_ = r.body;
    st->out_eof_ = true;
  }
  std::lock_guard lk(mu_);
  if (dead_) return Fail(err_);
  if (goaway_) return Fail(Error("xengine: xhttp: the server ended the connection (GOAWAY)"));
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body ? &prov : nullptr, st.get());
  if (id < 0) return Fail(Errorf("xengine: xhttp: HTTP/2 request: %s", nghttp2_strerror(id)));
  st->id_ = id;
  streams_[id] = st;
  requests_++;
  wcv_.notify_one();
  return st;
}

std::optional<Result<int>> H2Conn::AnswerLocked(H2Stream& s) {
  if (s.head_) return Result<int>(s.status_);
  if (s.err_ || s.closed_) return Result<int>(Fail(s.err_ ? s.err_ : Error("xengine: xhttp: the request ended without a response")));
  return std::nullopt;
}

Result<int> H2Conn::Head(const base::Context& ctx, H2Stream& s) {
  std::unique_lock lk(mu_);
  std::optional<Result<int>> a;
  base::WaitCondition(ctx, lk, cv_, [&] { return (a = AnswerLocked(s)).has_value(); });
  if (!a) return Fail(Errorf("xengine: xhttp: %w", ctx.Err()));
  return std::move(*a);
}

std::optional<Result<int>> H2Conn::Answer(H2Stream& s) {
  std::lock_guard lk(mu_);
  return AnswerLocked(s);
}

Result<std::optional<size_t>> H2Conn::AnyAnswered(const base::Context& ctx, std::span<H2Stream* const> ss,
                                                  const std::function<bool()>& stop) {
  std::unique_lock lk(mu_);
  std::optional<size_t> found;
  bool stopped = false;
  base::WaitCondition(ctx, lk, cv_, [&] {
    for (size_t i = 0; i < ss.size(); i++) {
      if (AnswerLocked(*ss[i])) {
        found = i;
        return true;
      }
    }
    return stopped = stop && stop();
  });
  if (found || stopped) return found;
  return Fail(Errorf("xengine: xhttp: %w", ctx.Err()));
}

void H2Conn::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Status H2Conn::Ping(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (dead_) return Fail(err_);
  const uint64_t n = ++pings_sent_;
  uint8_t opaque[8];
  for (int i = 0; i < 8; i++) opaque[i] = uint8_t(n >> (56 - 8 * i));
  if (int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque); rv != 0)
    return Fail(Errorf("xengine: xhttp: HTTP/2 PING: %s", nghttp2_strerror(rv)));
  wcv_.notify_one();
  base::WaitCondition(ctx, lk, cv_, [&] { return dead_ || pings_back_ >= n; });
  if (pings_back_ >= n) return Ok();
  if (dead_) return Fail(err_);
  return Fail(Errorf("xengine: xhttp: %w", ctx.Err()));
}

Result<size_t> H2Conn::Read(H2Stream& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return s.in_pos_ < s.in_.size() || s.in_eof_ || s.err_ || s.closed_; });
  if (s.in_pos_ < s.in_.size()) {
    size_t n = std::min(buf.size(), s.in_.size() - s.in_pos_);
    std::memcpy(buf.data(), s.in_.data() + s.in_pos_, n);
    s.in_pos_ += n;
    if (s.in_pos_ == s.in_.size()) {
      s.in_.clear();
      s.in_pos_ = 0;
    }
    if (!dead_) {
      nghttp2_session_consume(session_, s.id_, n);
      if (nghttp2_session_want_write(session_)) wcv_.notify_one();  // a window update is due
    }
    return n;
  }
  if (s.in_eof_) return size_t(0);
  if (s.err_) return Fail(s.err_);
  return Fail(Error("xengine: xhttp: closed"));
}

Status H2Conn::Write(H2Stream& s, std::span<const uint8_t> d) {
  std::unique_lock lk(mu_);
  while (!d.empty()) {
    if (s.Unsent() >= kMaxUnsent && !s.closed_ && !dead_) {
      // What is queued goes first: sent from here unless a send is under way, which drains it.
      if (!sending_ && !write_err_ && nghttp2_session_want_write(session_)) {
        SendLocked(lk);
        continue;
      }
      ++room_waits_;
      cv_.wait(lk, [&] { return s.Unsent() < kMaxUnsent || s.closed_ || dead_; });
      --room_waits_;
    }
    if (s.closed_ || dead_ || s.out_eof_)
      return Fail(s.err_ ? s.err_ : dead_ ? err_ : Error("xengine: xhttp: the request stream ended"));
    size_t n = std::min(d.size(), kMaxUnsent - s.Unsent());
    s.out_.append(reinterpret_cast<const char*>(d.data()), n);
    d = d.subspan(n);
    // The writer sleeps only once the stream ran dry (deferred) or on flow control, which
    // the reader lifts.
    if (s.out_deferred_) {
      s.out_deferred_ = false;
      nghttp2_session_resume_data(session_, s.id_);
    }
  }
  // Sent from here unless a send is under way (which takes these bytes too): a hand-off to
  // the writer thread cost a wake-up of each for every write, the tunnel's acknowledgements
  // as much as its data. A write that fails here is the writer thread's to report.
  if (!sending_ && !dead_ && !write_err_ && nghttp2_session_want_write(session_)) SendLocked(lk);
  return Ok();
}

void H2Conn::Reset(H2Stream& s) {
  std::lock_guard lk(mu_);
  if (s.closed_ || dead_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
  s.closed_ = true;
  if (!s.err_) s.err_ = Error("xengine: xhttp: closed");
  cv_.notify_all();
  wcv_.notify_one();
}

void H2Conn::Abort(H2Stream& s, Error e) {
  std::lock_guard lk(mu_);
  if (!s.in_eof_) s.err_ = std::move(e);
  if (!s.closed_ && !dead_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
  s.closed_ = true;
  cv_.notify_all();
  wcv_.notify_one();
}

void H2Conn::Close() {
  std::lock_guard lk(mu_);
  Die(Error("xengine: xhttp: closed"));
}

bool H2Conn::Accepting() const {
  std::lock_guard lk(mu_);
  return !dead_ && !goaway_;
}

bool H2Conn::WentAwayGracefully() const {
  std::lock_guard lk(mu_);
  return goaway_ && goaway_code_ == NGHTTP2_NO_ERROR;
}

bool H2Conn::Refused(H2Stream& s) const {
  std::lock_guard lk(mu_);
  return s.refused_;
}

int64_t H2Conn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace numir::xengine::detail
