// The pure pieces of the device: replay window, routing table, classification, templates,
// the batch pool.
#include <gtest/gtest.h>

#include <thread>

#include "internal/awgdevice/allowedips.h"
#include "internal/awgdevice/noise.h"
#include "internal/awgdevice/obfuscation.h"
#include "internal/awgdevice/pipeline.h"
#include "internal/awgdevice/replay.h"

namespace numir::awgdevice {
namespace parts_test {

// Batches are filled in turns, processed on the thread that filled them for as long as each
// takes, and emitted in fill order; the source's end stops every thread, and a restart
// begins a new order.
TEST(OrderedPool, EmitsInFillOrderAndEndsWithTheSource) {
  struct Batch {
    int value = -1;
    std::thread::id filler;
    bool processed = false;
  };
  for (size_t workers : {size_t(0), size_t(1), size_t(3), size_t(4)}) {
    SCOPED_TRACE(workers);
    constexpr int kEnd = 600;
    int next = 0;  // the fills run one at a time
    std::atomic<int> ends{0}, wrong_thread{0};
    std::vector<int> emitted;  // the emits run one at a time
    OrderedPool<Batch> pool(
        workers, 2 * workers + 2, [] { return std::make_unique<Batch>(); },
        [&](Batch& b, std::stop_token) {
          if (next == kEnd) {
            ends++;
            return BatchFill::kEnd;
          }
          int v = next++;
          if (v % 7 == 3) return BatchFill::kNothing;  // handed back, never emitted
          b.value = v;
          b.filler = std::this_thread::get_id();
          return BatchFill::kWork;
        },
        [&](Batch& b, size_t) {
          if (b.filler != std::this_thread::get_id()) wrong_thread++;
          // Uneven work, so that later batches often finish first.
          uint64_t x = uint64_t(b.value) * 2654435761u;
          for (uint64_t k = 0; k < (x >> 7) % 20000; k++) x = x * 6364136223846793005u + 1;
          b.processed = x != 1;  // always true; keeps the loop
        },
        [&](Batch& b) {
          emitted.push_back(b.processed ? b.value : -1);  // -1: emitted before it was processed
          b.processed = false;
        });
    std::vector<int> want;
    for (int v = 0; v < kEnd; v++)
      if (v % 7 != 3) want.push_back(v);
    for (int run = 0; run < 2; run++) {
      next = 0;
      ends = 0;
      emitted.clear();
      pool.Start();
      // After the end no batch is filled; the ones in flight are emitted before the threads go.
      while (ends == 0 || pool.InFlight() != 0) std::this_thread::yield();
      pool.Stop();
      EXPECT_EQ(emitted, want) << "run " << run;
      EXPECT_EQ(wrong_thread.load(), 0);
    }
  }
}

TEST(ReplayFilter, AcceptsEachCounterOnceInsideTheWindow) {
  struct Step {
    uint64_t counter;
    bool want;
  };
  const uint64_t W = ReplayFilter::kWindow;
  const std::vector<Step> steps = {
      {0, true},          {0, false},      {1, true},          {1, false},
      {9, true},          {8, true},       {7, true},          {7, false},
      {W + 9, true},      {10, true},      {6, false},         {W + 12, true},
      {12, true},         {11, false},     {W * 3, true},      {W * 3 - W, true},
      {W * 3 - W - 1, false},              {~uint64_t(0) - 8192, false},
  };
  ReplayFilter f;
  const uint64_t limit = ~uint64_t(0) - 8192;
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_EQ(f.Accept(steps[i].counter, limit), steps[i].want) << "step " << i << " counter " << steps[i].counter;
}

TEST(ReplayFilter, LargeJumpClearsOldBits) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 200; c++) ASSERT_TRUE(f.Accept(c, UINT64_MAX));
  // Counters that share ring slots with old ones must not be refused after a jump.
  uint64_t base = ReplayFilter::kBlocks * 64 * 5;
  for (uint64_t c = base; c < base + 200; c++) ASSERT_TRUE(f.Accept(c, UINT64_MAX)) << c;
}

