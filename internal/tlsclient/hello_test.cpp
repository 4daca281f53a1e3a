#include "internal/tlsclient/hello.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/encoding.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/presets.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {
namespace hello_test {

std::string X(std::span<const uint8_t> b) { return base::HexEncode(b); }

HelloParams FixedParams() {
  HelloParams p;
  for (int i = 0; i < 32; i++) p.random[size_t(i)] = uint8_t(i);
  p.session_id.assign(32, 0xAA);
  p.server_name = "a.example";
  p.key_shares[kGroupX25519] = Bytes(32, 0x11);
  p.grease = {0x1A1A, 0x2A2A, 0x3A3A, {0x4A4A, 0x5A5A}};
  p.ech_config_id = 0xCC;
  p.ech_enc = Bytes(32, 0xEE);
  p.ech_payload = Bytes(144, 0xDD);
  return p;
}

// The extensions block of a marshalled hello, after the fixed fields.
Bytes ExtensionsOf(const Bytes& hello) {
  Reader r(std::span<const uint8_t>(hello).subspan(4));
  r.u16();
  r.take(32);
  r.vec(1);
  r.vec(2);
  r.vec(1);
  auto e = r.vec(2);
  EXPECT_TRUE(r.done());
  return Bytes(e.begin(), e.end());
}

// Each typed extension against its wire form written out by hand from the RFCs.
TEST(MarshalClientHello, ExtensionEncodings) {
  struct Case {
    std::string name;
    Extension ext;
    std::string hex;
  } cases[] = {
      {"grease first", GreaseExtension{}, "4a4a0000"},
      {"server_name", ServerNameExtension{}, "0000000e000c000009612e6578616d706c65"},
      {"extended_master_secret", ExtendedMasterSecretExtension{}, "00170000"},
      {"renegotiation_info", RenegotiationInfoExtension{}, "ff01000100"},
      {"supported_groups", SupportedGroupsExtension{{kGreasePlaceholder, 0x001D, 0x0017, 0x0018}},
       "000a000a00082a2a001d00170018"},
      {"ec_point_formats", ECPointFormatsExtension{{0}}, "000b00020100"},
      {"session_ticket", SessionTicketExtension{}, "00230000"},
      {"alpn", ALPNExtension{{"h2", "http/1.1"}}, "0010000e000c02683208687474702f312e31"},
      {"status_request", StatusRequestExtension{}, "000500050100000000"},
      {"signature_algorithms", SignatureAlgorithmsExtension{{0x0403, 0x0804}}, "000d0006000404030804"},
      {"sct", SCTExtension{}, "00120000"},
      {"key_share", KeyShareExtension{{kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519}},
       "0033002b00292a2a000100001d0020" + std::string(64, '1')},
      {"psk_key_exchange_modes", PSKModesExtension{{1}}, "002d00020101"},
      {"supported_versions", SupportedVersionsExtension{{kGreasePlaceholder, 0x0304, 0x0303}},
       "002b0007063a3a03040303"},
      {"compress_certificate", CompressCertificateExtension{{2}}, "001b0003020002"},
      {"application_settings", ApplicationSettingsExtension{0x44CD, {"h2"}}, "44cd00050003026832"},
      {"grease ech", GreaseECHExtension{1, 1, {128}},
       "fe0d00ba0000010001cc0020" + std::string(64, 'e') + "0090" + std::string(288, 'd')},
      {"raw", RawExtension{0xCA34, {0x00, 0x01, 0xFF}}, "ca3400030001ff"},
  };
  for (auto& c : cases) {
    HelloSpec spec{{0x1301}, {0}, {c.ext}};
    if (std::holds_alternative<GreaseExtension>(c.ext)) spec.extensions.push_back(GreaseExtension{});
    auto hello = MarshalClientHello(spec, FixedParams());
    ASSERT_TRUE(hello) << c.name;
    std::string got = X(ExtensionsOf(*hello));
    if (std::holds_alternative<GreaseExtension>(c.ext)) {
      EXPECT_EQ(got, c.hex + "5a5a0000") << c.name;  // two GREASE extensions get distinct values
    } else {
      EXPECT_EQ(got, c.hex) << c.name;
    }
  }
}

TEST(MarshalClientHello, FixedFields) {
  HelloSpec spec{{kGreasePlaceholder, 0x1301, 0xC02B}, {0}, {}};
  auto hello = MarshalClientHello(spec, FixedParams());
  ASSERT_TRUE(hello);
  std::string want = "0100004f" "0303" + X(FixedParams().random) + "20" + std::string(64, 'a') +
                     "00061a1a1301c02b" "0100" "0000";
  EXPECT_EQ(X(*hello), want);
}

TEST(MarshalClientHello, ServerNameLeftOutForIPsAndEmpty) {
  for (std::string name : {"", "192.0.2.1", "2001:db8::1"}) {
    HelloParams p = FixedParams();
    p.server_name = name;
    auto hello = MarshalClientHello({{0x1301}, {0}, {ServerNameExtension{}, SCTExtension{}}}, p);
    ASSERT_TRUE(hello);
    EXPECT_EQ(X(ExtensionsOf(*hello)), "00120000") << name;
  }
}

// Fields longer than their length prefix, and protocol names outside 1..255 bytes, are
// refused rather than sent with a wrong length.
TEST(MarshalClientHello, UnframeableFieldsAreRefused) {
  const std::string long_name = std::string(256, 'p');
  struct Case {
    std::string name;
    HelloSpec spec;
    std::string server_name;
    std::string error;
  } cases[] = {
      {"empty ALPN name", {{0x1301}, {0}, {ALPNExtension{{"h2", ""}}}}, "a.example",
       "tls: invalid application protocol name \"\""},
      {"ALPN name of 256 bytes", {{0x1301}, {0}, {ALPNExtension{{long_name}}}}, "a.example",
       "tls: invalid application protocol name \"" + long_name + "\""},
      {"ALPS name of 256 bytes", {{0x1301}, {0}, {ApplicationSettingsExtension{kExtApplicationSettings, {long_name}}}},
       "a.example", "tls: invalid application protocol name \"" + long_name + "\""},
      {"server name over 64 KiB", {{0x1301}, {0}, {ServerNameExtension{}}}, std::string(70000, 'n'),
       "tls: a hello extension is too long for its length field"},
      {"compression methods over 255", {{0x1301}, Bytes(256, 0), {}}, "a.example",
       "tls: the hello is too long for its length fields"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloParams p = FixedParams();
    p.server_name = c.server_name;
    auto hello = MarshalClientHello(c.spec, p);
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().message(), c.error);
  }
  // The longest legal name still goes out.
  auto ok = MarshalClientHello({{0x1301}, {0}, {ALPNExtension{{std::string(255, 'p')}}}}, FixedParams());
  EXPECT_TRUE(ok);
}

TEST(MarshalClientHello, PaddingCookieAndPSK) {
  // Padding brings a hello of 256..511 bytes to 512 and leaves others alone.
  for (size_t body : {size_t(10), size_t(250), size_t(420), size_t(600)}) {
    HelloSpec spec{{0x1301}, {0}, {RawExtension{0xFFAA, Bytes(body, 1)}, PaddingExtension{}}};
    auto hello = MarshalClientHello(spec, FixedParams());
    ASSERT_TRUE(hello);
    size_t plain = 4 + 2 + 32 + 33 + 4 + 2 + 2 + 4 + body;
    if (plain > 0xFF && plain < 0x200) {
      EXPECT_EQ(hello->size(), 0x200u) << body;
    } else {
      EXPECT_EQ(hello->size(), plain) << body;
    }
  }
  // A retried hello echoes the cookie just before pre_shared_key, which stays last.
  HelloParams p = FixedParams();
  p.cookie = {7, 7};
  p.psk = PSKOffer{{9, 9, 9}, 0x01020304, 32};
  HelloSpec spec{{0x1301}, {0}, {SCTExtension{}, PreSharedKeyExtension{}}};
  auto hello = MarshalClientHello(spec, p);
  ASSERT_TRUE(hello);
  std::string binders = "0021" "20" + std::string(64, '0');
  EXPECT_EQ(X(ExtensionsOf(*hello)), "00120000" "002c000400020707" "0029002e" "0009" "0003090909" "01020304" + binders);
  Bytes binder(32, 0xB1);
  PatchBinder(*hello, binder);
  EXPECT_EQ(X(std::span<const uint8_t>(*hello).last(BindersLength(*p.psk))), "002120" + X(binder));
  // A drawn slot puts the cookie in front of that entry.
  p.cookie_before = 1;
  hello = MarshalClientHello(spec, p);
  ASSERT_TRUE(hello);
  EXPECT_EQ(X(ExtensionsOf(*hello)), "00120000" "002c000400020707" "0029002e" "0009" "0003090909" "01020304" + binders);
  HelloSpec three{{0x1301}, {0}, {GreaseExtension{}, SCTExtension{}, ExtendedMasterSecretExtension{}, GreaseExtension{{0}}}};
  HelloParams q = FixedParams();
  q.grease.extensions = {0x1A1A, 0x2A2A};
  q.cookie = {7, 7};
  q.cookie_before = 2;
  auto h3 = MarshalClientHello(three, q);
  ASSERT_TRUE(h3);
  EXPECT_EQ(X(ExtensionsOf(*h3)), "1a1a0000" "00120000" "002c000400020707" "00170000" "2a2a000100");
  // Drawn slots lie strictly between the two GREASE extensions, each of them reachable.
  std::set<size_t> slots;
  for (int i = 0; i < 200; i++) {
    auto slot = DrawCookieSlot(three);
    ASSERT_TRUE(slot);
    slots.insert(*slot);
  }
  EXPECT_EQ(slots, (std::set<size_t>{1, 2, 3}));
  p.cookie_before = SIZE_MAX;
  // Without an offer the extension is left out rather than sent empty.
  p.psk.reset();
  p.cookie.clear();
  hello = MarshalClientHello(spec, p);
  EXPECT_EQ(X(ExtensionsOf(*hello)), "00120000");
}

TEST(Shuffle, FixedEntriesNeverMove) {
  std::vector<Extension> base = {GreaseExtension{}, SCTExtension{}, SessionTicketExtension{}, PaddingExtension{},
                                 ExtendedMasterSecretExtension{}, ALPNExtension{}, GreaseExtension{},
                                 PreSharedKeyExtension{}};
  bool moved = false;
  for (int i = 0; i < 50; i++) {
    auto e = base;
    ShuffleExtensions(e);
    EXPECT_TRUE(std::holds_alternative<GreaseExtension>(e[0]));
    EXPECT_TRUE(std::holds_alternative<PaddingExtension>(e[3]));
    EXPECT_TRUE(std::holds_alternative<GreaseExtension>(e[6]));
    EXPECT_TRUE(std::holds_alternative<PreSharedKeyExtension>(e[7]));
    for (size_t j = 0; j < e.size(); j++) moved |= ExtensionType(e[j]) != ExtensionType(base[j]);
  }
  EXPECT_TRUE(moved);
}

TEST(DrawGrease, DistinctExtensionValues) {
  for (int i = 0; i < 100; i++) {
    auto g = DrawGrease(3);
    ASSERT_TRUE(g);
    for (uint16_t v : {g->cipher, g->group, g->version}) EXPECT_TRUE(IsGrease(v)) << std::hex << v;
    ASSERT_EQ(g->extensions.size(), 3u);
    for (uint16_t v : g->extensions) EXPECT_TRUE(IsGrease(v));
    EXPECT_NE(g->extensions[0], g->extensions[1]);
    EXPECT_NE(g->extensions[0], g->extensions[2]);
    EXPECT_NE(g->extensions[1], g->extensions[2]);
  }
  EXPECT_FALSE(IsGrease(0x0A1A));
  EXPECT_FALSE(IsGrease(0x1A2A));
}

// Groups the client cannot finish are neither offered nor given a share.
TEST(Presets, Chrome133OffersOnlyCompletableGroups) {
  auto spec = HelloChrome133();
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->extensions.size(), 18u);
  for (const auto& e : spec->extensions) {
    if (auto* g = std::get_if<SupportedGroupsExtension>(&e)) {
      EXPECT_EQ(g->groups, (std::vector<uint16_t>{kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519,
                                                   kGroupSecp256r1, kGroupSecp384r1}));
    }
    if (auto* k = std::get_if<KeyShareExtension>(&e)) {
      EXPECT_EQ(k->groups, (std::vector<uint16_t>{kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519}));
    }
  }
}

