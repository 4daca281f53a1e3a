#include "internal/splitcore/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/testing.h"

namespace numir::splitcore {
namespace limits_test {

Prefix P(std::string_view text) {
  std::optional<Prefix> p = ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix{});
}

Policy Ps(std::initializer_list<std::string_view> texts) {
  Policy out;
  for (std::string_view t : texts) out.push_back(P(t));
  return out;
}

Policy Repeat(std::string_view text, int n) {
  Policy out;
  for (int i = 0; i < n; ++i) out.push_back(P(text));
  return out;
}

Policy Join(Policy a, const Policy& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Small lists whose answers do not move when the shipped data is regenerated.
const Limits& Fixture() {
  static const Limits l = Limits::FromTexts(
      "# registry, deliberately out of order\n192.0.2.0/24\n10.0.0.0/16\n100.64.0.0/13\nbroken line\n10.1.0.0/16\n",
      "2001:db8:0:0:0:0:0:0/32\n", "198.51.100.0/24  # one foreign block\n0:0:0:0:0:0:0:0/8\n",
      "8.8.8.0/24  # resolver\n2001:4860:0:0:0:0:0:0/32  # resolver\n");
  return l;
}

TEST(Limits, PermittedBisectsAndScans) {
  struct Case {
    std::string_view prefix;
    bool want;
  };
  const Case cases[] = {
      {"10.0.5.0/24", true},          // inside a registered /16
      {"10.0.0.0/16", true},          // the block itself
      {"10.1.255.255/32", true},      // last address of the last adjacent block
      {"10.0.0.0/15", false},         // spans two adjacent blocks
      {"100.64.0.0/12", false},       // begins at a /13 but is wider
      {"100.71.255.0/24", true},      // end of the /13
      {"100.72.0.0/24", false},       // just past it
      {"9.0.0.0/8", false},           // below the first block
      {"0.0.0.0/0", false},
      {"255.255.255.0/24", false},    // above the last block
      {"192.0.2.128/25", true},       // a block listed first in the file, found after sorting
      {"198.51.100.128/25", true},    // foreign allow
      {"198.51.100.0/23", false},
      {"0.1.2.0/24", false},          // an IPv4 prefix is never allowed by an IPv6 entry
      {"0:0:0:0:0:0:102:300/120", true},  // IPv6 inside ::/8
      {"2001:db8:1::/48", true},
      {"2001:db8::/31", false},
      {"a00::/24", false},  // the bytes of 10.0/16, but an IPv6 prefix is never permitted by an IPv4 block
      {"2001:db9::/32", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Fixture().Permitted(P(c.prefix)), c.want) << c.prefix;
}

TEST(Limits, CoveredBySortedEdges) {
  const Policy sorted = sortedPrefixes(Ps({"10.0.0.0/16", "10.1.0.0/16", "10.3.0.0/16"}));
  struct Case {
    std::string_view prefix;
    bool want;
  };
  const Case cases[] = {{"9.255.255.255/32", false}, {"10.0.0.0/16", true}, {"10.0.0.0/15", false},
                        {"10.2.0.0/16", false},      {"10.3.0.0/24", true}, {"10.4.0.0/16", false}};
  for (const Case& c : cases) EXPECT_EQ(coveredBySorted(sorted, P(c.prefix)), c.want) << c.prefix;
  EXPECT_FALSE(coveredBySorted({}, P("10.0.0.0/16")));
}

TEST(Limits, SortedPrefixesIsStableByAddressOnly) {
  Policy in = Ps({"10.0.0.0/16", "9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/24"});
  std::vector<std::string> got;
  for (const Prefix& p : sortedPrefixes(in)) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/16", "10.0.0.0/8", "10.0.0.0/24"}));
  EXPECT_EQ(in[0].String(), "10.0.0.0/16");
}

TEST(Limits, AnchorIsTheFirstOverlapOfTheFamily) {
  EXPECT_EQ(Fixture().Anchor(P("8.8.8.8/32"))->String(), "8.8.8.0/24");
  EXPECT_EQ(Fixture().Anchor(P("8.0.0.0/8"))->String(), "8.8.8.0/24");
  EXPECT_EQ(Fixture().Anchor(P("2001:4860:4860::8888/128"))->String(), "2001:4860:0:0:0:0:0:0/32");
  EXPECT_FALSE(Fixture().Anchor(P("8.8.9.0/24")));
  EXPECT_FALSE(Fixture().Anchor(P("::ffff:8.8.8.8/128")));
}

TEST(Limits, RegisteredKeepsInputOrder) {
  auto [ok, bad] = Fixture().Registered(Ps({"203.0.113.0/24", "10.0.1.0/24", "2001:db8::/48", "10.0.0.0/15",
                                            "192.0.2.0/24"}));
  auto texts = [](const Policy& p) {
    std::vector<std::string> out;
    for (const Prefix& x : p) out.push_back(x.String());
    return out;
  };
  EXPECT_EQ(texts(ok), (std::vector<std::string>{"10.0.1.0/24", "2001:db8:0:0:0:0:0:0/48", "192.0.2.0/24"}));
  EXPECT_EQ(texts(bad), (std::vector<std::string>{"203.0.113.0/24", "10.0.0.0/15"}));
}

TEST(Limits, CheckLimitsWords) {
  const Policy permitted = Repeat("10.0.1.0/24", 1);
  const Policy unregistered11 = Repeat("203.0.113.0/24", 11);
  struct Case {
    std::string name;
    Policy set;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"anchor", Ps({"10.0.1.0/24", "8.8.8.8/32"}), "anchor"},
      {"anchor before width in one member", Ps({"8.0.0.0/8"}), "anchor"},
      {"IPv6 anchor", Ps({"2001:4860::/29"}), "anchor"},
      {"anchor first, then too wide", Ps({"8.8.8.0/24", "10.0.0.0/11"}), "anchor"},
      {"too wide first, then anchor", Ps({"10.0.0.0/11", "8.8.8.0/24"}), "width"},
      {"IPv4 /12 passes the width test", Ps({"10.0.0.0/12"}), ""},
      {"IPv4 /11", Ps({"10.0.0.0/11"}), "width"},
      {"IPv6 /29 passes the width test", Ps({"2001:db8::/29"}), ""},
      {"IPv6 /28", Ps({"2001:db0::/28"}), "width"},
      {"exactly 2^24 addresses", Repeat("100.64.0.0/13", 32), ""},
      {"one address more", Join(Repeat("100.64.0.0/13", 32), Ps({"10.0.0.1/32"})), "space"},
      {"IPv6 adds no addresses", Join(Repeat("100.64.0.0/13", 32), Ps({"2001:db8::/32"})), ""},
      {"space before unregistered", Repeat("11.0.0.0/12", 20), "space"},
      {"ten unregistered never suffice", Repeat("203.0.113.0/24", 10), ""},
      {"eleven unregistered alone", unregistered11, "unregistered"},
      {"eleven of 366", Join(unregistered11, Repeat("10.0.1.0/24", 355)), "unregistered"},
      {"eleven of 367", Join(unregistered11, Repeat("10.0.1.0/24", 356)), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Fixture().CheckLimits(c.set), c.want) << c.name;
}

// Concurrent first callers: one of them loads, the others wait and then see the lists.
TEST(Limits, LoaderRunsOnceForConcurrentFirstCallers) {
  constexpr int kThreads = 8;
  std::map<std::string, int> reads;
  std::mutex mu;
  std::atomic<int> asking{0};
  LimitsLoader loader([&](std::string_view name) -> std::optional<std::string_view> {
    // Hold the load until every thread has asked, so that the others really wait on it.
    while (asking.load() < kThreads) std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      ++reads[std::string(name)];
    }
    if (name == "limits/ru-registry-v4.txt") return "10.0.0.0/16\n";
    if (name == "limits/foreign-deny.txt") return "8.8.8.0/24\n";
    return std::nullopt;  // a file that is not there reads as an empty list
  });
  std::latch start(kThreads);
  std::vector<const Limits*> seen(kThreads);
  std::vector<size_t> sizes(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ++asking;
        const Limits& l = loader.Get();
        seen[i] = &l;
        sizes[i] = l.V4Registry.size() + l.ForeignDeny.size();
      });
    }
  }
  EXPECT_EQ(reads, (std::map<std::string, int>{{"limits/foreign-allow.txt", 1},
                                               {"limits/foreign-deny.txt", 1},
                                               {"limits/ru-registry-v4.txt", 1},
                                               {"limits/ru-registry-v6.txt", 1}}));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(sizes[i], 2u) << "thread " << i << " saw lists before they were loaded";
  }
  EXPECT_TRUE(loader.Get().V6Registry.empty());
}

