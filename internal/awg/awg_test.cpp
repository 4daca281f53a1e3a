#include "internal/awg/awg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>

#include "internal/awgdevice/device.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::awg {
namespace awg_test {

std::string B64(uint8_t fill, size_t n = 32) {
  std::vector<uint8_t> k(n, fill);
  return base::Base64Std.Encode(k);
}
std::string Hex(uint8_t fill) { return base::HexEncode(std::vector<uint8_t>(32, fill)); }

// A byte source that hands out the answer in pieces of at most chunk bytes, then an
// optional error.
ReadFn Source(std::string data, size_t chunk = 7, base::Error tail = {}) {
  auto st = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [st, chunk, tail](std::span<uint8_t> b) -> base::Result<size_t> {
    auto& [d, off] = *st;
    if (off == d.size()) {
      if (tail) return base::Fail(tail);
      return size_t(0);
    }
    size_t n = std::min({chunk, b.size(), d.size() - off});
    std::memcpy(b.data(), d.data() + off, n);
    off += n;
    return n;
  };
}

TEST(RenderSet, MinimalConfigIsFiveLines) {
  Config c;
  c.PrivateKey = B64(1);
  auto r = RenderSet(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "set=1\nprivate_key=" + Hex(1) + "\nlisten_port=0\nreplace_peers=true\n\n");
}

TEST(RenderSet, FullConfigInFixedOrder) {
  Config c;
  c.PrivateKey = "  " + B64(1) + "\n";  // surrounding white space is trimmed
  c.ListenPort = 51820;
  c.FwMark = 7;
  c.Jc = -3;
  c.Jmin = 10;
  c.Jmax = 50;
  c.S1 = 1;
  c.S2 = 2;
  c.S3 = 3;
  c.S4 = 4;
  c.H1 = 5;
  c.H2 = 4294967290u;
  c.H4 = 100;
  c.HWidth = 10;
  c.I1 = "<b 0xab>";
  c.I3 = "<r 4>";
  c.HeaderProtectionKey = B64(9);
  c.ContentPaddingAddition = 16;
  c.RekeyAfterSeconds = 60;
  c.KeepaliveTimeoutSecs = 5;
  c.RejectAfterSeconds = 90;
  c.MaxHandshakeAttempts = 4;
  PeerConfig p;
  p.PublicKey = B64(2);
  p.PresharedKey = B64(3);
  p.Endpoint = "127.0.0.1:9";
  p.AllowedIPs = {"10.0.0.0/8", "::/0"};
  p.Keepalive = 25;
  PeerConfig q;
  q.PublicKey = B64(4);
  q.Keepalive = -1;
  c.Peers = {p, q};
  auto r = RenderSet(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "set=1\nprivate_key=" + Hex(1) +
                    "\nlisten_port=51820\nfwmark=7\njc=-3\njmin=10\njmax=50\ns1=1\ns2=2\ns3=3\ns4=4\n"
                    "h1=5-15\nh2=4294967290-4294967295\nh4=100-110\ni1=<b 0xab>\ni3=<r 4>\n"
                    "header_protection_key=" +
                    Hex(9) +
                    "\ncontent_padding_addition=16\nrekey_after_time=60\nkeepalive_timeout=5\n"
                    "reject_after_time=90\nmax_handshake_attempts=4\nreplace_peers=true\n"
                    "public_key=" +
                    Hex(2) + "\npreshared_key=" + Hex(3) +
                    "\nendpoint=127.0.0.1:9\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"
                    "persistent_keepalive_interval=25\npublic_key=" +
                    Hex(4) + "\nreplace_allowed_ips=true\n\n");
}

TEST(RenderSet, HeaderWidthZeroWritesTheValueAlone) {
  Config c;
  c.PrivateKey = B64(1);
  c.H1 = 5;
  auto r = RenderSet(c);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\nh1=5\n"), std::string::npos) << *r;
}

TEST(RenderSet, KeyErrorsNest) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    std::string want;
  };
  const std::string bad31 = B64(1, 31);
  static std::string s31;
  s31 = bad31;
  const Case cases[] = {
      {"short private key", [](Config& c) { c.PrivateKey = s31; }, "private key: awg: malformed key: 31 bytes, want 32"},
      {"empty private key", [](Config& c) { c.PrivateKey = ""; }, "private key: awg: malformed key: 0 bytes, want 32"},
      {"not base64", [](Config& c) { c.PrivateKey = "!!!"; }, "private key: awg: malformed key: not base64"},
      {"header key", [](Config& c) { c.HeaderProtectionKey = s31; },
       "header protection key: awg: malformed key: 31 bytes, want 32"},
      {"peer key", [](Config& c) { c.Peers.push_back(PeerConfig{s31, "", {}, ""}); },
       "peer key: awg: malformed key: 31 bytes, want 32"},
      {"peer psk", [](Config& c) { c.Peers.push_back(PeerConfig{B64(2), "zz", {}, ""}); },
       "peer preshared key: awg: malformed key: not base64"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.PrivateKey = B64(1);
    tc.edit(c);
    auto r = RenderSet(c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrMalformedKey)) << tc.name;
  }
}