TEST(AllowedIPs, LongestPrefixAndRemoval) {
  AllowedIPs t;
  auto* p1 = reinterpret_cast<Peer*>(0x10);
  auto* p2 = reinterpret_cast<Peer*>(0x20);
  auto* p3 = reinterpret_cast<Peer*>(0x30);
  auto pfx = [](const char* s) { return base::ParsePrefix(s)->Masked(); };
  t.Insert(pfx("0.0.0.0/0"), p1);
  t.Insert(pfx("10.0.0.0/8"), p2);
  t.Insert(pfx("10.1.2.3/32"), p3);
  t.Insert(pfx("fd00::/8"), p2);
  t.Insert(pfx("fd00:1::/32"), p3);
  struct Case {
    const char* addr;
    Peer* want;
  };
  const Case cases[] = {{"1.2.3.4", p1},     {"10.9.9.9", p2},     {"10.1.2.3", p3}, {"10.1.2.4", p2},
                        {"fd00:2::1", p2},   {"fd00:1::5", p3},    {"2001:db8::1", nullptr},
                        {"::ffff:10.1.2.3", p3}};
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(*base::ParseAddr(c.addr)), c.want) << c.addr;

  auto e = t.EntriesFor(p3);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].String(), "10.1.2.3/32");
  EXPECT_EQ(e[1].String(), "fd00:1::/32");

  t.RemoveByPeer(p3);
  EXPECT_EQ(t.Lookup(*base::ParseAddr("10.1.2.3")), p2);
  EXPECT_EQ(t.Lookup(*base::ParseAddr("fd00:1::5")), p2);
  // Re-inserting a prefix moves it to the new owner.
  t.Insert(pfx("10.0.0.0/8"), p3);
  EXPECT_EQ(t.Lookup(*base::ParseAddr("10.9.9.9")), p3);
  EXPECT_TRUE(t.EntriesFor(p2).size() == 1 && t.EntriesFor(p2)[0].String() == "fd00::/8");
}

TEST(Classify, DefaultsAreWireGuardTypes) {
  Obfuscation o;
  struct Case {
    size_t size;
    uint32_t type;
    Classification want;
  };
  auto cls = [](bool i, bool r, bool c, bool t) {
    Classification x;
    x.initiation = i;
    x.response = r;
    x.cookie = c;
    x.transport = t;
    return x;
  };
  const Case cases[] = {
      {148, 1, cls(true, false, false, false)}, {92, 2, cls(false, true, false, false)},
      {64, 3, cls(false, false, true, false)},  {32, 4, cls(false, false, false, true)},
      {148, 4, cls(false, false, false, true)}, {149, 1, cls(false, false, false, false)},
      {31, 4, cls(false, false, false, false)}, {148, 0x101, cls(false, false, false, false)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    PutLe32(d.data(), c.type);
    auto got = Classify(o, d);
    EXPECT_EQ(got.initiation, c.want.initiation) << c.size << "/" << c.type;
    EXPECT_EQ(got.response, c.want.response) << c.size << "/" << c.type;
    EXPECT_EQ(got.cookie, c.want.cookie) << c.size << "/" << c.type;
    EXPECT_EQ(got.transport, c.want.transport) << c.size << "/" << c.type;
  }
}

TEST(Classify, PaddedTransportCanAlsoFitAnInitiation) {
  // The classifier reports both; the device must then decide by mac1.
  Obfuscation o;
  o.pad = {0, 0, 0, 40};
  o.header = {{{10, 1000000}, {1000001, 1000001}, {1000002, 1000002}, {1000003, 1000010}}};
  std::vector<uint8_t> d(148, 0);
  PutLe32(d.data(), 500);       // random padding that happens to fall in h1
  PutLe32(d.data() + 40, 1000005);  // the transport header
  auto c = Classify(o, d);
  EXPECT_TRUE(c.initiation);
  EXPECT_TRUE(c.transport);
}

TEST(Obfuscation, ValidateRefusesOverlapsAndBadLimits) {
  struct Case {
    const char* name;
    void (*edit)(Obfuscation&);
    bool ok;
  };
  const Case cases[] = {
      {"defaults", [](Obfuscation&) {}, true},
      {"disjoint ranges", [](Obfuscation& o) { o.header = {{{5, 10}, {11, 20}, {21, 21}, {22, 99}}}; }, true},
      {"overlap", [](Obfuscation& o) { o.header = {{{5, 10}, {10, 20}, {21, 21}, {22, 99}}}; }, false},
      {"jmin above jmax", [](Obfuscation& o) { o.jc = 1, o.jmin = 10, o.jmax = 5; }, false},
      {"negative jc", [](Obfuscation& o) { o.jc = -1; }, false},
      {"pad too big", [](Obfuscation& o) { o.pad[3] = kMaxPadding + 1; }, false},
  };
  for (const auto& c : cases) {
    Obfuscation o;
    c.edit(o);
    EXPECT_EQ(bool(o.Validate()), c.ok) << c.name;
  }
}

TEST(Template, ParseAndRender) {
  auto parts = ParseTemplate("<b 0xDEADbeef> <r 3><rc 5><rd 4><c><t>");
  ASSERT_TRUE(parts) << parts.error().message();
  std::vector<uint8_t> out;
  RenderTemplate(*parts, 0x01020304, 0x0a0b0c0d, out);
  ASSERT_EQ(out.size(), 4u + 3 + 5 + 4 + 4 + 4);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  for (int i = 7; i < 12; i++) EXPECT_TRUE(std::isalpha(out[i])) << i;
  for (int i = 12; i < 16; i++) EXPECT_TRUE(std::isdigit(out[i])) << i;
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 16, out.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
}

// Read as the reference daemon reads them: the tag's first word names it, the second is
// its argument, more words and text between tags are ignored.
TEST(Template, AcceptsWhatTheReferenceAccepts) {
  struct Case {
    const char* text;
    bool ok;
    size_t parts, size;  // of an accepted template, rendered without data
  };
  const Case cases[] = {
      {"<b 0xc0ffee>", true, 1, 3},
      {"<b c0ffee>", true, 1, 3},  // "0x" is optional
      {"<b 0XC0>", false, 0, 0},         // only a lower-case "0x" is a prefix
      {"<b>", false, 0, 0},
      {"<b 0x>", false, 0, 0},
      {"<b 0xabc>", false, 0, 0},
      {"<b 0xzz>", false, 0, 0},
      {"<r 0>", true, 1, 0},
      {"<r +3>", true, 1, 3},
      {"<r -1>", false, 0, 0},
      {"<r>", false, 0, 0},
      {"<r 3x>", false, 0, 0},
      {"<rc 2><rd 2>", true, 2, 4},
      {"<t 99>", true, 1, 4},  // <t> takes no argument and ignores one
      {"<c>", true, 1, 4},
      {"<d>", true, 1, 0},     // the data: none in a special packet
      {"<ds>", true, 1, 0},
      {"<dz 3>", true, 1, 3},  // the data's length, 0, in 3 bytes
      {"<dz>", false, 0, 0},
      {"<dz -2>", false, 0, 0},
      {"\t<  r\t 5  extra >\n", true, 1, 5},
      {"quic-like <b 0x01> then <r 2> and more", true, 2, 3},
      {"no tags at all", true, 0, 0},
      {"", true, 0, 0},
      {"<>", false, 0, 0},
      {"< >", false, 0, 0},
      {"<x>", false, 0, 0},
      {"<r 5", false, 0, 0},
      {"<b 0x01><r 2", false, 0, 0},
      {"<r 99999>", false, 0, 0},  // over the size cap
  };
  for (const auto& c : cases) {
    auto parts = ParseTemplate(c.text);
    ASSERT_EQ(bool(parts), c.ok) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->size(), c.parts) << c.text;
    std::vector<uint8_t> out;
    RenderTemplate(*parts, 7, 9, out);
    EXPECT_EQ(out.size(), c.size) << c.text;
  }
}