// ---- the shipped lists ----

std::string Source(const std::string& name) {
  return base::testing::ReadWholeFile(base::testing::HostPath(std::string(NUMIR_TEST_DIR) + "/limits/" + name));
}

struct Shipped {
  std::string file;
  std::string first_line;
};
const Shipped kShipped[] = {
    {"ru-registry-v4.txt", "# numir-limits ru-registry-v4 — R247 client-side law: what may be DIRECT"},
    {"ru-registry-v6.txt", "# numir-limits ru-registry-v6 — R247 client-side law: what may be DIRECT"},
    {"foreign-allow.txt",
     "# numir-limits foreign-allow — R247: RU services on NON-RU-registered space, approved by shipping this file"},
    {"foreign-deny.txt",
     "# numir-limits foreign-deny — R247: anchors; an artifact overlapping any of these is refused whole"},
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The data lines with their prefix text (comments cut, trimmed).
std::vector<std::string> DataLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string line : Lines(text)) {
    line = line.substr(0, line.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(ShippedLimits, EmbeddedBytesAreTheFiles) {
  for (const Shipped& s : kShipped) {
    std::optional<std::string_view> embedded = EmbeddedFile("limits/" + s.file);
    ASSERT_TRUE(embedded) << s.file;
    const std::string file = Source(s.file);
    EXPECT_FALSE(file.empty()) << s.file;
    EXPECT_TRUE(*embedded == file) << s.file << ": the compiled-in bytes differ from the checked-in file";
    EXPECT_EQ(file.find('\r'), std::string::npos) << s.file;
    ASSERT_FALSE(Lines(file).empty());
    EXPECT_EQ(Lines(file)[0], s.first_line) << s.file;
  }
  EXPECT_FALSE(EmbeddedFile("limits/other.txt"));
  EXPECT_FALSE(EmbeddedFile("ru-registry-v4.txt"));
}

TEST(ShippedLimits, EveryLineReadsAndPrintsBack) {
  for (const Shipped& s : kShipped) {
    const std::string file = Source(s.file);
    ParsedList parsed = Parse(file);
    EXPECT_EQ(parsed.unreadable, 0) << s.file;
    std::vector<std::string> data = DataLines(file);
    ASSERT_EQ(data.size(), parsed.prefixes.size()) << s.file;
    EXPECT_GT(data.size(), 0u) << s.file;
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(parsed.prefixes[i].String(), data[i]) << s.file << ": not in the full text form";
    }
  }
}

TEST(ShippedLimits, RegistriesAreSortedDisjointAndCountedTruly) {
  struct Registry {
    std::string file;
    int shortest, longest;
    bool v6;
  };
  for (const Registry& r : {Registry{"ru-registry-v4.txt", 8, 26, false}, Registry{"ru-registry-v6.txt", 16, 48, true}}) {
    const std::string file = Source(r.file);
    const Policy blocks = Parse(file).prefixes;
    ASSERT_GT(blocks.size(), 1000u) << r.file;
    uint64_t addresses = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].V6(), r.v6) << r.file << " " << blocks[i].String();
      EXPECT_GE(blocks[i].Bits, r.shortest) << blocks[i].String();
      EXPECT_LE(blocks[i].Bits, r.longest) << blocks[i].String();
      if (!r.v6) addresses += uint64_t{1} << (32 - blocks[i].Bits);
      if (i > 0) {
        EXPECT_LT(blocks[i - 1].Addr, blocks[i].Addr) << r.file << " not ascending at " << blocks[i].String();
        EXPECT_FALSE(blocks[i - 1].Overlaps(blocks[i])) << r.file << " overlap at " << blocks[i].String();
      }
    }
    const std::string want = r.v6 ? std::to_string(blocks.size()) + " blocks"
                                  : std::to_string(blocks.size()) + " blocks, " + std::to_string(addresses) + " addresses";
    std::vector<std::string> lines = Lines(file);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "# " + want) << r.file;
    EXPECT_NE(lines[1].find("@ip-location-db/asn-country 2.3.2026061719"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("country RU by registration"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("CC BY 4.0 by the NRO"), std::string::npos) << lines[1];
  }
}