TEST(KeyToHexTest, Forms) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
    std::string err;
  };
  std::string abhex;
  for (int i = 0; i < 32; i++) abhex += "ab";
  const Case cases[] = {
      {"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=", abhex, ""},
      {" \tq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=\r\n", abhex, ""},
      // Line breaks inside and unused trailing bits are accepted, as the reference decoder does.
      {"q6urq6urq6urq6urq6urq6u\nrq6urq6urq6urq6urq6s=", abhex, ""},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", std::string(64, '0'), ""},
      {"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s", "", "awg: malformed key: not base64"},
      {"AAAA", "", "awg: malformed key: 3 bytes, want 32"},
      {"   ", "", "awg: malformed key: 0 bytes, want 32"},
  };
  for (const auto& c : cases) {
    auto r = KeyToHex(c.in);
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      EXPECT_TRUE(base::Is(r.error(), ErrMalformedKey));
    }
  }
}

TEST(RenderSet, VerbatimValuesCannotAddLines) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    std::string want;
  };
  const Case cases[] = {
      {"template", [](Config& c) { c.I3 = "<r 4>\nlisten_port=1"; }, "i3: awg: line break in value"},
      {"endpoint", [](Config& c) { c.Peers.push_back(PeerConfig{B64(2), "", {}, "1.2.3.4:5\nremove=true"}); },
       "peer endpoint: awg: line break in value"},
      {"allowed ip",
       [](Config& c) { c.Peers.push_back(PeerConfig{B64(2), "", {"10.0.0.0/8", "\npublic_key=00"}, ""}); },
       "peer allowed ip: awg: line break in value"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.PrivateKey = B64(1);
    tc.edit(c);
    auto r = RenderSet(c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrLineBreak)) << tc.name;
    if (!c.Peers.empty()) {
      auto d = RenderPeerDelta({}, c.Peers, {});
      ASSERT_FALSE(d) << tc.name;
      EXPECT_EQ(d.error().message(), tc.want) << tc.name;
    }
  }
  // A carriage return does not end a line and passes through.
  Config c;
  c.PrivateKey = B64(1);
  c.I1 = "a\rb";
  auto r = RenderSet(c);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\ni1=a\rb\n"), std::string::npos);
}

TEST(SocketPathTest, Forms) {
  struct Case {
    const char *dir, *name, *want;
  };
  const Case cases[] = {{"", "wg0", "@amneziawg/wg0.sock"},
                        {"@x/", "wg0", "@x/wg0.sock"},
                        {"@x", "wg0", "@x/wg0.sock"},
                        {"/run/x", "wg0", "/run/x/wg0.sock"},
                        {"/run/x/", "wg0", "/run/x//wg0.sock"}};
  for (const auto& c : cases) EXPECT_EQ(SocketPath(c.dir, c.name), c.want) << c.dir;
}

