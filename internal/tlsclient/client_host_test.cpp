#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/peer_host_test.h"
#include "internal/tlsclient/presets.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {
namespace client_host_test {

using namespace numir::tlsclient::testing;

class LivePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new CertDir(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!Installed("openssl")) GTEST_SKIP() << "openssl command not installed (Debian package openssl)";
    ASSERT_TRUE(certs_->ok()) << "certificate generation failed";
  }
  static CertDir* certs_;
};
CertDir* LivePeers::certs_ = nullptr;

Config ChromeConfig(PeerVerifier v = [](auto&, auto&) { return base::Error(); }) {
  Config c;
  c.spec = HelloChrome133().value();
  c.server_name = "localhost";
  c.verify_peer = std::move(v);
  return c;
}

// Sends a request to an "-www" server and returns what came back until it closed.
std::string Fetch(Client& c) {
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (!c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return "write failed";
  std::string out;
  uint8_t buf[4096];
  while (true) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST_F(LivePeers, OpenSSLServer) {
  struct Case {
    std::string name;
    std::string cert;
    std::vector<std::string> args;
    uint16_t version, suite;
    std::string alpn;
    bool retried;
  } cases[] = {
      {"tls13 default", "ec", {}, kVersionTLS13, 0x1301, "", false},
      {"tls13 alpn h2", "ec", {"-alpn", "h2"}, kVersionTLS13, 0x1301, "h2", false},
      {"tls13 alpn http/1.1", "ec", {"-alpn", "http/1.1"}, kVersionTLS13, 0x1301, "http/1.1", false},
      {"tls13 hello retry for P-384", "ec", {"-groups", "P-384"}, kVersionTLS13, 0x1301, "", true},
      {"tls13 hello retry for P-256", "rsa", {"-groups", "P-256"}, kVersionTLS13, 0x1301, "", true},
      {"tls13 chacha20", "ec", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, kVersionTLS13, 0x1303, "", false},
      {"tls13 aes256 rsa-pss", "rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, kVersionTLS13, 0x1302, "", false},
      {"tls13 ecdsa P-384 certificate", "ca", {}, kVersionTLS13, 0x1301, "", false},
      {"tls12 ecdsa", "ec", {"-tls1_2"}, kVersionTLS12, 0xC02B, "", false},
      {"tls12 ecdsa P-384 certificate", "ca", {"-tls1_2"}, kVersionTLS12, 0xC02B, "", false},
      {"tls12 rsa", "rsa", {"-tls1_2", "-alpn", "http/1.1"}, kVersionTLS12, 0xC02F, "http/1.1", false},
      {"tls12 ecdsa chacha20", "ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, kVersionTLS12, 0xCCA9, "", false},
      {"tls12 rsa aes256 P-384", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-384"},
       kVersionTLS12, 0xC030, "", false},
      {"tls12 rsa chacha20", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, kVersionTLS12, 0xCCA8, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", certs_->path(c.cert + ".pem"), "-key", certs_->path(c.cert + ".key"),
                                     "-www", "-naccept", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Peer peer(argv);
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    SocketTransport t(*conn);
    std::vector<Bytes> seen;
    Client client(t, ChromeConfig([&](const std::vector<Bytes>& raw, auto&) {
      seen = raw;
      return base::Error();
    }));
    auto st = client.Handshake();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(client.version(), c.version);
    EXPECT_EQ(client.cipher_suite(), c.suite);
    EXPECT_EQ(client.alpn(), c.alpn);
    EXPECT_EQ(client.hello_retried(), c.retried);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], DERFromPEM(certs_->path(c.cert + ".pem")));
    if (c.version == kVersionTLS13) {
      ASSERT_TRUE(client.SendKeyUpdate(true));
    }
    std::string page = Fetch(client);
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  }
}

// A ticket from the first handshake resumes the second, in TLS 1.2 as in 1.3, with and without
// the extended master secret; a server that no longer knows its ticket key (a new process)
// falls back to a full handshake. Resumption keeps the first handshake's certificates.
TEST_F(LivePeers, TicketsResume) {
  // openssl s_server on loopback with the EC certificate, serving "-www".
  auto OpenSSLArgs = [&](int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", certs_->path("ec.pem"), "-key", certs_->path("ec.key"), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(int port)> argv;
    uint16_t version;
    bool restart;  // a new server process for the second handshake
  } cases[] = {
      {"openssl tls12", [&](int port) { return OpenSSLArgs(port, {"-tls1_2", "-naccept", "2"}); }, kVersionTLS12, false},
      {"openssl tls13", [&](int port) { return OpenSSLArgs(port, {"-naccept", "2"}); }, kVersionTLS13, false},
      {"openssl tls12 new ticket key", [&](int port) { return OpenSSLArgs(port, {"-tls1_2", "-naccept", "1"}); },
       kVersionTLS12, true},
      {"gnutls tls12 without extended master secret",
       [&](int port) {
         return std::vector<std::string>{"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                                         certs_->path("ec.pem"), "--x509keyfile", certs_->path("ec.key"),
                                         "--priority", "NORMAL:-VERS-TLS1.3:%NO_SESSION_HASH"};
       },
       kVersionTLS12, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.argv(0)[0] == "gnutls-serv" && !Installed("gnutls-serv")) continue;
    int port = FreePort();
    auto peer = std::make_unique<Peer>(c.argv(port));
    auto sessions = NewLRUSessionCache(4);
    std::vector<Bytes> first_certs;
    for (int round = 0; round < 2; round++) {
      if (round == 1 && c.restart) {
        peer.reset();
        peer = std::make_unique<Peer>(c.argv(port));
      }
      auto conn = Connect(port);
      ASSERT_TRUE(conn);
      SocketTransport t(*conn);
      Config cfg = ChromeConfig();
      cfg.sessions = sessions;
      cfg.spec.extensions.push_back(PreSharedKeyExtension{});
      Client client(t, cfg);
      auto st = client.Handshake();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(client.version(), c.version);
      EXPECT_EQ(client.did_resume(), round == 1 && !c.restart);
      if (round == 0) first_certs = client.peer_certificates();
      EXPECT_EQ(client.peer_certificates(), first_certs);
      ASSERT_FALSE(first_certs.empty());
      // Data flows under the resumed keys; in TLS 1.3 the ticket comes with it.
      std::string msg = "GET / HTTP/1.0\r\n\r\n";
      ASSERT_TRUE(client.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
      uint8_t buf[256];
      auto n = client.Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_GT(*n, 0u);
      (void)client.Close();
    }
  }
}

// X25519MLKEM768 against OpenSSL 3.5's server: offered with a share, and reached through a
// HelloRetryRequest when only X25519 was shared.
TEST_F(LivePeers, HybridGroupAgainstOpenSSL35) {
  std::string openssl = OpenSSL35();
  if (openssl.empty()) GTEST_SKIP() << "OpenSSL 3.5 is not in the dependency cache (tools/deps/host-deps.sh)";
  struct Case {
    std::string name;
    std::vector<std::string> server_groups;
    std::vector<uint16_t> key_shares;  // empty: the preset's
    uint16_t group;
    bool retried;
  } cases[] = {
      {"server default", {}, {}, kGroupX25519MLKEM768, false},
      {"hybrid only", {"-groups", "X25519MLKEM768"}, {}, kGroupX25519MLKEM768, false},
      {"retry selects the hybrid", {"-groups", "X25519MLKEM768"}, {kGreasePlaceholder, kGroupX25519},
       kGroupX25519MLKEM768, true},
      {"x25519 still chosen by a server without the hybrid", {"-groups", "X25519:P-256"}, {}, kGroupX25519, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    std::vector<std::string> argv = {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", certs_->path("ec.pem"), "-key", certs_->path("ec.key"),
                                     "-www", "-naccept", "1"};
    argv.insert(argv.end(), c.server_groups.begin(), c.server_groups.end());
    Peer peer(argv);
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    SocketTransport t(*conn);
    Config cfg = ChromeConfig();
    if (!c.key_shares.empty()) {
      for (auto& e : cfg.spec.extensions)
        if (auto* ks = std::get_if<KeyShareExtension>(&e)) ks->groups = c.key_shares;
    }
    Client client(t, cfg);
    auto st = client.Handshake();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(client.version(), kVersionTLS13);
    EXPECT_EQ(client.group(), c.group);
    EXPECT_EQ(client.hello_retried(), c.retried);
    std::string page = Fetch(client);
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page.substr(0, 200);
  }
}

TEST_F(LivePeers, PeerVerifierVerdictStopsTheHandshake) {
  int port = FreePort();
  Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs_->path("ec.pem"),
             "-key", certs_->path("ec.key"), "-www", "-naccept", "1"});
  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  SocketTransport t(*conn);
  const base::Error mismatch = base::NewError("pin mismatch");
  Client client(t, ChromeConfig([&](auto&, auto&) { return mismatch; }));
  auto st = client.Handshake();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), mismatch));
  uint8_t b[1];
  EXPECT_FALSE(client.Read(b));
}