TEST(ShippedLimits, ForeignListsAreCountedTrulyAndApart) {
  const Policy allow = Parse(Source("foreign-allow.txt")).prefixes;
  const Policy deny = Parse(Source("foreign-deny.txt")).prefixes;
  ASSERT_FALSE(allow.empty());
  ASSERT_FALSE(deny.empty());
  for (const Prefix& a : allow) {
    for (const Prefix& d : deny) EXPECT_FALSE(a.Overlaps(d)) << a.String() << " touches anchor " << d.String();
  }
  // The allow list holds only what the registry lists leave out: space registered to Russia
  // is theirs.
  const Policy v4 = Parse(Source("ru-registry-v4.txt")).prefixes;
  const Policy v6 = Parse(Source("ru-registry-v6.txt")).prefixes;
  for (const Prefix& a : allow) {
    const Policy& registry = a.V6() ? v6 : v4;
    for (const Prefix& r : registry) EXPECT_FALSE(a.Overlaps(r)) << a.String() << " is registry space " << r.String();
  }
  // Every anchor names its service.
  for (const std::string& line : Lines(Source("foreign-deny.txt"))) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_NE(line.find("  # "), std::string::npos) << line;
    }
  }
  size_t allow_v6 = 0;
  for (const Prefix& a : allow) allow_v6 += a.V6();
  int orgs = 0, exact = 0;
  bool exact_group = false;
  for (const std::string& line : Lines(Source("foreign-allow.txt"))) {
    if (line.rfind("# org: ", 0) == 0) {
      ++orgs;
      exact_group = line.find("by exact prefixes") != std::string::npos;
    } else if (!line.empty() && line[0] != '#') {
      exact += exact_group;
    }
  }
  const std::vector<std::string> allow_lines = Lines(Source("foreign-allow.txt"));
  ASSERT_GE(allow_lines.size(), 3u);
  EXPECT_NE(allow_lines[1].find("a signed artifact cannot add to this list"), std::string::npos);
  EXPECT_EQ(allow_lines[2], "# " + std::to_string(allow.size()) + " blocks (" + std::to_string(allow.size() - allow_v6) +
                                " IPv4, " + std::to_string(allow_v6) + " IPv6), " + std::to_string(orgs) +
                                " organisations, " + std::to_string(exact) + " exact prefixes");
  const std::vector<std::string> deny_lines = Lines(Source("foreign-deny.txt"));
  ASSERT_GE(deny_lines.size(), 2u);
  EXPECT_EQ(deny_lines[1].rfind("# " + std::to_string(deny.size()) + " anchor(s)", 0), 0u) << deny_lines[1];
}

