// chrome_2609 and firefox against hellos captured from the browsers they imitate
// (testdata/README): every extension body that does not carry per-connection randomness must
// match byte for byte, and Chrome's shuffle must be a fair one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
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
  uint16_t legacy_version = 0;
  size_t session_id_length = 0;
  Bytes compression;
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
  p.legacy_version = r.u16();
  r.take(32);
  p.session_id_length = r.vec(1).size();
  Reader cs = r.sub(2);
  while (!cs.empty()) {
    uint16_t c = cs.u16();
    p.suites.push_back(IsGrease(c) ? 0x0A0A : c);
  }
  auto comp = r.vec(1);
  p.compression.assign(comp.begin(), comp.end());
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

// A captured first record: the header must be a handshake record of the length that follows.
ParsedHello CapturedFile(const std::string& file) {
  std::string rec = base::testing::ReadTestdata(file);
  EXPECT_GT(rec.size(), 5u);
  EXPECT_EQ(rec.substr(0, 3), std::string("\x16\x03\x01", 3)) << file;
  EXPECT_EQ(size_t(uint8_t(rec[3]) << 8 | uint8_t(rec[4])), rec.size() - 5) << file;
  return Parse(Bytes(rec.begin() + 5, rec.end()));
}

ParsedHello Captured(int n) { return CapturedFile("chromium156_hello" + std::to_string(n) + ".bin"); }

