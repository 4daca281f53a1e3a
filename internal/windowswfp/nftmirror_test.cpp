/*
 * Pins the nftables text that NftMirror renders from fake filters, and the platform's commit hook
 * that hands out such filter sets. Small helpers build conditions and filters from plain values,
 * and Names() gives fixed answers to the interface and program lookups, so expected rules can be
 * written out literally. Three tests search the rendered text: for single rules, for order across
 * and within sublayers, and for neighbours merged into one rule. The last drives the C-style API
 * through transactions and looks only at the set sizes the hook receives.
 */
#include "internal/windowswfp/fakefwp/nftmirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/windowswfp/rules.h"
#include "internal/windowswfp/wfp_guids.h"

namespace numir::windowswfp {
namespace nftmirror_test {

using fakefwp::FakeCond;
using fakefwp::FakeFilter;
using fakefwp::FakeSubLayer;
using ::testing::HasSubstr;
using ::testing::Not;

FakeCond V4(const GUID& field, uint32_t addr, uint32_t mask) {
  FakeCond c;
  c.Field = field;
  c.Type = abi::FWP_V4_ADDR_MASK;
  c.Num = addr;
  c.Mask = mask;
  return c;
}
// Carries protocols, ports, flags and interface LUIDs alike. The LUIDs need the 64 bits:
// 0x35000008000000 does not fit in 32.
FakeCond Num(const GUID& field, uint64_t n) {
  FakeCond c;
  c.Field = field;
  c.Num = n;
  return c;
}
FakeCond App(std::vector<uint8_t> blob) {
  FakeCond c;
  c.Field = keys::kCondAleAppID;
  c.Blob = std::move(blob);
  return c;
}
// The filter's key is not set, so the tests tell filters apart by name, which the mirror writes
// into each rule's comment. With flags left at 0 a permit is a plain one and is expected as
// "return"; with the clear-action-right flag it is expected as "accept".
FakeFilter Filter(std::string name, const GUID& layer, const GUID& sub, uint64_t weight, uint32_t action,
                  std::vector<FakeCond> conds, uint32_t flags = 0) {
  FakeFilter f;
  f.Name = std::move(name);
  f.Layer = layer;
  f.SubLayer = sub;
  f.Weight = weight;
  f.Action = action;
  f.Conds = std::move(conds);
  f.Flags = flags;
  return f;
}

// Fixed lookups in place of the machine's own. An unknown interface is an empty name, but an
// unknown program has to be nullopt, because 0 is a real user id and is the answer for the blob
// {1, 2, 3}.
fakefwp::NftNames Names() {
  fakefwp::NftNames n;
  n.ifname = [](uint64_t luid) { return luid == 0x35000008000000 ? std::string("NUMIR") : std::string(); };
  n.uid = [](const std::vector<uint8_t>& app) -> std::optional<uint32_t> {
    if (app == std::vector<uint8_t>{1, 2, 3}) return 0u;
    return std::nullopt;
  };
  return n;
}

// Each condition field becomes the expression of its direction; what this machine cannot
// match (an unknown interface, another program, a flag other than loopback) leaves the rule
// out rather than widening it.
TEST(NftMirror, ConditionsBecomeTheExpressionsOfTheirDirection) {
  const GUID sub = DeriveGUID("t: sub");
  struct Case {
    const char* name;
    FakeFilter f;
    const char* want;  // the rule's match; empty: the rule never matches here
  };
  // The layer decides the direction: a remote address is daddr on connect and saddr on receive,
  // and a remote port is dport or sport likewise. Two conditions on one field are alternatives, so
  // ports 53 and 443 become one set. Under protocol 1 the local-port field holds the ICMP type,
  // hence "icmp type 8". The last case uses the known program, yet is left out because its layer
  // is inbound.
  const Case cases[] = {
      {"node out", Filter("node", keys::kLayerAleAuthConnectV4, sub, 5, abi::FWP_ACTION_PERMIT,
                          {V4(keys::kCondIPRemoteAddress, 0x0A5A0202, 0xFFFFFFFF), Num(keys::kCondIPProtocol, 17),
                           Num(keys::kCondIPRemotePort, 51821), App({1, 2, 3})}),
       "meta nfproto ipv4 ip daddr 10.90.2.2/32 meta l4proto 17 th dport 51821 meta skuid 0 counter return"},
      {"node in", Filter("node in", keys::kLayerAleAuthRecvAcceptV4, sub, 5, abi::FWP_ACTION_PERMIT,
                         {V4(keys::kCondIPRemoteAddress, 0x0A5A0200, 0xFFFFFF00), Num(keys::kCondIPRemotePort, 53),
                          Num(keys::kCondIPRemotePort, 443)}),
       "meta nfproto ipv4 ip saddr 10.90.2.0/24 th sport { 443, 53 } counter return"},
      {"tunnel", Filter("tunnel", keys::kLayerAleAuthConnectV6, sub, 5, abi::FWP_ACTION_PERMIT,
                        {Num(keys::kCondIPLocalInterface, 0x35000008000000)}, abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT),
       "meta nfproto ipv6 oifname \"NUMIR\" counter accept"},
      {"icmp type", Filter("icmp", keys::kLayerOutboundTransportV4, sub, 5, abi::FWP_ACTION_BLOCK,
                           {Num(keys::kCondIPProtocol, 1), Num(keys::kCondIPLocalPort, 8)}),
       "meta nfproto ipv4 meta l4proto 1 icmp type 8 counter drop"},
      {"loopback", Filter("loopback", keys::kLayerAleAuthRecvAcceptV4, sub, 5, abi::FWP_ACTION_PERMIT,
                          {Num(keys::kCondFlags, kFlagIsLoopback)}),
       "meta nfproto ipv4 iifname \"lo\" counter return"},
      {"gone adapter", Filter("gone", keys::kLayerAleAuthConnectV4, sub, 5, abi::FWP_ACTION_PERMIT,
                              {Num(keys::kCondIPLocalInterface, 0x35000009000000)}),
       ""},
      {"another program", Filter("other", keys::kLayerAleAuthConnectV4, sub, 5, abi::FWP_ACTION_PERMIT, {App({9})}), ""},
      {"an app id inbound", Filter("app in", keys::kLayerAleAuthRecvAcceptV4, sub, 5, abi::FWP_ACTION_PERMIT,
                                   {App({1, 2, 3})}),
       ""},
  };
  for (const auto& c : cases) {
    // Each filter is rendered alone and with no sublayers listed, so a rule must appear even when
    // its sublayer is not described.
    std::string out = fakefwp::NftMirror({c.f}, {}, Names());
    if (std::string(c.want).empty()) {
      // A filter that is left out must still be named in a remark, and the second check makes sure
      // no live rule carries its name.
      EXPECT_THAT(out, HasSubstr("# never matches on this machine: \"" + c.f.Name + "\"")) << c.name;
      EXPECT_THAT(out, Not(HasSubstr("comment \"" + c.f.Name + "\""))) << c.name;
    } else {
      // The wanted text runs unbroken from the match through the verdict to the end of the line,
      // so an extra expression or a changed verdict fails the case.
      EXPECT_THAT(out, HasSubstr(std::string(c.want) + " comment \"" + c.f.Name + "\"\n")) << c.name << "\n" << out;
    }
  }
}

// The classifier's order: sublayers by weight, then filters by weight with a block first at
// equal weight; a plain permit hands on to the next sublayer, so a block below still drops.
TEST(NftMirror, RulesFollowTheClassifiersOrder) {
  const GUID high = DeriveGUID("t: high"), low = DeriveGUID("t: low");
  // Listed lightest first, so that out_0 can be the heavy sublayer only if the mirror sorts by
  // Weight.
  std::vector<FakeSubLayer> subs(2);
  subs[0].Key = low;
  subs[0].Weight = 1;
  subs[1].Key = high;
  subs[1].Weight = 9;
  const auto any = V4(keys::kCondIPRemoteAddress, 0, 0);
  // Shuffled on purpose: the expected outbound order is weight 7, then the block and the permit of
  // weight 3, then the lighter sublayer's block.
  std::vector<FakeFilter> fs = {
      Filter("block all", keys::kLayerAleAuthConnectV4, low, 1, abi::FWP_ACTION_BLOCK, {any}),
      Filter("permit doors", keys::kLayerAleAuthConnectV4, high, 3, abi::FWP_ACTION_PERMIT, {any}),
      Filter("block same weight", keys::kLayerAleAuthConnectV4, high, 3, abi::FWP_ACTION_BLOCK, {any}),
      Filter("permit heavier", keys::kLayerAleAuthConnectV4, high, 7, abi::FWP_ACTION_PERMIT, {any}),
      Filter("inbound", keys::kLayerAleAuthRecvAcceptV4, low, 1, abi::FWP_ACTION_BLOCK, {any}),
  };
  std::string out = fakefwp::NftMirror(fs, subs, Names());
  // find gives npos, the largest size_t, for absent text, so an EXPECT_LT whose left-hand string
  // is missing fails.
  auto at = [&](const std::string& s) { return out.find(s); };
  ASSERT_NE(at("chain out_0 {"), std::string::npos) << out;
  // The jumps fix the order in which sublayers judge a packet. A "return" in out_0 goes back to
  // the calling chain, which then jumps to out_1, where "block all" drops the packet.
  EXPECT_LT(at("jump out_0"), at("jump out_1"));
  // out_0 is the heavier sublayer.
  EXPECT_LT(at("chain out_0 {"), at("\"permit heavier\""));
  EXPECT_LT(at("\"permit heavier\""), at("\"block same weight\""));
  // Both have weight 3 and the permit was listed first, so this holds only if the block is moved
  // ahead of it.
  EXPECT_LT(at("\"block same weight\""), at("\"permit doors\""));
  EXPECT_LT(at("\"permit doors\""), at("chain out_1 {"));
  EXPECT_LT(at("chain out_1 {"), at("\"block all\""));
  EXPECT_THAT(out, HasSubstr("ip daddr 0.0.0.0/0 counter return comment \"permit doors\""));
  // Inbound judges only what is not part of a connection already made.
  EXPECT_LT(at("ct state established,related accept"), at("jump in_0"));
  // The base chain accepts what no rule decides, so blocking has to come from the mirrored filters
  // themselves.
  EXPECT_THAT(out, HasSubstr("type filter hook output priority 0; policy accept;"));
  // The table is replaced whole.
  EXPECT_EQ(out.rfind("table inet numir_lab\ndelete table inet numir_lab\ntable inet numir_lab {\n", 0), 0u);
}

// Neighbours that differ only in one address expression share a rule with a set of their
// addresses; a rule of another verdict between them, another expression that differs or
// another field keeps them apart, so the chain decides every packet as it did rule by rule.
TEST(NftMirror, NeighboursDifferingInOneAddressShareARule) {
  const GUID sub = DeriveGUID("t: sub");
  std::vector<FakeSubLayer> subs(1);
  subs[0].Key = sub;
  subs[0].Weight = 1;
  // Makes a permit final, "accept" instead of "return". The last filter omits it to get a
  // different verdict.
  const uint32_t clear = abi::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
  const auto to = [](uint32_t a, uint32_t m) { return V4(keys::kCondIPRemoteAddress, a, m); };
  const auto tcp = Num(keys::kCondIPProtocol, 6), udp = Num(keys::kCondIPProtocol, 17);
  const GUID c4 = keys::kLayerAleAuthConnectV4;
  // Falling weights fix the order of the groups, and equal weights put the candidates for merging
  // side by side. The addresses do not overlap, so each one shows which rule its filter ended up
  // in.
  std::vector<FakeFilter> fs = {
      Filter("direct a", c4, sub, 1000, abi::FWP_ACTION_PERMIT, {to(0x05000000, 0xFF000000)}, clear),
      Filter("direct b", c4, sub, 1000, abi::FWP_ACTION_PERMIT, {to(0x06000000, 0xFF000000)}, clear),
      Filter("direct c", c4, sub, 1000, abi::FWP_ACTION_PERMIT, {to(0x07010000, 0xFFFF0000)}, clear),
      Filter("block between", c4, sub, 900, abi::FWP_ACTION_BLOCK, {to(0x08000000, 0xFF000000)}),
      Filter("direct after", c4, sub, 800, abi::FWP_ACTION_PERMIT, {to(0x09000000, 0xFF000000)}, clear),
      Filter("tcp to 10", c4, sub, 700, abi::FWP_ACTION_PERMIT, {to(0x0A000000, 0xFF000000), tcp}, clear),
      Filter("udp to 11", c4, sub, 700, abi::FWP_ACTION_PERMIT, {to(0x0B000000, 0xFF000000), udp}, clear),
      Filter("udp to 12", c4, sub, 700, abi::FWP_ACTION_PERMIT, {to(0x0C000000, 0xFF000000), udp}, clear),
      Filter("plain permit", c4, sub, 600, abi::FWP_ACTION_PERMIT, {to(0x0D000000, 0xFF000000)}),
  };
  std::string out = fakefwp::NftMirror(fs, subs, Names());
  // Prefixes of different length may share a set, here two /8 and one /16. The comment keeps the
  // first name and counts the rest: three filters give "direct a and 2 more".
  EXPECT_THAT(out, HasSubstr("ip daddr { 5.0.0.0/8, 6.0.0.0/8, 7.1.0.0/16 } counter accept comment \"direct a and 2 more\"\n"))
      << out;
  // This drop keeps "direct after" out of the set above, though that filter differs from it only
  // in address. Merging across a block could let an overlapping address through before the block
  // is reached.
  EXPECT_THAT(out, HasSubstr("ip daddr 8.0.0.0/8 counter drop comment \"block between\"\n"));
  EXPECT_THAT(out, HasSubstr("ip daddr 9.0.0.0/8 counter accept comment \"direct after\"\n"));
  // Another protocol is another expression that differs: the tcp rule stands alone.
  EXPECT_THAT(out, HasSubstr("ip daddr 10.0.0.0/8 meta l4proto 6 counter accept comment \"tcp to 10\"\n"));
  // These two agree on protocol 17 and differ only in address, so they merge. The tcp rule before
  // them differs in address and protocol, and a set of addresses cannot express both.
  EXPECT_THAT(out, HasSubstr("ip daddr { 11.0.0.0/8, 12.0.0.0/8 } meta l4proto 17 counter accept comment \"udp to 11 and 1 more\"\n"));
  // A permit that hands on is another verdict.
  EXPECT_THAT(out, HasSubstr("ip daddr 13.0.0.0/8 counter return comment \"plain permit\"\n"));
}

// The hook sees each committed transaction once, in order, and never an aborted one.
TEST(NftMirror, TheCommitHookSeesCommittedSetsOnly) {
  fakefwp::Platform p;
  std::vector<size_t> seen;
  // Records how many filters the whole set holds at each commit, not how many the commit added.
  p.OnCommit([&](const std::vector<FakeFilter>& fs, const std::vector<FakeSubLayer>&) { seen.push_back(fs.size()); });
  const abi::FwpApi& api = *fakefwp::Platform::Api();
  abi::FWPM_SESSION0 s{};
  void* h = nullptr;
  ASSERT_EQ(api.FwpmEngineOpen0(nullptr, abi::RPC_C_AUTHN_DEFAULT, nullptr, &s, &h), 0u);
  abi::FWPM_SUBLAYER0 sl{};
  sl.subLayerKey = DeriveGUID("t: sub");
  // Added outside an explicit transaction, and seen must still be empty further down, so this call
  // alone must not reach the hook. It comes first because the filters name this sublayer by key.
  ASSERT_EQ(api.FwpmSubLayerAdd0(h, &sl, nullptr), 0u);
  // Returns the API's status so each call site can assert on it. The key is derived from the text,
  // so different texts give separate filters.
  auto add = [&](const char* key) {
    abi::FWPM_FILTER0 f{};
    f.filterKey = DeriveGUID(key);
    f.layerKey = keys::kLayerAleAuthConnectV4;
    f.subLayerKey = sl.subLayerKey;
    f.action.type = abi::FWP_ACTION_BLOCK;
    uint64_t id = 0;
    return api.FwpmFilterAdd0(h, &f, nullptr, &id);
  };
  ASSERT_EQ(api.FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(add("t: one"), 0u);
  EXPECT_TRUE(seen.empty()) << "nothing is committed yet";
  ASSERT_EQ(api.FwpmTransactionCommit0(h), 0u);
  // This transaction adds a filter and is then aborted, so it must neither call the hook nor count
  // in a later set.
  ASSERT_EQ(api.FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(add("t: two"), 0u);
  ASSERT_EQ(api.FwpmTransactionAbort0(h), 0u);
  ASSERT_EQ(api.FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(add("t: three"), 0u);
  ASSERT_EQ(add("t: four"), 0u);
  ASSERT_EQ(api.FwpmTransactionCommit0(h), 0u);
  // The first commit leaves one filter. The second holds "one", "three" and "four", which makes 3:
  // a 2 would mean only additions were passed, a 4 that the aborted "two" had survived.
  EXPECT_EQ(seen, (std::vector<size_t>{1, 3}));
  ASSERT_EQ(api.FwpmEngineClose0(h), 0u);
}

}  // namespace nftmirror_test
}  // namespace numir::windowswfp
