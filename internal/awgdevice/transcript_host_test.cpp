// The handshake transcript checked against an independent computation in Python (hashlib
// and python3-cryptography), from fixed keys, ephemerals and clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

// What both devices are set to beyond their keys, and the same settings for the script.
struct Disguise {
  const char* name;
  std::string settings;  // device lines of the set request
  std::array<size_t, 4> pads;
  std::array<std::array<uint32_t, 2>, 4> headers;
  std::string header_protection_key;  // hex, or empty
};

// The first initiation, response and transport datagram of one session, and the script's
// input for them.
struct Capture {
  Packet init, resp, data, inner;
  std::string input;
};

void RunPair(const Disguise& dz, Capture& cap) {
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
  ASSERT_EQ(SetErrno(a->IpcSet("private_key=" + Hex(si) + "\n" + dz.settings + "public_key=" + Hex(pub(sr)) +
                               "\npreshared_key=" + Hex(psk) + "\nendpoint=127.0.0.2:40002\nallowed_ip=10.9.0.2/32\n")),
            0);
  ASSERT_EQ(SetErrno(b->IpcSet("private_key=" + Hex(sr) + "\n" + dz.settings + "public_key=" + Hex(pub(si)) +
                               "\npreshared_key=" + Hex(psk) + "\nallowed_ip=10.9.0.1/32\n")),
            0);
  // The messages are told apart by sender and size: their type fields may be masked.
  std::mutex mu;
  Packet &init = cap.init, &resp = cap.resp, &data = cap.data;
  net.tap = [&](Wire& w) {
    std::lock_guard g(mu);
    bool from_a = w.from.Port() == 40001;
    if (from_a && w.data.size() == dz.pads[0] + kInitiationSize && init.empty())
      init = w.data;
    else if (!from_a && w.data.size() == dz.pads[1] + kResponseSize && resp.empty())
      resp = w.data;
    else if (from_a && !init.empty() && data.empty())
      data = w.data;
    return true;
  };
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(b->Up());
  cap.inner = Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 30, 0x5a);
  ta->in.Push(cap.inner);
  ASSERT_TRUE(tb->out.Pop());
  a->Close();
  b->Close();

  std::lock_guard g(mu);
  ASSERT_FALSE(init.empty());
  ASSERT_FALSE(resp.empty());
  ASSERT_FALSE(data.empty());
  std::ostringstream f;
  f << "{\"initiator_static\": \"" << Hex(si) << "\", \"responder_static\": \"" << Hex(sr)
    << "\", \"initiator_ephemeral\": \"" << Hex(ei) << "\", \"responder_ephemeral\": \"" << Hex(er)
    << "\", \"psk\": \"" << Hex(psk) << "\", \"wall_seconds\": " << wall / kSecond
    << ", \"initiation_wire\": \"" << HexBytes(init) << "\", \"response_wire\": \"" << HexBytes(resp)
    << "\", \"transport\": \"" << HexBytes(data) << "\", \"pads\": [" << dz.pads[0] << ", " << dz.pads[1] << ", "
    << dz.pads[2] << ", " << dz.pads[3] << "], \"headers\": [";
  for (size_t k = 0; k < 4; k++) f << (k ? ", [" : "[") << dz.headers[k][0] << ", " << dz.headers[k][1] << "]";
  f << "]";
  if (!dz.header_protection_key.empty()) f << ", \"header_protection_key\": \"" << dz.header_protection_key << "\"";
  f << "}";
  cap.input = f.str();
}

// Runs the script once over all inputs; returns its output's objects in order.
std::vector<std::string> RunScript(const std::vector<std::string>& inputs) {
  const std::string script = std::string(NUMIR_SOURCE_DIR) + "/tools/awgcheck/handshake.py";
  // A name of its own: several copies of this test may run at once.
  std::string in_path = ::testing::TempDir() + "/awg_transcript_in_XXXXXX";
  int fd = ::mkstemp(in_path.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove_input{in_path};
  {
    std::ofstream f(in_path);
    f << "[";
    for (size_t i = 0; i < inputs.size(); i++) f << (i ? ", " : "") << inputs[i];
    f << "]";
  }
  std::string cmd = "python3 " + script + " < " + in_path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  // Values are hex, numbers or error texts without braces: each object is one {...}.
  std::vector<std::string> objects;
  for (size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at)) {
    size_t end = out.find('}', at);
    if (end == std::string::npos) break;
    objects.push_back(out.substr(at, end - at + 1));
    at = end;
  }
  EXPECT_EQ(objects.size(), inputs.size()) << out;
  return objects;
}

TEST(Transcript, MatchesIndependentComputation) {
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with python3-cryptography is not installed";
  const std::string hpk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const Disguise cases[] = {
      {"plain WireGuard", "", {0, 0, 0, 0}, {{{1, 1}, {2, 2}, {3, 3}, {4, 4}}}, ""},
      {"padding and ranged headers", "s1=16\ns2=20\ns3=12\ns4=13\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n",
       {16, 20, 12, 13}, {{{100, 200}, {300, 300}, {400, 400}, {500, 600}}}, ""},
      {"header protection", "s1=16\ns2=20\ns3=12\ns4=13\nh1=100-200\nh2=300\nh3=400\nh4=500-600\nheader_protection_key=" + hpk + "\n",
       {16, 20, 12, 13}, {{{100, 200}, {300, 300}, {400, 400}, {500, 600}}}, hpk},
  };
  std::vector<Capture> caps(std::size(cases));
  std::vector<std::string> inputs;
  for (size_t i = 0; i < caps.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    RunPair(cases[i], caps[i]);
    ASSERT_FALSE(HasFatalFailure());
    inputs.push_back(caps[i].input);
  }
  auto outs = RunScript(inputs);
  ASSERT_EQ(outs.size(), caps.size());
  for (size_t i = 0; i < caps.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string& out = outs[i];
    EXPECT_EQ(JsonField(out, "error"), "");
    EXPECT_EQ(JsonField(out, "initiation_wire"), HexBytes(caps[i].init));
    EXPECT_EQ(JsonField(out, "response_wire"), HexBytes(caps[i].resp));
    // The plaintext is the inner packet padded with zeros to a multiple of 16.
    Packet padded = caps[i].inner;
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    EXPECT_EQ(JsonField(out, "transport_plain"), HexBytes(padded));
    EXPECT_EQ(JsonField(out, "transport_counter"), "0");
  }
}

}  // namespace
}  // namespace numir::awgdevice
