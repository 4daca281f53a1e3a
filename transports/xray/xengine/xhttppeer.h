// A split-HTTP server side for the engine's tests, host only, written from the transport's
// public description: HTTP/1.1 requests behind the REALITY test server, each session's
// uplink and downlink joined to a plain TCP connection to the VLESS test backend. It checks
// the shape of every request and notes what it finds wrong.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/socket.h"

namespace numir::xengine::testpeer {

struct XhttpShape {
  std::string base = "/";  // normalised path
  std::string host = "dest.test";
  int64_t pad_from = 100, pad_to = 1000;
  std::string upload_method = "POST";
  std::string placement = "body";  // body, header or cookie
  size_t max_piece = 4000;         // longest header or cookie piece
  size_t max_post = 1000000;       // largest payload of one upload
};

struct XhttpSeen {
  std::mutex mu;
  std::vector<std::string> faults;    // shape violations
  std::vector<std::string> requests;  // "METHOD kind" in arrival order: download, stream-up, stream-one, packet
  std::set<int64_t> pads;             // padding lengths seen
  std::set<std::string> sessions;
  int64_t packets = 0;
  size_t largest_post = 0;
  int connections = 0;
};

class XhttpBackend {
 public:
  XhttpBackend(base::AddrPort vless, XhttpShape shape) : vless_(vless), shape_(std::move(shape)) {
    ln_ = base::Listen("tcp", "127.0.0.1:0").value();
    accept_ = std::thread([this] {
      while (true) {
        auto c = ln_.Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        {
          std::lock_guard sl(seen.mu);
          seen.connections++;
        }
        // A front may open a connection per request: those served are closed and joined here,
        // or a long run holds every socket it ever accepted and runs out of descriptors.
        std::erase_if(served_, [](const std::unique_ptr<Served>& e) {
          if (!e->done.load()) return false;
          e->th.join();
          return true;
        });
        // Each answer is due now, as from a real node, whose Go sockets send at once.
        (void)c->SetNoDelay(true);
        auto e = std::make_unique<Served>();
        e->conn = *c;
        Served* p = e.get();
        e->th = std::thread([this, p] {
          Serve(p->conn);
          (void)p->conn.Close();
          p->done.store(true);
        });
        served_.push_back(std::move(e));
      }
    });
  }
  ~XhttpBackend() {
    (void)ln_.Close();
    accept_.join();
    std::vector<std::unique_ptr<Served>> ts;
    {
      std::lock_guard lk(mu_);
      for (auto& e : served_) (void)e->conn.Close();
      for (auto& [k, s] : sessions_) (void)s->vless.Close();
      ts.swap(served_);
    }
    for (auto& e : ts) e->th.join();
  }
  base::AddrPort Addr() const { return ln_.Addr(); }
  // Accepted connections still being served.
  size_t Serving() {
    std::lock_guard lk(mu_);
    return size_t(std::count_if(served_.begin(), served_.end(), [](const auto& e) { return !e->done.load(); }));
  }
  // Uploads from this sequence number on are answered 500.
  std::atomic<int64_t> fail_from_seq{-1};
  // The download request is answered with this status instead of 200.
  std::atomic<int> download_status{200};
  XhttpSeen seen;

 private:
  // Uploads held out of order per session, as many as the public server keeps by default.
  static constexpr size_t kMaxEarly = 30;
  struct Session {
    base::Conn vless;
    std::mutex mu;  // uploads arrive on several connections at once
    int64_t next_seq = 0;
    std::map<int64_t, std::string> early;
  };
  struct Reader {
    base::Conn c;
    std::string buf;
    size_t pos = 0;
    bool Fill() {
      char b[16384];
      auto r = c.Read({reinterpret_cast<uint8_t*>(b), sizeof b});
      if (!r || *r == 0) return false;
      buf.erase(0, pos);
      pos = 0;
      buf.append(b, *r);
      return true;
    }
    bool Line(std::string& out) {
      while (true) {
        size_t e = buf.find("\r\n", pos);
        if (e != std::string::npos) {
          out = buf.substr(pos, e - pos);
          pos = e + 2;
          return true;
        }
        if (!Fill()) return false;
      }
    }
    bool Bytes(size_t n, std::string& out) {
      while (buf.size() - pos < n)
        if (!Fill()) return false;
      out = buf.substr(pos, n);
      pos += n;
      return true;
    }
  };