// The hybrid share is the ML-KEM-768 encapsulation key then an X25519 key of its own, not
// the standalone X25519 share's.
TEST(Presets, HybridShareCarriesItsOwnX25519Key) {
  auto spec = HelloChrome133();
  ASSERT_TRUE(spec);
  auto hello = PrepareHello(*spec, "door.example");
  ASSERT_TRUE(hello);
  const Bytes& hybrid = hello->params.key_shares.at(kGroupX25519MLKEM768);
  const Bytes& x25519 = hello->params.key_shares.at(kGroupX25519);
  ASSERT_EQ(hybrid.size(), 1184u + 32u);
  ASSERT_EQ(x25519.size(), 32u);
  EXPECT_NE(Bytes(hybrid.end() - 32, hybrid.end()), x25519);
  for (const auto& share : hello->shares) {
    if (share.group != kGroupX25519MLKEM768) continue;
    ASSERT_TRUE(share.mlkem.has_value());
    EXPECT_EQ(Bytes(hybrid.begin(), hybrid.begin() + 1184), share.mlkem->PublicKey());
    EXPECT_EQ(Bytes(hybrid.end() - 32, hybrid.end()), Bytes(share.x25519.public_key.begin(), share.x25519.public_key.end()));
  }
}

}  // namespace
}  // namespace numir::tlsclient