TEST(ReadErrnoTest, Answers) {
  struct Case {
    std::string answer;
    base::Error tail;
    const base::Error* sentinel;  // null = success
    std::string text;
  };
  const base::Error broken = base::NewError("broken pipe");
  const Case cases[] = {
      {"errno=0\n\n", {}, nullptr, ""},
      {"errno=0", {}, nullptr, ""},  // then the end of the stream
      {"junk\nother=1\nerrno=0\n\n", {}, nullptr, ""},
      {"errno=22\n\n", {}, &ErrEngineRefused, "awg: engine refused the configuration: errno=22"},
      {"", {}, &ErrUAPI, "awg: uapi error: engine sent no errno"},
      {"other=1\n\nerrno=0\n", {}, &ErrUAPI, "awg: uapi error: engine sent no errno"},
      {"other=1\n", broken, &ErrUAPI, "awg: uapi error: read: broken pipe"},
      // A last line cut off by the failure is still read before the failure counts.
      {"other=1", broken, &ErrUAPI, "awg: uapi error: read: broken pipe"},
      {"errno=0", broken, nullptr, ""},
      {"errno=2", broken, &ErrEngineRefused, "awg: engine refused the configuration: errno=2"},
      {std::string(70000, 'x') + "\nerrno=0\n", {}, &ErrUAPI, "awg: uapi error: read: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto st = ReadErrno(Source(c.answer, 4096, c.tail));
    if (!c.sentinel) {
      EXPECT_TRUE(st) << c.answer.substr(0, 40) << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.answer.substr(0, 40);
    EXPECT_TRUE(base::Is(st.error(), *c.sentinel)) << st.error().message();
    EXPECT_EQ(st.error().message(), c.text);
  }
}

TEST(ParseGetTest, PeersSortedAndFieldsRead) {
  std::string ans = "private_key=" + Hex(1) + "\nlisten_port=51820\nfwmark=3\n" +
                    "public_key=" + Hex(0xfe) + "\nendpoint=1.2.3.4:5\nallowed_ip=10.0.0.1/32\nallowed_ip=::/0\n" +
                    "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\nrx_bytes=10\ntx_bytes=20\n" +
                    "persistent_keepalive_interval=25\n" + "public_key=" + Hex(0x01) +
                    "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=99\nrx_bytes=1\ntx_bytes=2\n" +
                    "public_key=nothex\nendpoint=9.9.9.9:9\nrx_bytes=1000\n" + "errno=0\n\n";
  DeviceState st;
  ASSERT_TRUE(ParseGet(Source(ans), st));
  EXPECT_EQ(st.ListenPort, 51820);
  EXPECT_EQ(st.FwMark, 3);
  EXPECT_FALSE(st.Obfuscation.Reported);
  ASSERT_EQ(st.Peers.size(), 2u);
  // In byte order "/" (Base64 of 0xfe...) sorts before "A" (of 0x01...).
  const Peer& fe = st.Peers[0];
  const Peer& one = st.Peers[1];
  EXPECT_EQ(one.PublicKey, B64(0x01));
  EXPECT_TRUE(one.LastHandshake.IsZero());
  EXPECT_EQ(fe.PublicKey, B64(0xfe));
  EXPECT_EQ(fe.Endpoint, "1.2.3.4:5");
  EXPECT_EQ(fe.AllowedIPs, (std::vector<std::string>{"10.0.0.1/32", "::/0"}));
  EXPECT_EQ(fe.LastHandshake.UnixNano(), int64_t(1700000000) * 1000000000 + 5);
  EXPECT_EQ(fe.PersistentKeepalive, 25);
  EXPECT_EQ(st.NewestHandshake(), fe.LastHandshake);
  EXPECT_EQ(st.TotalBytes(), std::make_pair(int64_t(11), int64_t(22)));
  EXPECT_TRUE(DeviceState{}.NewestHandshake().IsZero());
}

TEST(DeviceStateTest, TotalBytesWrapsLikeTheDeviceCounters) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> peers;
    std::pair<int64_t, int64_t> want;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {{}, {0, 0}},
      {{{max, 1}, {1, max}}, {min, min}},
      {{{max, max}, {max, max}, {2, 2}}, {0, 0}},
  };
  for (const auto& c : cases) {
    DeviceState st;
    for (auto [rx, tx] : c.peers) {
      Peer p;
      p.RxBytes = rx;
      p.TxBytes = tx;
      st.Peers.push_back(p);
    }
    EXPECT_EQ(st.TotalBytes(), c.want);
  }
}

