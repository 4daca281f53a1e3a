// Test-only, host only: the node side of the web carrier's wire format over the libssl test
// server. GET "<prefix>/d" streams frames (chunked), chunked POST "<prefix>/u" carries
// datagrams, the two paired by the cookie's session id; each datagram is echoed down the
// session's GET. Faults on demand.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/relay/testserver.h"
#include "internal/relay/tlstestserver.h"
#include "internal/webcarrier/webcarrier.h"

namespace numir::webclient::webtest {

using relay::relaytest::TLSServer;
using relay::relaytest::TLSServerOptions;

enum class NodeFault {
  kNone,
  kContentTypeParam,  // "application/octet-stream; charset=binary"
  kStatus403,
  kOversizeFirst,     // the first GET's body starts with a 2049-byte frame
  kEndAfterFirst,     // each GET's body ends after one frame
  kEndAtOnce,         // every GET's body ends at once
  kHangSecondGet,     // the first body ends after one frame; the second GET is never answered
  kBeatFirst,         // each GET's body starts with a beat
  kSilent,            // each GET is answered with a head and then nothing, ever
  kBeats,             // each GET's body carries a beat every 50 ms and nothing else
  kOversizeSilent,    // the first GET's body is a 2049-byte frame header and then nothing
  kOversizeEndless,   // the first GET's body is a 2049-byte frame header and then bytes without end
  kPostUnanswered,    // a finished POST is never answered
};

// Buffered lines and bytes over a Stream.
class StreamReader {
 public:
  explicit StreamReader(relay::Stream& s) : s_(s) {}
  bool Line(std::string& out) {
    out.clear();
    for (;;) {
      uint8_t c;
      if (!Byte(c)) return false;
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out += char(c);
    }
  }
  bool Bytes(uint8_t* p, size_t n) {
    while (n > 0) {
      if (r_ == w_ && !Fill()) return false;
      size_t k = std::min(n, w_ - r_);
      std::memcpy(p, buf_.data() + r_, k);
      r_ += k;
      p += k;
      n -= k;
    }
    return true;
  }
  // What is read and not yet taken: nothing means the next take may wait for the peer.
  size_t Buffered() const { return w_ - r_; }

 private:
  bool Fill() {
    auto n = s_.Read(buf_);
    if (!n || *n == 0) return false;
    r_ = 0;
    w_ = *n;
    return true;
  }
  bool Byte(uint8_t& c) {
    if (r_ == w_ && !Fill()) return false;
    c = buf_[r_++];
    return true;
  }
  relay::Stream& s_;
  std::array<uint8_t, 16384> buf_;
  size_t r_ = 0, w_ = 0;
};

struct NodeOptions {
  base::Bytes psk = base::Bytes(32, 0x5a);
  std::string prefix = "/x7";
  NodeFault fault = NodeFault::kNone;
  std::string alpn;  // what the TLS layer selects
  relay::relaytest::TestCert cert = relay::relaytest::MakeTestCert("node.test");
  // Relay datagrams to this UDP address ("ip:port") instead of echoing them.
  std::string udpPeer;
  // Plain HTTP (behind a TLS-terminating proxy), on this address.
  bool plain = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Above zero: the download's frames go re-cut into chunks of this many bytes, each size
  // line upper-case with an extension and written apart from its data, as a proxy may.
  size_t rechunk = 0;
};

class WebNode {
 public:
  explicit WebNode(NodeOptions o) : o_(std::move(o)), tokens_(o_.psk, 120, nullptr) {
    TLSServerOptions t;
    t.cert = o_.cert;
    t.alpn = o_.alpn;
    t.plain = o_.plain;
    t.host = o_.host;
    t.port = o_.port;
    t.session = [this](relay::Stream& s) { serve(s); };
    tls_ = std::make_unique<TLSServer>(std::move(t));
  }
  ~WebNode() {
    stopping_ = true;
    cv_.notify_all();
    tls_.reset();
    {
      std::lock_guard lk(mu_);
      for (auto& [sid, u] : udp_) (void)u.Close();
    }
    for (auto& t : udpReaders_) t.join();
  }
  std::string Addr() const { return tls_->Addr(); }
  const relay::relaytest::TestCert& Cert() const { return o_.cert; }
  TLSServer& tls() { return *tls_; }

