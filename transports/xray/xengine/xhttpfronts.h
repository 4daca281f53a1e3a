// Real servers in front of the split-HTTP test server side, host only: our REALITY wrapper
// around Go's own HTTP/2 server (tools/xhttppeer), and Debian's nginx as an HTTP/2 or HTTP/1.1
// reverse proxy.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "transports/xray/xengine/testpeer.h"

namespace numir::xengine::testpeer {

// The REALITY wrapper: offers `alpn`, then relays to `forward` or, with `vless` set, serves
// stream-one over Go's HTTP/2 server joined to that VLESS backend.
class XhttpGoPeer {
 public:
  struct Options {
    std::string alpn = "h2";
    std::string forward, vless, path = "/";
    std::string host = "127.0.0.1";  // where it listens
  };
  static std::unique_ptr<XhttpGoPeer> Start(const Options& o, std::string& skip) {
    std::string bin = Binary(skip);
    if (bin.empty()) return nullptr;
    auto p = std::unique_ptr<XhttpGoPeer>(new XhttpGoPeer());
    p->dir_ = base::Sprintf("/tmp/numir-xhttp-peer-%d-%d", int(getpid()), counter()++);
    std::system(("mkdir -p " + p->dir_).c_str());
    std::string keys = p->dir_ + "/keys.txt";
    if (std::system((bin + " -gen-key > " + keys).c_str()) != 0) {
      skip = "xhttp-peer -gen-key failed";
      return nullptr;
    }
    std::ifstream kf(keys);
    std::string line, priv;
    while (std::getline(kf, line)) {
      if (line.rfind("private-key: ", 0) == 0) priv = line.substr(13);
      if (line.rfind("public-key: ", 0) == 0) p->pub_ = line.substr(12);
    }
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p->dir_ +
                      "/dest.key -out " + p->dir_ + "/dest.crt -days 2 -subj /CN=dest.test -addext " +
                      "subjectAltName=DNS:dest.test >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      skip = "openssl req failed";
      return nullptr;
    }
    // The camouflage server agrees on the same protocol: REALITY's first flight takes its sizes.
    int dest_port = FreeTCPPort();
    p->dest_ = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept", base::Sprintf("127.0.0.1:%d", dest_port),
                                 "-tls1_3", "-groups", "X25519", "-cert", p->dir_ + "/dest.crt", "-key",
                                 p->dir_ + "/dest.key", "-alpn", o.alpn, "-www", "-quiet", "-naccept", "1000"},
        p->dir_ + "/dest.err");
    if (!WaitForPort(dest_port)) {
      skip = "openssl s_server did not start";
      return nullptr;
    }
    p->port = FreeTCPPort();
    std::vector<std::string> args{bin, "-listen", base::Sprintf("%s:%d", o.host, p->port), "-dest",
                                 base::Sprintf("127.0.0.1:%d", dest_port), "-server-names", "dest.test",
                                 "-private-key", priv, "-short-ids", "0123456789abcdef", "-alpn", o.alpn,
                                 "-path", o.path};
    if (!o.forward.empty()) args.insert(args.end(), {"-forward", o.forward});
    if (!o.vless.empty()) args.insert(args.end(), {"-vless", o.vless});
    p->proc_ = std::make_unique<Proc>(args, p->dir_ + "/peer.err");
    if (!WaitForPort(p->port, o.host)) {
      skip = "xhttp-peer did not start: " + p->proc_->Err();
      return nullptr;
    }
    return p;
  }
  ~XhttpGoPeer() {
    proc_.reset();
    dest_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string Log() const { return proc_ ? proc_->Err() : ""; }
  const std::string& pub() const { return pub_; }
  int port = 0;

 private:
  XhttpGoPeer() = default;
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Built once per version of its source into a shared place: a binary from another
  // checkout's source is not taken for this one's.
  static std::string Binary(std::string& skip) {
    const std::string src = std::string(NUMIR_SOURCE_DIR) + "/tools/xhttppeer/main.go";
    std::ifstream f(src, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const base::Sha256Digest sum = base::Sha256(text);
    std::string version;
    for (size_t i = 0; i < 6; i++) version += base::Sprintf("%02x", sum[i]);
    const std::string dir = "/tmp/numir-xhttp-peer/" + version;
    std::string out = dir + "/xhttp-peer";
    if (access(out.c_str(), X_OK) == 0) return out;
    std::string tmp = base::Sprintf("%s/build-%d", dir, int(getpid()));
    std::string cmd = "mkdir -p " + dir + " && bash " + NUMIR_SOURCE_DIR +
                      "/tools/xhttppeer/build.sh " + tmp + " " + NUMIR_SHARED_DIR + " >" + tmp + ".log 2>&1 && mv -f " +
                      tmp + " " + out;
    if (std::system(cmd.c_str()) != 0 || access(out.c_str(), X_OK) != 0) {
      skip = "the split-HTTP test peer could not be built (Go or golang-golang-x-net-dev missing?)";
      return "";
    }
    return out;
  }
  std::unique_ptr<Proc> dest_, proc_;
  std::string dir_, pub_;
};

// nginx as the front of `backend`, speaking HTTP/2 (prior knowledge) or HTTP/1.1 to clients
// and HTTP/1.1 to the backend over kept-alive connections, buffering neither way. With
// `keepalive_requests` set, each client connection ends with a graceful GOAWAY after that
// many requests.
class NginxFront {
 public:
  static std::unique_ptr<NginxFront> Start(const base::AddrPort& backend, bool h2, std::string& skip,
                                           int keepalive_requests = 0) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
      skip = "nginx is not installed";
      return nullptr;
    }
    auto n = std::unique_ptr<NginxFront>(new NginxFront());
    n->dir_ = base::Sprintf("/tmp/numir-nginx-%d-%d", int(getpid()), counter()++);
    std::system(("mkdir -p " + n->dir_).c_str());
    n->port = FreeTCPPort();
    std::ofstream conf(n->dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << n->dir_ << "/nginx.pid;\n"
         << "error_log " << n->dir_ << "/error.log info;\nevents { worker_connections 256; }\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << n->dir_ << "/body;\n  proxy_temp_path " << n->dir_
         << "/proxy;\n  fastcgi_temp_path " << n->dir_ << "/fcgi;\n  uwsgi_temp_path " << n->dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << n->dir_ << "/scgi;\n"
         // Kept-alive backend connections: without them every upload costs a new connection.
         << "  upstream backend {\n    server " << backend.String() << ";\n    keepalive 32;\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << n->port
         << (h2 ? " http2" : "") << ";\n    client_max_body_size 0;\n"
         << (keepalive_requests > 0 ? base::Sprintf("    keepalive_requests %d;\n", keepalive_requests) : "")
         << "    location / {\n"
         << "      proxy_pass http://backend;\n      proxy_http_version 1.1;\n"
         << "      proxy_set_header Host $host;\n      proxy_set_header Connection \"\";\n"
         << "      proxy_buffering off;\n      proxy_request_buffering off;\n      proxy_read_timeout 300s;\n"
         // Unbuffered, nginx passes at most these at a time each way (a page, 16 KiB by default).
         << "      proxy_buffer_size 256k;\n      client_body_buffer_size 256k;\n"
         << "      proxy_buffers 4 256k;\n      proxy_busy_buffers_size 256k;\n"  // which nginx checks against them
         << "    }\n  }\n}\n";
    conf.close();
    n->proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", n->dir_, "-e", n->dir_ + "/stderr.log", "-c",
                                 n->dir_ + "/nginx.conf"},
        n->dir_ + "/out.log");
    if (!WaitForPort(n->port)) {
      skip = "nginx did not start: " + n->proc_->Err();
      return nullptr;
    }
    return n;
  }
  ~NginxFront() {
    proc_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  base::AddrPort Addr() const { return base::ParseAddrPort(base::Sprintf("127.0.0.1:%d", port)).value(); }
  std::string Log() const {
    std::ifstream f(dir_ + "/error.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  int port = 0;

 private:
  NginxFront() = default;
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string dir_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace numir::xengine::testpeer
