#include "internal/nhello/nhello.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/keys.h"
#include "internal/tlsclient/presets.h"

namespace numir::nhello {
namespace nhello_test {

using tlsclient::Extension;
using tlsclient::ExtensionType;
using tlsclient::GreaseExtension;
using tlsclient::HelloSpec;

std::vector<uint16_t> Schemes(const HelloSpec& s) {
  for (const auto& e : s.extensions)
    if (auto* sa = std::get_if<tlsclient::SignatureAlgorithmsExtension>(&e)) return sa->schemes;
  return {};
}

std::multiset<uint16_t> TypeSet(const HelloSpec& s) {
  std::multiset<uint16_t> out;
  for (const auto& e : s.extensions) out.insert(ExtensionType(e));
  return out;
}

TEST(Chrome2609, Shape) {
  auto spec = Spec("chrome_2609");
  ASSERT_TRUE(spec) << spec.error().message();
  const auto& ex = spec->extensions;
  ASSERT_EQ(ex.size(), 19u);
  EXPECT_TRUE(std::holds_alternative<GreaseExtension>(ex.front()));
  EXPECT_TRUE(std::holds_alternative<GreaseExtension>(ex.back()));
  int anchors = 0;
  for (const auto& e : ex) {
    if (auto* r = std::get_if<tlsclient::RawExtension>(&e); r && r->type == kExtTrustAnchors) {
      anchors++;
      ASSERT_EQ(r->body.size(), 186u);
      EXPECT_EQ(r->body[0], 0x00);
      EXPECT_EQ(r->body[1], 0xB8);
    }
  }
  EXPECT_EQ(anchors, 1);
  auto sa = Schemes(*spec);
  ASSERT_EQ(sa.size(), 12u);
  EXPECT_TRUE(tlsclient::IsGrease(sa[0])) << std::hex << sa[0];
  EXPECT_EQ(std::vector<uint16_t>(sa.begin() + 1, sa.end()),
            (std::vector<uint16_t>{0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                                   0x0601}));
  EXPECT_EQ(spec->cipher_suites,
            (std::vector<uint16_t>{0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8,
                                   0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035}));
}

// Every build draws anew: the set of extensions stays, order and the GREASE scheme move.
TEST(Chrome2609, FreshPerCall) {
  auto first = Spec("chrome_2609");
  ASSERT_TRUE(first);
  std::set<std::vector<uint16_t>> orders;
  std::set<uint16_t> grease;
  for (int i = 0; i < 40; i++) {
    auto s = Spec("chrome_2609");
    ASSERT_TRUE(s);
    EXPECT_EQ(TypeSet(*s), TypeSet(*first));
    std::vector<uint16_t> order;
    for (const auto& e : s->extensions) order.push_back(ExtensionType(e));
    orders.insert(order);
    grease.insert(Schemes(*s)[0]);
  }
  EXPECT_GT(orders.size(), 1u);
  EXPECT_GT(grease.size(), 1u);
}

TEST(Registry, NamesAndUnknown) {
  EXPECT_TRUE(Has("chrome_2609"));
  EXPECT_TRUE(Has("chrome"));
  EXPECT_FALSE(Has("Chrome"));
  EXPECT_FALSE(Has(""));
  auto names = Names();
  EXPECT_EQ(names, (std::vector<std::string>{"chrome", "chrome_2609", "edge", "firefox", "ios", "safari"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string_view bad : {"", "Chrome", "chrome_2609 "}) {
    auto s = Spec(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrUnknownProfile));
    EXPECT_EQ(s.error().message(), base::Sprintf("nhello: unknown ClientHello profile: %q; this build offers %v",
                                                 std::string(bad), names));
  }
}

TEST(InsertBeforeTrailingGrease, Placement) {
  using tlsclient::RawExtension;
  auto raw = [](uint16_t t) { return Extension(RawExtension{t, {}}); };
  struct Case {
    std::vector<Extension> in;
    std::vector<uint16_t> want;
  } cases[] = {
      {{GreaseExtension{}, raw(1), GreaseExtension{}}, {0x0A0A, 1, 9, 0x0A0A}},
      {{GreaseExtension{}, raw(1), GreaseExtension{}, raw(2)}, {0x0A0A, 1, 9, 0x0A0A, 2}},
      {{raw(1), raw(2)}, {1, 2, 9}},
      {{}, {9}},
  };
  for (auto& c : cases) {
    auto out = insertBeforeTrailingGREASE(c.in, raw(9));
    std::vector<uint16_t> got;
    for (const auto& e : out) got.push_back(ExtensionType(e));
    EXPECT_EQ(got, c.want);
  }
}

TEST(GreaseSigAlg, Form) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; i++) {
    auto v = greaseSigAlg();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v - 0x0A0A) % 0x1010, 0) << std::hex << *v;
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 16u);
}


