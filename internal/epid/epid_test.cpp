#include "internal/epid/epid.h"

#include <gtest/gtest.h>

namespace numir::epid {
namespace epid_test {

TEST(Epid, ClassAndProtocolOfEachKind) {
  struct Case {
    std::string_view kind;
    Class cls;
    std::string_view proto;
  } cases[] = {
      {"", Class::kUDP, "udp"},         {"wg", Class::kUDP, "udp"},       {"awg", Class::kUDP, "udp"},
      {"udp", Class::kUDP, "udp"},      {" awg\t", Class::kUDP, "udp"},   {"ntls", Class::kTCP, "tcp"},
      {"xray", Class::kTCP, "tcp"},     {"tlstcp", Class::kTCP, "tcp"},   {" xray\n", Class::kTCP, "tcp"},
      {"NTLS", Class::kUnknown, "udp"}, {"quic", Class::kUnknown, "udp"}, {"AWG", Class::kUnknown, "udp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.kind), c.cls) << "[" << c.kind << "]";
    EXPECT_EQ(ProtoOf(c.kind), c.proto) << "[" << c.kind << "]";
  }
}

}  // namespace
}  // namespace numir::epid