TEST(ParseGetTest, ObfuscationGroup) {
  struct Case {
    std::string lines;
    void (*check)(const ObfuscationState&);
  };
  const Case cases[] = {
      {"jc=4\njmin=10\njmax=x\n",
       [](const ObfuscationState& o) {
         EXPECT_TRUE(o.Reported);
         EXPECT_EQ(o.Jc, 4);
         EXPECT_EQ(o.Jmax, 0);
       }},
      {"h1=100-110\nh2=100-90\nh3=7\nh4=5-5\n",
       [](const ObfuscationState& o) {
         EXPECT_EQ(o.H1, 100u);
         EXPECT_EQ(o.H2, 0u);  // B below A leaves it unchanged
         EXPECT_EQ(o.H3, 7u);
         EXPECT_EQ(o.H4, 5u);
         EXPECT_EQ(o.HWidth, 10u);
       }},
      {"h2=100-90\n", [](const ObfuscationState& o) { EXPECT_TRUE(o.Reported); }},
      {"h1=4294967296\nh2=1-4294967296\n",
       [](const ObfuscationState& o) {
         EXPECT_EQ(o.H1, 0u);
         EXPECT_EQ(o.H2, 0u);
       }},
      {"i2=<r 5>\nheader_protection_key=ABCdef\ns3=-2\n",
       [](const ObfuscationState& o) {
         EXPECT_EQ(o.I2, "<r 5>");
         EXPECT_EQ(o.HeaderProtectionKeyHex, "ABCdef");
         EXPECT_EQ(o.S3, -2);
       }},
      {"rekey_after_time=7-7\nkeepalive_timeout=3-4\nreject_after_time=4294967296\nmax_handshake_attempts=+5\n"
       "content_padding_addition=12\n",
       [](const ObfuscationState& o) {
         EXPECT_EQ(o.RekeyAfterSeconds, 7);
         EXPECT_EQ(o.KeepaliveTimeoutSecs, 0);
         EXPECT_EQ(o.RejectAfterSeconds, 0);
         EXPECT_EQ(o.MaxHandshakeAttempts, 0);
         EXPECT_EQ(o.ContentPaddingAddition, 12);
       }},
  };
  for (const auto& c : cases) {
    DeviceState st;
    ASSERT_TRUE(ParseGet(Source("listen_port=1\n" + c.lines + "errno=0\n\n"), st)) << c.lines;
    c.check(st.Obfuscation);
  }
}

TEST(ParseGetTest, ErrnoAndReadErrorsKeepWhatWasParsed) {
  DeviceState st;
  auto r = ParseGet(Source("listen_port=9\npublic_key=" + Hex(2) + "\nerrno=5\n\n"), st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEngineRefused));
  EXPECT_EQ(r.error().message(), "awg: engine refused the configuration: errno=5");
  EXPECT_EQ(st.ListenPort, 9);
  EXPECT_EQ(st.Peers.size(), 1u);

  for (const char* partial : {"listen_port=9\n", "listen_port=9"}) {
    DeviceState st2;
    auto r2 = ParseGet(Source(partial, 3, base::NewError("i/o timeout")), st2);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "awg: uapi error: read: i/o timeout");
    EXPECT_EQ(st2.ListenPort, 9) << partial;
  }
  // A long line within the 1 MiB limit is fine.
  DeviceState st3;
  EXPECT_TRUE(ParseGet(Source("i1=" + std::string(200000, 'a') + "\n\n", 65536), st3));
  EXPECT_EQ(st3.Obfuscation.I1.size(), 200000u);
}

// A connection served by a real device: the request goes through the device's own parser.
class DeviceConn : public ConfigConn {
 public:
  DeviceConn(awgdevice::Device* d, std::vector<std::string>* log) : dev_(d), log_(log) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!served_) {
      served_ = true;
      std::string req = request_;
      size_t off = 0;
      dev_->ServeConfig(
          [&](std::span<uint8_t> b) -> base::Result<size_t> {
            size_t n = std::min(b.size(), req.size() - off);
            std::memcpy(b.data(), req.data() + off, n);
            off += n;
            return n;
          },
          [&](std::string_view s) -> base::Status {
            answer_ += s;
            return {};
          });
    }
    size_t n = std::min(buf.size(), answer_.size() - pos_);
    std::memcpy(buf.data(), answer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Write(std::string_view data) override {
    writes_++;
    request_ += data;
    if (log_) log_->push_back(std::string(data));
    return {};
  }
  void SetDeadline(std::chrono::steady_clock::time_point) override { deadline_set_ = true; }
  base::Status Close() override { return {}; }
  int writes_ = 0;
  bool deadline_set_ = false;

 private:
  awgdevice::Device* dev_;
  std::vector<std::string>* log_;
  std::string request_, answer_;
  size_t pos_ = 0;
  bool served_ = false;
};

