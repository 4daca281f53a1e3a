// Test-only: the server side of the relay wire format over any Stream, and a loopback TCP
// relay server built on it. Checks the session token (HMAC, time window, replay cache),
// answers beats, echoes datagrams or relays them to a UDP peer, and misbehaves on demand.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/socket.h"
#include "internal/base/time.h"
#include "internal/relay/relay.h"

namespace numir::relay::relaytest {

enum class Fault {
  kNone,
  kStall,        // reads everything, answers nothing
  kCloseAtOnce,  // closes right after the token
  kOversize,     // answers the first datagram with a 2049-byte frame
  kCloseAfterFirst,  // echoes one datagram, then closes
  kBeatsOnly,    // answers beats and no datagram, as a node owes no answer to a keepalive
};

struct ServerOptions {
  Bytes psk;
  Fault fault = Fault::kNone;
  // Tokens older or newer than this are refused.
  int64_t windowSeconds = 120;
  base::Clock* clock = nullptr;
  // Relay datagrams to this UDP address instead of echoing them.
  std::string udpPeer;
};

// Checks one token; remembers accepted nonces so a token is good once.
class TokenChecker {
 public:
  TokenChecker(Bytes psk, int64_t window, base::Clock* clock) : psk_(std::move(psk)), window_(window), clock_(clock) {}
  bool Check(const uint8_t* tok) {
    auto mac = base::HmacSha256(psk_, ByteView(tok, 24));
    if (!base::ConstantTimeEqual(ByteView(mac.data(), 32), ByteView(tok + 24, 32))) return false;
    int64_t t = 0;
    for (int i = 0; i < 8; i++) t = (t << 8) | tok[i];
    int64_t now = (clock_ ? clock_->Now() : base::SystemClock().Now()).Unix();
    if (t < now - window_ || t > now + window_) return false;
    std::lock_guard lk(mu_);
    std::string nonce(reinterpret_cast<const char*>(tok), 24);
    return seen_.insert(nonce).second;
  }

 private:
  Bytes psk_;
  int64_t window_;
  base::Clock* clock_;
  std::mutex mu_;
  std::set<std::string> seen_;
};

// Serves one session on s: true when the token was accepted.
inline bool ServeSession(Stream& s, TokenChecker& tokens, Fault fault, std::atomic<int64_t>& frames,
                         std::atomic<int64_t>& beats, base::UDPSocket* udp = nullptr,
                         const base::AddrPort* udpPeer = nullptr, std::mutex* wmu = nullptr) {
  uint8_t tok[kTokenSize];
  if (!ReadFull(s, tok)) return false;
  if (!tokens.Check(tok)) return false;
  if (fault == Fault::kCloseAtOnce) return true;
  std::array<uint8_t, 65536> buf;
  bool first = true;
  std::mutex local;
  std::mutex& mu = wmu ? *wmu : local;
  for (;;) {
    auto n = readFrame(s, buf);
    if (!n) return true;
    if (fault == Fault::kStall) continue;
    std::lock_guard lk(mu);
    if (*n == 0) {
      ++beats;
      if (!writeFrame(s, {})) return true;
      continue;
    }
    ++frames;
    if (fault == Fault::kBeatsOnly) continue;
    if (fault == Fault::kOversize && first) {
      std::vector<uint8_t> big(2051, 0);
      big[0] = 0x08;
      big[1] = 0x01;
      (void)s.Write(big);
      return true;
    }
    if (udp && udpPeer) {
      (void)udp->SendTo(ByteView(buf.data(), *n), *udpPeer);
    } else if (!writeFrame(s, ByteView(buf.data(), *n))) {
      return true;
    }
    if (fault == Fault::kCloseAfterFirst) return true;
    first = false;
  }
}

// A loopback relay server over plain TCP (the TLS layer is the test's business).
class Server {
 public:
  explicit Server(ServerOptions o) : o_(std::move(o)), tokens_(o_.psk, o_.windowSeconds, o_.clock) {
    ln_ = *base::Listen("tcp", "127.0.0.1:0");
    acceptor_ = std::thread([this] { loop(); });
  }
  ~Server() { Stop(); }
  void Stop() {
    if (stopped_.exchange(true)) return;
    (void)ln_.Close();
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c.Close();
    }
    for (auto& t : workers_) t.join();
  }
  std::string Addr() const { return ln_.Addr().String(); }
  void SetFault(Fault f) { fault_ = f; }
  int64_t Frames() const { return frames_.load(); }
  int64_t Beats() const { return beats_.load(); }
  int64_t Sessions() const { return sessions_.load(); }
  int64_t Refused() const { return refused_.load(); }
  // Closes every open session (the client sees its stream break).
  void DropAll() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      (void)c.CloseWrite();
      (void)c.Close();
    }
  }

 private:
  void loop() {
    for (;;) {
      auto c = ln_.Accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      base::Conn conn = *c;
      Fault f = fault_.load();
      workers_.emplace_back([this, conn, f] {
        ConnStream s(conn);
        ++sessions_;
        if (!ServeSession(s, tokens_, f, frames_, beats_)) ++refused_;
        (void)s.Close();
      });
    }
  }

  ServerOptions o_;
  TokenChecker tokens_;
  base::Listener ln_;
  std::thread acceptor_;
  std::atomic<bool> stopped_{false};
  std::atomic<Fault> fault_{o_.fault};
  std::mutex mu_;
  std::list<base::Conn> conns_;
  std::list<std::thread> workers_;
  std::atomic<int64_t> frames_{0}, beats_{0}, sessions_{0}, refused_{0};
};

// The relay client's handshake for a plain backend: the connection as it is.
inline HandshakeFunc PlainHandshake() {
  return [](const base::Context&, base::Conn c, const HandshakeParams&) -> base::Result<std::unique_ptr<Stream>> {
    return std::unique_ptr<Stream>(new ConnStream(std::move(c)));
  };
}

}  // namespace numir::relay::relaytest
