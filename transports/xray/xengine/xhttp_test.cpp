// The split-HTTP transport's HTTP/1.1 side against scripted servers on in-memory pipes:
// which protocol it speaks, response framings, and how upload connections are used.
#include "transports/xray/xengine/xhttp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/pipe.h"
#include "internal/base/testing.h"

namespace numir::xengine::detail {
namespace {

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
  std::vector<std::vector<std::string>> targets;
  std::vector<std::thread> threads;

  ~Scripted() {
    for (auto& t : threads) t.join();
  }
  void Saw(int index, const std::string& target) {
    std::lock_guard lk(mu);
    targets[size_t(index)].push_back(target);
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

TEST(Xhttp, SpeaksOnlyHttp11) {
  for (std::string alpn : {"", "http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    Scripted srv;
    srv.alpn = alpn;
    srv.handler = [](base::PipeEnd& e, int, Scripted&) {
      std::string pending, head;
      if (ReadRequest(e, pending, head)) (void)e.Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    };
    auto x = DialXhttp(base::Background(), Settings("stream-one"), "h.test", srv.Connect());
    if (alpn == "h2") {
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error().message(), "xengine: xhttp over \"h2\" is not in this build");
    } else {
      EXPECT_THAT(x, IsOk());
    }
  }
}

// The downlink body in each framing the server may choose, read back byte for byte.
TEST(Xhttp, DownlinkFramings) {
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
    auto x = DialXhttp(base::Background(), Settings("stream-one"), "h.test", srv.Connect());
    ASSERT_THAT(x, IsOk());
    EXPECT_EQ(ReadAll(**x), c.body);
    (*x)->Close();
  }
}

// Upload connections carry at most the drawn number of requests, are left when the server
// says close, and one that dies between requests is replaced with the same sequence number.
TEST(Xhttp, UploadConnections) {
  enum Behaviour { kKeep, kSayClose, kDieAfterOne };
  struct Case {
    std::string name;
    Behaviour b;
    int64_t max_requests;
    std::vector<std::vector<std::string>> want;  // targets per upload connection
  } cases[] = {
      {"two requests each", kKeep, 2, {{"0", "1"}, {"2", "3"}, {"4"}}},
      {"server closes", kSayClose, 0, {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}},
      {"dies after one", kDieAfterOne, 0, {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    auto x = DialXhttp(base::Background(), st, "h.test", srv.Connect());
    ASSERT_THAT(x, IsOk());
    for (int i = 0; i < 5; i++) ASSERT_THAT((*x)->Write(std::vector<uint8_t>{uint8_t(i)}), IsOk());
    (*x)->Close();
    std::lock_guard lk(srv.mu);
    std::vector<std::vector<std::string>> uploads;
    for (size_t i = 1; i < srv.targets.size(); i++)
      if (!srv.targets[i].empty()) uploads.push_back(srv.targets[i]);
    EXPECT_EQ(uploads, c.want);
  }
}

}  // namespace
}  // namespace numir::xengine::detail