class NullBind : public awgdevice::Bind {
 public:
  base::Result<uint16_t> Open(uint16_t) override { return uint16_t(0); }
  base::Status Close() override { return {}; }
  base::Status SetMark(uint32_t) override { return {}; }
  base::Result<size_t> Receive(std::span<awgdevice::Datagram>) override { return base::Fail(awgdevice::ErrBindClosed); }
  base::Status Send(std::span<const base::ByteView>, const awgdevice::Endpoint&) override { return {}; }
  base::Result<awgdevice::Endpoint> ParseEndpoint(std::string_view t) override { return base::ParseAddrPort(t); }
  size_t BatchSize() const override { return 1; }
};

class AgainstDevice : public ::testing::Test {
 protected:
  AgainstDevice() : dev(nullptr, std::make_shared<NullBind>()) {
    client.Interface = "wg9";
    client.DialEngine = [this]() -> base::Result<std::unique_ptr<ConfigConn>> {
      dials++;
      return std::unique_ptr<ConfigConn>(new DeviceConn(&dev, &writes));
    };
  }
  awgdevice::Device dev;
  Client client;
  int dials = 0;
  std::vector<std::string> writes;
};

TEST_F(AgainstDevice, ApplyGetAndDelta) {
  auto priv = base::X25519GenerateKey();
  Config c;
  c.PrivateKey = base::Base64Std.Encode(priv.private_key);
  c.ListenPort = 4444;
  c.Jc = 3;
  c.Jmin = 10;
  c.Jmax = 20;
  c.S4 = 8;
  c.H1 = 1000;
  c.H2 = 2000;
  c.H3 = 3000;
  c.H4 = 4000;
  c.HWidth = 100;
  c.I1 = "<b 0x01><r 3>";
  c.RekeyAfterSeconds = 30;
  c.Peers = {PeerConfig{B64(7), B64(8), {"10.1.0.0/16", "fd00::/64"}, "127.0.0.1:5555", 15},
             PeerConfig{B64(3), "", {"10.2.0.1/32"}, "", 0}};
  ASSERT_TRUE(client.Apply(c));
  auto st = client.Get();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->ListenPort, 4444);
  EXPECT_TRUE(st->Obfuscation.Reported);
  EXPECT_EQ(st->Obfuscation.Jc, 3);
  EXPECT_EQ(st->Obfuscation.S4, 8);
  EXPECT_EQ(st->Obfuscation.H3, 3000u);
  EXPECT_EQ(st->Obfuscation.HWidth, 100u);
  EXPECT_EQ(st->Obfuscation.I1, "<b 0x01><r 3>");
  EXPECT_EQ(st->Obfuscation.RekeyAfterSeconds, 30);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].PublicKey, B64(3));
  EXPECT_EQ(st->Peers[1].PublicKey, B64(7));
  EXPECT_EQ(st->Peers[1].Endpoint, "127.0.0.1:5555");
  EXPECT_EQ(st->Peers[1].AllowedIPs, (std::vector<std::string>{"10.1.0.0/16", "fd00::/64"}));
  EXPECT_EQ(st->Peers[1].PersistentKeepalive, 15);
  EXPECT_TRUE(st->NewestHandshake().IsZero());

  // Delta: drop one, add one, leave the other alone.
  ASSERT_TRUE(client.ApplyPeerDelta({PeerConfig{B64(5), "", {"10.5.0.0/24"}, "", 0}}, {}, {B64(3)}));
  st = client.Get();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].PublicKey, B64(5));
  EXPECT_EQ(st->Peers[1].PublicKey, B64(7));

  // A refused configuration (overlapping header ranges) reports the device's errno and
  // leaves the device as it was.
  c.H2 = 1050;
  auto bad = client.Apply(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrEngineRefused));
  EXPECT_EQ(bad.error().message(), "awg: engine refused the configuration: errno=22");
  EXPECT_EQ(client.Get()->Obfuscation.H2, 2000u);
}

