// The split-HTTP transport against scripted servers on in-memory pipes: which protocol it
// speaks, HTTP/1.1 response framings and upload connections, and over HTTP/2 (an nghttp2
// server) the request shapes of each mode, resets and GOAWAY, and the sharing of connections.
#include "transports/xray/xengine/xhttp.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/pipe.h"
#include "internal/base/testing.h"
#include "transports/xray/xengine/xhttp_h2.h"
#include "transports/xray/xengine/xhttp_pool.h"
#include "transports/xray/xengine/xhttp_upq.h"

namespace numir::xengine::detail {
namespace xhttp_test {

using base::testing::IsOk;

class PipeStream : public ByteStream {
 public:
  PipeStream(base::PipeEnd e, std::string alpn) : e_(std::move(e)), alpn_(std::move(alpn)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return e_.Read(b); }
  base::Status Write(std::span<const uint8_t> d) override { return e_.Write(d); }
  void Close() override { (void)e_.Close(); }
  std::string Alpn() const override { return alpn_; }

 private:
  base::PipeEnd e_;
  std::string alpn_;
};

// Reads one request: its head and a body of Content-Length bytes. False at the end.
bool ReadRequest(base::PipeEnd& e, std::string& pending, std::string& head) {
  uint8_t b[4096];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    auto r = e.Read(b);
    if (!r || *r == 0) return false;
    pending.append(reinterpret_cast<char*>(b), *r);
  }
  size_t end = pending.find("\r\n\r\n") + 4;
  head = pending.substr(0, end);
  size_t len = 0;
  if (size_t at = head.find("Content-Length: "); at != std::string::npos) len = std::stoul(head.substr(at + 16));
  while (pending.size() < end + len) {
    auto r = e.Read(b);
    if (!r || *r == 0) return false;
    pending.append(reinterpret_cast<char*>(b), *r);
  }
  pending.erase(0, end + len);
  return true;
}

std::string Target(const std::string& head) {
  size_t a = head.find(' ');
  return head.substr(a + 1, head.find(' ', a + 1) - a - 1);
}

// Hands each new connection to the handler on a thread of its own; records request targets
// per connection.
struct Scripted {
  using Handler = std::function<void(base::PipeEnd&, int index, Scripted&)>;
  Handler handler;
  std::string alpn = "http/1.1";
  std::mutex mu;
  std::condition_variable cv;  // a target was seen
  std::vector<std::vector<std::string>> targets;
  std::vector<std::thread> threads;

  ~Scripted() {
    for (auto& t : threads) t.join();
  }
  void Saw(int index, const std::string& target) {
    std::lock_guard lk(mu);
    targets[size_t(index)].push_back(target);
    cv.notify_all();
  }
  // Waits until that many targets were seen on the connections after the first; false
  // after 20 s.
  bool WaitSeen(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      size_t seen = 0;
      for (size_t i = 1; i < targets.size(); i++) seen += targets[i].size();
      return seen >= n;
    });
  }
  Connector Connect() {
    return [this](const base::Context&) -> base::Result<std::unique_ptr<ByteStream>> {
      auto [a, b] = base::Pipe();
      std::lock_guard lk(mu);
      int index = int(targets.size());
      targets.emplace_back();
      threads.emplace_back([this, e = std::move(b), index]() mutable {
        handler(e, index, *this);
        (void)e.Close();
      });
      return std::unique_ptr<ByteStream>(std::make_unique<PipeStream>(std::move(a), alpn));
    };
  }
};

XhttpSettings Settings(std::string mode) {
  XhttpSettings s;
  s.path = "/p";
  s.mode = std::move(mode);
  s.uplink_http_method = "POST";
  s.uplink_data_placement = "body";
  return s;
}

XhttpOptions Options(const XhttpSettings& s) { return CheckXhttp(s).value(); }

std::string ReadAll(ByteStream& s) {
  std::string out;
  uint8_t b[7];  // small reads cross every boundary
  while (true) {
    auto r = s.Read(b);
    if (!r) return out + "<" + r.error().message() + ">";
    if (*r == 0) return out;
    out.append(reinterpret_cast<char*>(b), *r);
  }
}

// HTTP/1.1 when the server chose it or nothing; HTTP/2 is tried below; anything else is refused.
TEST(Xhttp, SpeaksWhatAlpnChose) {
  base::ManualClock clock;
  for (std::string alpn : {"", "http/1.1", "spdy/3"}) {
    SCOPED_TRACE(alpn);
    Scripted srv;
    srv.alpn = alpn;
    srv.handler = [](base::PipeEnd& e, int, Scripted&) {
      std::string pending, head;
      if (ReadRequest(e, pending, head)) (void)e.Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    };
    auto x = DialXhttp(base::Background(), Options(Settings("stream-one")), "h.test", srv.Connect(), clock);
    if (alpn == "spdy/3") {
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error().message(), "xengine: xhttp: the server chose \"spdy/3\"");
    } else {
      EXPECT_THAT(x, IsOk());
    }
  }
}

// The downlink body in each framing the server may choose, read back byte for byte.
TEST(Xhttp, DownlinkFramings) {
  base::ManualClock clock;
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // the response, in pieces
    std::string body;
  } cases[] = {
      {"chunked, split anywhere, extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhel", "lo\r\n", "b\r\n, the world\r", "\n0\r\nX-T: 1\r\n\r\n"},
       "hello, the world"},
      {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"}, "abcd"},
      {"until close", {"HTTP/1.1 200 OK\r\n\r\nstream", "ing"}, "streaming"},
      {"chunk size that is no number",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "<xengine: xhttp: bad chunk size \"zz\">"},
      {"length cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, "abc<xengine: xhttp: response body cut short>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted srv;
    srv.handler = [&](base::PipeEnd& e, int, Scripted&) {
      std::string pending, head;
      if (!ReadRequest(e, pending, head)) return;
      for (const auto& w : c.writes) (void)e.Write(w);
    };
    auto x = DialXhttp(base::Background(), Options(Settings("stream-one")), "h.test", srv.Connect(), clock);
    ASSERT_THAT(x, IsOk());
    EXPECT_EQ(ReadAll(**x), c.body);
    (*x)->Close();
  }
}

