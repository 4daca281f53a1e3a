#include "internal/localpeer/localpeer.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace numir::localpeer {
namespace localpeer_test {

base::AddrPort AP(const char* s) { return *base::ParseAddrPort(s); }

TEST(AcceptTest, Table) {
  struct Case {
    const char* name;
    const char* src;
    bool has_fn;
    uint16_t port;
    bool want;
  } cases[] = {
      {"no port function accepts anything", "192.0.2.7:9", false, 0, true},
      {"port 0 refuses loopback", "127.0.0.1:5000", true, 0, false},
      {"engine port on loopback", "127.0.0.1:5000", true, 5000, true},
      {"engine port on other loopback address", "127.8.9.1:5000", true, 5000, true},
      {"engine port on ::1", "[::1]:5000", true, 5000, true},
      {"engine port on mapped loopback", "[::ffff:127.0.0.1]:5000", true, 5000, true},
      {"other loopback port", "127.0.0.1:5001", true, 5000, false},
      {"engine port from outside", "192.0.2.7:5000", true, 5000, false},
      {"engine port from a v6 host", "[2001:db8::1]:5000", true, 5000, false},
  };
  for (const auto& c : cases) {
    PortFunc fn;
    if (c.has_fn) fn = [p = c.port] { return p; };
    EXPECT_EQ(Accept(AP(c.src), fn), c.want) << c.name;
  }
}

// Takes what the receiver has until `count` datagrams came or nothing more does, splitting
// coalesced buffers at their segment size.
std::vector<std::vector<uint8_t>> Drain(base::UDPSocket& r, size_t count, bool& coalesced) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> store(8 * 65536);
  while (got.size() < count) {
    r.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    std::array<base::UDPMessage, 8> m;
    for (size_t i = 0; i < m.size(); i++) m[i].buf = std::span<uint8_t>(store.data() + i * 65536, 65536);
    auto n = r.RecvMany(m);
    if (!n) break;
    for (size_t i = 0; i < *n; i++) {
      if (m[i].segment > 0) coalesced = true;
      const size_t seg = m[i].segment ? m[i].segment : m[i].n;
      for (size_t off = 0; off < m[i].n; off += seg)
        got.emplace_back(m[i].buf.begin() + off, m[i].buf.begin() + std::min(m[i].n, off + seg));
      if (m[i].n == 0) got.emplace_back();
    }
  }
  return got;
}

TEST(EngineSenderTest, DeliversEveryShapeInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"all equal", std::vector<size_t>(20, 1400)},
      {"a shorter last one", {1400, 1400, 1400, 1400, 700}},
      {"mixed sizes", {1400, 1400, 60, 1400, 900, 900, 900, 1200, 1400, 1400, 1400, 1, 1, 0, 5}},
      {"a single datagram", {1300}},
      {"past the segment limit", std::vector<size_t>(150, 100)},
      {"past the byte limit", std::vector<size_t>(60, 1400)},
  };
  for (bool coalescing : {true, false}) {
    base::SocketOptions o;
    o.recv_buffer = 4 << 20;
    auto recv = base::ListenUDP("udp", "127.0.0.1:0", o);
    ASSERT_TRUE(recv) << recv.error().message();
    if (coalescing) recv->EnableOffload();
    auto send = Listen("127.0.0.1:0");
    ASSERT_TRUE(send) << send.error().message();
    const base::AddrPort to(base::IPAddr::From4({127, 0, 0, 1}), recv->LocalAddr().Port());
    EngineSender sender;
    bool coalesced = false;
    uint8_t tag = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (coalescing ? ", coalescing receiver" : ", plain receiver"));
      std::vector<std::vector<uint8_t>> want;
      std::vector<base::UDPMessage> msgs;
      for (size_t n : c.sizes) {
        std::vector<uint8_t> d(n);
        for (size_t k = 0; k < n; k++) d[k] = uint8_t(tag + k);
        tag++;
        want.push_back(std::move(d));
      }
      for (auto& d : want) {
        base::UDPMessage m;
        m.buf = std::span<uint8_t>(d.data(), d.size());
        m.addr = to;
        msgs.push_back(m);
      }
      auto n = sender.Send(*send, msgs);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, msgs.size());
      auto got = Drain(*recv, want.size(), coalesced);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
    }
    // Where the system segments, the runs arrive coalesced at a receiver that asks for it;
    // where it does not, the plain path delivered them.
    EXPECT_NE(sender.offload(), EngineSender::Offload::kUntried);
#ifdef __linux__
    EXPECT_EQ(sender.offload(), EngineSender::Offload::kOn);
    if (coalescing) {
      EXPECT_TRUE(coalesced);
    }
#endif
  }
}

}  // namespace
}  // namespace numir::localpeer
