// Test support: throwaway certificates, TLS peers started on loopback, and a socket
// transport for the client. Linux only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/socket.h"
#include "internal/tlsclient/client.h"

namespace numir::tlsclient::testing {

inline bool Installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// OpenSSL 3.5's openssl program from the dependency cache (its s_server speaks
// X25519MLKEM768); empty when this build was configured without it.
inline std::string OpenSSL35() {
#ifdef NUMIR_TEST_OPENSSL
  if (std::ifstream(NUMIR_TEST_OPENSSL).good()) return NUMIR_TEST_OPENSSL;
#endif
  return "";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A temp directory with certificates made by the openssl command.
class CertDir {
 public:
  CertDir() {
    char t[] = "/tmp/tlsclient-certs-XXXXXX";
    dir_ = mkdtemp(t);
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 3");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 3");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 3");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=Throwaway-Root -days 3");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj /CN=localhost");
    Run("printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && openssl x509 -req"
        " -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext");
    ok_ = std::ifstream(dir_ + "/leaf.pem").good();
  }
  ~CertDir() { std::system(("rm -rf " + dir_).c_str()); }
  bool ok() const { return ok_; }
  std::string path(const std::string& f) const { return dir_ + "/" + f; }

 private:
  void Run(const std::string& cmd) { std::system(("cd " + dir_ + " && " + cmd + " >/dev/null 2>&1").c_str()); }
  std::string dir_;
  bool ok_ = false;
};

// The DER of the first certificate in a PEM file.
inline Bytes DERFromPEM(const std::string& path) {
  std::string pem = ReadText(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Bytes out;
  if (!x) return out;
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A loopback port nobody listens on right now.
inline int FreePort() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  int port = l->Addr().Port();
  (void)l->Close();
  return port;
}

// Connects to the peer on 127.0.0.1, waiting for its process to start listening.
inline base::Result<base::Conn> Connect(int port, const std::string& host = "127.0.0.1") {
  base::Result<base::Conn> c;
  for (int i = 0; i < 100; i++) {
    c = base::Dial(base::Background(), "tcp", host + ":" + std::to_string(port));
    // Before the peer listens, the kernel may pick the target port as the source and
    // connect the socket to itself; that socket would also keep the peer from binding.
    if (c && c->LocalAddr() == c->RemoteAddr()) {
      (void)c->Close();
      c = base::Fail(base::NewError("connected to itself"));
    }
    if (c) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return c;
}

// A peer process; killed when the object goes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  // False once the process has exited, e.g. when it could not bind its port.
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// A server peer on a free port, and a connection to it. Another test can take the free port
// before the peer binds it; the peer then exits, and the start tries another port. The wait
// for the first answer is long because a loaded machine starts gnutls-serv slowly. Without a
// connection `conn` holds the last failure.
struct Served {
  std::unique_ptr<Peer> peer;
  base::Result<base::Conn> conn;
  int port = 0;
};
template <typename ArgvFor>
Served StartServer(const ArgvFor& argv_for) {
  Served s;
  for (int attempt = 0; attempt < 3; attempt++) {
    s.port = FreePort();
    s.peer = std::make_unique<Peer>(argv_for(s.port));
    for (int i = 0; i < 300 && s.peer->Running(); i++) {
      s.conn = base::Dial(base::Background(), "tcp", "127.0.0.1:" + std::to_string(s.port));
      if (s.conn && s.conn->LocalAddr() == s.conn->RemoteAddr()) {  // see Connect
        (void)s.conn->Close();
        s.conn = base::Fail(base::NewError("connected to itself"));
      }
      if (s.conn) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!s.conn) s.conn = base::Fail(base::NewError("the peer on port " + std::to_string(s.port) + " never answered"));
  }
  return s;
}

// nginx from a configuration template under prefix: @DIR@ becomes prefix and @PORT@ a free
// port. A free port can be taken by another test's connection before nginx binds it; nginx
// then retries, gives up and exits, and whatever answers on the port is not ours. nginx writes
// its pid file (@DIR@/nginx.pid) only once bound, so the start waits for it and tries another
// port. No peer when every try failed; error.log says why.
struct Nginx {
  std::unique_ptr<Peer> peer;
  int port = 0;
};
inline Nginx StartNginx(const std::string& prefix, const std::string& conf_template) {
  Nginx n;
  for (int attempt = 0; attempt < 4; attempt++) {
    n.port = FreePort();
    std::string conf = conf_template;
    for (auto [from, to] : {std::pair<std::string, std::string>{"@DIR@", prefix}, {"@PORT@", std::to_string(n.port)}}) {
      for (size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
    }
    std::ofstream(prefix + "/nginx.conf", std::ios::trunc) << conf;
    std::remove((prefix + "/nginx.pid").c_str());
    n.peer = std::make_unique<Peer>(std::vector<std::string>{"nginx", "-p", prefix, "-c", prefix + "/nginx.conf"});
    for (int i = 0; i < 400 && n.peer->Running(); i++) {
      if (std::ifstream(prefix + "/nginx.pid").good()) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    n.peer.reset();
  }
  return n;
}

// The client's transport over a TCP connection.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(base::Conn c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }

 private:
  base::Conn c_;
};

}  // namespace numir::tlsclient::testing