// Upload connections carry at most the drawn number of requests, are reused for at most the
// drawn seconds of the engine's clock, are left when the server says close, and one that dies
// between requests is replaced with the same sequence number.
TEST(Xhttp, UploadConnections) {
  enum Behaviour { kKeep, kSayClose, kDieAfterOne };
  struct Case {
    std::string name;
    Behaviour b;
    int64_t max_requests, max_secs;
    base::Duration between;  // the clock's advance between writes
    std::vector<std::vector<std::string>> want;  // targets per upload connection
  } cases[] = {
      {"two requests each", kKeep, 2, 0, {}, {{"0", "1"}, {"2", "3"}, {"4"}}},
      {"ten seconds each", kKeep, 0, 10, 6 * base::Second, {{"0", "1"}, {"2", "3"}, {"4"}}},
      {"server closes", kSayClose, 0, 0, {}, {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}},
      {"dies after one", kDieAfterOne, 0, 0, {}, {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    Scripted srv;
    std::string session;
    srv.handler = [&](base::PipeEnd& e, int index, Scripted& s) {
      std::string pending, head;
      while (ReadRequest(e, pending, head)) {
        std::string t = Target(head);
        if (index == 0) {  // the download
          (void)e.Write(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
          std::string rest;
          (void)ReadRequest(e, rest, head);  // until the client goes
          return;
        }
        s.Saw(index, t.substr(t.rfind('/') + 1));
        (void)e.Write(std::string_view(c.b == kSayClose ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                        : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        if (c.b != kKeep) return;
      }
    };
    auto st = Settings("packet-up");
    st.xmux.h_max_request_times = {c.max_requests, c.max_requests};
    st.xmux.h_max_reusable_secs = {c.max_secs, c.max_secs};
    // Each upload waits for the last one's answer, so that they take turns as writes do here.
    st.sc_min_posts_interval_ms = {3600000, 3600000};
    auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
    ASSERT_THAT(x, IsOk());
    for (int i = 0; i < 5; i++) {
      ASSERT_THAT((*x)->Write(std::vector<uint8_t>{uint8_t(i)}), IsOk());
      ASSERT_TRUE(srv.WaitSeen(size_t(i) + 1)) << i;
      clock.Advance(c.between);
    }
    (*x)->Close();
    std::lock_guard lk(srv.mu);
    std::vector<std::vector<std::string>> uploads;
    for (size_t i = 1; i < srv.targets.size(); i++)
      if (!srv.targets[i].empty()) uploads.push_back(srv.targets[i]);
    EXPECT_EQ(uploads, c.want);
  }
}

// Over HTTP/1.1 packet-up keeps a few upload connections, one upload in flight on each: a
// server that answers upload 0 only once upload 1 has come (on another connection) gets them
// all, each once and in sequence, whether it keeps its connections alive or closes each one
// after its answer (the next upload on it goes out again on a fresh one).
TEST(Xhttp, PacketUpPostsOnSeveralConnectionsAtOnce) {
  struct Case {
    std::string name;
    bool close_after_answer;
  } cases[] = {{"kept alive", false}, {"closed by the server between uploads", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::set<int64_t> seqs;  // sequence numbers seen
    std::vector<std::string> faults;
    // Declared after what its handlers touch, so that its threads are joined first.
    Scripted srv;
    srv.handler = [&](base::PipeEnd& e, int index, Scripted& s) {
      std::string pending, head;
      if (index == 0) {  // the download
        if (!ReadRequest(e, pending, head)) return;
        (void)e.Write(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
        (void)ReadRequest(e, pending, head);  // until the client goes
        return;
      }
      while (ReadRequest(e, pending, head)) {
        std::string t = Target(head);
        int64_t seq = std::stoll(t.substr(t.rfind('/') + 1));
        s.Saw(index, std::to_string(seq));
        {
          std::unique_lock lk(mu);
          if (!seqs.insert(seq).second) faults.push_back("upload " + std::to_string(seq) + " twice");
          cv.notify_all();
          if (seq == 0 && !cv.wait_for(lk, std::chrono::seconds(20), [&] { return seqs.count(1) > 0; }))
            faults.push_back("upload 1 never came while upload 0 was out");
        }
        (void)e.Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        if (c.close_after_answer) return;
      }
    };
    auto x = DialXhttp(base::Background(), Options(Settings("packet-up")), "h.test", srv.Connect(), clock);
    ASSERT_THAT(x, IsOk());
    // Upload 0 is out before the rest are written.
    ASSERT_THAT((*x)->Write(std::vector<uint8_t>{'a'}), IsOk());
    ASSERT_TRUE(srv.WaitSeen(1));
    for (uint8_t b = 'b'; b < 'm'; b++) ASSERT_THAT((*x)->Write(std::vector<uint8_t>{b}), IsOk());
    // Writes close together may share an upload; each upload is one or more whole writes.
    auto all_in = [&] {
      std::lock_guard lk(srv.mu);
      size_t n = 0;
      for (size_t i = 1; i < srv.targets.size(); i++) n += srv.targets[i].size();
      return n;
    };
    ASSERT_TRUE(srv.WaitSeen(2));
    (*x)->Close();
    x->reset();
    std::lock_guard lk(mu);
    EXPECT_TRUE(faults.empty()) << faults.front();
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.rbegin(), int64_t(seqs.size()) - 1);  // no gap
    EXPECT_GE(all_in(), 2u);
    std::lock_guard sl(srv.mu);
    EXPECT_LE(srv.targets.size(), 1 + 4 + (c.close_after_answer ? seqs.size() : 0));
    for (size_t i = 1; i < srv.targets.size(); i++) {
      if (c.close_after_answer) {
        EXPECT_LE(srv.targets[i].size(), 1u) << i;
      }
    }
  }
}

// ---- HTTP/2 ----

// An HTTP/2 split-HTTP server on one pipe end (nghttp2's server side), single threaded: it
// records every request and echoes a session's uplink into that session's download, or
// stream-one's request body into its own response. Numbered uploads join the download in
// the order of their sequence numbers once each is whole.
class H2Server {
 public:
  struct Req {
    std::map<std::string, std::string> h;  // pseudo headers too
    std::string body;
  };
  // Faults: the n-th request (from 0) is reset with this code, or answered with this status;
  // after that many requests the server says GOAWAY with an error and closes.
  int reset_at = -1;
  uint32_t reset_code = NGHTTP2_INTERNAL_ERROR;
  int status_at = -1;
  std::string status = "500";
  int goaway_after = -1;
  // The n-th request (an upload) resets the download when it arrives and is answered with
  // `status` only when the client sends a PING, just before that PING's answer.
  int refuse_on_ping = -1;
  // The first this many uploads are answered only when all of them are open at once, and
  // join the download in the reverse of their arrival.
  int hold_first = 0;
  // Upload 0 joins the download at once but is answered only once the upload with this
  // sequence number has come (0: at once).
  int64_t answer_first_after = 0;
  // Once the first request's body holds this many bytes, the server reads and sends no more
  // until it is destroyed (0: never).
  size_t stall_after_body = 0;

  std::mutex mu;
  std::condition_variable cv;  // a request began or its body grew
  std::vector<Req> reqs;  // in the order their heads arrived
  int connections = 0;

  ~H2Server() {
    {
      std::lock_guard lk(mu);
      released_ = true;
      cv.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  Connector Connect() {
    return [this](const base::Context&) -> base::Result<std::unique_ptr<ByteStream>> {
      auto [a, b] = base::Pipe();
      std::lock_guard lk(mu);
      connections++;
      threads_.emplace_back([this, e = std::move(b)]() mutable {
        Serve(e);
        (void)e.Close();
      });
      return std::unique_ptr<ByteStream>(std::make_unique<PipeStream>(std::move(a), "h2"));
    };
  }
  std::vector<Req> Requests() {
    std::lock_guard lk(mu);
    return reqs;
  }
  // Waits until the requests so far pass the check; false after 20 s.
  bool WaitRequests(const std::function<bool(const std::vector<Req>&)>& ok) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ok(reqs); });
  }
  // The session id in a path "/p/<id>[/<seq>]", "" for stream-one.
  static std::string Session(const std::string& path) {
    auto parts = path.substr(0, path.find('?'));
    size_t a = parts.find('/', 1);
    if (a == std::string::npos) return "";
    std::string rest = parts.substr(a + 1);
    return rest.substr(0, rest.find('/'));
  }

 private:
  struct St {
    size_t index = 0;
    std::string out;
    bool out_eof = false, deferred = false, responding = false;
    int32_t down = 0;  // the download this upload feeds
    int64_t seq = -1;  // a numbered upload's
    std::string payload;
  };
  struct Queue {
    int64_t next = 0;
    std::map<int64_t, std::string> early;
  };
  struct ConnState {
    H2Server* srv = nullptr;
    nghttp2_session* ses = nullptr;
    std::map<int32_t, St> st;
    std::map<std::string, int32_t> downloads;  // session id -> stream
    std::map<int32_t, std::string> session_of;
    std::map<std::string, Queue> queues;
    std::vector<int32_t> held;
    int holding = 0;
    int32_t late = 0;  // upload 0, answered after answer_first_after
    bool goaway = false;
    int32_t refused = 0;                 // the upload answered when a PING comes
    std::optional<std::array<uint8_t, 8>> ping;  // a PING to answer once the frames before it are out
  };

  static void Enqueue(ConnState* c, const std::string& sid, int64_t seq, std::string payload) {
    Queue& q = c->queues[sid];
    q.early[seq] = std::move(payload);
    for (auto it = q.early.find(q.next); it != q.early.end(); it = q.early.find(q.next)) {
      if (c->downloads.count(sid)) Push(c, c->downloads[sid], it->second, false);
      q.early.erase(it);
      q.next++;
    }
  }

  // A numbered upload is whole: it joins its session's queue and is answered, or waits.
  static void Complete(ConnState* c, int32_t id) {
    if (c->holding < c->srv->hold_first) {
      c->holding++;
      c->held.push_back(id);
      if (c->holding < c->srv->hold_first) return;
      for (auto it = c->held.rbegin(); it != c->held.rend(); ++it) {
        St& s = c->st[*it];
        Enqueue(c, c->session_of[*it], s.seq, std::move(s.payload));
        Respond(c, *it, 200, false);
      }
      c->held.clear();
      return;
    }
    St& s = c->st[id];
    const int64_t seq = s.seq;
    Enqueue(c, c->session_of[id], seq, std::move(s.payload));
    if (seq == 0 && c->srv->answer_first_after > 0) {
      c->late = id;
      return;
    }
    Respond(c, id, 200, false);
    if (c->late && seq >= c->srv->answer_first_after) Respond(c, std::exchange(c->late, 0), 200, false);
  }

  static ssize_t Body(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                      void* u) {
    auto* c = static_cast<ConnState*>(u);
    St& s = c->st[id];
    size_t n = std::min(len, s.out.size());
    if (n == 0 && !s.out_eof) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, s.out.data(), n);
    s.out.erase(0, n);
    if (s.out.empty() && s.out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  static void Push(ConnState* c, int32_t id, std::string_view d, bool eof) {
    auto it = c->st.find(id);
    if (it == c->st.end()) return;
    it->second.out.append(d);
    it->second.out_eof |= eof;
    if (it->second.deferred) {
      it->second.deferred = false;
      nghttp2_session_resume_data(c->ses, id);
    }
  }

  static void Respond(ConnState* c, int32_t id, int status, bool body) { Respond(c, id, std::to_string(status), body); }
  static void Respond(ConnState* c, int32_t id, std::string code, bool body) {
    std::string k = ":status";
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(code.data()), k.size(), code.size(),
                  NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider prov{};
    prov.read_callback = Body;
    c->st[id].responding = true;
    nghttp2_submit_response(c->ses, id, &nv, 1, body ? &prov : nullptr);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                      uint8_t, void* u) {
    auto* c = static_cast<ConnState*>(u);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::lock_guard lk(c->srv->mu);
    St& s = c->st[f->hd.stream_id];
    if (s.index == 0) {
      c->srv->reqs.emplace_back();
      s.index = c->srv->reqs.size();
      c->srv->cv.notify_all();
    }
    c->srv->reqs[s.index - 1].h[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }

  static int OnFrame(nghttp2_session* ses, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<ConnState*>(u);
    H2Server* srv = c->srv;
    if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (c->refused) Respond(c, std::exchange(c->refused, 0), srv->status, false);
      c->ping.emplace();
      std::copy(std::begin(f->ping.opaque_data), std::end(f->ping.opaque_data), c->ping->begin());
      return 0;
    }
    int32_t id = f->hd.stream_id;
    auto it = c->st.find(id);
    if (it == c->st.end()) return 0;
    St& s = it->second;
    Req r;
    {
      std::lock_guard lk(srv->mu);
      r = srv->reqs[s.index - 1];
    }
    const int index = int(s.index - 1);
    const bool ended = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (index == srv->reset_at) {
        nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, id, srv->reset_code);
        return 0;
      }
      if (srv->goaway_after >= 0 && index >= srv->goaway_after) {
        nghttp2_submit_goaway(ses, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ses), NGHTTP2_INTERNAL_ERROR,
                              nullptr, 0);
        c->goaway = true;
        return 0;
      }
      if (index == srv->status_at) {
        Respond(c, id, srv->status, false);
        return 0;
      }
      if (index == srv->refuse_on_ping) {
        nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, c->downloads.begin()->second, NGHTTP2_INTERNAL_ERROR);
        c->refused = id;
        s.responding = true;
        return 0;
      }
      std::string path = r.h[":path"], sid = Session(path);
      bool upload_seq = sid.size() > 0 && path.substr(0, path.find('?')).find('/', path.find(sid) + sid.size()) != std::string::npos;
      if (r.h[":method"] == "GET" && !upload_seq) {  // a download
        c->downloads[sid] = id;
        Respond(c, id, 200, true);
      } else if (sid.empty()) {  // stream-one: its body comes back
        Respond(c, id, 200, true);
        c->st[id].down = id;
      } else {
        c->session_of[id] = sid;
        if (upload_seq) {
          // A packet: what the headers carry starts its payload; the answer follows its body.
          std::string p = path.substr(0, path.find('?'));
          c->st[id].seq = std::stoll(p.substr(p.rfind('/') + 1));
          std::string enc;
          for (int i = 0; r.h.count("x-data-" + std::to_string(i)); i++) enc += r.h["x-data-" + std::to_string(i)];
          if (!enc.empty()) {
            auto dec = base::Base64RawURL.Decode(enc);
            if (dec) c->st[id].payload.assign(reinterpret_cast<const char*>(dec->data()), dec->size());
          }
        } else {
          Respond(c, id, 200, false);  // stream-up
        }
      }
      if (ended && upload_seq) Complete(c, id);
    }
    if (f->hd.type == NGHTTP2_DATA && ended && c->st[id].seq >= 0 && !c->st[id].responding) Complete(c, id);
    if (f->hd.type == NGHTTP2_DATA && ended && c->st[id].down == id) Push(c, id, "", true);
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
    auto* c = static_cast<ConnState*>(u);
    std::string_view v(reinterpret_cast<const char*>(d), n);
    {
      std::lock_guard lk(c->srv->mu);
      c->srv->reqs[c->st[id].index - 1].body.append(v);
      c->srv->cv.notify_all();
    }
    if (c->st[id].down == id) return Push(c, id, v, false), 0;
    if (c->st[id].seq >= 0) return c->st[id].payload.append(v), 0;
    auto s = c->session_of.find(id);
    if (s != c->session_of.end() && c->downloads.count(s->second)) Push(c, c->downloads[s->second], v, false);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    static_cast<ConnState*>(u)->st.erase(id);
    return 0;
  }

  void Serve(base::PipeEnd& e) {
    ConnState c;
    c.srv = this;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_ping_ack(opt, 1);  // answered below, after what came before
    nghttp2_session_server_new2(&c.ses, cb, &c, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(c.ses, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> b(65536);
    while (true) {
      const uint8_t* p;
      ssize_t n;
      bool failed = false;
      while ((n = nghttp2_session_mem_send(c.ses, &p)) > 0)
        if (!e.Write(std::span<const uint8_t>(p, size_t(n)))) failed = true;
      if (c.ping) {
        nghttp2_submit_ping(c.ses, NGHTTP2_FLAG_ACK, c.ping->data());
        c.ping.reset();
        continue;
      }
      if (failed || c.goaway) break;
      if (stall_after_body > 0) {
        std::unique_lock lk(mu);
        if (!reqs.empty() && reqs[0].body.size() >= stall_after_body) {
          cv.wait(lk, [&] { return released_; });
          break;
        }
      }
      auto r = e.Read(b);
      if (!r || *r == 0) break;
      if (nghttp2_session_mem_recv(c.ses, b.data(), *r) < 0) break;
    }
    nghttp2_session_del(c.ses);
  }

  std::vector<std::thread> threads_;
  bool released_ = false;  // under mu
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string ReadN(ByteStream& s, size_t n) {
  std::string out;
  uint8_t b[5];
  while (out.size() < n) {
    auto r = s.Read(b);
    if (!r) return out + "<" + r.error().message() + ">";
    if (*r == 0) return out + "<end>";
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

// Each mode over HTTP/2: data both ways, and the requests' shapes: method, path with session
// and sequence numbers without a gap, authority, padding within its range, where the uplink
// rides and the header pieces' limit.
TEST(XhttpH2, ModesCarryDataInTheirShapes) {
  base::ManualClock clock;
  struct Case {
    std::string name, mode, method, placement;
    std::vector<std::string> kinds;  // the first requests, method and path shape, in order
    size_t uploads_from, uploads_to;  // numbered uploads after them: writes close together share one
  } cases[] = {
      {"stream-one", "stream-one", "POST", "body", {"POST /p/"}, 0, 0},
      {"auto", "auto", "POST", "body", {"POST /p/"}, 0, 0},
      {"stream-up", "stream-up", "POST", "body", {"GET /p/S", "POST /p/S"}, 0, 0},
      {"packet-up in the body", "packet-up", "POST", "body", {"GET /p/S"}, 1, 3},
      // 6000 bytes a request: 70017 bytes take 12, or 14 if no writes are joined
      {"packet-up in headers", "packet-up", "POST", "header", {"GET /p/S"}, 12, 14},
      {"GET uplink in headers", "packet-up", "GET", "header", {"GET /p/S"}, 12, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server srv;
    auto st = Settings(c.mode);
    st.uplink_http_method = c.method;
    st.uplink_data_placement = c.placement;
    st.uplink_data_key = "X-Data";
    st.x_padding_bytes = {10, 20};
    if (c.placement == "header") st.sc_max_each_post_bytes = {6000, 6000};
    auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
    ASSERT_THAT(x, IsOk());
    std::string sent;
    for (std::string piece : {std::string("first"), std::string("second piece"), std::string(70000, 'z')}) {
      ASSERT_THAT((*x)->Write(Bytes(piece)), IsOk());
      sent += piece;
    }
    EXPECT_EQ(ReadN(**x, sent.size()), sent);
    (*x)->Close();
    x->reset();

    auto reqs = srv.Requests();
    std::vector<std::string> want = c.kinds;
    size_t uploads = reqs.size() - std::min(reqs.size(), c.kinds.size());
    EXPECT_GE(uploads, c.uploads_from);
    EXPECT_LE(uploads, c.uploads_to);
    for (size_t i = 0; i < uploads; i++) want.push_back(c.method + " /p/S/" + std::to_string(i));
    std::string sid = H2Server::Session(reqs[0].h[":path"]);
    std::vector<std::string> got;
    for (size_t i = 0; i < reqs.size(); i++) {
      SCOPED_TRACE(i);
      auto& h = reqs[i].h;
      std::string path = h[":path"];
      if (!sid.empty()) path.replace(path.find(sid), sid.size(), "S");
      got.push_back(h[":method"] + " " + path);
      EXPECT_EQ(h[":authority"], "h.test");
      EXPECT_EQ(h[":scheme"], "https");
      std::string ref = h["referer"], prefix = "https://h.test/p/?x_padding=";
      ASSERT_EQ(ref.substr(0, prefix.size()), prefix);
      size_t pad = ref.size() - prefix.size();
      EXPECT_TRUE(pad >= 10 && pad <= 20) << pad;
      EXPECT_EQ(ref.find_first_not_of('X', prefix.size()), std::string::npos);
      bool packet = path.find("/S/") != std::string::npos;
      if (packet && c.placement == "header") {
        EXPECT_EQ(reqs[i].body, "");
        EXPECT_TRUE(h.count("x-data-0"));
        for (int k = 0; h.count("x-data-" + std::to_string(k)); k++) EXPECT_LE(h["x-data-" + std::to_string(k)].size(), 4000u);
      }
      if (packet && c.placement == "body") {
        EXPECT_EQ(h["content-length"], std::to_string(reqs[i].body.size()));
      }
      if (!packet && h[":method"] == "POST") {
        EXPECT_EQ(h["content-type"], "application/grpc");
      }
    }
    EXPECT_EQ(got, want);
    if (!sid.empty()) {
      EXPECT_EQ(sid.size(), 36u);
    }
    // Every request of the association shares its one connection.
    EXPECT_EQ(srv.connections, 1);
  }
}

// A download longer than the stream's window (4 MiB) keeps flowing once the uplink is quiet:
// the whole uplink reaches the server first, so its echo stops at the window, and only the
// reader's taking of the bytes, with nothing else for the writer to send, can make it send the
// window updates.
TEST(XhttpH2, StreamOneDownloadOutlastsItsWindow) {
  base::ManualClock clock;
  H2Server srv;
  auto x = DialXhttp(base::Background(), Options(Settings("stream-one")), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  constexpr size_t kTotal = 6 << 20, kPiece = 64 << 10;
  auto at = [](size_t i) { return uint8_t(i * 7 >> 3); };
  std::vector<uint8_t> piece(kPiece);
  for (size_t n = 0; n < kTotal; n += kPiece) {
    for (size_t i = 0; i < kPiece; i++) piece[i] = at(n + i);
    ASSERT_THAT((*x)->Write(piece), IsOk());
  }
  ASSERT_TRUE(srv.WaitRequests([&](const auto& r) { return r.size() == 1 && r[0].body.size() == kTotal; }));
  auto got = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(kPiece);
    size_t n = 0;
    bool same = true;
    while (n < kTotal) {
      auto r = (*x)->Read(b);
      if (!r || *r == 0) break;
      for (size_t i = 0; i < *r; i++) same = same && b[i] == at(n + i);
      n += *r;
    }
    return std::pair(n, same);
  });
  // A window left shut holds the reader for good; closing the stream frees it to fail.
  if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) (*x)->Close();
  auto [n, same] = got.get();
  EXPECT_EQ(n, kTotal);
  EXPECT_TRUE(same);
  (*x)->Close();
}

// One write larger than the streamed queue (1 MiB) goes out whole: once the queue is full
// the writer sends it itself, as nothing else is sending.
TEST(XhttpH2, StreamedWriteLargerThanItsQueueGoesOut) {
  base::ManualClock clock;
  H2Server srv;
  auto x = DialXhttp(base::Background(), Options(Settings("stream-one")), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  const std::vector<uint8_t> big(3 << 20, 5);
  auto writer = std::async(std::launch::async, [&] { return bool((*x)->Write(big)); });
  ASSERT_TRUE(srv.WaitRequests([&](const auto& r) { return !r.empty() && r[0].body.size() == big.size(); }));
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  (*x)->Close();
}

// A streamed write sends its own bytes and may wait on a connection that takes no more:
// closing the association frees it, and the next write fails.
TEST(XhttpH2, CloseFreesAStreamedWriteWaitingOnTheConnection) {
  base::ManualClock clock;
  H2Server srv;
  srv.stall_after_body = 64 << 10;
  auto x = DialXhttp(base::Background(), Options(Settings("stream-one")), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> piece(64 << 10, 7);
    for (int i = 0; i < 256; i++)
      if (!(*x)->Write(piece)) return true;
    return false;  // 16 MiB into a server that stopped reading
  });
  ASSERT_TRUE(srv.WaitRequests([&](const auto& r) { return !r.empty() && r[0].body.size() >= srv.stall_after_body; }));
  (*x)->Close();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

// packet-up does not wait for an upload's answer before the next: a server that answers the
// first four only once all four are open still gets the whole uplink, and taking the
// uploads in the reverse of their arrival, it rebuilds the stream by sequence number alone.
TEST(XhttpH2, PacketUpUploadsInFlightRejoinInOrder) {
  base::ManualClock clock;
  struct Case {
    std::string name, placement;
    int64_t max_post;
    size_t bytes;
  } cases[] = {
      {"in the body", "body", 1000, 20000},
      {"in headers", "header", 6000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server srv;
    srv.hold_first = 4;
    auto st = Settings("packet-up");
    st.uplink_data_placement = c.placement;
    st.uplink_data_key = "X-Data";
    st.sc_max_each_post_bytes = {c.max_post, c.max_post};
    st.sc_min_posts_interval_ms = {2, 2};
    auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
    ASSERT_THAT(x, IsOk());
    std::string sent(c.bytes, 0);
    for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 7 % 251);
    // Uploads that wait for each other's answers never finish: the watch ends the stream.
    auto run = std::async(std::launch::async, [&] {
      if (auto w = (*x)->Write(Bytes(sent)); !w) return "<" + w.error().message() + ">";
      return ReadN(**x, sent.size());
    });
    if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
    std::string got = run.get();
    EXPECT_TRUE(got == sent) << got.size() << " bytes back: " << got.substr(0, 80);
    (*x)->Close();
    x->reset();

    auto reqs = srv.Requests();
    ASSERT_GE(reqs.size(), 1 + c.bytes / size_t(c.max_post));
    for (size_t i = 1; i < reqs.size(); i++) {
      SCOPED_TRACE(i);
      std::string path = reqs[i].h[":path"];
      EXPECT_EQ(path.substr(path.rfind('/') + 1), std::to_string(i - 1));
      if (c.placement == "body") {
        EXPECT_LE(reqs[i].body.size(), size_t(c.max_post));
      }
    }
  }
}

// packet-up keeps the minimum interval between uploads on the engine's clock: with an hour
// between them, the second goes out as soon as the clock has moved an hour.
TEST(XhttpH2, PacketUpPacesUploadsByTheEngineClock) {
  base::ManualClock clock;
  H2Server srv;
  auto st = Settings("packet-up");
  st.sc_min_posts_interval_ms = {3600000, 3600000};
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  ASSERT_THAT((*x)->Write(Bytes("first")), IsOk());
  EXPECT_EQ(ReadN(**x, 5), "first");
  clock.Advance(base::Hour);
  // An upload held for an hour of the system's clock never comes: the watch ends the stream.
  auto run = std::async(std::launch::async, [&] {
    if (auto w = (*x)->Write(Bytes("second")); !w) return "<" + w.error().message() + ">";
    return ReadN(**x, 6);
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
  EXPECT_EQ(run.get(), "second");
  (*x)->Close();
}

// A reset stream, a GOAWAY with an error, a failing or malformed status ends the association
// with the cause in its error.
TEST(XhttpH2, ServerFaultsFailTheAssociation) {
  base::ManualClock clock;
  struct Case {
    std::string name, mode;
    int reset_at, status_at, goaway_after;
    bool on_dial;  // the fault comes while dialling, else on the first write or read
    std::string error;
    int refuse_on_ping = -1;
    std::string status = "500";  // the text of a failing status
  } cases[] = {
      {"download reset", "packet-up", 0, -1, -1, true, "xengine: xhttp: the server reset the request (INTERNAL_ERROR)"},
      {"download status", "packet-up", -1, 0, -1, true, "xengine: xhttp download: HTTP 500"},
      {"status of a letter", "packet-up", -1, 0, -1, true, "xengine: xhttp: the server's answer is malformed (Invalid HTTP header field was received)", -1, "2x0"},
      {"status of four digits", "packet-up", -1, 0, -1, true, "xengine: xhttp: the server's answer is malformed (Invalid HTTP header field was received)", -1, "2000"},
      {"upload reset", "packet-up", 1, -1, -1, false, "xengine: xhttp upload 0: xengine: xhttp: the server reset the request (INTERNAL_ERROR)"},
      {"upload status", "packet-up", -1, 1, -1, false, "xengine: xhttp upload 0: HTTP 500"},
      // The download's reset comes first, the upload's refusal a round trip later.
      {"upload refused after the download's reset", "packet-up", -1, -1, -1, false, "xengine: xhttp upload 0: HTTP 500", 1},
      {"goaway on upload", "packet-up", -1, -1, 1, false, "xengine: xhttp upload 0: xengine: xhttp: the server ended the connection (GOAWAY INTERNAL_ERROR)"},
      {"stream-one reset", "stream-one", 0, -1, -1, true, "xengine: xhttp: the server reset the request (INTERNAL_ERROR)"},
      {"goaway on stream-up", "stream-up", -1, -1, 1, false, "xengine: xhttp: the server ended the connection (GOAWAY INTERNAL_ERROR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Server srv;
    srv.reset_at = c.reset_at;
    srv.status_at = c.status_at;
    srv.goaway_after = c.goaway_after;
    srv.refuse_on_ping = c.refuse_on_ping;
    srv.status = c.status;
    auto x = DialXhttp(base::Background(), Options(Settings(c.mode)), "h.test", srv.Connect(), clock);
    if (c.on_dial) {
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error().message(), c.error);
      continue;
    }
    ASSERT_THAT(x, IsOk());
    std::string got;
    auto w = (*x)->Write(Bytes("data"));
    if (!w) got = w.error().message();
    if (got.empty()) {
      uint8_t b[16];
      auto r = (*x)->Read(b);
      if (!r) got = r.error().message();
    }
    EXPECT_EQ(got, c.error);
    (*x)->Close();
  }
}

XmuxSettings Xmux(int64_t concurrency, int64_t reuse, int64_t requests, int64_t secs = 0) {
  XmuxSettings x;
  x.max_concurrency = {concurrency, concurrency};
  x.c_max_reuse_times = {reuse, reuse};
  x.h_max_request_times = {requests, requests};
  x.h_max_reusable_secs = {secs, secs};
  return x;
}

// Associations of one pool share HTTP/2 connections within the limits drawn for each: the
// associations on it at once, how many may take it, the requests it may carry and the
// seconds of the engine's clock it may be reused for.
TEST(XhttpH2, PoolSharesConnectionsWithinTheirLimits) {
  struct Case {
    std::string name;
    XmuxSettings x;
    std::vector<int> conn_of;  // per association in turn (all kept open): the connection it used
    base::Duration between;    // the clock's advance between associations
  } cases[] = {
      {"no limits", Xmux(0, 0, 0), {1, 1, 1, 1}, {}},
      {"two at once", Xmux(2, 0, 0), {1, 1, 2, 2}, {}},
      {"taken once", Xmux(0, 1, 0), {1, 2, 3, 4}, {}},
      {"taken twice", Xmux(0, 2, 0), {1, 1, 2, 2}, {}},
      // each association makes two requests (download and one upload)
      {"five requests", Xmux(0, 0, 5), {1, 1, 1, 2}, {}},
      {"ten seconds", Xmux(0, 0, 0, 10), {1, 1, 2, 2}, 6 * base::Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    H2Server srv;
    auto pool = std::make_shared<XhttpPool>(clock);
    auto st = Settings("packet-up");
    st.xmux = c.x;
    std::vector<std::unique_ptr<ByteStream>> open;
    std::vector<int> conn_of;
    for (size_t i = 0; i < c.conn_of.size(); i++) {
      auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock, pool);
      ASSERT_THAT(x, IsOk());
      ASSERT_THAT((*x)->Write(Bytes("hi")), IsOk());
      EXPECT_EQ(ReadN(**x, 2), "hi");
      std::lock_guard lk(srv.mu);
      conn_of.push_back(srv.connections);
      open.push_back(std::move(*x));
      clock.Advance(c.between);
    }
    EXPECT_EQ(conn_of, c.conn_of);
    open.clear();
    pool->Close();
  }
}

// A connection whose associations have all gone stays for the next while it may be reused,
// and is closed with the pool.
TEST(XhttpH2, PoolKeepsIdleConnections) {
  base::ManualClock clock;
  H2Server srv;
  auto pool = std::make_shared<XhttpPool>(clock);
  auto st = Settings("stream-one");
  for (int i = 0; i < 3; i++) {
    auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock, pool);
    ASSERT_THAT(x, IsOk());
    ASSERT_THAT((*x)->Write(Bytes("again")), IsOk());
    EXPECT_EQ(ReadN(**x, 5), "again");
  }
  EXPECT_EQ(srv.connections, 1);
  EXPECT_EQ(pool->Size(), 1u);
  pool->Close();
  EXPECT_EQ(pool->Size(), 0u);
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock, pool);
  ASSERT_THAT(x, IsOk());
  EXPECT_EQ(srv.connections, 2);
}

// The public server holds 30 uploads out of order: one that answers the first 30 only once
// all of them are open, in the reverse of their arrival, still gets the whole uplink.
TEST(XhttpH2, PacketUpKeepsTheServersReorderLimitInFlight) {
  base::ManualClock clock;
  H2Server srv;
  srv.hold_first = int(kServerReorderLimit);
  auto st = Settings("packet-up");
  st.sc_max_each_post_bytes = {1000, 1000};
  st.sc_min_posts_interval_ms = {1, 1};
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  std::string sent(40000, 0);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 13 % 251);
  auto run = std::async(std::launch::async, [&] {
    if (auto w = (*x)->Write(Bytes(sent)); !w) return "<" + w.error().message() + ">";
    return ReadN(**x, sent.size());
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
  std::string got = run.get();
  EXPECT_TRUE(got == sent) << got.size() << " bytes back: " << got.substr(0, 80);
  (*x)->Close();
  x->reset();
  EXPECT_EQ(srv.Requests().size(), 1 + sent.size() / 1000);
}

// One slow answer does not hold the window shut: the server answers the first upload only
// after the 35th has come, which takes freeing the room of those answered behind it.
TEST(XhttpH2, PacketUpFreesAnswersAsTheyCome) {
  base::ManualClock clock;
  H2Server srv;
  srv.answer_first_after = 35;
  auto st = Settings("packet-up");
  st.sc_max_each_post_bytes = {1000, 1000};
  st.sc_min_posts_interval_ms = {1, 1};
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  std::string sent(40000, 0);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 7 % 253);
  auto run = std::async(std::launch::async, [&] {
    if (auto w = (*x)->Write(Bytes(sent)); !w) return "<" + w.error().message() + ">";
    return ReadN(**x, sent.size());
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
  std::string got = run.get();
  EXPECT_TRUE(got == sent) << got.size() << " bytes back: " << got.substr(0, 80);
  (*x)->Close();
  x->reset();
  EXPECT_EQ(srv.Requests().size(), 1 + sent.size() / 1000);
}

// A burst far larger than the queue while the upload out is not answered: every write
// returns at once, those past the queue's bound are dropped whole and counted, and what
// went out is the first write whole.
TEST(XhttpH2, PacketUpBurstBeyondTheQueueDropsWholeWrites) {
  base::ManualClock clock;
  H2Server srv;
  srv.hold_first = 1 << 30;  // nothing is answered
  auto st = Settings("packet-up");
  constexpr size_t kUnit = 1000, kWrites = 1000;
  st.sc_max_each_post_bytes = {int64_t(kUnit), int64_t(kUnit)};
  st.sc_min_posts_interval_ms = {3600000, 3600000};  // on a clock that does not move: one upload
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  auto run = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kWrites; i++) {
      std::vector<uint8_t> unit(kUnit, uint8_t(i % 251));
      unit[0] = uint8_t(i >> 8);
      unit[1] = uint8_t(i);
      if (auto w = (*x)->Write(unit); !w) return w.error().message();
    }
    return std::string("ok");
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
  EXPECT_EQ(run.get(), "ok");
  // The queue holds as many writes as fit; one more when the upload took the first before
  // the queue was full. The rest were dropped.
  const uint64_t held = kDefaultUploadQueueBytes / kUnit;
  const uint64_t dropped = (*x)->Dropped();
  EXPECT_GE(dropped, kWrites - held - 1);
  EXPECT_LE(dropped, kWrites - held);
  ASSERT_TRUE(srv.WaitRequests([&](const std::vector<H2Server::Req>& r) { return r.size() >= 2 && r[1].body.size() >= kUnit; }));
  (*x)->Close();
  x->reset();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string first(kUnit, 0);
  EXPECT_EQ(reqs[1].body, first);
}

// An upload refused while later ones are in flight ends the association: the download gives
// what came before it, then the refusal; later writes fail with it too.
TEST(XhttpH2, PacketUpUploadFailingMidWindowFailsTheAssociation) {
  base::ManualClock clock;
  H2Server srv;
  srv.status_at = 6;  // the download, then uploads 0 to 4 pass, upload 5 is refused
  auto st = Settings("packet-up");
  st.sc_max_each_post_bytes = {1000, 1000};
  st.sc_min_posts_interval_ms = {1, 1};
  auto x = DialXhttp(base::Background(), Options(st), "h.test", srv.Connect(), clock);
  ASSERT_THAT(x, IsOk());
  std::string sent(20000, 0);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 7 % 251);
  ASSERT_THAT((*x)->Write(Bytes(sent)), IsOk());
  auto run = std::async(std::launch::async, [&] { return ReadAll(**x); });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) (*x)->Close();
  // How much of the echo comes before the refusal depends on which answer the server sends
  // first; the refusal always ends the download, after data in the order it was sent.
  std::string got = run.get();
  const std::string refusal = "<xengine: xhttp upload 5: HTTP 500>";
  ASSERT_TRUE(got.ends_with(refusal)) << got.size();
  got.resize(got.size() - refusal.size());
  const size_t first = std::min<size_t>(got.size(), 5000);
  EXPECT_TRUE(got.substr(0, first) == sent.substr(0, first));
  EXPECT_LE(got.size(), sent.size());
  auto w = (*x)->Write(Bytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "xengine: xhttp upload 5: HTTP 500");
  (*x)->Close();
}

}  // namespace
}  // namespace numir::xengine::detail