TEST(ShippedLimits, LoadedOnceFromTheProgram) {
  const Limits& l = loadLimits();
  EXPECT_EQ(&l, &loadLimits());
  EXPECT_EQ(l.V4Registry.size(), Parse(Source("ru-registry-v4.txt")).prefixes.size());
  EXPECT_EQ(l.V6Registry.size(), Parse(Source("ru-registry-v6.txt")).prefixes.size());
  EXPECT_EQ(l.ForeignAllow.size(), Parse(Source("foreign-allow.txt")).prefixes.size());
  EXPECT_EQ(l.ForeignDeny.size(), Parse(Source("foreign-deny.txt")).prefixes.size());
  // Spot checks through the free functions.
  EXPECT_TRUE(Permitted(l.V4Registry.front()));
  EXPECT_TRUE(Permitted(l.V6Registry.back()));
  EXPECT_TRUE(Permitted(P("77.88.8.0/24")));     // registered to Russia
  EXPECT_TRUE(Permitted(P("100.43.64.0/24")));   // registered elsewhere, through the foreign allow list
  EXPECT_FALSE(Permitted(P("192.0.2.0/24")));
  EXPECT_EQ(Anchor(P("8.8.8.8/32"))->String(), "8.8.8.0/24");
  EXPECT_EQ(CheckLimits(Ps({"1.1.1.0/24"})), "anchor");
  auto [ok, bad] = Registered(Ps({"192.0.2.0/24", "77.88.8.0/24"}));
  EXPECT_EQ(ok.size(), 1u);
  EXPECT_EQ(bad.size(), 1u);
}

}  // namespace
}  // namespace numir::splitcore