  // Request heads as received, in order.
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  // The chunks of each upload that ended, in order.
  std::vector<int> PostChunks() {
    std::lock_guard lk(mu_);
    return postChunks_;
  }
  int Gets() const { return gets_.load(); }
  int Posts() const { return posts_.load(); }
  int64_t FramesUp() const { return framesUp_.load(); }
  int Refused() const { return refused_.load(); }
  int64_t BeatsDown() const { return beatsDown_.load(); }
  // Sends a datagram down every session's GET.
  void Push(const base::Bytes& d) {
    std::lock_guard lk(mu_);
    for (auto& [sid, q] : down_) q.push_back(d);
    cv_.notify_all();
  }

 private:
  static bool Write(relay::Stream& s, std::string_view t) { return bool(s.Write(base::AsBytes(t))); }
  static bool WriteChunk(relay::Stream& s, const base::Bytes& frame) {
    std::string c = base::Sprintf("%x\r\n", frame.size());
    c.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    c += "\r\n";
    return Write(s, c);
  }
  static base::Bytes Frame(const base::Bytes& d) {
    base::Bytes f{uint8_t(d.size() >> 8), uint8_t(d.size())};
    f.insert(f.end(), d.begin(), d.end());
    return f;
  }

  // The session id of a valid cookie, or empty.
  std::string checkCookie(const std::string& cookie) {
    std::string prefix = std::string(webcarrier::kCookieName) + "=w1.";
    if (!cookie.starts_with(prefix)) return "";
    std::string v = cookie.substr(prefix.size());
    if (v.size() != 98 || v[22] != '.') return "";
    auto tok = base::Base64RawURL.Decode(v.substr(23));
    if (!tok || tok->size() != 56 || !tokens_.Check(tok->data())) return "";
    return v.substr(0, 22);
  }