TEST_F(LivePeers, ChainVerification) {
  auto roots = std::make_shared<RootPool>();
  ASSERT_TRUE(roots->AddPEM(ReadText(certs_->path("ca.pem"))));
  struct Case {
    std::string name, server_name;
    std::shared_ptr<RootPool> roots;
    bool ok;
  } cases[] = {
      {"own root", "localhost", roots, true},
      {"wrong name", "door.example.org", roots, false},
      {"system roots do not know the throwaway root", "localhost", nullptr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
               certs_->path("leaf.pem"), "-key", certs_->path("leaf.key"), "-www", "-naccept", "1"});
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    SocketTransport t(*conn);
    Config cfg = ChromeConfig();
    cfg.verify_peer = nullptr;
    cfg.verify_chain = true;
    cfg.roots = c.roots;
    cfg.server_name = c.server_name;
    size_t chains = 0;
    if (c.ok) cfg.verify_peer = [&](auto&, const std::vector<std::vector<Bytes>>& v) {
      chains = v.size() == 1 ? v[0].size() : 0;
      return base::Error();
    };
    Client client(t, cfg);
    auto st = client.Handshake();
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
    if (c.ok) {
      EXPECT_EQ(chains, 2u);  // leaf and root
    }
  }
}

// A relay that hands the client another certificate in place of the server's (TLS 1.2
// sends it in the clear): the pin on that certificate holds, the key exchange signature
// does not, and the handshake must fail.
TEST_F(LivePeers, PinnedCertificateWithoutItsKeyFails) {
  int port = FreePort();
  Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs_->path("ec.pem"),
             "-key", certs_->path("ec.key"), "-www", "-naccept", "1", "-tls1_2"});
  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  SocketTransport upstream(*conn);
  Bytes swapped = DERFromPEM(certs_->path("other.pem"));

  // The client runs over an in-process pipe; the relay rewrites the server's flight.
  class Relay : public Transport {
   public:
    Relay(SocketTransport& up, Bytes cert) : up_(up), cert_(std::move(cert)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      while (out_.empty()) {
        uint8_t tmp[8192];
        NUMIR_TRY(size_t n, up_.Read(tmp));
        if (n == 0) return size_t(0);
        in_.insert(in_.end(), tmp, tmp + n);
        Pump();
      }
      size_t n = std::min(buf.size(), out_.size());
      std::copy_n(out_.begin(), n, buf.begin());
      out_.erase(out_.begin(), out_.begin() + ptrdiff_t(n));
      return n;
    }
    base::Status Write(std::span<const uint8_t> d) override { return up_.Write(d); }

   private:
    void Pump() {
      while (in_.size() >= 5) {
        size_t len = size_t(in_[3]) << 8 | in_[4];
        if (in_.size() < 5 + len) return;
        Bytes rec(in_.begin(), in_.begin() + ptrdiff_t(5 + len));
        in_.erase(in_.begin(), in_.begin() + ptrdiff_t(5 + len));
        if (rec[0] != kRecordHandshake || done_) {
          out_.insert(out_.end(), rec.begin(), rec.end());
          continue;
        }
        hs_.insert(hs_.end(), rec.begin() + 5, rec.end());
        while (hs_.size() >= 4) {
          size_t n = size_t(hs_[1]) << 16 | size_t(hs_[2]) << 8 | hs_[3];
          if (hs_.size() < 4 + n) break;
          Bytes msg(hs_.begin(), hs_.begin() + ptrdiff_t(4 + n));
          hs_.erase(hs_.begin(), hs_.begin() + ptrdiff_t(4 + n));
          if (msg[0] == 11) {
            Writer w;
            w.u8(11);
            auto l = w.Open(3);
            auto list = w.Open(3);
            auto c = w.Open(3);
            w.bytes(cert_);
            w.Close(c);
            w.Close(list);
            w.Close(l);
            msg = w.take();
          }
          if (msg[0] == 14) done_ = true;
          Writer r;
          r.u8(kRecordHandshake);
          r.u16(kVersionTLS12);
          r.u16(uint16_t(msg.size()));
          r.bytes(msg);
          out_.insert(out_.end(), r.buf().begin(), r.buf().end());
        }
      }
    }
    SocketTransport& up_;
    Bytes cert_, in_, hs_, out_;
    bool done_ = false;
  } relay(upstream, swapped);

  bool pin_checked = false;
  Client client(relay, ChromeConfig([&](const std::vector<Bytes>& raw, auto&) {
    pin_checked = !raw.empty() && raw[0] == swapped;  // the pinned certificate arrives
    return pin_checked ? base::Error() : base::Error("unexpected certificate");
  }));
  auto st = client.Handshake();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pin_checked);
  EXPECT_EQ(st.error().message(), "tls: invalid signature by the server certificate");
}

