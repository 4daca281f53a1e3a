/*
 * Exercises the diff between installed filters and a set, the shape written for a rule, the
 * one-line texts, and packet classification. The fixtures are built with finalise and filterShape
 * themselves, so their keys, order and descriptions follow the real ones and a test then alters a
 * single property. Most cases sit in row tables whose name is printed on failure. The last test
 * feeds a compiled Intent to Classify and checks which rule ID decides each packet.
 */
#include "internal/windowswfp/reconcile.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/compile.h"

namespace numir::windowswfp {
namespace reconcile_test {

using base::testing::IsOk;

// The parse result is dereferenced unchecked, so the argument must be a valid literal. The same
// holds for prefixes below.
base::IPAddr A(const char* s) { return *base::ParseAddr(s); }
base::IPPrefix P(const char* s) { return *base::ParsePrefix(s); }
// The reason is fixed to "lab", which is why that word turns up in the expected names and
// descriptions. It must not be empty, as Validate refuses a rule without a reason.
Rule R(std::string id, Layer l, uint64_t w, Action a, Conds c = {}) {
  return Rule{std::move(id), "lab", l, a, w, std::move(c)};
}

// Goes through finalise, so the rules come back sorted and validated. The result is dereferenced,
// so use it only with rules that pass; tests that need their own order or unchecked rules build a
// Set by hand.
Set Finalised(std::vector<Rule> rules, bool persistent = false) {
  SetMeta m;
  m.Persistent = persistent;
  return *finalise(std::move(rules), m);
}

// The filter the engine would have installed for a rule.
Installed As(const Rule& r, uint64_t id, bool persistent = false) {
  // The values are listed by position and must follow the field order of Installed. The persistent
  // argument has to equal the set's, or the filter is stale before a test has changed anything.
  FilterShape s = filterShape(r, persistent);
  return Installed{s.Key,      id,       s.Name,   s.Description, s.Layer,   s.SubLayer,
                   ProviderKey(), s.Weight, s.Action, s.Persistent,  s.BootTime};
}

// Reduces rules to their IDs without sorting, so a comparison checks the order of Add as well as
// its contents.
std::vector<std::string> IDs(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(r.ID);
  return out;
}
std::vector<uint64_t> FilterIDs(const std::vector<Installed>& fs) {
  std::vector<uint64_t> out;
  for (const Installed& f : fs) out.push_back(f.FilterID);
  return out;
}

// The written order is already the sorted one: "a" (weight 10) precedes "b" (weight 5) on the same
// layer, and "c" is on a later layer. The tests below rely on Rules[0], [1] and [2] being a, b and
// c.
Set Three() {
  return Finalised({R("a", kAleAuthConnectV4, 10, kPermit), R("b", kAleAuthConnectV4, 5, kBlock),
                    R("c", kAleAuthRecvAcceptV6, 1, kBlock)});
}

TEST(ReconcileTest, NothingInstalled) {
  Diff d = Reconcile({}, Three());
  EXPECT_EQ(IDs(d.Add), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(d.Remove.empty() && d.Keep.empty() && d.Foreign.empty());
  // Empty is about pending work, so additions alone make it false.
  EXPECT_FALSE(d.Empty());
  EXPECT_EQ(d.String(), "add=3 remove=0 keep=0 (of which unrecognised=0)");
}

// With nothing wanted, the two own filters go and the two others stay, whether their provider is
// another key or zero. The own ones are listed as 30 then 7 and must come back as 7, 30.
TEST(ReconcileTest, EmptySetRemovesEveryOwnFilter) {
  Set s = Three();
  Installed foreign = As(s.Rules[0], 1);
  foreign.Provider = DeriveGUID("someone else");
  Installed unowned = As(s.Rules[1], 2);
  unowned.Provider = GUID{};
  Diff d = Reconcile({As(s.Rules[2], 30), foreign, As(s.Rules[0], 7), unowned}, Set{});
  EXPECT_TRUE(d.Add.empty());
  EXPECT_TRUE(d.Keep.empty());
  EXPECT_EQ(FilterIDs(d.Remove), (std::vector<uint64_t>{7, 30}));
  EXPECT_EQ(FilterIDs(d.Foreign), (std::vector<uint64_t>{7, 30}));
  EXPECT_FALSE(d.Empty());
  EXPECT_EQ(d.String(), "add=0 remove=2 keep=0 (of which unrecognised=2)");
}

TEST(ReconcileTest, KeepsDuplicatesAndOtherProviders) {
  Set s = Three();
  Installed foreign = As(s.Rules[1], 3);
  foreign.Provider = DeriveGUID("someone else");
  // Same rule and shape as the filter with id 50, which is listed earlier. Position decides, so
  // the lower id 2 is the one removed.
  Installed dup = As(s.Rules[0], 2);
  // Belongs to our provider but to no rule of the set, so it is removed although nothing about the
  // filter itself is wrong.
  Installed stray = As(R("gone", kAleAuthConnectV4, 1, kBlock), 9);
  std::vector<Installed> installed = {As(s.Rules[0], 50), foreign, dup, As(s.Rules[2], 4), stray};
  Diff d = Reconcile(installed, s);
  // "b" is installed only by another provider: it is added.
  EXPECT_EQ(IDs(d.Add), (std::vector<std::string>{"b"}));
  // The duplicate seen second goes, whatever its id; the first stays.
  EXPECT_EQ(FilterIDs(d.Remove), (std::vector<uint64_t>{2, 9}));
  EXPECT_EQ(FilterIDs(d.Foreign), FilterIDs(d.Remove));
  std::vector<GUID> keep = {s.Rules[0].FilterKey(), s.Rules[2].FilterKey()};
  // Keys are derived from hashes, so their order cannot be read off the rule names; the expected
  // list is sorted by text here in the same way as Reconcile does it.
  std::sort(keep.begin(), keep.end(),
            [](const GUID& a, const GUID& b) { return a.String() < b.String(); });
  EXPECT_EQ(d.Keep, keep);
  EXPECT_EQ(d.String(), "add=1 remove=2 keep=2 (of which unrecognised=2)");

  // Filters of another provider change nothing.
  std::vector<Installed> plus = installed;
  Installed other = As(R("x", kAleAuthConnectV4, 1, kPermit), 1);
  other.Provider = DeriveGUID("x");
  plus.push_back(other);
  // The summary text holds only counts, which is enough here: an extra filter that was not ignored
  // would raise the remove count from 2 to 3.
  EXPECT_EQ(Reconcile(plus, s).String(), d.String());
}

TEST(ReconcileTest, KeepOnlyIsEmpty) {
  Set s = Three();
  // Listed in the reverse of the set's order, so neither the input order nor the rule order can
  // pass for the sorted order of Keep by accident.
  Diff d = Reconcile({As(s.Rules[2], 3), As(s.Rules[1], 2), As(s.Rules[0], 1)}, s);
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(d.Keep.size(), 3u);
  // Keep sorts by the key's text, not by the GUID's fields.
  for (size_t i = 1; i < d.Keep.size(); ++i) EXPECT_LT(d.Keep[i - 1].String(), d.Keep[i].String());
}

// A filter under a wanted key that no longer carries what the rule would install is stale:
// it goes, and the rule is added again (the engine deletes before it adds, so the key is free).
TEST(ReconcileTest, StaleFilterUnderAnUnchangedIDIsReplaced) {
  // Carries an application id so that one row can change a condition that shows up only as a hash
  // in the rule text.
  Rule node{"permit/node/x", "node", kAleAuthConnectV4, kPermit, 5000,
            Conds{Cond{kProtocol, kEq, 17, {}, {}}, Cond{kAppID, kEq, 0, {}, {1, 2, 3}}}};
  // The control in each row: its filter is never altered and must be kept, so a drift in one
  // filter does not spill over to another. In the persistent row it also shows that a boot filter
  // is compared as not persistent.
  Rule boot{"boot", "lab", kOutboundTransportV4, kBlock, 1, {}};
  struct Row {
    const char* name;
    bool persistent;  // the set's
    // Changes one property of an otherwise current filter, so a row fails only if that one
    // comparison in sameRule is lost.
    std::function<void(Installed&)> drift;
  } rows[] = {
      {"another application id (the rule text)", false,
       [&](Installed& f) {
         // Only the blob differs. The ID, and so the filter key, stays the same, and the change
         // can be seen only through the hash in the description.
         Rule old = node;
         old.Conds = Conds{Cond{kProtocol, kEq, 17, {}, {}}, Cond{kAppID, kEq, 0, {}, {9}}};
         f.Description = old.String();
       }},
      {"the set turned persistent", true, [](Installed& f) { f.Persistent = false; }},
      {"the set is no longer persistent", false, [](Installed& f) { f.Persistent = true; }},
      {"a later build changed the weight", false, [](Installed& f) { f.Weight = 4999; }},
      {"another action", false, [](Installed& f) { f.Action = kBlock; }},
      {"another layer", false, [](Installed& f) { f.Layer = kAleAuthConnectV6.Info().Key; }},
      {"another sublayer", false, [](Installed& f) { f.SubLayer = BootSubLayerKey(); }},
      {"a boot-time flag", false, [](Installed& f) { f.BootTime = true; }},
      {"no description", false, [](Installed& f) { f.Description.clear(); }},
  };
  for (const Row& r : rows) {
    Set s = Finalised({node, boot}, r.persistent);
    // Built to match the row's set first and altered afterwards. In the row for a set turned
    // persistent the filter starts as persistent and the drift takes that away.
    Installed f = As(node, 11, r.persistent);
    r.drift(f);
    Installed b = As(boot, 12, r.persistent);
    Diff d = Reconcile({f, b}, s);
    EXPECT_FALSE(d.Empty()) << r.name;
    // The same rule is in Add and its old filter in Remove: a replacement is one deletion plus one
    // addition, not an update.
    EXPECT_EQ(IDs(d.Add), (std::vector<std::string>{"permit/node/x"})) << r.name;
    EXPECT_EQ(FilterIDs(d.Remove), (std::vector<uint64_t>{11})) << r.name;
    EXPECT_EQ(FilterIDs(d.Foreign), (std::vector<uint64_t>{11})) << r.name;
    EXPECT_EQ(d.Keep, (std::vector<GUID>{boot.FilterKey()})) << r.name;
  }
  // What the engine installed for the rule is kept, whatever its name or filter id; the boot
  // rule's filter is persistent in no set.
  for (bool persistent : {false, true}) {
    Installed f = As(node, 99, persistent);
    // The name is the one altered property that must not cause a replacement.
    f.Name = "renamed by hand";
    Diff d = Reconcile({f, As(boot, 12, persistent)}, Finalised({node, boot}, persistent));
    EXPECT_TRUE(d.Empty()) << d.String();
    EXPECT_EQ(d.Keep.size(), 2u);
  }
}

// Pins the name and description character by character. The description is what later runs
// compare, so a change in its wording would make every filter already installed look stale.
TEST(FilterShapeTest, SublayersAndFlags) {
  Rule ale = R("a", kAleAuthRecvAcceptV4, 7, kPermit, {Cond{kProtocol, kEq, 17, {}, {}}});
  FilterShape p = filterShape(ale, true);
  EXPECT_EQ(p.Key, ale.FilterKey());
  EXPECT_EQ(p.Name, "NUMIR lab permit [a]");
  EXPECT_EQ(p.Description, "ALE_AUTH_RECV_ACCEPT_V4 permit lab w=7 {protocol eq 17} #a");
  EXPECT_EQ(p.Layer, kAleAuthRecvAcceptV4.Info().Key);
  EXPECT_EQ(p.SubLayer, SubLayerKey());
  EXPECT_TRUE(p.Persistent);
  EXPECT_FALSE(p.BootTime);
  EXPECT_FALSE(filterShape(ale, false).Persistent);
  // Asks for persistent on a boot-time layer on purpose: the boot flag must win and Persistent
  // must stay false.
  FilterShape b = filterShape(R("b", kOutboundTransportV6, 1, kBlock), true);
  EXPECT_EQ(b.SubLayer, BootSubLayerKey());
  EXPECT_TRUE(b.BootTime);
  EXPECT_FALSE(b.Persistent);
  EXPECT_EQ(b.Action, kBlock);
}

TEST(TextsTest, InstalledAndApplyResult) {
  Installed f;
  f.Key = DeriveGUID("provider");
  // The largest 64-bit value shows that the id is printed as unsigned; read as signed it would
  // come out as -1.
  f.FilterID = 18446744073709551615ull;
  f.Name = "NUMIR block-all block [block-all/ALE_AUTH_CONNECT_V4]";
  f.Persistent = true;
  EXPECT_EQ(f.String(), "e8bf480e-31c4-8362-a9e2-6f592fb2cf7e id=18446744073709551615 NUMIR "
                        "block-all block [block-all/ALE_AUTH_CONNECT_V4] persistent=true boot=false");

  std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Durations count nanoseconds and are rounded to whole milliseconds before printing. 1234500000
  // is 1234.5 ms and becomes 1235 ms, or 1.235s; 400000 is 0.4 ms and becomes 0s; -1500000 is -1.5
  // ms and becomes -2ms.
  struct Row {
    base::Duration elapsed;
    std::string digest;
    std::string want;
  } rows[] = {
      {base::Duration(1234500000), digest, "1.235s"},  // half a millisecond rounds away from zero
      {base::Duration(1234499999), digest, "1.234s"},
      {base::Duration(0), digest, "0s"},
      {base::Duration(400000), digest, "0s"},
      {base::Duration(500000), digest, "1ms"},
      {base::Duration(12345678), digest, "12ms"},
      {base::Duration(1500000000), digest, "1.5s"},
      {base::Minute * 2 + base::Millisecond * 250, digest, "2m0.25s"},
      {base::Hour, digest, "1h0m0s"},
      {base::Duration(-1500000), digest, "-2ms"},
  };
  for (const Row& r : rows) {
    ApplyResult a{3, 1, 20, r.digest, r.elapsed, true, "persistent"};
    EXPECT_EQ(a.String(), "added=3 removed=1 kept=20 in " + r.want +
                              " (session=persistent committed=true digest=0123456789ab)");
  }
  // A digest shorter than twelve characters is printed whole, not padded or cut.
  ApplyResult shortone{0, 0, 0, "abc", {}, false, "dynamic"};
  EXPECT_EQ(shortone.String(), "added=0 removed=0 kept=0 in 0s (session=dynamic committed=false digest=abc)");
}

TEST(TextsTest, PacketAndVerdict) {
  Packet p;
  // An untouched packet is outbound, and its unset addresses print as "invalid IP".
  EXPECT_EQ(p.String(), "out proto=0 invalid IP:0 -> invalid IP:0 iface=0x0 loopback=false");
  p.Dir = kIn;
  p.Protocol = 17;
  p.Local = A("::ffff:10.0.0.2");
  p.LocalPort = 68;
  p.Remote = A("2001:db8::1");
  p.RemotePort = 67;
  p.Interface = 0xabc;
  p.Loopback = true;
  EXPECT_EQ(p.String(),
            "in proto=17 ::ffff:10.0.0.2:68 -> 2001:db8::1:67 iface=0xabc loopback=true");
  EXPECT_EQ(Verdict{}.String(), "no-opinion");
  // Both predicates test Matched first, so the default Action of an empty verdict counts neither
  // as a block nor as a permit.
  EXPECT_FALSE(Verdict{}.Blocked());
  EXPECT_FALSE(Verdict{}.Permitted());
  Verdict v{true, kPermit, "permit/x", kAleAuthRecvAcceptV6};
  EXPECT_EQ(v.String(), "permit by permit/x at ALE_AUTH_RECV_ACCEPT_V6");
  EXPECT_TRUE(v.Permitted());
  EXPECT_FALSE(v.Blocked());
  EXPECT_TRUE((Verdict{true, kBlock, "b", kAleAuthConnectV4}).Blocked());
}

// Dir stays at its default, outbound; a test for inbound traffic sets it afterwards. The defaults
// describe TCP to port 443.
Packet Out(const char* remote, uint8_t proto = 6, uint16_t port = 443) {
  Packet p;
  p.Remote = A(remote);
  p.Protocol = proto;
  p.RemotePort = port;
  return p;
}

// Ties are listed in both orders because the winner must not depend on which rule comes first when
// a permit meets a block. The weight with only the top bit set would be negative as a signed
// number and lose to 7; it has to win.
TEST(ClassifyTest, WeightsAndTies) {
  Conds any;
  struct Row {
    const char* name;
    std::vector<Rule> rules;
    std::string want;
  } rows[] = {
      {"block wins a tie", {R("p", kAleAuthConnectV4, 5, kPermit), R("b", kAleAuthConnectV4, 5, kBlock)},
       "block by b at ALE_AUTH_CONNECT_V4"},
      {"block wins a tie in either order",
       {R("a-block", kAleAuthConnectV4, 5, kBlock), R("z-permit", kAleAuthConnectV4, 5, kPermit)},
       "block by a-block at ALE_AUTH_CONNECT_V4"},
      {"higher weight wins", {R("p", kAleAuthConnectV4, 6000, kPermit), R("b", kAleAuthConnectV4, 1, kBlock)},
       "permit by p at ALE_AUTH_CONNECT_V4"},
      {"unsigned weights", {R("hi", kAleAuthConnectV4, 0x8000000000000000ull, kBlock), R("p", kAleAuthConnectV4, 7, kPermit)},
       "block by hi at ALE_AUTH_CONNECT_V4"},
      {"last equal block reported", {R("b1", kAleAuthConnectV4, 5, kBlock), R("b2", kAleAuthConnectV4, 5, kBlock)},
       "block by b2 at ALE_AUTH_CONNECT_V4"},
      {"first equal permit reported", {R("p1", kAleAuthConnectV4, 5, kPermit), R("p2", kAleAuthConnectV4, 5, kPermit)},
       "permit by p1 at ALE_AUTH_CONNECT_V4"},
      {"only outbound layers for an inbound packet... outbound here; v6 layers skipped",
       {R("v6", kAleAuthConnectV6, 9, kBlock), R("in", kAleAuthRecvAcceptV4, 9, kBlock)}, "no-opinion"},
      {"boot-time layers count", {R("boot", kOutboundTransportV4, 9, kBlock)}, "block by boot at OUTBOUND_TRANSPORT_V4"},
      {"nothing matches", {}, "no-opinion"},
  };
  for (const Row& r : rows) {
    // Hand-made sets in the given order: the tie rules depend on it.
    Set s{SetMeta{}, r.rules};
    // Compares the whole text, so the row checks the action, the deciding rule and its layer
    // together.
    EXPECT_EQ(Classify(s, Out("192.0.2.1")).String(), r.want) << r.name;
  }
  Packet in = Out("192.0.2.1");
  in.Dir = kIn;
  // One rule for each family, so the family cannot be the reason for a miss; only the direction
  // differs from the packet's.
  Set outOnly{SetMeta{}, {R("c4", kAleAuthConnectV4, 1, kBlock), R("c6", kAleAuthConnectV6, 1, kBlock)}};
  EXPECT_EQ(Classify(outOnly, in).String(), "no-opinion");
}

TEST(ClassifyTest, ConditionTests) {
  std::vector<uint8_t> app = {1, 2, 3};
  // Every property gets its own value, such as remote port 53 and local port 5000, so a condition
  // that reads the wrong one shows up as a wrong result.
  Packet base = Out("192.0.2.1", 17, 53);
  base.Local = A("10.0.0.2");
  base.LocalPort = 5000;
  base.Interface = 0x1000;
  base.AppID = app;
  base.ICMPType = 8;
  // The condition's number is wider than the packet's fields and must not be cut down: 17 + 256 is
  // 273, which would pass for protocol 17 if only the low 8 bits were compared. Application ids
  // match on the whole blob, so a prefix or an extra trailing zero byte fails.
  struct Row {
    const char* name;
    Cond c;
    bool matches;
  } rows[] = {
      {"remote inside", Cond{kRemoteAddress, kEq, 0, P("192.0.2.0/24"), {}}, true},
      {"remote outside", Cond{kRemoteAddress, kEq, 0, P("192.0.3.0/24"), {}}, false},
      {"remote, v6 prefix", Cond{kRemoteAddress, kEq, 0, P("::/0"), {}}, false},
      {"local inside", Cond{kLocalAddress, kEq, 0, P("10.0.0.0/8"), {}}, true},
      {"local outside", Cond{kLocalAddress, kEq, 0, P("11.0.0.0/8"), {}}, false},
      {"protocol", Cond{kProtocol, kEq, 17, {}, {}}, true},
      {"other protocol", Cond{kProtocol, kEq, 6, {}, {}}, false},
      {"protocol beyond 8 bits", Cond{kProtocol, kEq, 17 + 256, {}, {}}, false},
      {"remote port", Cond{kRemotePort, kEq, 53, {}, {}}, true},
      {"local port is not the remote one", Cond{kLocalPort, kEq, 53, {}, {}}, false},
      {"local port", Cond{kLocalPort, kEq, 5000, {}, {}}, true},
      {"interface", Cond{kLocalInterface, kEq, 0x1000, {}, {}}, true},
      {"other interface", Cond{kLocalInterface, kEq, 0x1001, {}, {}}, false},
      {"icmp type", Cond{kICMPType, kEq, 8, {}, {}}, true},
      {"app id", Cond{kAppID, kEq, 0, {}, app}, true},
      {"app id prefix only", Cond{kAppID, kEq, 0, {}, {1, 2}}, false},
      {"app id longer", Cond{kAppID, kEq, 0, {}, {1, 2, 3, 0}}, false},
      {"loopback flag on a packet that is not", Cond{kFlags, kFlagsAllSet, 1, {}, {}}, false},
      {"empty mask", Cond{kFlags, kFlagsAllSet, 0, {}, {}}, true},
      {"unknown field never", Cond{Field{40}, kEq, 0, {}, {}}, false},
      // The match kind is not read.
      {"match kind ignored", Cond{kRemotePort, kFlagsAllSet, 53, {}, {}}, true},
  };
  for (const Row& r : rows) EXPECT_EQ(condMatches(r.c, base), r.matches) << r.name;

  Packet loop = base;
  // The packet's Flags remain 0; Loopback alone supplies the bit.
  loop.Loopback = true;
  EXPECT_TRUE(condMatches(Cond{kFlags, kFlagsAllSet, 1, {}, {}}, loop));
  // No remote address: evaluated as IPv4 and never inside a prefix, not even 0.0.0.0/0.
  Packet none;
  EXPECT_FALSE(none.V6());
  EXPECT_FALSE(condMatches(Cond{kRemoteAddress, kEq, 0, P("0.0.0.0/0"), {}}, none));
  // Both rules have weight 1, so the block would win the tie if its condition held. The permit
  // wins only because the unset address fails the prefix.
  Set s{SetMeta{}, {R("b", kAleAuthConnectV4, 1, kBlock, {Cond{kRemoteAddress, kEq, 0, P("0.0.0.0/0"), {}}}),
                    R("p", kAleAuthConnectV4, 1, kPermit)}};
  EXPECT_EQ(Classify(s, none).String(), "permit by p at ALE_AUTH_CONNECT_V4");
  // A mapped remote address counts as IPv6 and meets only IPv6 prefixes.
  Packet mapped = Out("::ffff:192.0.2.1");
  EXPECT_TRUE(mapped.V6());
  EXPECT_FALSE(condMatches(Cond{kRemoteAddress, kEq, 0, P("192.0.2.0/24"), {}}, mapped));
  EXPECT_TRUE(condMatches(Cond{kRemoteAddress, kEq, 0, P("::ffff:0.0.0.0/96"), {}}, mapped));
  // A zone is no part of the address the platform compares.
  EXPECT_TRUE(condMatches(Cond{kRemoteAddress, kEq, 0, P("fe80::/10"), {}}, Out("fe80::1%eth0")));
}

// Every bit of a flags mask is tested, as the platform does; a mask without the loopback bit
// does not match every packet.
TEST(ClassifyTest, FlagsTestEveryBit) {
  const uint32_t kOther = 0x2, kThird = 0x400;
  struct Row {
    uint64_t mask;
    bool loopback;
    uint32_t flags;
    bool matches;
  } rows[] = {
      {kOther, false, 0, false},
      {kOther, true, 0, false},
      {kOther, false, kOther, true},
      {kOther | kThird, false, kOther, false},
      {kOther | kThird, false, kOther | kThird | 0x8, true},
      {kFlagIsLoopback | kOther, true, 0, false},
      {kFlagIsLoopback | kOther, true, kOther, true},
      {kFlagIsLoopback | kOther, false, kOther, false},
      {kFlagIsLoopback, false, kFlagIsLoopback, true},  // the bit may come in Flags too
      // The platform's value is 32 bits: higher bits of the number are not rendered.
      {0x100000000ull | kOther, false, kOther, true},
  };
  for (const Row& r : rows) {
    Packet p = Out("192.0.2.1");
    p.Loopback = r.loopback;
    p.Flags = r.flags;
    EXPECT_EQ(condMatches(Cond{kFlags, kFlagsAllSet, r.mask, {}, {}}, p), r.matches)
        << std::hex << r.mask << " loopback=" << r.loopback << " flags=" << r.flags;
  }
  // A block that asks for a flag the packet lacks leaves a lower permit in force.
  Set s{SetMeta{}, {R("b", kAleAuthConnectV4, 9, kBlock, {Cond{kFlags, kFlagsAllSet, kOther, {}, {}}}),
                    R("p", kAleAuthConnectV4, 1, kPermit)}};
  // The block has weight 9 and would beat the permit's 1 if a missing flag were taken as a match.
  EXPECT_EQ(Classify(s, Out("192.0.2.1")).RuleID, "p");
}

// The compiled set against packets the design says how to treat.
TEST(ClassifyTest, CompiledSet) {
  // The node door, the bootstrap door, the direct prefix and the tunnel interface are each met by
  // a packet below, which must get the matching permit; the packets that fit none fall to
  // block-all.
  Intent in;
  in.State = "connected";
  in.TunnelLUID = 0x1000;
  in.Policy = PolicyView{"embedded-infra", "", "complement", {}};
  {
    splitcore::Prefix p;
    p.Addr = splitcore::Address::V4(77, 88, 0, 0);
    p.Bits = 18;
    in.Policy.Direct.push_back(p);
  }
  in.NodeEndpoints = {Endpoint{A("198.51.100.7"), "udp", 51820, "node", "door-state"}};
  in.Bootstrap = {Endpoint{A("192.0.2.1"), "tcp", 443, "bootstrap", "embedded-bootstrap"}};
  // The node permit depends on this id: the same packet is blocked in the table, where it carries
  // none, and permitted further down once it carries these bytes.
  in.ServiceAppID = {9, 9};
  auto s = Compile(in);
  // Stops the test here on a compile error, since the lines below dereference the result.
  ASSERT_THAT(s, IsOk());

  auto pk = [](const char* remote, uint8_t proto, uint16_t port) { return Out(remote, proto, port); };
  struct Row {
    const char* name;
    Packet p;
    std::string want;
  } rows[] = {
      {"public web", pk("203.0.113.5", 6, 443), "block by block-all/ALE_AUTH_CONNECT_V4 at ALE_AUTH_CONNECT_V4"},
      {"bootstrap door", pk("192.0.2.1", 6, 443),
       "permit by permit/bootstrap/v4/192.0.2.1/tcp/443/ALE_AUTH_CONNECT_V4 at ALE_AUTH_CONNECT_V4"},
      {"door on another port", pk("192.0.2.1", 6, 80), "block by block-all/ALE_AUTH_CONNECT_V4 at ALE_AUTH_CONNECT_V4"},
      {"node without our application", pk("198.51.100.7", 17, 51820),
       "block by block-all/ALE_AUTH_CONNECT_V4 at ALE_AUTH_CONNECT_V4"},
      {"direct prefix", pk("77.88.1.1", 6, 443),
       "permit by permit/ru-direct/77.88.0.0/18/ALE_AUTH_CONNECT_V4 at ALE_AUTH_CONNECT_V4"},
      {"v6 public", pk("2001:db8::9", 6, 443), "block by block-all/ALE_AUTH_CONNECT_V6 at ALE_AUTH_CONNECT_V6"},
  };
  for (const Row& r : rows) EXPECT_EQ(Classify(*s, r.p).String(), r.want) << r.name;

  Packet node = pk("198.51.100.7", 17, 51820);
  node.AppID = {9, 9};
  EXPECT_EQ(Classify(*s, node).RuleID, "permit/node/v4/198.51.100.7/udp/51820/ALE_AUTH_CONNECT_V4");
  // Only the direction changes, so the packet moves from the connect layer to the accept layer and
  // must find the node's permit there too.
  node.Dir = kIn;
  EXPECT_EQ(Classify(*s, node).RuleID, "permit/node/v4/198.51.100.7/udp/51820/ALE_AUTH_RECV_ACCEPT_V4");
  // The table shows this address blocked outside the tunnel. Here the interface equals the
  // intent's TunnelLUID, and that is what lets it through.
  Packet tunnel = pk("203.0.113.5", 17, 53);
  tunnel.Interface = 0x1000;
  EXPECT_EQ(Classify(*s, tunnel).RuleID, "permit/tunnel/0x1000/ALE_AUTH_CONNECT_V4");
  Packet loop = pk("127.0.0.1", 6, 53);
  loop.Loopback = true;
  EXPECT_EQ(Classify(*s, loop).RuleID, "permit/loopback/ALE_AUTH_CONNECT_V4");
  Packet dhcp = pk("255.255.255.255", 17, 67);
  // A DHCP client sends from port 68 to the server's port 67, here to the broadcast address
  // because it has no lease yet.
  dhcp.LocalPort = 68;
  EXPECT_EQ(Classify(*s, dhcp).RuleID, "permit/dhcp/v4/ALE_AUTH_CONNECT_V4");
  // Protocol 58 is ICMPv6 and type 134 a router advertisement, which reaches a host from a
  // link-local address. That address also selects the IPv6 layer; the port has no meaning here.
  Packet ra = pk("fe80::1", 58, 0);
  ra.Dir = kIn;
  ra.ICMPType = 134;
  EXPECT_EQ(Classify(*s, ra).RuleID, "permit/ndp/134-router-advertisement/ALE_AUTH_RECV_ACCEPT_V6");
}

}  // namespace reconcile_test
}  // namespace numir::windowswfp
