// Test peers for the engine, host only: a VLESS server side (plain UDP framing, or vision
// padding around Mux.Cool/XUDP) behind the REALITY test server, a UDP echo target, and the
// processes of the real REALITY server and its openssl camouflage destination.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/socket.h"
#include "transports/xray/xengine/xengine.h"

extern char** environ;

namespace numir::xengine::testpeer {

// Echoes each datagram with its bytes reversed, so that a reply is told from a reflection.
class Echo {
 public:
  Echo() {
    sock_ = base::ListenUDP("udp", "127.0.0.1:0").value();
    th_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      while (true) {
        auto r = sock_.RecvFrom(b);
        if (!r) return;
        std::reverse(b.begin(), b.begin() + ptrdiff_t(r->n));
        received++;
        (void)sock_.SendTo({b.data(), r->n}, r->from);
      }
    });
  }
  ~Echo() {
    (void)sock_.Close();
    th_.join();
  }
  base::AddrPort Addr() const { return sock_.LocalAddr(); }
  std::atomic<int> received{0};

 private:
  base::UDPSocket sock_;
  std::thread th_;
};

// Reads exactly n bytes.
inline bool ReadFull(base::Conn& c, uint8_t* p, size_t n) {
  while (n > 0) {
    auto r = c.Read({p, n});
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

// What the VLESS side saw, for the tests to check.
struct Seen {
  std::mutex mu;
  std::vector<uint8_t> command;   // per connection
  std::vector<std::string> flow;  // per connection
  std::vector<std::string> mux_address;  // XUDP New frames: "v4addr:port"
  int padded_blocks = 0;          // vision blocks of the client
  int bad_uuid = 0;
};

// A VLESS server side written from the protocol's public description.
class VlessBackend {
 public:
  explicit VlessBackend(std::array<uint8_t, 16> uuid) : uuid_(uuid) {
    ln_ = base::Listen("tcp", "127.0.0.1:0").value();
    accept_ = std::thread([this] {
      while (true) {
        auto c = ln_.Accept();
        if (!c) return;
        // Each frame back is a datagram due now, as on a real node.
        (void)c->SetNoDelay(true);
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, conn = *c]() mutable { Serve(conn); });
      }
    });
  }
  ~VlessBackend() {
    (void)ln_.Close();
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c.Close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  base::AddrPort Addr() const { return ln_.Addr(); }
  // Closes every connection accepted so far (a dead node).
  void Drop() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c.Close();
  }
  Seen seen;

 private:
  struct Vision {
    // Client to server unpadding.
    int state = -1;  // -1: expect the id; 0: block header; 1: content; 2: padding; 3: raw
    uint8_t cmd = 0;
    size_t content = 0, padding = 0;
  };

  void Serve(base::Conn c) {
    uint8_t h[18];
    if (!ReadFull(c, h, 18)) return;
    if (h[0] != 0 || !std::equal(uuid_.begin(), uuid_.end(), h + 1)) {
      std::lock_guard lk(seen.mu);
      seen.bad_uuid++;
      return;
    }
    std::vector<uint8_t> addons(h[17]);
    if (!addons.empty() && !ReadFull(c, addons.data(), addons.size())) return;
    std::string flow;
    if (addons.size() >= 2 && addons[0] == 0x0A) flow.assign(addons.begin() + 2, addons.begin() + 2 + addons[1]);
    uint8_t cmd;
    if (!ReadFull(c, &cmd, 1)) return;
    {
      std::lock_guard lk(seen.mu);
      seen.command.push_back(cmd);
      seen.flow.push_back(flow);
    }
    // Room for the peer's bursts, and its segmented sends taken whole.
    base::SocketOptions so;
    so.recv_buffer = so.send_buffer = 4 << 20;
    auto udp = base::ListenUDP("udp", "127.0.0.1:0", so).value();
    const bool segment = udp.EnableOffload().send;
    std::mutex wmu;
    bool first_write = true;
    int server_padded = 0;
    // Frames one datagram onto out; the caller writes out (under wmu).
    auto frame = [&](std::span<const uint8_t> d, const base::AddrPort& from, std::vector<uint8_t>& out) {
      if (first_write) out.insert(out.end(), {0, 0});  // response header
      first_write = false;
      if (cmd == 3) {
        std::vector<uint8_t> f = {0, 0, 0, 0, 2, 1, 2};
        AppendAddressPort(f, Address{from.Addr().String(), false}, from.Port());
        size_t meta = f.size() - 2;
        f[0] = uint8_t(meta >> 8);
        f[1] = uint8_t(meta);
        f.push_back(uint8_t(d.size() >> 8));
        f.push_back(uint8_t(d.size()));
        f.insert(f.end(), d.begin(), d.end());
        if (server_padded < 3) {
          // The first replies are padded, the third one ends the padding.
          std::vector<uint8_t> blk;
          if (server_padded == 0) blk.insert(blk.end(), uuid_.begin(), uuid_.end());
          size_t pad = 7 + 13 * size_t(server_padded);
          blk.push_back(server_padded == 2 ? 1 : 0);
          blk.push_back(uint8_t(f.size() >> 8));
          blk.push_back(uint8_t(f.size()));
          blk.push_back(uint8_t(pad >> 8));
          blk.push_back(uint8_t(pad));
          blk.insert(blk.end(), f.begin(), f.end());
          blk.insert(blk.end(), pad, 0xEE);
          f.swap(blk);
          server_padded++;
        }
        out.insert(out.end(), f.begin(), f.end());
      } else {
        out.push_back(uint8_t(d.size() >> 8));
        out.push_back(uint8_t(d.size()));
        out.insert(out.end(), d.begin(), d.end());
      }
    };
    // What the peer sent at once goes down in one write, and what one read of the stream
    // brought goes to the peer in one send, as a node's batched I/O would: a syscall per
    // datagram made this stand-in the bench's bottleneck.
    std::thread back([&] {
      constexpr size_t kSlot = 65536, kBatch = 32;
      std::vector<uint8_t> b(kSlot * kBatch), out;
      std::array<base::UDPMessage, kBatch> m;
      for (size_t i = 0; i < kBatch; i++) m[i].buf = std::span<uint8_t>(b.data() + i * kSlot, kSlot);
      while (true) {
        auto r = udp.RecvMany(m);
        if (!r) return;
        std::lock_guard lk(wmu);
        out.clear();
        for (size_t i = 0; i < *r; i++)
          base::ForEachDatagram(m[i], [&](std::span<const uint8_t> d) { frame(d, m[i].addr, out); });
        (void)c.Write(out);
      }
    });
    if (cmd == 2) {
      uint8_t pa[3];
      if (ReadFull(c, pa, 3) && pa[2] == 1) {
        uint8_t ip[4];
        if (ReadFull(c, ip, 4)) {
          auto to = base::AddrPort(base::ParseAddr(base::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3])).value(),
                                   uint16_t(pa[0] << 8 | pa[1]));
          std::vector<uint8_t> in(256 * 1024);
          std::vector<std::span<const uint8_t>> ds;
          std::vector<base::UDPMessage> msgs;
          size_t have = 0;
          for (;;) {
            auto r = c.Read(std::span<uint8_t>(in).subspan(have));
            if (!r || *r == 0) break;
            have += *r;
            size_t off = 0;
            ds.clear();
            while (have - off >= 2 && have - off >= 2 + size_t(in[off] << 8 | in[off + 1])) {
              const size_t n = size_t(in[off] << 8 | in[off + 1]);
              ds.emplace_back(in.data() + off + 2, n);
              off += 2 + n;
            }
            msgs.clear();
            base::AppendUDPRuns(ds, segment, to, msgs);
            if (!msgs.empty()) (void)udp.SendMany(msgs);
            std::memmove(in.data(), in.data() + off, have - off);
            have -= off;
          }
        }
      }
    } else if (cmd == 3) {
      ServeMux(c, udp, segment);
    }
    (void)udp.Close();
    (void)c.Close();
    back.join();
  }

  // Reads the client's stream through the vision unpadding into a plain byte queue.
  void ServeMux(base::Conn& c, base::UDPSocket& udp, bool segment) {
    Vision v;
    std::vector<std::span<const uint8_t>> ds;
    std::vector<base::UDPMessage> msgs;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> in(65536);
    base::AddrPort to;
    size_t idmatch = 0;
    while (true) {
      auto r = c.Read(in);
      if (!r || *r == 0) return;
      for (size_t i = 0; i < *r;) {
        uint8_t b = in[i];
        switch (v.state) {
          case -1:
            if (b != uuid_[idmatch]) {
              std::lock_guard lk(seen.mu);
              seen.bad_uuid++;
              return;
            }
            i++;
            if (++idmatch == 16) v.state = 0;
            break;
          case 0: {
            // Five header bytes: command, content length, padding length.
            if (*r - i < 5) {
              // Keep it simple: headers split over reads are joined by reading more.
              std::vector<uint8_t> rest(in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(*r));
              size_t need = 5 - rest.size();
              rest.resize(5);
              if (!ReadFull(c, rest.data() + 5 - need, need)) return;
              v.cmd = rest[0];
              v.content = size_t(rest[1] << 8 | rest[2]);
              v.padding = size_t(rest[3] << 8 | rest[4]);
              i = *r;
            } else {
              v.cmd = in[i];
              v.content = size_t(in[i + 1] << 8 | in[i + 2]);
              v.padding = size_t(in[i + 3] << 8 | in[i + 4]);
              i += 5;
            }
            {
              std::lock_guard lk(seen.mu);
              seen.padded_blocks++;
            }
            v.state = 1;
            break;
          }
          case 1: {
            size_t n = std::min(v.content, *r - i);
            plain.insert(plain.end(), in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(i + n));
            i += n;
            v.content -= n;
            if (v.content == 0) v.state = 2;
            break;
          }
          case 2: {
            size_t n = std::min(v.padding, *r - i);
            i += n;
            v.padding -= n;
            break;
          }
          default:
            plain.insert(plain.end(), in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(*r));
            i = *r;
        }
        if (v.state == 2 && v.padding == 0) v.state = v.cmd == 0 ? 0 : 3;
      }
      // Mux.Cool frames; the datagrams of one read leave in one send call.
      size_t p = 0;
      ds.clear();
      base::AddrPort dsTo;
      auto flush = [&] {
        msgs.clear();
        base::AppendUDPRuns(ds, segment, dsTo, msgs);
        if (!msgs.empty()) (void)udp.SendMany(msgs);
        ds.clear();
      };
      while (plain.size() - p >= 2) {
        size_t meta = size_t(plain[p] << 8 | plain[p + 1]);
        if (plain.size() - p < 2 + meta + 2) break;
        size_t dl = size_t(plain[p + 2 + meta] << 8 | plain[p + 3 + meta]);
        if (plain.size() - p < 2 + meta + 2 + dl) break;
        const uint8_t* m = plain.data() + p + 2;
        uint8_t status = m[2];
        if ((status == 1 || status == 2) && meta >= 12 && m[4] == 2 && m[7] == 1) {
          auto a = base::AddrPort(base::ParseAddr(base::Sprintf("%d.%d.%d.%d", m[8], m[9], m[10], m[11])).value(),
                                  uint16_t(m[5] << 8 | m[6]));
          if (status == 1) {
            std::lock_guard lk(seen.mu);
            seen.mux_address.push_back(a.String());
          }
          to = a;
        }
        if (to.IsValid()) {
          if (to != dsTo) flush();
          dsTo = to;
          ds.emplace_back(plain.data() + p + 4 + meta, dl);
        }
        p += 2 + meta + 2 + dl;
      }
      flush();
      plain.erase(plain.begin(), plain.begin() + ptrdiff_t(p));
    }
  }

  std::array<uint8_t, 16> uuid_;
  base::Listener ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<base::Conn> conns_;
  std::vector<std::thread> threads_;
};