// The same for TLS 1.3, where the certificate travels encrypted: the relay reads the
// server's handshake secret from s_server's key log, opens the server's flight, puts
// another certificate in and seals it again. The pin on that certificate holds; the
// CertificateVerify, made with the real server's key, must not.
TEST_F(LivePeers, PinnedCertificateWithoutItsKeyFailsTLS13) {
  int port = FreePort();
  std::string keylog = certs_->path("keylog.txt");
  Peer peer({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs_->path("ec.pem"),
             "-key", certs_->path("ec.key"), "-www", "-naccept", "1", "-tls1_3", "-ciphersuites",
             "TLS_AES_128_GCM_SHA256", "-keylogfile", keylog});
  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  SocketTransport upstream(*conn);
  Bytes swapped = DERFromPEM(certs_->path("other.pem"));

  class Relay : public Transport {
   public:
    Relay(SocketTransport& up, Bytes cert, std::string keylog)
        : up_(up), cert_(std::move(cert)), keylog_(std::move(keylog)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      while (out_.empty()) {
        uint8_t tmp[8192];
        NUMIR_TRY(size_t n, up_.Read(tmp));
        if (n == 0) return size_t(0);
        in_.insert(in_.end(), tmp, tmp + n);
        NUMIR_TRY_STATUS(Pump());
      }
      size_t n = std::min(buf.size(), out_.size());
      std::copy_n(out_.begin(), n, buf.begin());
      out_.erase(out_.begin(), out_.begin() + ptrdiff_t(n));
      return n;
    }
    base::Status Write(std::span<const uint8_t> d) override {
      if (client_random_.empty() && d.size() >= 43) client_random_.assign(d.begin() + 11, d.begin() + 43);
      return up_.Write(d);
    }
    bool swapped() const { return swapped_; }

   private:
    base::Status Keys() {
      std::string want = "SERVER_HANDSHAKE_TRAFFIC_SECRET " + base::HexEncode(client_random_) + " ";
      std::istringstream log(ReadText(keylog_));
      for (std::string line; std::getline(log, line);) {
        if (line.rfind(want, 0) != 0) continue;
        auto secret = base::HexDecode(line.substr(want.size()));
        if (!secret) break;
        const CipherSuite* suite = FindSuite(0x1301);
        NUMIR_TRY(open_, RecordCipher::FromSecret(suite, *secret));
        NUMIR_TRY(seal_, RecordCipher::FromSecret(suite, *secret));
        return base::Ok();
      }
      return base::Fail(base::Error("no handshake secret in the key log"));
    }
    base::Status Pump() {
      while (in_.size() >= 5) {
        size_t len = size_t(in_[3]) << 8 | in_[4];
        if (in_.size() < 5 + len) return base::Ok();
        Bytes rec(in_.begin(), in_.begin() + ptrdiff_t(5 + len));
        in_.erase(in_.begin(), in_.begin() + ptrdiff_t(5 + len));
        if (rec[0] != kRecordApplicationData || done_) {
          out_.insert(out_.end(), rec.begin(), rec.end());
          continue;
        }
        if (!open_.active()) NUMIR_TRY_STATUS(Keys());
        uint8_t type = rec[0];
        NUMIR_TRY(Bytes plain, open_.Open(type, ByteView(rec).first(5), ByteView(rec).subspan(5)));
        hs_.insert(hs_.end(), plain.begin(), plain.end());
        while (hs_.size() >= 4) {
          size_t n = size_t(hs_[1]) << 16 | size_t(hs_[2]) << 8 | hs_[3];
          if (hs_.size() < 4 + n) break;
          Bytes msg(hs_.begin(), hs_.begin() + ptrdiff_t(4 + n));
          hs_.erase(hs_.begin(), hs_.begin() + ptrdiff_t(4 + n));
          if (msg[0] == 11) {
            Writer w;
            w.u8(11);
            auto l = w.Open(3);
            w.u8(0);
            auto list = w.Open(3);
            auto c = w.Open(3);
            w.bytes(cert_);
            w.Close(c);
            w.u16(0);
            w.Close(list);
            w.Close(l);
            msg = w.take();
            swapped_ = true;
          }
          if (msg[0] == 20) done_ = true;
          NUMIR_TRY(Bytes sealed, seal_.Seal(kRecordHandshake, msg));
          out_.insert(out_.end(), sealed.begin(), sealed.end());
        }
      }
      return base::Ok();
    }
    SocketTransport& up_;
    Bytes cert_, in_, hs_, out_, client_random_;
    std::string keylog_;
    RecordCipher open_, seal_;
    bool done_ = false, swapped_ = false;
  } relay(upstream, swapped, keylog);

  bool pin_checked = false;
  Client client(relay, ChromeConfig([&](const std::vector<Bytes>& raw, auto&) {
    pin_checked = !raw.empty() && raw[0] == swapped;
    return pin_checked ? base::Error() : base::Error("unexpected certificate");
  }));
  auto st = client.Handshake();
  ASSERT_FALSE(st);
  EXPECT_TRUE(relay.swapped());
  EXPECT_TRUE(pin_checked);
  EXPECT_EQ(st.error().message(), "tls: invalid signature by the server certificate");
}