// The header protection key reads back as the device's hexadecimal, which is what the
// tunnel's profile check compares; a device that cannot carry the key's nonce refuses it.
TEST_F(AgainstDevice, HeaderProtectionKeyReadsBackOnlyWhereItCanApply) {
  const std::string hex(64, 'a');  // B64(0xaa)
  struct Case {
    const char* name;
    int64_t s1, s2, s3, s4;
    bool ok;
  };
  const Case cases[] = {
      {"every padding 12 or more", 12, 30, 12, 16, true},
      {"s4 below 12", 12, 30, 12, 11, false},
      {"no padding", 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dev.IpcSet("header_protection_key=" + std::string(64, '0') + "\ns1=0\ns2=0\ns3=0\ns4=0\n"));
    Config cfg;
    cfg.PrivateKey = B64(1);
    cfg.S1 = c.s1, cfg.S2 = c.s2, cfg.S3 = c.s3, cfg.S4 = c.s4;
    cfg.HeaderProtectionKey = B64(0xaa);
    auto r = client.Apply(cfg);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), "awg: engine refused the configuration: errno=22");
    }
    auto st = client.Get();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Obfuscation.HeaderProtectionKeyHex, c.ok ? hex : "");
  }
}

TEST_F(AgainstDevice, BadKeysNeverReachTheConnection) {
  Config c;
  c.PrivateKey = B64(1, 31);
  EXPECT_FALSE(client.Apply(c));
  EXPECT_EQ(dials, 0);
  auto r = client.ApplyPeerDelta({}, {}, {B64(1, 31)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remove peer key: awg: malformed key: 31 bytes, want 32");
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(client.ApplyPeerDelta({}, {}, {}));
  EXPECT_EQ(dials, 1);  // only the failed delta dialled
}

TEST(ClientDial, EngineErrorIsWrapped) {
  Client c;
  c.Interface = "wg0";
  const base::Error engine_down = base::NewError("awginproc: engine is not running");
  c.DialEngine = [&]() -> base::Result<std::unique_ptr<ConfigConn>> { return base::Fail(engine_down); };
  auto st = c.Get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoEngineSocket));
  EXPECT_EQ(st.error().message(),
            "awg: engine socket not present: in-process engine wg0: awginproc: engine is not running");
}


// Answers every request with a fixed text and records the deadline it was given.
class CannedConn : public ConfigConn {
 public:
  CannedConn(std::string answer, std::chrono::steady_clock::time_point* deadline, bool* closed)
      : answer_(std::move(answer)), deadline_(deadline), closed_(closed) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), answer_.size() - pos_);
    std::memcpy(buf.data(), answer_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Write(std::string_view) override { return {}; }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { *deadline_ = d; }
  base::Status Close() override {
    *closed_ = true;
    return {};
  }

 private:
  std::string answer_;
  size_t pos_ = 0;
  std::chrono::steady_clock::time_point* deadline_;
  bool* closed_;
};

TEST(ClientDial, DeadlineCoversTheWholeExchangeAndTheConnectionCloses) {
  struct Case {
    base::Duration timeout;
    std::chrono::seconds want;
    std::string answer;
    bool ok;
  };
  const Case cases[] = {
      {base::Duration(), std::chrono::seconds(5), "errno=0\n\n", true},
      {-1 * base::Second, std::chrono::seconds(5), "errno=0\n\n", true},
      {2 * base::Second, std::chrono::seconds(2), "errno=1\n\n", false},
  };
  for (const auto& c : cases) {
    std::chrono::steady_clock::time_point deadline{};
    bool closed = false;
    Client cl;
    cl.Interface = "wg0";
    cl.Timeout = c.timeout;
    cl.DialEngine = [&]() -> base::Result<std::unique_ptr<ConfigConn>> {
      return std::unique_ptr<ConfigConn>(new CannedConn(c.answer, &deadline, &closed));
    };
    Config cfg;
    cfg.PrivateKey = B64(1);
    auto before = std::chrono::steady_clock::now();
    auto st = cl.Apply(cfg);
    EXPECT_EQ(bool(st), c.ok);
    EXPECT_TRUE(closed);
    auto d = deadline - before;
    EXPECT_GE(d, c.want);
    EXPECT_LT(d, c.want + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace numir::awg
