#include "transports/xray/xengine/xhttp_h2stream.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/time.h"
#include "transports/xray/xengine/xhttp_h2.h"
#include "transports/xray/xengine/xhttp_pool.h"
#include "transports/xray/xengine/xhttp_upq.h"

namespace numir::xengine::detail {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

std::string Lower(std::string v) {
  for (auto& ch : v) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return v;
}

// The same transport over one HTTP/2 connection: each request a stream of it. packet-up
// posts what is written at once while no upload is out, and gathers it into uploads of at
// most the largest payload while some are, one at least the minimum interval after the last,
// as many in flight as the window holds; the server puts them back in order by their
// sequence numbers. Once the server says GOAWAY without an error (a front ending the
// connection after so many requests), the requests it took finish there, the download among
// them, and later uploads, with those it refused unprocessed, go on another connection.
class XhttpH2 : public ByteStream {
 public:
  XhttpH2(const XhttpOptions& o, std::string host, base::Clock& clock, std::shared_ptr<H2Conn> c,
          std::shared_ptr<XhttpPool> pool, Connector connect)
      : o_(o), s_(o_.settings), host_(std::move(host)), clock_(clock), c_(std::move(c)), pool_(std::move(pool)),
        connect_(std::move(connect)), upc_(c_), life_(base::WithCancel(base::Background())), q_(UplinkLimits(o_.settings), clock) {
    if (o_.mode != XhttpMode::kStreamOne) session_ = NewSessionId();
  }
  ~XhttpH2() override {
    Close();
    if (uploader_.joinable()) uploader_.join();
    if (reaper_.joinable()) reaper_.join();
    for (const auto& h : held_) Let(h);
    Let(c_);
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
    // A failed upload is the better cause. Once a PING sent now is answered, the server's
    // answers to the uploads out before it have come in (on a dead connection at once).
    std::vector<Upload> out;
    {
      std::unique_lock lk(umu_);
      ucv_.wait(lk, [&] { return !taking_ || upload_err_ || stopped_; });  // an upload being opened
      if (upload_err_) return Fail(upload_err_);
      if (stopped_ || inflight_.empty()) return r;
      out.assign(inflight_.begin(), inflight_.end());
    }
    (void)c->Ping(life_.ctx);  // the answers below tell what it would
    {
      std::lock_guard lk(umu_);
      if (upload_err_) return Fail(upload_err_);
    }
    for (const Upload& u : out) {
      if (auto a = u.c->Answer(*u.s); a && (!*a || **a != 200)) return Fail(UploadError(u.seq, *a));
    }
    return r;
  }

  Status Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(wmu_);
    if (closed_) return Fail(Error("xengine: xhttp: closed"));
    std::shared_ptr<H2Conn> c = c_;
    if (o_.mode != XhttpMode::kPacketUp) {
      std::shared_ptr<H2Stream> s = o_.mode == XhttpMode::kStreamOne ? main_ : up_;
      writing_ = true;
      Status st = c->Write(*s, d);
      writing_ = false;
      return st;
    }
    return q_.Push(d);  // never waits for an upload
  }

  uint64_t Dropped() const override { return q_.dropped(); }
  // A streamed request's body is bytes queued for nghttp2, which cuts its DATA frames from the
  // queue whatever the writes were; packet-up's writes are its units, each posted or dropped
  // whole.
  bool Gathers() const override { return o_.mode != XhttpMode::kPacketUp; }

  void Close() override {
    if (closed_.exchange(true)) return;
    life_.cancel();
    {
      std::lock_guard lk(umu_);
      stopped_ = true;
      ucv_.notify_all();
    }
    q_.Stop();
    if (main_) c_->Reset(*main_);
    if (up_) c_->Reset(*up_);
    // A streamed write sends its own bytes and may wait on a connection that takes none:
    // only ending the connection frees it.
    if (writing_) c_->Close();
  }

 private:
  struct Upload {
    int64_t seq;
    size_t bytes;
    std::shared_ptr<H2Request> r;  // kept to be sent again if refused
    std::shared_ptr<H2Conn> c;     // where it went
    std::shared_ptr<H2Stream> s;
  };