  void serve(relay::Stream& s) {
    StreamReader in(s);
    for (;;) {
      std::string line, head;
      if (!in.Line(line)) return;
      head = line + "\r\n";
      std::string method = line.substr(0, line.find(' '));
      std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      std::string cookie;
      bool chunked = false;
      for (;;) {
        if (!in.Line(line)) return;
        head += line + "\r\n";
        if (line.empty()) break;
        if (line.starts_with("Cookie: ")) cookie = line.substr(8);
        if (line == "Transfer-Encoding: chunked") chunked = true;
      }
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      std::string sid = checkCookie(cookie);
      if (method == "POST" && path == o_.prefix + "/u" && chunked) {
        ++posts_;
        if (!upload(in, sid)) return;
        if (o_.fault == NodeFault::kPostUnanswered) {
          hang();
          return;
        }
        if (!Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      if (method == "GET" && path == o_.prefix + "/d") {
        int n = ++gets_;
        if (sid.empty() || o_.fault == NodeFault::kStatus403) {
          ++refused_;
          if (!Write(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden")) return;
          continue;
        }
        if (o_.fault == NodeFault::kHangSecondGet && n >= 2) {
          hang();
          return;
        }
        if (!download(s, sid, n)) return;
        continue;
      }
      if (!Write(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
    }
  }

  // Holds the connection open and says nothing until the node goes.
  void hang() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_.load(); });
  }

  bool upload(StreamReader& in, const std::string& sid) {
    // The client sends one datagram per chunk; a proxy in between may re-chunk the body,
    // so the frames are read from the body as one byte stream. Towards a UDP peer the frames
    // already read leave in one send before a read that may wait, as a node's batched
    // writes would: one send per datagram made this stand-in the bench's bottleneck.
    std::string line;
    base::Bytes body;
    int chunks = 0;
    std::vector<base::Bytes> batch;
    auto flush = [&] {
      if (batch.empty()) return;
      sendUp(sid, batch);
      batch.clear();
    };
    for (;;) {
      if (in.Buffered() == 0) flush();
      if (!in.Line(line)) return false;
      size_t n = std::strtoul(line.c_str(), nullptr, 16);
      if (n == 0) {
        flush();
        in.Line(line);  // the empty trailer line
        std::lock_guard lk(mu_);
        postChunks_.push_back(chunks);
        return true;
      }
      ++chunks;
      size_t at = body.size();
      body.resize(at + n);
      if (!in.Bytes(body.data() + at, n)) return false;
      if (!in.Line(line) || !line.empty()) return false;
      size_t off = 0;
      while (body.size() - off >= 2) {
        size_t len = (size_t(body[off]) << 8) | body[off + 1];
        if (body.size() - off < len + 2) break;
        base::Bytes d(body.begin() + long(off) + 2, body.begin() + long(off + 2 + len));
        if (o_.udpPeer.empty() || sid.empty()) {
          deliver(sid, std::move(d));
        } else {
          batch.push_back(std::move(d));
          if (batch.size() == 64) flush();
        }
        off += len + 2;
      }
      body.erase(body.begin(), body.begin() + long(off));
    }
  }

  // The datagrams of a batch to the UDP peer, in order.
  void sendUp(const std::string& sid, std::vector<base::Bytes>& ds) {
    framesUp_ += int64_t(ds.size());
    base::UDPSocket u = udpFor(sid);
    const base::AddrPort to = *base::ParseAddrPort(o_.udpPeer);
    std::vector<std::span<const uint8_t>> spans(ds.begin(), ds.end());
    std::vector<base::UDPMessage> m;
    base::AppendUDPRuns(spans, udpSegment_.load(), to, m);
    (void)u.SendMany(m);
  }

  void deliver(const std::string& sid, base::Bytes d) {
    ++framesUp_;
    if (sid.empty()) return;
    if (!o_.udpPeer.empty()) {
      (void)udpFor(sid).SendTo(d, *base::ParseAddrPort(o_.udpPeer));
      return;
    }
    std::lock_guard lk(mu_);
    down_[sid].push_back(std::move(d));
    cv_.notify_all();
  }

  // The session's socket towards the UDP peer; its answers go down the session's GET.
  base::UDPSocket udpFor(const std::string& sid) {
    std::lock_guard lk(mu_);
    auto it = udp_.find(sid);
    if (it != udp_.end()) return it->second;
    // Room for the peer's bursts, and its segmented sends taken whole.
    base::SocketOptions so;
    so.recv_buffer = so.send_buffer = 4 << 20;
    base::UDPSocket u = *base::ListenUDP("udp", "0.0.0.0:0", so);
    udpSegment_ = u.EnableOffload().send;
    udp_[sid] = u;
    udpReaders_.emplace_back([this, u, sid]() mutable {
      // What the peer sent at once is taken at once.
      constexpr size_t kSlot = 65536, kBatch = 32;
      base::Bytes buf(kSlot * kBatch);
      std::array<base::UDPMessage, kBatch> m;
      for (size_t i = 0; i < kBatch; i++) m[i].buf = std::span<uint8_t>(buf.data() + i * kSlot, kSlot);
      // Without a fault to play, the datagrams go straight into the chunks the download
      // writes: no allocation or second copy per datagram (the bench's stand-in node).
      const bool wire = o_.fault == NodeFault::kNone && o_.rechunk == 0;
      for (;;) {
        auto r = u.RecvMany(m);
        if (!r) return;
        std::lock_guard lk2(mu_);
        auto& q = down_[sid];
        auto& out = wire_[sid];
        for (size_t i = 0; i < *r; i++)
          base::ForEachDatagram(m[i], [&](std::span<const uint8_t> d) {
            if (wire)
              appendChunk(out, d);
            else
              q.emplace_back(d.begin(), d.end());
          });
        cv_.notify_all();
      }
    });
    return u;
  }

  bool download(relay::Stream& s, const std::string& sid, int n) {
    std::string ct = o_.fault == NodeFault::kContentTypeParam ? "application/octet-stream; charset=binary"
                                                              : "application/octet-stream";
    if (!Write(s, "HTTP/1.1 200 OK\r\nContent-Type: " + ct + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    {
      std::lock_guard lk(mu_);
      down_[sid];
    }
    if (o_.fault == NodeFault::kEndAtOnce) return Write(s, "0\r\n\r\n");
    if (o_.fault == NodeFault::kBeatFirst && !WriteChunk(s, {0, 0})) return false;
    if (o_.fault == NodeFault::kSilent) {
      hang();
      return false;
    }
    if (o_.fault == NodeFault::kBeats) {
      for (;;) {
        {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return stopping_.load(); })) return false;
        }
        if (!WriteChunk(s, {0, 0})) return false;
        ++beatsDown_;
      }
    }
    if ((o_.fault == NodeFault::kOversizeSilent || o_.fault == NodeFault::kOversizeEndless) && n == 1) {
      if (!WriteChunk(s, {0x08, 0x01})) return false;
      if (o_.fault == NodeFault::kOversizeSilent) {
        hang();
        return false;
      }
      base::Bytes junk(16000, 0x41);
      while (!stopping_ && WriteChunk(s, junk)) {
      }
      return false;
    }
    if (o_.fault == NodeFault::kOversizeFirst && n == 1) {
      base::Bytes big(2049, 1);
      // The client refuses the frame, reads the rest of this body away and asks again.
      if (!WriteChunk(s, Frame(big))) return false;
      return Write(s, "0\r\n\r\n");
    }
    // Every frame queued goes down in one write (one frame where the body ends after it).
    const bool one = o_.fault == NodeFault::kEndAfterFirst || o_.fault == NodeFault::kHangSecondGet;
    std::deque<base::Bytes> ds;
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(20),
                     [&] { return stopping_ || !down_[sid].empty() || !wire_[sid].empty(); });
        if (stopping_) return false;
        auto& q = down_[sid];
        out.clear();
        if (q.empty() && (one || wire_[sid].empty())) continue;
        if (one) {
          ds.push_back(std::move(q.front()));
          q.pop_front();
        } else {
          ds.swap(q);
          // The reader keeps this buffer's room for the next ones.
          out.swap(wire_[sid]);
        }
      }
      if (o_.rechunk > 0) {
        if (!writeRechunked(s, ds)) return false;
        ds.clear();
        continue;
      }
      for (const auto& d : ds) appendChunk(out, d);
      ds.clear();
      if (!Write(s, out)) return false;
      if (one) return Write(s, "0\r\n\r\n");
    }
  }