  void Fault(const std::string& f) {
    std::lock_guard lk(seen.mu);
    seen.faults.push_back(f);
  }
  void Note(const std::string& r) {
    std::lock_guard lk(seen.mu);
    seen.requests.push_back(r);
  }

  static bool IsUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4';
  }

  Session* SessionFor(const std::string& sid) {
    std::lock_guard lk(mu_);
    auto& s = sessions_[sid];
    if (!s) {
      s = std::make_unique<Session>();
      s->vless = base::Dial(base::Background(), "tcp", vless_.String()).value();
      // An upload's datagrams must not wait behind the last upload's unacknowledged ones.
      (void)s->vless.SetNoDelay(true);
      std::lock_guard sl(seen.mu);
      seen.sessions.insert(sid);
    }
    return s.get();
  }

  void CheckPadding(const std::map<std::string, std::string>& h) {
    auto it = h.find("referer");
    if (it == h.end()) return Fault("no Referer");
    std::string want = "https://" + shape_.host + shape_.base + "?x_padding=";
    if (it->second.rfind(want, 0) != 0) return Fault("Referer " + it->second.substr(0, 80));
    std::string pad = it->second.substr(want.size());
    if (pad.find_first_not_of('X') != std::string::npos) return Fault("padding not all X");
    int64_t n = int64_t(pad.size());
    if (n < shape_.pad_from || n > shape_.pad_to) Fault(base::Sprintf("padding length %d", n));
    std::lock_guard lk(seen.mu);
    seen.pads.insert(n);
  }