TEST(Template, DataTagsRenderTheDataAsTheReferenceDoes) {
  const std::vector<uint8_t> abc{'a', 'b', 'c'}, abcd{'a', 'b', 'c', 'd'};
  const std::vector<uint8_t> long_data(300, 0x55);
  struct Case {
    const char* text;
    const std::vector<uint8_t>* data;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"<d>", &abc, {'a', 'b', 'c'}},
      {"<ds>", &abc, {'Y', 'W', 'J', 'j'}},
      {"<b 0x01><ds><b 0x02>", &abcd, {1, 'Y', 'W', 'J', 'j', 'Z', 'A', 2}},  // unpadded
      {"<dz 2>", &long_data, {0x01, 0x2c}},
      {"<dz 1>", &long_data, {0x2c}},  // the low byte only
      {"<dz 10>", &abc, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"<dz 0>", &abc, {}},
  };
  for (const auto& c : cases) {
    auto parts = ParseTemplate(c.text);
    ASSERT_TRUE(parts) << c.text;
    std::vector<uint8_t> out;
    RenderTemplate(*parts, 0, 0, out, *c.data);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(Template, LengthsThatWouldWrapTheSizeCapAreRefused) {
  const std::string cap = std::to_string(kMaxSpecialSize);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"<r " + cap + ">", true},
      {"<c><r " + std::to_string(kMaxSpecialSize - 4) + ">", true},
      {"<r " + std::to_string(kMaxSpecialSize + 1) + ">", false},
      {"<c><r " + std::to_string(kMaxSpecialSize - 3) + ">", false},
      // 4 + (2^64 - 4) is 0 in size_t arithmetic.
      {"<c><r 18446744073709551612>", false},
      {"<t><rc 18446744073709551612>", false},
      {"<b 0xaabbccdd><rd 18446744073709551612>", false},
      {"<r 18446744073709551615><r 1>", false},
      {"<r 1><r 18446744073709551615>", false},
      {"<r 9223372036854775808><r 9223372036854775808>", false},
      {"<r " + cap + "><c>", false},
      {"<r " + cap + "><b 0x00>", false},
  };
  for (const auto& c : cases) {
    auto parts = ParseTemplate(c.text);
    ASSERT_EQ(bool(parts), c.ok) << c.text;
    if (!parts) continue;
    std::vector<uint8_t> out;
    RenderTemplate(*parts, 1, 2, out);
    EXPECT_LE(out.size(), kMaxSpecialSize) << c.text;
  }
}

TEST(Tai64n, EncodesTaiSecondsAndCoarseNanos) {
  auto t = MakeTai64n(int64_t(1) * 1000000000 + 0x1FFFFFF);
  EXPECT_EQ(t[7], 0x0b);  // 2^62 + 10 + 1
  EXPECT_EQ(t[0], 0x40);
  uint32_t ns = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  EXPECT_EQ(ns, 0x1000000u);
}

}  // namespace
}  // namespace numir::awgdevice
