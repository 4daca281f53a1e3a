// The device side of the text configuration protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/awgdevice/testutil_test.h"

namespace numir::awgdevice {
namespace uapi_test {

using namespace testing;

class Uapi : public ::testing::Test {
 protected:
  Uapi() : dev(std::make_shared<MemTun>(), net.NewBind(1)) {}
  MemNet net;
  Device dev;
};

TEST_F(Uapi, RefusedRequestsChangeNothing) {
  ASSERT_EQ(SetErrno(dev.IpcSet("listen_port=1000\njc=2\njmin=5\njmax=9\n")), 0);
  const std::string before = dev.IpcGet();
  struct Case {
    const char* body;
    int want;
  };
  const Case cases[] = {
      {"listen_port=70000\n", kErrnoInvalid},
      {"listen_port=5\nno_equals_sign\n", kErrnoProtocol},
      {"private_key=abcd\n", kErrnoInvalid},
      {"listen_port=5\nunknown_key=1\n", kErrnoInvalid},
      {"listen_port=5\nh1=10-20\nh2=15-30\n", kErrnoInvalid},  // overlapping header ranges
      {"listen_port=5\njmin=50\n", kErrnoInvalid},            // jmin above jmax
      {"listen_port=5\ni1=<q 5>\n", kErrnoInvalid},
      {"listen_port=5\ns4=-1\n", kErrnoInvalid},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nallowed_ip=10.0.0.0/33\n",
       kErrnoInvalid},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nendpoint=host.example:1\n",
       kErrnoInvalid},
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nlisten_port=5\n",
       kErrnoInvalid},  // device keys after a peer began
      {"public_key=0000000000000000000000000000000000000000000000000000000000000001\nprotocol_version=2\n",
       kErrnoInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetErrno(dev.IpcSet(c.body)), c.want) << c.body;
    EXPECT_EQ(dev.IpcGet(), before) << c.body;
  }
}

TEST_F(Uapi, RefusalIsAnErrorNamingTheKeyNotTheValue) {
  struct Case {
    std::string body, want;
    int64_t code;
  } cases[] = {
      {"private_key=abcd\n", "awgdevice: configuration refused: key private_key", kErrnoInvalid},
      {"i1=<c><r 18446744073709551612>\n",
       "awgdevice: configuration refused: key i1: awgdevice: malformed special packet template", kErrnoInvalid},
      {"no_equals_sign\n", "awgdevice: configuration refused: a line without '='", kErrnoProtocol},
  };
  for (const auto& c : cases) {
    base::Status st = dev.IpcSet(c.body);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(base::OSCode(st.error()), c.code) << c.body;
  }
  dev.Close();
  base::Status closed = dev.IpcSet("listen_port=5\n");
  ASSERT_FALSE(closed);
  EXPECT_EQ(base::OSCode(closed.error()), kErrnoIO);
}