TEST_F(LivePeers, GnuTLSServer) {
  if (!Installed("gnutls-serv")) GTEST_SKIP() << "gnutls-serv not installed (Debian package gnutls-bin)";
  struct Case {
    std::string name, cert, priority;
    uint16_t version;
  } cases[] = {
      {"tls13", "ec", "NORMAL", kVersionTLS13},
      {"tls13 rsa", "rsa", "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", kVersionTLS13},
      {"tls12 ecdsa without extended master secret", "ec", "NORMAL:-VERS-TLS1.3:%NO_SESSION_HASH", kVersionTLS12},
      {"tls12 rsa chacha", "rsa", "NORMAL:-VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", kVersionTLS12},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    Peer peer({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", certs_->path(c.cert + ".pem"),
               "--x509keyfile", certs_->path(c.cert + ".key"), "--priority", c.priority});
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    SocketTransport t(*conn);
    Client client(t, ChromeConfig());
    auto st = client.Handshake();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(client.version(), c.version);
    if (c.version == kVersionTLS13) {
      ASSERT_TRUE(client.SendKeyUpdate(true));
    }
    std::string msg = "echo through " + c.name + "\n";
    ASSERT_TRUE(client.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
    std::string back;
    uint8_t buf[256];
    while (back.size() < msg.size()) {
      auto n = client.Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_GT(*n, 0u);
      back.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(back, msg);
    EXPECT_TRUE(client.Close());
  }
}

}  // namespace
}  // namespace numir::tlsclient
