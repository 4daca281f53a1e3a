// chrome_2609 against hellos captured from the browser it imitates (testdata/README): every
// extension body that does not carry per-connection randomness must match byte for byte, and
// the shuffle must be a fair one.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/nhello/nhello.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/wire.h"

namespace numir::nhello {
namespace capture_test {

using tlsclient::Bytes;
using tlsclient::IsGrease;
using tlsclient::Reader;

struct ParsedHello {
  std::vector<uint16_t> suites;  // GREASE written as 0x0A0A
  std::vector<uint16_t> types;   // in order, GREASE written as 0x0A0A
  std::map<uint16_t, Bytes> bodies;
  Bytes first_grease_body, last_grease_body;
};

// Every GREASE value in a list of 16-bit values, written as 0x0A0A.
Bytes NormalizeGrease16(Bytes b, size_t from) {
  for (size_t i = from; i + 1 < b.size(); i += 2)
    if (IsGrease(uint16_t(b[i] << 8 | b[i + 1]))) b[i] = b[i + 1] = 0x0A;
  return b;
}

ParsedHello Parse(const Bytes& msg) {
  ParsedHello p;
  Reader r(std::span<const uint8_t>(msg).subspan(4));
  r.u16();
  r.take(32);
  r.vec(1);
  Reader cs = r.sub(2);
  while (!cs.empty()) {
    uint16_t c = cs.u16();
    p.suites.push_back(IsGrease(c) ? 0x0A0A : c);
  }
  r.vec(1);
  Reader ex = r.sub(2);
  EXPECT_TRUE(r.done());
  bool first = true;
  while (!ex.empty()) {
    uint16_t t = ex.u16();
    auto body = ex.vec(2);
    if (IsGrease(t)) {
      (first ? p.first_grease_body : p.last_grease_body).assign(body.begin(), body.end());
      t = 0x0A0A;
    } else {
      p.bodies[t] = Bytes(body.begin(), body.end());
    }
    first = false;
    p.types.push_back(t);
  }
  EXPECT_TRUE(ex.ok());
  return p;
}

ParsedHello Captured(int n) {
  std::string rec = base::testing::ReadTestdata("chromium156_hello" + std::to_string(n) + ".bin");
  EXPECT_GT(rec.size(), 5u);
  return Parse(Bytes(rec.begin() + 5, rec.end()));
}

ParsedHello Ours() {
  auto spec = Spec("chrome_2609");
  EXPECT_TRUE(spec);
  auto hello = tlsclient::PrepareHello(*spec, "door.example");
  EXPECT_TRUE(hello);
  return Parse(hello->message);
}

// The key_share list as (group, key length), GREASE written as 0x0A0A.
std::vector<std::pair<uint16_t, size_t>> Shares(const Bytes& body) {
  std::vector<std::pair<uint16_t, size_t>> out;
  Reader r(body);
  Reader list = r.sub(2);
  while (!list.empty()) {
    uint16_t g = list.u16();
    auto k = list.vec(2);
    out.emplace_back(IsGrease(g) ? 0x0A0A : g, k.size());
  }
  EXPECT_TRUE(r.done());
  return out;
}

TEST(Chrome2609Capture, MatchesTheBrowser) {
  ParsedHello ours = Ours();
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    ParsedHello cap = Captured(n);
    EXPECT_EQ(ours.suites, cap.suites);
    std::multiset<uint16_t> a(ours.types.begin(), ours.types.end()), b(cap.types.begin(), cap.types.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(ours.types.front(), 0x0A0A);
    EXPECT_EQ(ours.types.back(), 0x0A0A);
    EXPECT_EQ(cap.types.front(), 0x0A0A);
    EXPECT_EQ(cap.types.back(), 0x0A0A);
    EXPECT_EQ(ours.first_grease_body, cap.first_grease_body);
    EXPECT_EQ(ours.last_grease_body, cap.last_grease_body);
    EXPECT_EQ(ours.last_grease_body, Bytes{0});
    // Bodies without per-connection randomness; GREASE entries in lists compared by form.
    for (uint16_t t : {0, 23, 0xFF01, 11, 35, 16, 5, 18, 45, 27, 0x44CD, 0xCA34}) {
      EXPECT_EQ(ours.bodies[t], cap.bodies[t]) << std::hex << t;
    }
    EXPECT_EQ(NormalizeGrease16(ours.bodies[10], 2), NormalizeGrease16(cap.bodies[10], 2));
    EXPECT_EQ(NormalizeGrease16(ours.bodies[13], 2), NormalizeGrease16(cap.bodies[13], 2));
    EXPECT_EQ(NormalizeGrease16(ours.bodies[43], 1), NormalizeGrease16(cap.bodies[43], 1));
    EXPECT_EQ(Shares(ours.bodies[51]), Shares(cap.bodies[51]));
    // GREASE ECH: the same outer form, suite and key size; payload length is drawn.
    ASSERT_GE(ours.bodies[0xFE0D].size(), 8u);
    EXPECT_EQ(Bytes(ours.bodies[0xFE0D].begin(), ours.bodies[0xFE0D].begin() + 5),
              Bytes(cap.bodies[0xFE0D].begin(), cap.bodies[0xFE0D].begin() + 5));
  }
  EXPECT_EQ(Shares(ours.bodies[51]), (std::vector<std::pair<uint16_t, size_t>>{{0x0A0A, 1}, {0x11EC, 1216}, {0x001D, 32}}));
}

// Over a few thousand hellos every shuffled extension takes every place between the two
// GREASE extensions equally often (a skewed shuffle is itself a fingerprint).
TEST(Chrome2609Capture, ShuffleIsUniform) {
  constexpr int kHellos = 4000;
  std::map<uint16_t, std::vector<int>> seen;  // type -> count per position
  size_t n = 0;
  for (int i = 0; i < kHellos; i++) {
    auto spec = Spec("chrome_2609");
    ASSERT_TRUE(spec);
    const auto& ex = spec->extensions;
    n = ex.size();
    ASSERT_TRUE(std::holds_alternative<tlsclient::GreaseExtension>(ex.front()));
    ASSERT_TRUE(std::holds_alternative<tlsclient::GreaseExtension>(ex.back()));
    for (size_t pos = 1; pos + 1 < n; pos++) {
      auto& counts = seen[tlsclient::ExtensionType(ex[pos])];
      counts.resize(n);
      counts[pos]++;
    }
  }
  const size_t places = n - 2;
  ASSERT_EQ(seen.size(), places);
  const double want = 1.0 / double(places);
  // Five standard deviations of a fair shuffle's frequency.
  const double tolerance = 5 * std::sqrt(want * (1 - want) / kHellos);
  for (const auto& [type, counts] : seen) {
    for (size_t pos = 1; pos + 1 < n; pos++) {
      double f = double(counts[pos]) / kHellos;
      EXPECT_NEAR(f, want, tolerance) << "extension " << std::hex << type << std::dec << " at place " << pos;
    }
  }
}

}  // namespace
}  // namespace numir::nhello