  // Gives back a connection this association took.
  void Let(const std::shared_ptr<H2Conn>& c) {
    if (pool_) {
      pool_->Release(c);
    } else {
      c->Close();
    }
  }

  // Opens the upload on the connection uploads go to, moving to another once the server
  // went away from it gracefully.
  Status Post(Upload& u) {
    std::lock_guard lk(pmu_);
    if (closed_) return Fail(Error("xengine: xhttp: closed"));  // no new connection for a closing association
    for (int tries = 0;; tries++) {
      auto st = upc_->Open(*u.r);
      if (st) {
        u.c = upc_;
        u.s = *st;
        return Ok();
      }
      // A pooled connection may go away between its taking and the request: a few tries.
      if (tries == 3 || !upc_->WentAwayGracefully()) return Fail(st.error());
      NUMIR_TRY_STATUS(MoveLocked());
    }
  }

  // Under pmu_: uploads go on a connection from the pool within its limits, or a new one.
  Status MoveLocked() {
    std::shared_ptr<H2Conn> n = pool_ ? pool_->Take() : nullptr;
    if (!n) {
      NUMIR_TRY(std::unique_ptr<ByteStream> s, connect_(life_.ctx));
      if (std::string alpn = s->Alpn(); alpn != "h2") {
        s->Close();
        return Fail(Errorf("xengine: xhttp: the server chose %q for a further connection", alpn));
      }
      NUMIR_TRY(n, H2Conn::Start(std::move(s)));
      if (pool_) pool_->Add(n, o_.settings.xmux);
    }
    // The connections left before go once no upload is out on them.
    {
      std::lock_guard ul(umu_);
      std::erase_if(held_, [&](const std::shared_ptr<H2Conn>& h) {
        if (std::any_of(inflight_.begin(), inflight_.end(), [&](const Upload& x) { return x.c == h; })) return false;
        Let(h);
        return true;
      });
    }
    held_.push_back(n);
    upc_ = n;
    return Ok();
  }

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

  // An upload's failure, from its answer.
  static Error UploadError(int64_t seq, const Result<int>& answer) {
    if (!answer) return Errorf("xengine: xhttp upload %d: %w", seq, answer.error());
    return Errorf("xengine: xhttp upload %d: HTTP %d", seq, int64_t(*answer));
  }

  // The first failed upload ends the association: writes and the download fail with it.
  void FailUploads(Error e) {
    {
      std::lock_guard lk(umu_);
      if (upload_err_) return;
      upload_err_ = e;
      ucv_.notify_all();
    }
    q_.Fail(e);
    c_->Abort(*main_, std::move(e));
  }