  // One frame (its length, then the datagram) as one chunk.
  static void appendChunk(std::string& out, std::span<const uint8_t> d) {
    static constexpr char kHex[] = "0123456789abcdef";
    char line[8];
    size_t n = d.size() + 2, at = sizeof line;
    line[--at] = '\n';
    line[--at] = '\r';
    do {
      line[--at] = kHex[n & 15];
      n >>= 4;
    } while (n > 0);
    out.append(line + at, sizeof line - at);
    appendFrame(out, d);
    out += "\r\n";
  }

  // One frame: the datagram's length in two bytes, then the datagram.
  static void appendFrame(std::string& out, std::span<const uint8_t> d) {
    out += char(d.size() >> 8);
    out += char(d.size() & 0xff);
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }

  bool writeRechunked(relay::Stream& s, const std::deque<base::Bytes>& ds) {
    std::string all;
    for (const auto& d : ds) appendFrame(all, d);
    for (size_t at = 0, i = 0; at < all.size(); at += o_.rechunk, i++) {
      std::string_view piece = std::string_view(all).substr(at, o_.rechunk);
      // Every few chunks the size line is cut in two with a pause between, so that the
      // reader finds half a line at the end of what it has.
      std::string line = base::Sprintf("%X;n=%d\r\n", piece.size(), i);
      if (i % 16 == 0) {
        if (!Write(s, line.substr(0, 1))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        line.erase(0, 1);
      }
      if (!Write(s, line) || !Write(s, piece) || !Write(s, "\r\n")) return false;
    }
    return true;
  }

  NodeOptions o_;
  relay::relaytest::TokenChecker tokens_;
  std::unique_ptr<TLSServer> tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::deque<base::Bytes>> down_;
  std::map<std::string, std::string> wire_;  // chunks ready to write, per session
  std::map<std::string, base::UDPSocket> udp_;
  std::atomic<bool> udpSegment_{false};  // the sockets to the peer send segmented runs
  std::list<std::thread> udpReaders_;
  std::vector<int> postChunks_;
  std::vector<std::string> heads_;
  std::atomic<int> gets_{0}, posts_{0}, refused_{0};
  std::atomic<int64_t> framesUp_{0}, beatsDown_{0};
};

}  // namespace numir::webclient::webtest
