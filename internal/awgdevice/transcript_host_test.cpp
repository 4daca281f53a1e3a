// The handshake transcript checked against an independent computation in Python (hashlib
// and python3-cryptography), from fixed keys, ephemerals and clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <stdlib.h>
#include <unistd.h>

#include "internal/awgdevice/testutil_test.h"

namespace numir::awgdevice {
namespace transcript_host_test {

using namespace testing;

std::string JsonField(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  if (json[at] == '"') {
    auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

std::string HexBytes(const Packet& p) { return base::HexEncode(base::ByteView(p.data(), p.size())); }

TEST(Transcript, MatchesIndependentComputation) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with python3-cryptography is not installed";
  const std::string script = std::string(NUMIR_SOURCE_DIR) + "/tools/awgcheck/handshake.py";

  MemNet net;
  const int64_t wall = int64_t(1765000000) * kSecond;  // whole seconds: no nanosecond rounding
  base::ManualClock clock{base::Time::FromUnixNano(wall)};  // never advanced
  Key si = KeyFromByte(0x11), sr = KeyFromByte(0x22), ei = KeyFromByte(0x33), er = KeyFromByte(0x44);
  Key psk = KeyFromByte(0x55);
  auto pub = [](const Key& k) { return base::X25519PublicFromPrivate(base::X25519Clamp(k)); };
  auto make = [&](std::shared_ptr<MemTun>& tun, std::shared_ptr<MemNet::MemBind>& bind, uint8_t host, Key eph) {
    tun = std::make_shared<MemTun>();
    bind = net.NewBind(host);
    DeviceOptions o;
    o.clock = &clock;
    o.timer_thread = false;
    o.test_ephemerals = {eph};
    return std::make_unique<Device>(tun, bind, o);
  };
  std::shared_ptr<MemTun> ta, tb;
  std::shared_ptr<MemNet::MemBind> ba, bb;
  auto a = make(ta, ba, 1, ei);
  auto b = make(tb, bb, 2, er);
  ASSERT_EQ(SetErrno(a->IpcSet("private_key=" + Hex(si) + "\npublic_key=" + Hex(pub(sr)) + "\npreshared_key=" + Hex(psk) +
                      "\nendpoint=127.0.0.2:40002\nallowed_ip=10.9.0.2/32\n")),
            0);
  ASSERT_EQ(SetErrno(b->IpcSet("private_key=" + Hex(sr) + "\npublic_key=" + Hex(pub(si)) + "\npreshared_key=" + Hex(psk) +
                      "\nallowed_ip=10.9.0.1/32\n")),
            0);
  std::mutex mu;
  Packet init, resp, data;
  net.tap = [&](Wire& w) {
    std::lock_guard g(mu);
    if (w.data[0] == 1 && init.empty()) init = w.data;
    if (w.data[0] == 2 && resp.empty()) resp = w.data;
    if (w.data[0] == 4 && data.empty() && w.from.Port() == 40001) data = w.data;
    return true;
  };
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(b->Up());
  Packet inner = Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 30, 0x5a);
  ta->in.Push(inner);
  ASSERT_TRUE(tb->out.Pop());
  a->Close();
  b->Close();

  std::lock_guard g(mu);
  ASSERT_EQ(init.size(), kInitiationSize);
  ASSERT_EQ(resp.size(), kResponseSize);
  ASSERT_FALSE(data.empty());
  // A name of its own: several copies of this test may run at once.
  std::string in_path = ::testing::TempDir() + "/awg_transcript_in_XXXXXX";
  int fd = ::mkstemp(in_path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_input{in_path};
  {
    std::ofstream f(in_path);
    f << "{\"initiator_static\": \"" << Hex(si) << "\", \"responder_static\": \"" << Hex(sr)
      << "\", \"initiator_ephemeral\": \"" << Hex(ei) << "\", \"responder_ephemeral\": \"" << Hex(er)
      << "\", \"psk\": \"" << Hex(psk) << "\", \"wall_seconds\": " << wall / kSecond
      << ", \"initiator_index\": " << Le32(&init[4]) << ", \"responder_index\": " << Le32(&resp[4])
      << ", \"transport\": \"" << HexBytes(data) << "\"}";
  }
  std::string cmd = "python3 " + script + " < " + in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(JsonField(out, "initiation"), HexBytes(init));
  EXPECT_EQ(JsonField(out, "response"), HexBytes(resp));
  // The plaintext is the inner packet padded with zeros to a multiple of 16.
  Packet padded = inner;
  padded.resize((inner.size() + 15) / 16 * 16, 0);
  EXPECT_EQ(JsonField(out, "transport_plain"), HexBytes(padded));
  EXPECT_EQ(JsonField(out, "transport_counter"), "0");
}

}  // namespace
}  // namespace numir::awgdevice