// The keystream's nonce is the first 12 bytes of every message's padding, so a key needs
// s1 to s4 of 12 or more at the end of the request; a zero key is no key.
TEST_F(Uapi, HeaderProtectionKeyNeedsRoomForItsNonce) {
  const std::string key = "9f" + std::string(62, '1');
  const std::string pads = "s1=12\ns2=13\ns3=40\ns4=12\n";
  struct Case {
    const char* name;
    std::string body;
    int64_t want;
    bool reported;
  };
  const Case cases[] = {
      {"every padding 12 or more", pads + "header_protection_key=" + key + "\n", 0, true},
      {"s3 below 12", "s1=12\ns2=13\ns3=11\ns4=12\nheader_protection_key=" + key + "\n", kErrnoInvalid, false},
      {"no paddings", "header_protection_key=" + key + "\n", kErrnoInvalid, false},
      {"paddings after the key", "header_protection_key=" + key + "\n" + pads, 0, true},
      {"zero key without paddings", "header_protection_key=" + std::string(64, '0') + "\n", 0, false},
      {"not hex", "header_protection_key=" + std::string(63, '1') + "g\n", kErrnoInvalid, false},
      {"short", "header_protection_key=" + key.substr(2) + "\n", kErrnoInvalid, false},
  };
  for (const auto& c : cases) {
    Device d(std::make_shared<MemTun>(), net.NewBind(2));
    base::Status st = d.IpcSet(c.body);
    EXPECT_EQ(SetErrno(st), c.want) << c.name;
    // The key never shows in a refusal.
    if (!st) {
      EXPECT_EQ(st.error().message().find(key.substr(2, 40)), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(d.IpcGet().find("header_protection_key=" + key + "\n") != std::string::npos, c.reported) << c.name;
    d.Close();
  }
  // Lowering a padding under a key in force is refused as well, and changes nothing.
  ASSERT_EQ(SetErrno(dev.IpcSet(pads + "header_protection_key=" + key + "\n")), 0);
  const std::string before = dev.IpcGet();
  base::Status st = dev.IpcSet("s4=11\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "awgdevice: configuration refused: obfuscation settings: awgdevice: header protection needs s1 to s4 of at "
            "least 12 bytes (its nonce)");
  EXPECT_EQ(dev.IpcGet(), before);
  // A zero key turns it off, and small paddings are fine again.
  ASSERT_EQ(SetErrno(dev.IpcSet("header_protection_key=" + std::string(64, '0') + "\ns4=0\n")), 0);
  EXPECT_EQ(dev.IpcGet().find("header_protection_key="), std::string::npos);
}

// A value without any tag clears the packet and is not reported; a template of tags that
// render nothing is kept and reported (the reference does the same).
TEST_F(Uapi, SpecialPacketValuesAreReportedAsTheReferenceReportsThem) {
  ASSERT_EQ(SetErrno(dev.IpcSet("i1=<b 0x01>\ni2=<r 0>\ni3=<d><ds>\n")), 0);
  std::string st = dev.IpcGet();
  EXPECT_NE(st.find("i1=<b 0x01>\ni2=<r 0>\ni3=<d><ds>\n"), std::string::npos) << st;
  ASSERT_EQ(SetErrno(dev.IpcSet("i1=plain text\ni2=\n")), 0);
  st = dev.IpcGet();
  EXPECT_EQ(st.find("i1="), std::string::npos) << st;
  EXPECT_EQ(st.find("i2="), std::string::npos) << st;
  EXPECT_NE(st.find("i3=<d><ds>\n"), std::string::npos) << st;
}

TEST_F(Uapi, PeerOperations) {
  auto me = base::X25519GenerateKey();
  const std::string p1(63, '0'), k1 = p1 + "1", k2 = p1 + "2";
  ASSERT_EQ(SetErrno(dev.IpcSet("private_key=" + Hex(me.private_key) + "\npublic_key=" + k1 +
                       "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.7/24\npublic_key=" + k2 +
                       "\npersistent_keepalive_interval=25\n"
                       // our own public key is never taken as a peer
                       "public_key=" +
                       Hex(me.public_key) + "\nallowed_ip=10.9.9.9/32\n")),
            0);
  std::string st = dev.IpcGet();
  EXPECT_NE(st.find("public_key=" + k1 + "\nprotocol_version=1\n"), std::string::npos) << st;
  EXPECT_NE(st.find("allowed_ip=10.0.0.0/24\nallowed_ip=10.0.1.0/24\n"), std::string::npos) << st;
  EXPECT_NE(st.find("persistent_keepalive_interval=25\n"), std::string::npos);
  EXPECT_EQ(st.find("public_key=" + Hex(me.public_key)), std::string::npos);

  // update_only leaves unknown peers out; replace_allowed_ips drops the old prefixes.
  ASSERT_EQ(SetErrno(dev.IpcSet("public_key=" + p1 + "3\nupdate_only=true\nallowed_ip=10.3.0.0/16\npublic_key=" + k1 +
                       "\nreplace_allowed_ips=true\nallowed_ip=fd00::1/64\n")),
            0);
  st = dev.IpcGet();
  EXPECT_EQ(st.find(p1 + "3"), std::string::npos);
  EXPECT_EQ(st.find("10.0.0.0/24"), std::string::npos);
  EXPECT_NE(st.find("allowed_ip=fd00::/64\n"), std::string::npos) << st;

  ASSERT_EQ(SetErrno(dev.IpcSet("public_key=" + k2 + "\nremove=true\n")), 0);
  st = dev.IpcGet();
  EXPECT_EQ(st.find(k2), std::string::npos);
  ASSERT_EQ(SetErrno(dev.IpcSet("replace_peers=true\n")), 0);
  EXPECT_EQ(dev.IpcGet().find("public_key="), std::string::npos);
}

TEST_F(Uapi, ServeConfigSpeaksTheWireForm) {
  std::string req = "get=1\n\nset=1\nlisten_port=7\n\nbogus=1\n\n";
  size_t off = 0;
  std::string out;
  dev.ServeConfig(
      [&](std::span<uint8_t> b) -> base::Result<size_t> {
        size_t n = std::min<size_t>(3, std::min(b.size(), req.size() - off));
        std::memcpy(b.data(), req.data() + off, n);
        off += n;
        return n;
      },
      [&](std::string_view s) -> base::Status {
        out += s;
        return {};
      });
  EXPECT_EQ(out, "listen_port=0\nerrno=0\n\nerrno=0\n\nerrno=22\n\n");
}

}  // namespace
}  // namespace numir::awgdevice
