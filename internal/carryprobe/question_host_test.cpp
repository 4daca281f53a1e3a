// Questions asked of nginx, a server we did not write, over plain HTTP on loopback: what a
// real server's answers are judged as.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/carryprobe/carryprobe.h"

namespace numir::carryprobe {
namespace question_host_test {

using base::testing::IsOk;

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx not installed (nginx-light)";
    auto d = base::MkdirTemp("", base::Sprintf("carryprobe-nginx-%d-*", ::getpid()));
    ASSERT_THAT(d, IsOk());
    dir_ = *d;
    ASSERT_THAT(base::MkdirAll(dir_ + "/tmp", 0700), IsOk());
    ASSERT_THAT(base::WriteFile(dir_ + "/65536", std::string(65536, 'x'), 0644), IsOk());
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_THAT(l, IsOk());
    port_ = l->Addr().Port();
    (void)l->Close();
    std::string conf = "daemon off; master_process off; worker_processes 1;\nerror_log " + dir_ + "/error.log; pid " +
                       dir_ + "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n access_log off;"
                       " client_body_temp_path " + dir_ + "/tmp/b; proxy_temp_path " + dir_ + "/tmp/p;"
                       " fastcgi_temp_path " + dir_ + "/tmp/f; uwsgi_temp_path " + dir_ + "/tmp/u;"
                       " scgi_temp_path " + dir_ + "/tmp/s;\n server {\n  listen 127.0.0.1:" +
                       std::to_string(port_) + ";\n  root " + dir_ + ";\n"
                       "  location = /v1/small { add_header Cache-Control no-store; return 204; }\n"
                       "  location = /v1/bytes/65536 { default_type application/octet-stream; alias " + dir_ +
                       "/65536; }\n"
                       "  location = /json { default_type application/json; return 200 '{\"ok\":true}'; }\n }\n}\n";
    ASSERT_THAT(base::WriteFile(dir_ + "/nginx.conf", conf, 0644), IsOk());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (auto c = base::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port_))) {
        (void)c->Close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "nginx did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

  // Writes the request, reads up to the limit or the close, and judges.
  Judgement Ask(const Target& t) {
    auto q = carryprobe::Ask("probe-test", nullptr, t);
    EXPECT_THAT(q, IsOk());
    auto c = base::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(port_));
    EXPECT_THAT(c, IsOk());
    c->SetDeadline(base::ContextClock::now() + std::chrono::seconds(5));
    EXPECT_THAT(c->Write(q->Request()), IsOk());
    std::vector<uint8_t> got;
    bool ended = false;
    while (int64_t(got.size()) < q->ReadLimit()) {
      uint8_t buf[16384];
      size_t want = size_t(std::min<int64_t>(int64_t(sizeof buf), q->ReadLimit() - int64_t(got.size())));
      auto n = c->Read(std::span(buf, want));
      if (!n) break;
      if (*n == 0) {
        ended = true;
        break;
      }
      got.insert(got.end(), buf, buf + *n);
    }
    (void)c->Close();
    return q->Judge(got, ended);
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Nginx, Answers) {
  // A 204 carries no Content-Length (RFC 9110 forbids one), so "small" can never pass
  // against a conforming server: the judge's rule is kept as it stands.
  Judgement small = Ask({.Host = "h", .Path = "/v1/small", .Kind = "small"});
  EXPECT_EQ(small.why, "framing");
  EXPECT_EQ(small.status, 204);
  Judgement none = Ask({.Host = "h", .Path = "/v1/small", .Kind = "no_content"});
  EXPECT_TRUE(none.passed) << none.why;
  Judgement exact = Ask({.Host = "h", .Path = "/v1/bytes/65536", .Kind = "exact_bytes", .Bytes = 65536,
                         .ContentType = "application/octet-stream"});
  EXPECT_TRUE(exact.passed) << exact.why;
  EXPECT_EQ(exact.length, 65536);
  Judgement json = Ask({.Host = "h", .Path = "/json", .Kind = "json", .Accept = "application/json"});
  EXPECT_TRUE(json.passed) << json.why;
  Judgement missing = Ask({.Host = "h", .Path = "/nowhere", .Kind = "json"});
  EXPECT_EQ(missing.why, "status");
  EXPECT_EQ(missing.status, 404);
}

}  // namespace question_host_test
}  // namespace numir::carryprobe