  // Takes what was written, an upload at a time in sequence order, without waiting for answers.
  void Uploader() {
    const bool in_body = o_.placement == UplinkPlacement::kBody;
    const std::string& method = o_.upload_method;
    while (true) {
      std::optional<UploadQueue::Upload> u = q_.Take();
      if (!u) return;
      {
        std::lock_guard lk(umu_);
        if (stopped_ || upload_err_) return;
        taking_ = true;
      }
      const size_t bytes = u->data.size();
      std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(u->data.data()), bytes);
      auto r = std::make_shared<H2Request>(Request(method, Target(std::to_string(u->seq)), false));
      if (in_body) {
        r->headers.emplace_back("content-length", std::to_string(bytes));
        r->body = std::make_shared<const std::string>(std::move(u->data));
      } else {
        for (auto& [k, v] : UplinkFields(o_, d)) r->headers.emplace_back(Lower(k), v);
      }
      Upload up{u->seq, bytes, std::move(r), nullptr, nullptr};
      auto st = Post(up);
      if (!st) FailUploads(Errorf("xengine: xhttp upload %d: %w", u->seq, st.error()));
      std::lock_guard lk(umu_);
      taking_ = false;
      ucv_.notify_all();
      if (!st) return;
      inflight_.push_back(up);
      ++added_;
      // The reaper waits on the connection of the oldest upload out.
      inflight_.front().c->Wake();
      if (up.c != inflight_.front().c) up.c->Wake();
    }
  }

  // Frees each upload's room as its answer comes, in whatever order the answers come: one
  // slow answer must not hold the window shut behind it while later ones are back.
  void Reaper() {
    while (true) {
      std::vector<Upload> out;
      uint64_t gen;
      {
        std::unique_lock lk(umu_);
        ucv_.wait(lk, [&] { return stopped_ || !inflight_.empty(); });
        if (inflight_.empty()) return;
        // Those on the oldest upload's connection: after a GOAWAY the old connection's are
        // answered or refused soon.
        const auto& oldest = inflight_.front().c;
        std::copy_if(inflight_.begin(), inflight_.end(), std::back_inserter(out),
                     [&](const Upload& x) { return x.c == oldest; });
        gen = added_;
      }
      const std::shared_ptr<H2Conn> c = out.front().c;
      std::vector<H2Stream*> ss;
      for (const Upload& u : out) ss.push_back(u.s.get());
      // Woken too when an upload joins the ones out, so that its answer is seen.
      auto any = c->AnyAnswered(life_.ctx, ss, [&] { return added_.load() != gen; });
      if (any && !*any) continue;
      const Upload& u = any ? out[**any] : out.front();
      Result<int> status = any ? *c->Answer(*u.s) : Result<int>(Fail(any.error()));
      c->Reset(*u.s);  // the answer's body, if any, is of no use
      if (!status && c->Refused(*u.s) && c->WentAwayGracefully()) {
        // Not processed: sent again where uploads go now, in the place it holds in the window.
        Upload again = u;
        auto st = Post(again);
        if (st) {
          std::lock_guard lk(umu_);
          auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const Upload& x) { return x.seq == u.seq; });
          if (it != inflight_.end()) *it = again;
          ++added_;
          continue;
        }
        status = Fail(st.error());
      }
      const bool ok = status && *status == 200;
      if (!ok) FailUploads(UploadError(u.seq, status));
      {
        std::lock_guard lk(umu_);
        auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const Upload& x) { return x.seq == u.seq; });
        if (it != inflight_.end()) inflight_.erase(it);
        ucv_.notify_all();
      }
      if (ok) {
        q_.Answered(u.seq, u.bytes);
      } else {
        q_.Done(u.bytes);
      }
    }
  }

  const XhttpOptions o_;
  const XhttpSettings& s_;
  std::string host_, session_;
  base::Clock& clock_;
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<XhttpPool> pool_;
  Connector connect_;
  // pmu_ guards upc_, where uploads go now, and held_, the connections taken for them besides
  // c_; it is taken before umu_.
  std::mutex pmu_;
  std::shared_ptr<H2Conn> upc_;
  std::vector<std::shared_ptr<H2Conn>> held_;
  base::CancelableContext life_;
  std::mutex wmu_;  // one writer at a time, so that a write's bytes stay together
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};  // a streamed write is under way
  std::shared_ptr<H2Stream> main_, up_;  // set by Open
  // packet-up: umu_ guards the uploads out and the first failure; ucv_ tells of each change.
  std::mutex umu_;
  std::condition_variable ucv_;
  std::deque<Upload> inflight_;
  std::atomic<uint64_t> added_{0};  // uploads that ever joined inflight_
  Error upload_err_;
  bool stopped_ = false;
  bool taking_ = false;  // an upload between the queue and inflight_
  UploadQueue q_;  // what is written and not yet taken, and the window
  std::thread uploader_, reaper_;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> OpenXhttpH2(const base::Context& ctx, const XhttpOptions& o, std::string host,
                                                base::Clock& clock, std::shared_ptr<H2Conn> c,
                                                std::shared_ptr<XhttpPool> pool, Connector connect) {
  auto x = std::make_unique<XhttpH2>(o, std::move(host), clock, std::move(c), std::move(pool), std::move(connect));
  NUMIR_TRY_STATUS(x->Open(ctx));
  return std::unique_ptr<ByteStream>(std::move(x));
}

}  // namespace numir::xengine::detail
