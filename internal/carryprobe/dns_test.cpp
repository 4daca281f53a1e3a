/*
 * Checks query encoding, answer judging and name reading against messages assembled byte by byte.
 * Msg writes a header and appends names, questions and records without validating them, so a case
 * can promise more records than it holds or point anywhere. The DNSAddrs cases run from one table
 * with a fixed id and name, while pointerChain feeds the tests of the pointer limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/carryprobe/carryprobe.h"

namespace numir::carryprobe {
namespace dns_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::ElementsAre;

// A message built by hand: header fields, then whatever bytes the case appends.
struct Msg {
  Bytes b;
  // The counts are taken as given and not derived from what is appended later, which lets a case
  // lie about them. The last two zeros are the authority and additional counts.
  Msg(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
    for (uint16_t v : {id, flags, qd, an, uint16_t(0), uint16_t(0)}) u16(v);
  }
  Msg& u16(uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
    return *this;
  }
  Msg& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  Msg& name(std::initializer_list<std::string> labels) {
    for (const auto& l : labels) {
      b.push_back(uint8_t(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
    return *this;
  }
  Msg& question(std::initializer_list<std::string> labels, uint16_t type = 1) { return name(labels).u16(type).u16(1); }
  // A record owned by a pointer to the question name at offset 12.
  Msg& rr(uint16_t type, uint16_t cls, Bytes data) {
    // 0xC0, 12 is a compression pointer to offset 12, where the question name begins right after
    // the header. The 0 and 60 together form the 32-bit time to live, followed by the data length.
    raw({0xC0, 12}).u16(type).u16(cls).u16(0).u16(60).u16(uint16_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

TEST(DNSQueryTest, Bytes) {
  auto q = DNSQuery(0x1234, "a", 1);
  ASSERT_THAT(q, IsOk());
  // Nineteen bytes: twelve of header with recursion desired and one question, then the name as 1,
  // 'a', 0, then type 1 and class 1.
  EXPECT_EQ(*q, (Bytes{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x61, 0x00,
                       0x00, 0x01, 0x00, 0x01}));
  // One trailing dot makes no difference; case and odd bytes are copied as they are.
  EXPECT_EQ(*DNSQuery(7, "Ex_ample.ORG.", 28), *DNSQuery(7, "Ex_ample.ORG", 28));
  auto aaaa = *DNSQuery(7, "Ex_ample.ORG", 28);
  // Skips the header, so the comparison covers just the encoded name, type and class.
  Bytes tail(aaaa.begin() + 12, aaaa.end());
  EXPECT_EQ(tail, (Bytes{8, 'E', 'x', '_', 'a', 'm', 'p', 'l', 'e', 3, 'O', 'R', 'G', 0, 0, 28, 0, 1}));
}

TEST(DNSQueryTest, Names) {
  std::string l63(63, 'a');
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');  // 253 bytes
  ASSERT_EQ(n253.size(), 253u);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},           {".", false},         {"a..b", false},     {".a", false},
      {l63 + "a", false},    {l63, true},          {n253, true},        {n253 + "b", false},
      {n253 + ".", true},    {"a.b..", false},
  };
  // The size limit applies after one trailing dot is dropped, so n253 passes with a dot, while an
  // extra "b" makes 254 bytes and fails although its last label has only 62. "a.b.." keeps one dot
  // after the strip and fails on its empty last label.
  for (const auto& c : cases) {
    auto q = DNSQuery(1, c.name, 1);
    if (c.ok)
      EXPECT_THAT(q, IsOk()) << c.name;
    else
      EXPECT_THAT(q, ErrIs(ErrTarget)) << c.name;
  }
}

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

TEST(DNSAddrsTest, Answers) {
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[15] = 7;
  Bytes six(16, 0);
  six[0] = 0x20, six[1] = 0x01, six[15] = 1;
  Bytes cname = Msg(0, 0, 0, 0).name({"alias", "example"}).b;
  // Msg is used here just for its name encoding; dropping the twelve header bytes leaves the
  // fifteen bytes of alias.example as record data.
  cname.erase(cname.begin(), cname.begin() + 12);
  struct Case {
    const char* what;
    Bytes msg;
    uint16_t type;
    bool ok;
    std::vector<std::string> addrs;
  } cases[] = {
      {"two A records in order",
       Msg(9, 0x8180, 1, 2).question({"www", "example"}).rr(1, 1, v4(192, 0, 2, 1)).rr(1, 1, v4(192, 0, 2, 2)).b, 1,
       true, {"192.0.2.1", "192.0.2.2"}},
      {"question name in other case", Msg(9, 0x8180, 1, 1).question({"WWW", "Example"}).rr(1, 1, v4(1, 2, 3, 4)).b,
       1, true, {"1.2.3.4"}},
      {"five data bytes and a CNAME passed over",
       Msg(9, 0x8180, 1, 3).question({"www", "example"}).rr(5, 1, cname).rr(1, 1, {1, 2, 3, 4, 5}).rr(1, 1, v4(5, 6, 7, 8)).b,
       1, true, {"5.6.7.8"}},
      {"class not compared", Msg(9, 0x8180, 1, 1).question({"www", "example"}).rr(1, 3, v4(1, 1, 1, 1)).b, 1, true,
       {"1.1.1.1"}},
      {"AAAA with a mapped address", Msg(9, 0x8180, 1, 2).question({"www", "example"}, 28).rr(28, 1, mapped).rr(28, 1, six).b,
       28, true, {"192.0.0.7", "2001::1"}},
      // An address record's data is its family's length: a 16-byte A and a 4-byte AAAA are
      // nonsense and passed over.
      {"A with sixteen bytes passed over",
       Msg(9, 0x8180, 1, 2).question({"www", "example"}).rr(1, 1, mapped).rr(1, 1, v4(192, 0, 2, 9)).b, 1, true,
       {"192.0.2.9"}},
      {"AAAA with four bytes passed over",
       Msg(9, 0x8180, 1, 2).question({"www", "example"}, 28).rr(28, 1, v4(192, 0, 2, 9)).rr(28, 1, six).b, 28, true,
       {"2001::1"}},
      {"truncation flag does not matter", Msg(9, 0x8380, 1, 1).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).b,
       1, true, {"1.2.3.4"}},
      {"no records", Msg(9, 0x8180, 1, 0).question({"www", "example"}).b, 1, true, {}},
      {"response bit clear", Msg(9, 0x0180, 1, 1).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).b, 1, false, {}},
      {"operation code 2", Msg(9, 0x9180, 1, 1).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).b, 1, false, {}},
      {"no such name", Msg(9, 0x8183, 1, 0).question({"www", "example"}).b, 1, false, {}},
      {"two questions", Msg(9, 0x8180, 2, 0).question({"www", "example"}).question({"www", "example"}).b, 1, false, {}},
      {"other id", Msg(8, 0x8180, 1, 1).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).b, 1, false, {}},
      {"other type", Msg(9, 0x8180, 1, 0).question({"www", "example"}, 28).b, 1, false, {}},
      {"other class", Msg(9, 0x8180, 1, 0).name({"www", "example"}).u16(1).u16(3).b, 1, false, {}},
      {"other name", Msg(9, 0x8180, 1, 0).question({"ww", "example"}).b, 1, false, {}},
      {"three promised, two present",
       Msg(9, 0x8180, 1, 3).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).rr(1, 1, v4(1, 2, 3, 5)).b, 1, false,
       {}},
      {"record data cut short", [] {
         auto m = Msg(9, 0x8180, 1, 1).question({"www", "example"}).rr(1, 1, v4(1, 2, 3, 4)).b;
         // The record still declares four data bytes but three remain, so the whole answer is
         // refused.
         m.pop_back();
         return m;
       }(), 1, false, {}},
      {"shorter than a header", Bytes{0, 9, 0x81, 0x80}, 1, false, {}},
      {"question cut before its class", [] {
         auto m = Msg(9, 0x8180, 1, 0).question({"www", "example"}).b;
         // Three of the four type and class bytes are left after the question name.
         m.pop_back();
         return m;
       }(), 1, false, {}},
      // A single label holding a dot is not the two labels of the asked name.
      {"one label with a dot", Msg(9, 0x8180, 1, 1).question({"www.example"}).rr(1, 1, v4(1, 2, 3, 4)).b, 1, false,
       {}},
  };
  for (const auto& c : cases) {
    // Every row is asked with id 9 and a trailing dot, so the table also covers stripping that dot
    // from the asked name.
    Addrs a = DNSAddrs(c.msg, 9, "www.example.", c.type);
    EXPECT_EQ(a.ok, c.ok) << c.what;
    std::vector<std::string> got;
    for (const auto& ip : a.addrs) got.push_back(ip.String());
    // Refused messages expect an empty list, so addresses from records read before a failure must
    // not leak out, as in the row with three promised and two present.
    EXPECT_EQ(got, c.addrs) << c.what;
  }
}

TEST(DNSAnswersTest, AliasesAndClasses) {
  // The A record is owned by the alias, not the asked name: owners are not compared.
  auto alias = Msg(3, 0x8180, 1, 2).question({"www", "example"});
  // A CNAME record written out by hand; its nine data bytes are the name cdn.net: 1 + 3 + 1 + 3 +
  // 1.
  alias.raw({0xC0, 12}).u16(5).u16(1).u16(0).u16(60).u16(9).name({"cdn", "net"});
  // The alias name is the last thing written, so it starts nine bytes before the end, at offset
  // 41. That fits the low byte of a pointer, and 0xC0 alone serves as the high byte.
  size_t cdn = alias.b.size() - 9;
  alias.raw({0xC0, uint8_t(cdn)}).u16(1).u16(1).u16(0).u16(60).u16(4).raw({203, 0, 113, 9});
  EXPECT_TRUE(dnsAnswers(alias.b, 3, "www.example"));
  EXPECT_FALSE(dnsAnswers(alias.b, 4, "www.example"));
  // A class 3 record does not count here, although DNSAddrs accepts the same record in its "class
  // not compared" row.
  EXPECT_FALSE(dnsAnswers(Msg(3, 0x8180, 1, 1).question({"www", "example"}).rr(1, 3, v4(1, 2, 3, 4)).b, 3,
                          "www.example"));
  EXPECT_FALSE(dnsAnswers(Msg(3, 0x8180, 1, 1).question({"www", "example"}).rr(5, 1, v4(1, 2, 3, 4)).b, 3,
                          "www.example"));
  // DNSAddrs calls an empty answer ok; dnsAnswers needs at least one matching record.
  EXPECT_FALSE(dnsAnswers(Msg(3, 0x8180, 1, 0).question({"www", "example"}).b, 3, "www.example"));
  // An AAAA question is not the A question dnsAnswers asks.
  EXPECT_FALSE(dnsAnswers(Msg(3, 0x8180, 1, 1).question({"www", "example"}, 28).rr(1, 1, v4(1, 2, 3, 4)).b, 3,
                          "www.example"));
  EXPECT_FALSE(dnsAnswers(Msg(3, 0x8180, 1, 1).question({"www.example"}).rr(1, 1, v4(1, 2, 3, 4)).b, 3,
                          "www.example"));
}

// A chain of n pointers at offsets 12.. leading backwards to the name "a." at offset 0.
Bytes pointerChain(int n) {
  // The target name fills offsets 0 to 2, and padding up to offset 12 places the pointers where a
  // real message would have its first name.
  Bytes m = {1, 'a', 0};
  while (m.size() < 12) m.push_back(0xFF);
  size_t prev = 0;
  // The first pointer sits at 12 and leads to 0, the second at 14 leads to 12, and so on, so
  // reading the last one follows all n.
  for (int i = 0; i < n; ++i) {
    size_t here = m.size();
    m.push_back(uint8_t(0xC0 | prev >> 8));
    m.push_back(uint8_t(prev));
    prev = here;
  }
  return m;
}

TEST(ReadNameTest, Pointers) {
  Bytes eight = pointerChain(8);
  // Starts at the last pointer. The eighth jump reaches the name at depth 8, the deepest readName
  // allows; a ninth would need depth 9.
  ReadName r = readName(eight, eight.size() - 2, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.Text(), "a.");
  // next lies just past the pointer that was read first, not past the name at offset 0.
  EXPECT_EQ(r.next, eight.size());
  Bytes nine = pointerChain(9);
  EXPECT_FALSE(readName(nine, nine.size() - 2, 0).ok);

  // Labels before a pointer come first; a pointer to the root adds nothing.
  Bytes m = {0, 3, 'w', 'w', 'w', 0xC0, 0};
  // Offset 0 holds the root name. Reading from 1 takes the label www, then the pointer at 5 back
  // to that root, so next is 7.
  r = readName(m, 1, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.Text(), "www.");
  EXPECT_EQ(r.next, m.size());
  r = readName(m, 0, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.Text(), ".");
  EXPECT_EQ(r.next, 1u);

  struct Case {
    const char* what;
    Bytes msg;
    size_t off;
  } bad[] = {
      {"pointer to itself", {0, 0, 0xC0, 2}, 2},
      {"forward pointer", {0xC0, 3, 0, 1, 'a', 0}, 0},
      {"pointer cut after one byte", {1, 'a', 0, 0xC0}, 3},
      {"label longer than the message", {5, 'a', 'b'}, 0},
      {"no closing zero", {1, 'a'}, 0},
      {"top bits 01", {0x41, 'a', 0}, 0},
      {"top bits 10", {0x81, 'a', 0}, 0},
      {"offset outside", {0}, 1},
      {"pointer to a broken name", {0x81, 0, 0xC0, 0}, 2},
  };
  // A pointer must lead strictly backwards, so one to its own offset fails like a forward one. In
  // the last row the pointer itself is valid and the failure comes up from its target.
  for (const auto& c : bad) EXPECT_FALSE(readName(c.msg, c.off, 0).ok) << c.what;
  // The message is a valid root name; depth 9 is refused before any byte is read.
  EXPECT_FALSE(readName(Bytes{0}, 0, 9).ok);
}

TEST(ReadNameTest, LabelsKeepTheirDots) {
  Bytes m = {3, 'a', '.', 'b', 1, 'C', 0};
  ReadName r = readName(m, 0, 0);
  ASSERT_TRUE(r.ok);
  // Compares the labels and not Text(), which would give "a.b.C." and hide that the first dot
  // belongs to a label. The case of "C" is kept as well.
  EXPECT_THAT(r.labels, ElementsAre("a.b", "C"));
}

}  // namespace dns_test
}  // namespace numir::carryprobe