template <class T>
const T* Find(const HelloSpec& s) {
  for (const auto& e : s.extensions)
    if (auto* x = std::get_if<T>(&e)) return x;
  return nullptr;
}

// Each browser profile as the browser sends it: suites, extension order, groups and shares,
// signature list, versions, ALPN, certificate compression. Chrome shuffles, so for it only
// the set of extensions is fixed.
TEST(Profiles, Contents) {
  using V = std::vector<uint16_t>;
  const V apple_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  const V chromium_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  struct Case {
    std::string name;
    bool shuffled;
    V suites, types, groups, shares, schemes, versions, compression;
  } cases[] = {
      {"chrome", true,
       {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D,
        0x002F, 0x0035},
       {0x0A0A, 0, 23, 0xFF01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 0x44CD, 0xFE0D, 0x0A0A},
       {0x0A0A, 0x11EC, 0x001D, 0x0017, 0x0018}, {0x0A0A, 0x11EC, 0x001D}, chromium_schemes,
       {0x0A0A, 0x0304, 0x0303}, {2}},
      {"firefox", false,
       {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC00A, 0xC009, 0xC013, 0xC014, 0x009C,
        0x009D, 0x002F, 0x0035},
       {0, 23, 0xFF01, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27, 0xFE0D},
       {0x11EC, 0x001D, 0x0017, 0x0018, 0x0019}, {0x11EC, 0x001D, 0x0017},
       {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}, {0x0304, 0x0303},
       {1, 2, 3}},
      {"safari", false,
       {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC00A, 0xC009, 0xC014, 0xC013,
        0x009D, 0x009C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
       {0x0A0A, 0, 23, 0xFF01, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, 0x0A0A, 21},
       {0x0A0A, 0x11EC, 0x001D, 0x0017, 0x0018, 0x0019}, {0x0A0A, 0x11EC, 0x001D}, apple_schemes,
       {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}, {1}},
      {"edge", false,
       {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D,
        0x002F, 0x0035},
       {0x0A0A, 0, 23, 0xFF01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 0x0A0A, 21},
       {0x0A0A, 0x001D, 0x0017, 0x0018}, {0x0A0A, 0x001D}, chromium_schemes,
       {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}, {2}},
      {"ios", false,
       {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8, 0xC024, 0xC023, 0xC00A, 0xC009,
        0xC028, 0xC027, 0xC014, 0xC013, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0xC008, 0xC012, 0x000A},
       {0x0A0A, 0, 23, 0xFF01, 10, 11, 16, 5, 13, 18, 51, 45, 43, 0x0A0A, 21},
       {0x0A0A, 0x001D, 0x0017, 0x0018, 0x0019}, {0x0A0A, 0x001D}, apple_schemes,
       {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = Spec(c.name);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->cipher_suites, c.suites);
    EXPECT_EQ(spec->compression_methods, tlsclient::Bytes{0});
    V types;
    for (const auto& e : spec->extensions) types.push_back(ExtensionType(e));
    if (c.shuffled) {
      EXPECT_EQ(std::multiset<uint16_t>(types.begin(), types.end()),
                std::multiset<uint16_t>(c.types.begin(), c.types.end()));
      EXPECT_EQ(types.front(), 0x0A0A);
      EXPECT_EQ(types.back(), 0x0A0A);
    } else {
      EXPECT_EQ(types, c.types);
    }
    ASSERT_TRUE(Find<tlsclient::SupportedGroupsExtension>(*spec));
    EXPECT_EQ(Find<tlsclient::SupportedGroupsExtension>(*spec)->groups, c.groups);
    EXPECT_EQ(Find<tlsclient::KeyShareExtension>(*spec)->groups, c.shares);
    EXPECT_EQ(Schemes(*spec), c.schemes);
    EXPECT_EQ(Find<tlsclient::SupportedVersionsExtension>(*spec)->versions, c.versions);
    EXPECT_EQ(Find<tlsclient::ALPNExtension>(*spec)->protocols, (std::vector<std::string>{"h2", "http/1.1"}));
    auto* cc = Find<tlsclient::CompressCertificateExtension>(*spec);
    EXPECT_EQ(cc ? cc->algorithms : V{}, c.compression);
    // A trailing GREASE extension carries one zero byte, as BoringSSL sends it.
    if (types.back() == 0x0A0A || (types.size() > 1 && types[types.size() - 2] == 0x0A0A)) {
      const tlsclient::GreaseExtension* last = nullptr;
      for (const auto& e : spec->extensions)
        if (auto* g = std::get_if<GreaseExtension>(&e)) last = g;
      EXPECT_EQ(last->body, tlsclient::Bytes{0});
    }
  }
}

// Firefox's own extensions: delegated credentials for the ECDSA schemes and a record size
// limit of 2^14 + 1; its GREASE ECH has NSS's one payload size.
TEST(Profiles, FirefoxExtensionBodies) {
  auto spec = Spec("firefox");
  ASSERT_TRUE(spec);
  std::map<uint16_t, std::string> raw;
  for (const auto& e : spec->extensions)
    if (auto* r = std::get_if<tlsclient::RawExtension>(&e)) raw[r->type] = base::HexEncode(r->body);
  EXPECT_EQ(raw[34], "000804030503060302" "03");
  EXPECT_EQ(raw[28], "4001");
  auto* ech = Find<tlsclient::GreaseECHExtension>(*spec);
  ASSERT_TRUE(ech);
  EXPECT_EQ(ech->payload_lengths, (std::vector<uint16_t>{223}));
}

// No profile offers what the engine cannot finish: every group it lists or shares has a key
// exchange here, and every signature scheme can be checked (chrome_2609's ML-DSA schemes
// are the one advertised exception; a server signing with them ends the handshake).
TEST(Profiles, OfferOnlyWhatTheEngineFinishes) {
  for (const auto& name : Names()) {
    SCOPED_TRACE(name);
    auto spec = Spec(name);
    ASSERT_TRUE(spec);
    for (const auto& groups : {Find<tlsclient::SupportedGroupsExtension>(*spec)->groups,
                               Find<tlsclient::KeyShareExtension>(*spec)->groups}) {
      for (uint16_t g : groups) {
        if (g != tlsclient::kGreasePlaceholder) {
          EXPECT_TRUE(tlsclient::SupportsGroup(g)) << std::hex << g;
        }
      }
    }
    for (uint16_t s : Schemes(*spec)) {
      if (tlsclient::IsGrease(s) || (name == "chrome_2609" && s >= 0x0904 && s <= 0x0906)) continue;
      EXPECT_TRUE(tlsclient::SignatureSchemeKnown(s)) << std::hex << s;
    }
  }
}

// On the wire: the padded profiles never send a hello of 256..511 bytes, and every profile
// carries a 32-byte random session id.
TEST(Profiles, WireForm) {
  for (const auto& name : Names()) {
    for (const std::string& host : std::vector<std::string>{"a.io", "door.example.net", std::string(60, 'h') + ".example"}) {
      SCOPED_TRACE(name + " " + host);
      auto spec = Spec(name);
      ASSERT_TRUE(spec);
      bool padded = Find<tlsclient::PaddingExtension>(*spec) != nullptr;
      auto hello = tlsclient::PrepareHello(*spec, host);
      ASSERT_TRUE(hello) << hello.error().message();
      size_t n = hello->message.size();
      if (padded) {
        EXPECT_TRUE(n < 256 || n >= 512) << n;
      }
      EXPECT_EQ(hello->message[4 + 2 + 32], 32);
    }
  }
}

}  // namespace
}  // namespace numir::nhello