  // Reads a chunked body into the session's VLESS connection until its end.
  void PumpChunked(Reader& r, Session* s) {
    std::string line, data;
    while (r.Line(line)) {
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) return;
      if (!r.Bytes(n, data) || !r.Line(line) || !line.empty()) return;
      if (!s->vless.Write(data)) return;
    }
  }

  // Sends what the VLESS side says as chunks of the response until either end stops.
  void Download(base::Conn out, Session* s) {
    std::vector<uint8_t> b(32768);
    while (true) {
      auto r = s->vless.Read(b);
      if (!r || *r == 0) break;
      std::string chunk = base::Sprintf("%x\r\n", *r);
      chunk.append(reinterpret_cast<const char*>(b.data()), *r);
      chunk += "\r\n";
      if (!out.Write(chunk)) break;
    }
    (void)out.Write(std::string_view("0\r\n\r\n"));
  }

  void Serve(base::Conn conn) {
    Reader r{conn, {}, 0};
    std::string line;
    while (r.Line(line)) {
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || a == b || line.substr(b + 1) != "HTTP/1.1") return Fault("request line " + line);
      std::string method = line.substr(0, a), target = line.substr(a + 1, b - a - 1);
      std::map<std::string, std::string> h;
      size_t head_bytes = line.size();
      while (r.Line(line) && !line.empty()) {
        head_bytes += line.size() + 2;
        size_t c = line.find(": ");
        if (c == std::string::npos) return Fault("header line " + line);
        std::string k = line.substr(0, c);
        for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        h[k] = line.substr(c + 2);
      }
      // The engine's server takes 8192 header bytes, and Go's HTTP server reads 4096 past that.
      if (head_bytes > 8192 + 4096) Fault(base::Sprintf("request head of %d bytes", int64_t(head_bytes)));
      if (h["host"] != shape_.host) Fault("Host " + h["host"]);
      CheckPadding(h);
      if (target.rfind(shape_.base, 0) != 0) return Fault("path " + target);
      std::string rest = target.substr(shape_.base.size());
      size_t slash = rest.find('/');
      std::string sid = rest.substr(0, slash), seq = slash == std::string::npos ? "" : rest.substr(slash + 1);
      bool streaming = h["transfer-encoding"] == "chunked";
      if (rest.empty()) {
        // stream-one: one request both ways
        Note(method + " stream-one");
        if (method != "POST" || !streaming || h["content-type"] != "application/grpc") Fault("stream-one shape");
        Session* s = SessionFor(base::Sprintf("one-%d", int64_t(ones_++)));
        (void)conn.Write(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\n\r\n"));
        std::thread down([this, conn, s] { Download(conn, s); });
        PumpChunked(r, s);
        (void)s->vless.CloseWrite();
        down.join();
        return;
      }
      if (!IsUUID(sid)) return Fault("session id " + sid);
      Session* s = SessionFor(sid);
      if (seq.empty() && method == "GET") {
        Note("GET download");
        int st = download_status.load();
        if (st != 200) {
          (void)conn.Write(base::Sprintf("HTTP/1.1 %d Nope\r\nContent-Length: 0\r\n\r\n", int64_t(st)));
          continue;
        }
        (void)conn.Write(std::string_view(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n\r\n"));
        Download(conn, s);
        return;
      }
      if (seq.empty()) {
        Note(method + " stream-up");
        if (method != "POST" || !streaming || h["content-type"] != "application/grpc") Fault("stream-up shape");
        // The answer stays open while the upload lasts: a front ends the request with it.
        (void)conn.Write(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
        PumpChunked(r, s);
        (void)conn.Write(std::string_view("0\r\n\r\n"));
        return;
      }
      // packet-up: one numbered piece of the uplink
      Note(method + " packet");
      if (method != shape_.upload_method) Fault("upload method " + method);
      char* end = nullptr;
      int64_t n = std::strtoll(seq.c_str(), &end, 10);
      if (seq.empty() || *end != 0) return Fault("seq " + seq);
      std::string payload;
      size_t len = h.count("content-length") ? std::stoul(h["content-length"]) : 0;
      if (!r.Bytes(len, payload)) return;
      if (shape_.placement == "body") {
        if (payload.empty()) Fault("empty body");
      } else {
        if (!payload.empty()) Fault("body beside " + shape_.placement);
        std::string enc;
        if (shape_.placement == "header") {
          for (int i = 0;; i++) {
            auto it = h.find(base::Sprintf("x-data-%d", int64_t(i)));
            if (it == h.end()) break;
            if (it->second.size() > shape_.max_piece) Fault(base::Sprintf("header piece of %d", int64_t(it->second.size())));
            enc += it->second;
          }
        } else {
          std::string cookies = h["cookie"];
          for (int i = 0;; i++) {
            std::string key = base::Sprintf("X-Data_%d=", int64_t(i));
            size_t at = cookies.find(key);
            if (at == std::string::npos) break;
            size_t e = cookies.find(';', at);
            std::string v = cookies.substr(at + key.size(), e == std::string::npos ? std::string::npos : e - at - key.size());
            if (v.size() > shape_.max_piece) Fault(base::Sprintf("cookie piece of %d", int64_t(v.size())));
            enc += v;
          }
        }
        auto dec = base::Base64RawURL.Decode(enc);
        if (!dec) {
          Fault("undecodable uplink data");
        } else {
          payload.assign(dec->begin(), dec->end());
        }
      }
      {
        std::lock_guard lk(seen.mu);
        seen.packets++;
        seen.largest_post = std::max(seen.largest_post, payload.size());
      }
      if (payload.size() > shape_.max_post) Fault(base::Sprintf("upload of %d bytes", int64_t(payload.size())));
      int64_t fail = fail_from_seq.load();
      if (fail >= 0 && n >= fail) {
        (void)conn.Write(std::string_view("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"));
        continue;
      }
      {
        // Uploads in flight together may come in any order: each waits for those before it.
        std::lock_guard sl(s->mu);
        if (n < s->next_seq || s->early.count(n)) {
          Fault(base::Sprintf("seq %d again", n));
        } else if (s->early.size() >= kMaxEarly) {
          Fault(base::Sprintf("seq %d with %d uploads waiting for %d", n, int64_t(s->early.size()), s->next_seq));
        } else {
          s->early[n] = std::move(payload);
          for (auto it = s->early.begin(); it != s->early.end() && it->first == s->next_seq; it = s->early.begin()) {
            (void)s->vless.Write(it->second);
            s->early.erase(it);
            s->next_seq++;
          }
        }
      }
      (void)conn.Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    }
  }

  base::AddrPort vless_;
  XhttpShape shape_;
  base::Listener ln_;
  std::thread accept_;
  std::mutex mu_;
  struct Served {
    base::Conn conn;
    std::thread th;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Served>> served_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::atomic<int64_t> ones_{0};
};

}  // namespace numir::xengine::testpeer