// A child process with its stderr in a file; killed and reaped when it goes.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& err_path) : err_(err_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  std::string Err() const {
    std::ifstream f(err_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string err_;
  pid_t pid_ = -1;
};

inline int FreeTCPPort() {
  auto l = base::Listen("tcp", "127.0.0.1:0").value();
  int p = l.Addr().Port();
  (void)l.Close();
  return p;
}

inline bool WaitForPort(int port, const std::string& host = "127.0.0.1") {
  for (int i = 0; i < 200; i++) {
    if (base::DialTimeout("tcp", base::Sprintf("%s:%d", host, port), 100 * base::Millisecond)) return true;
    usleep(20000);  // a child process is starting; nothing to wait on but its port
  }
  return false;
}

// The real REALITY server in front of a VLESS backend, with an openssl TLS 1.3 destination.
class RealityPeer {
 public:
  // Empty when the peer cannot be built here; why in `skip`. It listens on `host`.
  static std::unique_ptr<RealityPeer> Start(const base::AddrPort& forward, const std::string& short_ids,
                                            std::string& skip, const std::string& host = "127.0.0.1") {
    std::string bin = Binary(skip);
    if (bin.empty()) return nullptr;
    auto p = std::unique_ptr<RealityPeer>(new RealityPeer());
    p->dir_ = base::Sprintf("/tmp/numir-xengine-%d-%d", int(getpid()), counter()++);
    std::system(("mkdir -p " + p->dir_).c_str());
    std::string keys = p->dir_ + "/keys.txt";
    if (std::system((bin + " -gen-key > " + keys).c_str()) != 0) {
      skip = "reality-server -gen-key failed";
      return nullptr;
    }
    std::ifstream kf(keys);
    std::string line;
    while (std::getline(kf, line)) {
      if (line.rfind("private-key: ", 0) == 0) p->priv = line.substr(13);
      if (line.rfind("public-key: ", 0) == 0) p->pub = line.substr(12);
    }
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p->dir_ +
                      "/dest.key -out " + p->dir_ + "/dest.crt -days 2 -subj /CN=dest.test -addext " +
                      "subjectAltName=DNS:dest.test >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      skip = "openssl req failed";
      return nullptr;
    }
    p->dest_port = FreeTCPPort();
    p->dest_ = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept", base::Sprintf("127.0.0.1:%d", p->dest_port),
                                 "-tls1_3", "-groups", "X25519", "-cert", p->dir_ + "/dest.crt", "-key",
                                 p->dir_ + "/dest.key", "-www", "-quiet", "-naccept", "1000"},
        p->dir_ + "/dest.err");
    if (!WaitForPort(p->dest_port)) {
      skip = "openssl s_server did not start";
      return nullptr;
    }
    p->port = FreeTCPPort();
    std::vector<std::string> args{bin, "-listen", base::Sprintf("%s:%d", host, p->port), "-dest",
                                 base::Sprintf("127.0.0.1:%d", p->dest_port), "-server-names", "dest.test",
                                 "-private-key", p->priv, "-short-ids", short_ids, "-max-time-diff", "60s",
                                 "-forward", forward.String()};
    if (getenv("NUMIR_REALITY_SHOW")) args.push_back("-show");
    p->srv_ = std::make_unique<Proc>(args, p->dir_ + "/reality.err");
    if (!WaitForPort(p->port, host)) {
      skip = "reality-server did not start: " + p->srv_->Err();
      return nullptr;
    }
    return p;
  }
  ~RealityPeer() {
    srv_.reset();
    dest_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string Log() const { return srv_ ? srv_->Err() : ""; }
  // Waits a little for the server to write a line (it writes some when a relay ends).
  bool LogHas(const std::string& text) const {
    for (int i = 0; i < 100; i++) {
      if (Log().find(text) != std::string::npos) return true;
      usleep(20000);  // another process's output; nothing to wait on
    }
    return false;
  }
  std::string priv, pub;
  int port = 0, dest_port = 0;

 private:
  RealityPeer() = default;
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Builds the peer once per machine into a shared place.
  static std::string Binary(std::string& skip) {
    if (const char* e = getenv("NUMIR_REALITY_SERVER"); e && *e) return e;
    std::string out = "/tmp/numir-reality-peer/reality-server";
    if (access(out.c_str(), X_OK) == 0) return out;
    std::string tmp = base::Sprintf("/tmp/numir-reality-peer/build-%d", int(getpid()));
    std::string cmd = std::string("mkdir -p /tmp/numir-reality-peer && bash ") + NUMIR_SHARED_DIR + "/peers/reality/build.sh " + tmp +
                      " >/tmp/numir-reality-peer/build-" + std::to_string(getpid()) + ".log 2>&1 && mv -f " + tmp +
                      " " + out;
    if (std::system(cmd.c_str()) != 0 || access(out.c_str(), X_OK) != 0) {
      skip = "the REALITY test server could not be built (Go missing?)";
      return "";
    }
    return out;
  }
  std::string dir_;
  std::unique_ptr<Proc> dest_, srv_;
};

}  // namespace numir::xengine::testpeer
