/*
 * Checks GUID derivation against a generated fixture, then text, memory layout, parsing and the
 * abort on a malformed constant with literals written here. Each fixture row is also sent through
 * String and ParseGUID to prove that the text form loses nothing.
 */
#include "internal/windowswfp/guid.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::windowswfp {
namespace guid_test {

// The fixture is written by tools/wfpfixtures/derive_guids.py from hashlib and uuid.
TEST(DeriveGUIDTest, MatchesIndependentGenerator) {
  // Each row has three columns: the name in hex, the expected text and the expected memory bytes
  // in hex.
  auto lines = base::testing::TabLines(base::testing::ReadTestdata("derive_guid.tsv"));
  ASSERT_GE(lines.size(), 10u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 3u);
    auto name = base::HexDecode(l[0]);
    ASSERT_TRUE(name.has_value()) << l[0];
    std::string n(name->begin(), name->end());
    GUID g = DeriveGUID(n);
    EXPECT_EQ(g.String(), l[1]) << "name " << l[0].substr(0, 40);
    auto mem = g.MemoryBytes();
    EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(mem.data(), mem.size())), l[2])
        << "name " << l[0].substr(0, 40);
    // Version 8 and the RFC 4122 variant, whatever the name.
    EXPECT_EQ(g.String()[14], '8');
    // Index 19 opens the fourth group. Its top two bits are 10, which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(g.String()[19]), std::string::npos) << g.String();
    auto back = ParseGUID(g.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g);
  }
}

TEST(DeriveGUIDTest, ObjectKeys) {
  EXPECT_EQ(ProviderKey(), DeriveGUID("provider"));
  EXPECT_EQ(SubLayerKey(), DeriveGUID("sublayer"));
  EXPECT_EQ(BootSubLayerKey(), DeriveGUID("boot-sublayer"));
  EXPECT_NE(SubLayerKey(), BootSubLayerKey());
}

TEST(GUIDTest, TextAndMemoryLayout) {
  // All sixteen bytes differ, so a swapped pair would show: 0x89ab reads 89ab in the text and ab89
  // in memory.
  GUID g{0x01234567, 0x89ab, 0xcdef, {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87}};
  EXPECT_EQ(g.String(), "01234567-89ab-cdef-f0e1-d2c3b4a59687");
  auto m = g.MemoryBytes();
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(m.data(), m.size())),
            "67452301ab89efcdf0e1d2c3b4a59687");
  EXPECT_FALSE(g.IsZero());
  EXPECT_TRUE(GUID{}.IsZero());
  EXPECT_EQ(GUID{}.String(), "00000000-0000-0000-0000-000000000000");
  // Any single field set makes it non-zero.
  EXPECT_FALSE((GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}).IsZero());
  EXPECT_FALSE((GUID{0, 0, 1, {}}).IsZero());
}

TEST(GUIDTest, ParseRefusesEverythingButElevenFields) {
  EXPECT_EQ(ParseGUID("01234567-89AB-CDEF-F0E1-D2C3B4A59687")->String(),
            "01234567-89ab-cdef-f0e1-d2c3b4a59687");
  // Five of these fail on length alone (0, 35 and three of 37 characters). The '+' has the right
  // length and reaches the dash check, and the 'g' reaches the digit check.
  for (const char* bad : {"", "01234567-89ab-cdef-f0e1-d2c3b4a5968",
                          "01234567-89ab-cdef-f0e1-d2c3b4a596870", "01234567+89ab-cdef-f0e1-d2c3b4a59687",
                          "0123456g-89ab-cdef-f0e1-d2c3b4a59687", "{1234567-89ab-cdef-f0e1-d2c3b4a59687}",
                          "0123456789ab-cdef-f0e1-d2c3b4a59687--"}) {
    EXPECT_FALSE(ParseGUID(bad).has_value()) << bad;
  }
}

#ifndef _WIN32
TEST(GUIDDeathTest, MalformedConstantStopsTheProgram) {
  // The pattern is matched against the child's stderr, so the message has to be written before the
  // abort.
  EXPECT_DEATH((void)mustGUID("not-a-guid"), "windowswfp: malformed GUID literal not-a-guid");
}
#endif

}  // namespace guid_test
}  // namespace numir::windowswfp