// Both captures were taken with this server name.
ParsedHello Ours(std::string_view profile = "chrome_2609") {
  auto spec = Spec(profile);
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

ParsedHello CapturedFirefox(int n) { return CapturedFile("firefoxesr153_hello" + std::to_string(n) + ".bin"); }

std::vector<uint16_t> U16s(const Bytes& body, size_t len_width) {
  std::vector<uint16_t> out;
  Reader r(body);
  Reader list = r.sub(len_width);
  while (!list.empty()) out.push_back(list.u16());
  EXPECT_TRUE(r.done());
  return out;
}

std::vector<uint16_t> Without(std::vector<uint16_t> v, const std::vector<uint16_t>& drop) {
  std::erase_if(v, [&](uint16_t x) { return std::find(drop.begin(), drop.end(), x) != drop.end(); });
  return v;
}

// The outer form of a GREASE encrypted_client_hello: everything but its random bytes.
struct EchShape {
  uint8_t type;
  uint16_t kdf, aead;
  size_t enc, payload;
  bool operator==(const EchShape&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const EchShape& s) {
    return o << "type " << int(s.type) << " kdf " << s.kdf << " aead " << s.aead << " enc " << s.enc << " payload "
             << s.payload;
  }
};

EchShape Ech(const Bytes& body) {
  Reader r(body);
  EchShape s{};
  s.type = r.u8();
  s.kdf = r.u16();
  s.aead = r.u16();
  r.u8();  // config id
  s.enc = r.vec(2).size();
  s.payload = r.vec(2).size();
  EXPECT_TRUE(r.done());
  return s;
}

// Where the profile (Firefox 148) and the captured Firefox ESR 153 part. Each row must hold
// as stated: a capture or profile change that closes or widens a gap fails here.
enum class ListKind { kSuites, kGroups };
struct FirefoxGap {
  std::string_view why;
  ListKind list;
  std::vector<uint16_t> only_ours, only_capture;
};
const FirefoxGap kFirefoxGaps[] = {
    {"ECDHE-ECDSA-AES128-SHA: in Firefox 148's published hello, no longer sent by ESR 153",
     ListKind::kSuites, {0xC009}, {}},
    {"ffdhe2048 and ffdhe3072: Firefox lists them, the engine has no finite-field key exchange",
     ListKind::kGroups, {}, {0x0100, 0x0101}},
};

TEST(FirefoxCapture, MatchesTheBrowserApartFromTheGaps) {
  ParsedHello ours = Ours("firefox");
  struct Body {
    uint16_t type;
    std::string_view name;
  };
  // Bodies that carry nothing drawn per connection.
  const Body same[] = {
      {0, "server_name"},
      {23, "extended_master_secret"},
      {0xFF01, "renegotiation_info"},
      {11, "ec_point_formats"},
      {35, "session_ticket"},
      {16, "ALPN"},
      {5, "status_request"},
      {34, "delegated_credentials"},
      {18, "signed_certificate_timestamp"},
      {43, "supported_versions"},
      {13, "signature_algorithms"},
      {45, "psk_key_exchange_modes"},
      {28, "record_size_limit"},
      {27, "compress_certificate"},
  };
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    ParsedHello cap = CapturedFirefox(n);
    EXPECT_EQ(ours.legacy_version, cap.legacy_version);
    EXPECT_EQ(ours.session_id_length, cap.session_id_length);
    EXPECT_EQ(ours.compression, cap.compression);
    EXPECT_EQ(ours.compression, Bytes{0});
    // No GREASE, no shuffle: the same extensions in the same order.
    EXPECT_EQ(ours.types, cap.types);
    EXPECT_EQ(ours.types.size(), 17u);
    for (const auto& b : same) {
      ASSERT_TRUE(cap.bodies.contains(b.type)) << b.name;
      EXPECT_EQ(ours.bodies[b.type], cap.bodies[b.type]) << b.name;
    }
    EXPECT_EQ(Shares(ours.bodies[51]), Shares(cap.bodies[51]));
    EXPECT_EQ(Ech(ours.bodies[0xFE0D]).payload, Ech(cap.bodies[0xFE0D]).payload);

    const std::map<ListKind, std::pair<std::vector<uint16_t>, std::vector<uint16_t>>> lists = {
        {ListKind::kSuites, {ours.suites, cap.suites}},
        {ListKind::kGroups, {U16s(ours.bodies[10], 2), U16s(cap.bodies[10], 2)}},
    };
    for (const auto& [kind, pair] : lists) {
      const auto& [mine, theirs] = pair;
      std::vector<uint16_t> drop_ours, drop_capture;
      for (const auto& gap : kFirefoxGaps) {
        if (gap.list != kind) continue;
        SCOPED_TRACE(gap.why);
        for (uint16_t v : gap.only_ours) {
          EXPECT_NE(std::find(mine.begin(), mine.end(), v), mine.end()) << std::hex << v;
          EXPECT_EQ(std::find(theirs.begin(), theirs.end(), v), theirs.end()) << std::hex << v;
        }
        for (uint16_t v : gap.only_capture) {
          EXPECT_EQ(std::find(mine.begin(), mine.end(), v), mine.end()) << std::hex << v;
          EXPECT_NE(std::find(theirs.begin(), theirs.end(), v), theirs.end()) << std::hex << v;
        }
        drop_ours.insert(drop_ours.end(), gap.only_ours.begin(), gap.only_ours.end());
        drop_capture.insert(drop_capture.end(), gap.only_capture.begin(), gap.only_capture.end());
      }
      // Apart from the gaps, the same values in the same order.
      EXPECT_EQ(Without(mine, drop_ours), Without(theirs, drop_capture)) << "list " << int(kind);
    }
  }
}

// The GREASE ECH offer: an outer hello with HKDF-SHA256, an X25519-sized key and a 239-byte
// payload; the browser picks AES-128-GCM or ChaCha20-Poly1305 per hello (the captures hold
// both), and so must the profile.
TEST(FirefoxCapture, GreaseEchShape) {
  std::set<uint16_t> captured, built;
  for (int n = 0; n < 3; n++) {
    EchShape s = Ech(CapturedFirefox(n).bodies[0xFE0D]);
    captured.insert(s.aead);
    s.aead = 0;
    EXPECT_EQ(s, (EchShape{0, 0x0001, 0, 32, 239})) << n;
  }
  EXPECT_EQ(captured, (std::set<uint16_t>{0x0001, 0x0003}));
  for (int i = 0; i < 48; i++) {
    EchShape s = Ech(Ours("firefox").bodies[0xFE0D]);
    built.insert(s.aead);
    s.aead = 0;
    EXPECT_EQ(s, (EchShape{0, 0x0001, 0, 32, 239}));
  }
  EXPECT_EQ(built, captured);
}

}  // namespace
}  // namespace numir::nhello
