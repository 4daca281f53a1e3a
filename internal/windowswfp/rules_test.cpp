/*
 * Exercises the firewall rule model as plain data, without calling the filtering platform. Small
 * builders make prefixes, conditions and rules, and the tests compare rendered text, keys and
 * error messages with literal expectations. The order follows the data: layers and fields, then
 * conditions, then single rules and their validation, then finalising a list into a set, and last
 * the queries on a finished set. Later tests lean on the sorted order that finalising gives,
 * because they address rules by index.
 */
#include "internal/windowswfp/rules.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::windowswfp {
namespace rules_test {

using base::testing::IsOk;

base::IPPrefix P(const char* s) { return *base::ParsePrefix(s); }
Cond Addr(Field f, const char* p) { return Cond{f, kEq, 0, P(p), {}}; }
// Takes a field and a match without checking that they belong together, so tests can build pairs
// that Validate must refuse, such as flags with eq.
Cond Num(Field f, uint64_t n, Match m = kEq) { return Cond{f, m, n, {}, {}}; }
Cond Blob(std::vector<uint8_t> b, Match m = kEq) { return Cond{kAppID, m, 0, {}, std::move(b)}; }

// The defaults give an unconditional permit with the reason "lab", which passes Validate on layers
// 0 to 7. A test then spells out just the part it is about.
Rule R(std::string id, Layer l, uint64_t w, Conds c = {}, Action a = kPermit,
       std::string reason = "lab") {
  return Rule{std::move(id), std::move(reason), l, a, w, std::move(c)};
}

// Success becomes a visible "<ok>", so a rule that passes where a failure was expected shows up as
// a text mismatch, and error() is not read on a status that holds none.
std::string ErrText(const base::Status& s) { return s ? std::string("<ok>") : s.error().message(); }

// Rows 8 and 255 are the first number past the table and the largest a uint8_t holds. Both must
// give the zero row: empty name, v4, outbound, not boot-time.
TEST(LayerTest, TableAndOutOfRange) {
  struct Row {
    uint8_t n;
    const char* name;
    bool v6;
    Direction dir;
    bool boot;
  } rows[] = {
      {0, "ALE_AUTH_CONNECT_V4", false, kOut, false},
      {1, "ALE_AUTH_CONNECT_V6", true, kOut, false},
      {2, "ALE_AUTH_RECV_ACCEPT_V4", false, kIn, false},
      {3, "ALE_AUTH_RECV_ACCEPT_V6", true, kIn, false},
      {4, "OUTBOUND_TRANSPORT_V4", false, kOut, true},
      {5, "OUTBOUND_TRANSPORT_V6", true, kOut, true},
      {6, "INBOUND_TRANSPORT_V4", false, kIn, true},
      {7, "INBOUND_TRANSPORT_V6", true, kIn, true},
      {8, "", false, kOut, false},
      {255, "", false, kOut, false},
  };
  for (const Row& r : rows) {
    Layer l{r.n};
    EXPECT_EQ(l.String(), r.name) << int(r.n);
    EXPECT_EQ(l.V6(), r.v6) << int(r.n);
    EXPECT_EQ(l.Dir(), r.dir) << int(r.n);
    EXPECT_EQ(l.Info().BootTime, r.boot) << int(r.n);
    // The expected value is itself a condition: the key must be zero for 8 and 255 and non-zero
    // for 0 to 7.
    EXPECT_EQ(l.Info().Key.IsZero(), r.n >= 8) << int(r.n);
    EXPECT_EQ(l.Info().Why.empty(), r.n >= 8) << int(r.n);
  }
  // Eight distinct keys.
  for (uint8_t a = 0; a < 8; ++a) {
    // Starting b at a + 1 visits 28 unordered pairs and skips comparing a layer with itself.
    for (uint8_t b = a + 1; b < 8; ++b) EXPECT_NE(Layer{a}.Info().Key, Layer{b}.Info().Key);
  }
  // Distinctness would still hold if two keys were swapped, so one key is also pinned to its
  // literal text.
  EXPECT_EQ(Layer{0}.Info().Key.String(), "c38d57d1-05a7-4c33-904f-7fbceee60e82");
  EXPECT_TRUE(Layer{4}.Info().Why.starts_with("BOOT GUARD ONLY: the pre-BFE window has no ALE"));
  ASSERT_EQ(std::size(aleLayers), 4u);
  // The array order equals the layer numbers. Code that walks aleLayers therefore meets the layers
  // in the order in which finalise sorts them.
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(aleLayers[i].v, i);
}

TEST(FieldTest, TextsKeysAndSmallEnums) {
  const char* texts[] = {"remote-address", "local-address", "protocol",  "remote-port", "local-port",
                         "local-interface", "icmp-type",   "flags",     "app-id"};
  for (uint8_t i = 0; i < 9; ++i) {
    EXPECT_EQ(Field{i}.String(), texts[i]);
    EXPECT_FALSE(Field{i}.Key().IsZero()) << texts[i];
  }
  EXPECT_EQ(Field{9}.String(), "");
  EXPECT_TRUE(Field{9}.Key().IsZero());
  // icmp-type is the platform's local-port field; every other pair differs.
  EXPECT_EQ(kICMPType.Key(), kLocalPort.Key());
  for (uint8_t a = 0; a < 9; ++a) {
    for (uint8_t b = a + 1; b < 9; ++b) {
      // Local port is 4 and icmp-type is 6. Since b is larger than a, the pair comes up once, in
      // this order, and needs no mirrored test.
      if (a == 4 && b == 6) continue;
      EXPECT_NE(Field{a}.Key(), Field{b}.Key()) << texts[a] << " " << texts[b];
    }
  }
  EXPECT_EQ(kEq.String(), "eq");
  EXPECT_EQ(kFlagsAllSet.String(), "flags-all-set");
  // A number without a name takes the text of value 0. An unknown action thus prints as block, not
  // as permit.
  EXPECT_EQ(Match{7}.String(), "eq");
  EXPECT_EQ(kBlock.String(), "block");
  EXPECT_EQ(kPermit.String(), "permit");
  EXPECT_EQ(Action{2}.String(), "block");
  EXPECT_EQ(kOut.String(), "out");
  EXPECT_EQ(kIn.String(), "in");
  EXPECT_EQ(Direction{9}.String(), "out");
}

TEST(CondTest, Texts) {
  std::vector<uint8_t> app = {'\\', 'd', 'e', 'v', 'i', 'c', 'e'};
  auto d = base::Sha256(base::ByteView(app.data(), app.size()));
  // Six digest bytes make twelve hexadecimal digits. The fingerprint is computed here from the
  // blob, so the expected text does not depend on the code under test.
  std::string fp = base::HexEncode(std::span<const uint8_t>(d.data(), 6));
  struct Row {
    Cond c;
    std::string want;
  } rows[] = {
      {Addr(kRemoteAddress, "192.0.2.0/24"), "remote-address eq 192.0.2.0/24"},
      {Addr(kLocalAddress, "2001:db8:0:0::/32"), "local-address eq 2001:db8::/32"},
      {Cond{kRemoteAddress, kEq, 0, {}, {}}, "remote-address eq invalid Prefix"},
      {Num(kFlags, 1, kFlagsAllSet), "flags flags-all-set 0x1"},
      {Num(kFlags, 0xabc, kFlagsAllSet), "flags flags-all-set 0xabc"},
      {Blob(app), "app-id eq blob:" + fp},
      {Num(kProtocol, 17), "protocol eq 17"},
      {Num(kLocalInterface, 0xffffffffffffffffull), "local-interface eq 18446744073709551615"},
      {Num(Field{42}, 5), " eq 5"},
  };
  // The field picks the form of the value: addresses print the prefix, flags print hexadecimal,
  // app-id prints a digest fingerprint, and the others print decimal. The largest 64-bit interface
  // number must come out as 18446744073709551615, which a signed conversion would turn into -1.
  // Field 42 has no name, so its text starts with a space.
  for (const Row& r : rows) EXPECT_EQ(r.c.String(), r.want);
  EXPECT_EQ(fp.size(), 12u);
}

TEST(RuleTest, TextNameAndKey) {
  Rule block = R("block-all/ALE_AUTH_CONNECT_V4", kAleAuthConnectV4, 1, {}, kBlock, "block-all");
  EXPECT_EQ(block.String(), "ALE_AUTH_CONNECT_V4 block block-all w=1 {} #block-all/ALE_AUTH_CONNECT_V4");
  EXPECT_EQ(block.DisplayName(), "NUMIR block-all block [block-all/ALE_AUTH_CONNECT_V4]");
  EXPECT_EQ(block.FilterKey(), DeriveGUID("filter:block-all/ALE_AUTH_CONNECT_V4"));

  Rule two = R("x", kAleAuthConnectV6, 4000,
               {Num(kProtocol, 6), Addr(kRemoteAddress, "2001:db8::1/128")});
  EXPECT_EQ(two.String(),
            "ALE_AUTH_CONNECT_V6 permit lab w=4000 {protocol eq 6 AND remote-address eq "
            "2001:db8::1/128} #x");

  // The key follows the ID alone: a new text under the same ID keeps it.
  Rule changed = two;
  changed.Weight = 4001;
  changed.Conds = Conds{Num(kProtocol, 17)};
  // Shows that the edit did alter the rule's text; otherwise the equal keys below would prove
  // nothing.
  EXPECT_NE(changed.String(), two.String());
  EXPECT_EQ(changed.FilterKey(), two.FilterKey());
}

// One row per step of the check; each row also breaks every later step, so a check moved
// behind a later one reports the later text and fails the row.
TEST(RuleTest, ValidateStepsInOrder) {
  // For example, 2001:db8::1/32 on a v4 layer has the wrong family and also carries host bits, and
  // the family message must win. Likewise local-port 68 with icmp-type 3 fails on the shared key
  // before the wrong match on icmp-type is looked at.
  struct Row {
    const char* name;
    Rule rule;
    std::string want;
  } rows[] = {
      {"no id", Rule{"", "", Layer{9}, kPermit, 1, {Num(kFlags, 1, kEq)}},
       "windowswfp: a rule carries no ID"},
      {"no reason", Rule{"r", "", Layer{9}, kPermit, 1, {Num(kFlags, 1, kEq)}},
       "windowswfp: rule r carries no reason"},
      {"layer", Rule{"r", "x", Layer{8}, kPermit, 1, {Num(kFlags, 1, kEq)}},
       "windowswfp: rule r names layer 8, which does not exist"},
      {"shared key before the field's own test",
       R("r", kAleAuthConnectV4, 1, {Num(kLocalPort, 68), Num(kICMPType, 3, kFlagsAllSet)}),
       "windowswfp: rule r conditions local-port and icmp-type share one WFP field key; WFP OR-s "
       "conditions on one field, so this rule would widen instead of narrow"},
      {"two unknown fields share the zero key",
       R("r", kAleAuthConnectV4, 1, {Num(Field{20}, 1), Num(Field{21}, 1, kFlagsAllSet)}),
       "windowswfp: rule r conditions  and  share one WFP field key; WFP OR-s conditions on one "
       "field, so this rule would widen instead of narrow"},
      {"invalid prefix", R("r", kAleAuthConnectV4, 1, {Cond{kLocalAddress, kEq, 0, {}, {}}}),
       "windowswfp: rule r has an invalid local-address prefix"},
      {"family before masking", R("r", kAleAuthConnectV4, 1, {Addr(kRemoteAddress, "2001:db8::1/32")}),
       "windowswfp: rule r puts a v6 prefix 2001:db8::1/32 at ALE_AUTH_CONNECT_V4"},
      {"v4 prefix on a v6 layer", R("r", kAleAuthRecvAcceptV6, 1, {Addr(kRemoteAddress, "10.0.0.0/8")}),
       "windowswfp: rule r puts a v4 prefix 10.0.0.0/8 at ALE_AUTH_RECV_ACCEPT_V6"},
      {"mapped prefix counts as v6", R("r", kAleAuthConnectV4, 1, {Addr(kRemoteAddress, "::ffff:10.0.0.0/104")}),
       "windowswfp: rule r puts a v6 prefix ::ffff:10.0.0.0/104 at ALE_AUTH_CONNECT_V4"},
      {"unmasked", R("r", kAleAuthConnectV4, 1, {Addr(kRemoteAddress, "10.1.2.3/8")}),
       "windowswfp: rule r carries an unmasked prefix 10.1.2.3/8"},
      {"flags with eq", R("r", kAleAuthConnectV4, 1, {Num(kFlags, 1, kEq)}),
       "windowswfp: rule r matches flags with eq"},
      {"empty app id", R("r", kAleAuthConnectV4, 1, {Blob({}, kFlagsAllSet)}),
       "windowswfp: rule r has an empty application id"},
      {"other field with flags-all-set", R("r", kAleAuthConnectV4, 1, {Num(kRemotePort, 53, kFlagsAllSet)}),
       "windowswfp: rule r matches remote-port with flags-all-set"},
      {"unknown field with another match", R("r", kAleAuthConnectV4, 1, {Num(Field{30}, 1, Match{5})}),
       "windowswfp: rule r matches  with eq"},
      {"conditions in order", R("r", kAleAuthConnectV4, 1, {Num(kFlags, 1, kEq), Addr(kRemoteAddress, "10.1.2.3/8")}),
       "windowswfp: rule r matches flags with eq"},
  };
  // The whole message is compared, including the double spaces left where an unknown field has an
  // empty name.
  for (const Row& r : rows) EXPECT_EQ(ErrText(r.rule.Validate()), r.want) << r.name;
}

TEST(RuleTest, ValidatePasses) {
  // The ID doubles as the row's label. One unknown field passes, since its zero key is shared with
  // no other condition; two of them are refused in the test above. The "all fields" row leaves out
  // local-port because icmp-type already uses that key.
  Rule rows[] = {
      R("boot", kOutboundTransportV4, 1),
      R("boot6", kInboundTransportV6, 1, {Num(kProtocol, 17)}),
      // The engine refuses to render it later; the model lets it stand.
      R("unknown field", kAleAuthConnectV4, 1, {Num(Field{12}, 1)}),
      R("app either match", kAleAuthConnectV4, 1, {Blob({1}, kFlagsAllSet)}),
      R("all fields", kAleAuthConnectV6, 1,
        {Addr(kRemoteAddress, "2001:db8::/32"), Addr(kLocalAddress, "fe80::/10"), Num(kProtocol, 58),
         Num(kRemotePort, 1), Num(kICMPType, 135), Num(kLocalInterface, 7),
         Num(kFlags, 1, kFlagsAllSet), Blob({1, 2})}),
  };
  for (const Rule& r : rows) EXPECT_THAT(r.Validate(), IsOk()) << r.ID;
}

TEST(FinaliseTest, ArbitrationOrderAndRepeatedIDs) {
  std::vector<Rule> in = {
      R("b", kAleAuthConnectV4, 10),
      R("dup", kAleAuthRecvAcceptV4, 1, {}, kBlock),  // generated first, but on a later layer
      R("a", kAleAuthConnectV4, 10),
      R("w", kAleAuthConnectV6, 5000),
      R("dup", kAleAuthConnectV4, 2, {}, kPermit),
      R("hi", kAleAuthConnectV4, 0x8000000000000000ull),  // above INT64_MAX: unsigned order
      R("same", kAleAuthConnectV6, 4000, {}, kBlock),
      R("same", kAleAuthConnectV6, 5000, {}, kPermit),
      R("B", kAleAuthConnectV4, 10),
  };
  // Two fields are filled in so that the comparison at the end would notice metadata that was
  // dropped or reset.
  SetMeta meta;
  meta.State = "protecting";
  meta.PolicyMode = "m";
  auto s = finalise(in, meta);
  ASSERT_THAT(s, IsOk());
  std::vector<std::string> got;
  // The layer number is added to the ID so that the list shows which copy of a repeated ID
  // survived.
  for (const Rule& r : s->Rules) got.push_back(r.ID + "@" + std::to_string(r.Layer.v));
  // Nine rules go in and seven come out. Layer 0 comes first, by falling weight: hi, then the
  // three of weight 10 in byte order, where "B" precedes "a", then dup with weight 2. On layer 1,
  // same and w tie at 5000 and the ID decides. The dup on layer 2 and the same of weight 4000 sort
  // later than their namesakes and are dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"hi@0", "B@0", "a@0", "b@0", "dup@0", "same@1", "w@1"}));
  EXPECT_EQ(s->Rules[4].Action, kPermit);  // the lower layer's "dup" stayed
  EXPECT_EQ(s->Rules[5].Weight, 5000u);    // the heavier "same" stayed
  EXPECT_EQ(s->Meta, meta);
}

TEST(FinaliseTest, FirstFailureEndsWithNoSet) {
  // The failing rule sorts after a valid one and before another invalid one.
  std::vector<Rule> in = {R("z", kAleAuthConnectV4, 1, {Num(kFlags, 1, kEq)}),
                          R("ok", kAleAuthConnectV4, 9),
                          R("y", kAleAuthConnectV4, 5, {Addr(kRemoteAddress, "10.1.0.0/8")})};
  // Sorted by weight the order is ok (9), y (5), z (1). The error therefore names y, although z
  // comes first in the input.
  auto s = finalise(in, SetMeta{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "windowswfp: rule y carries an unmasked prefix 10.1.0.0/8");
  // A repeated ID is validated before it is dropped.
  auto d = finalise({R("x", kAleAuthConnectV4, 9), R("x", kAleAuthConnectV4, 1, {Num(kFlags, 1, kEq)})},
                    SetMeta{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "windowswfp: rule x matches flags with eq");
}

TEST(FinaliseTest, CollidingKeysRefused) {
  GUID fixed = DeriveGUID("collide");
  // Gives the same key to each rule except "free", forcing a collision that real IDs would not
  // produce in practice.
  auto key = [&](const Rule& r) { return r.ID == "free" ? r.FilterKey() : fixed; };
  auto s = finaliseWithKeys(
      {R("second", kAleAuthConnectV4, 1), R("free", kAleAuthConnectV4, 5), R("first", kAleAuthConnectV4, 9)},
      SetMeta{}, key);
  ASSERT_FALSE(s.has_value());
  // The message names the rules in sorted order, weight 9 before weight 1, not in input order.
  // "free" sorts between them, so comparing neighbours alone would miss the collision.
  EXPECT_EQ(s.error().message(), "windowswfp: rules first and second derive the same filter key " +
                                     fixed.String());
  // A repeated ID is dropped before its key is looked at.
  EXPECT_THAT(finaliseWithKeys({R("same", kAleAuthConnectV4, 9), R("same", kAleAuthConnectV6, 1)},
                               SetMeta{}, [&](const Rule&) { return fixed; }),
              IsOk());
}

// Builds a small set that protects: one unconditional block per ALE layer. The layer name keeps
// the IDs distinct, since repeated IDs would be dropped. After sorting, Rules[i] sits on layer i,
// and the tests below index on that.
Set FourBlocks() {
  std::vector<Rule> r;
  for (Layer l : aleLayers) r.push_back(R("block-all/" + l.String(), l, 1, {}, kBlock, "block-all"));
  return *finalise(r, SetMeta{});
}

TEST(SetTest, EmptySetTextDigestAndKeys) {
  Set empty;
  EXPECT_EQ(empty.String(), "");
  EXPECT_EQ(empty.Digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Without rules no ALE layer has its block-all, so an empty set does not count as protecting.
  EXPECT_FALSE(empty.Protects());
  EXPECT_TRUE(empty.Keys().empty());

  Set s = FourBlocks();
  std::string text = s.String();
  // The + 1 keeps the line feed in the compared piece, so the test also covers the end of the
  // rule's line.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "ALE_AUTH_CONNECT_V4 block block-all w=1 {} #block-all/ALE_AUTH_CONNECT_V4\n");
  auto d = base::Sha256(std::string_view(text));
  // Hashes the rendered text separately, which ties the digest to exactly the bytes String()
  // returns.
  EXPECT_EQ(s.Digest(), base::HexEncode(std::span<const uint8_t>(d.data(), d.size())));
  ASSERT_EQ(s.Keys().size(), 4u);
  // Keys come in rule order, so a key can be matched to its rule by index.
  EXPECT_EQ(s.Keys()[3], s.Rules[3].FilterKey());
  // Meta has no part in the digest.
  Set other = s;
  other.Meta.State = "connected";
  other.Meta.TunnelLUID = 5;
  EXPECT_EQ(other.Digest(), s.Digest());
}

TEST(SetTest, Protects) {
  Set four = FourBlocks();
  EXPECT_TRUE(four.Protects());

  // Works on a fresh copy of the four blocks, so one change cannot leak into the next check.
  auto with = [&](auto change) {
    Set s = four;
    change(s);
    return s.Protects();
  };
  // Weights and other rules do not matter.
  EXPECT_TRUE(with([](Set& s) { s.Rules[0].Weight = 9; }));
  EXPECT_TRUE(with([](Set& s) { s.Rules.push_back(R("p", kAleAuthConnectV4, 7000)); }));
  // The four blocks are still in place here; the scoped mark alone is enough to withdraw the
  // claim.
  EXPECT_FALSE(with([](Set& s) { s.Meta.Scoped = true; }));
  // A block limited to protocol 6 lets other protocols past it, so it does not count as the
  // layer's block-all.
  EXPECT_FALSE(with([](Set& s) { s.Rules[2].Conds = Conds{Num(kProtocol, 6)}; }));
  EXPECT_FALSE(with([](Set& s) { s.Rules[1].Action = kPermit; }));
  // The rule still blocks unconditionally and keeps its ID. The reason text is what marks it as
  // the block-all.
  EXPECT_FALSE(with([](Set& s) { s.Rules[3].Reason = "lab"; }));
  EXPECT_FALSE(with([](Set& s) { s.Rules.erase(s.Rules.begin() + 1); }));
  // A block-all on a boot-time layer stands in for no ALE layer.
  EXPECT_FALSE(with([](Set& s) { s.Rules[3].Layer = kInboundTransportV6; }));
  // Two on one layer and none on another.
  EXPECT_FALSE(with([](Set& s) { s.Rules[3].Layer = kAleAuthConnectV4; }));
}

TEST(SetTest, WithoutDefaultDeny) {
  Set s = FourBlocks();
  s.Rules.insert(s.Rules.begin() + 1, R("permit/x", kAleAuthConnectV4, 7000));
  // Carries the block-all reason but is a conditional permit. It is still removed, so neither the
  // action nor the conditions keep such a rule in.
  s.Rules.push_back(R("block-all/odd", kAleAuthConnectV6, 3, {Num(kProtocol, 6)}, kPermit, "block-all"));
  // The opposite case: an unconditional block with another reason, which stays.
  s.Rules.push_back(R("lab/y", kAleAuthRecvAcceptV6, 2, {}, kBlock));
  Set w = s.WithoutDefaultDeny();
  // Of seven rules, the four blocks and the odd one go. The two that remain keep their relative
  // order.
  ASSERT_EQ(w.Rules.size(), 2u);
  EXPECT_EQ(w.Rules[0].ID, "permit/x");
  EXPECT_EQ(w.Rules[1].ID, "lab/y");
  EXPECT_TRUE(w.Meta.Scoped);
  // The result is a separate set; marking it scoped must leave the source as it was.
  EXPECT_FALSE(s.Meta.Scoped);
  EXPECT_FALSE(w.Protects());
}

TEST(SetTest, ShortDigest) {
  EXPECT_EQ(shortDigest("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
            "e3b0c44298fc");
  EXPECT_EQ(shortDigest("0123456789ab"), "0123456789ab");
  // Thirteen characters lose the last one; twelve or fewer come back whole, without padding.
  EXPECT_EQ(shortDigest("0123456789abc"), "0123456789ab");
  EXPECT_EQ(shortDigest("abc"), "abc");
  EXPECT_EQ(shortDigest(""), "");
}

TEST(CondsTest, SharedListsAreOneObject) {
  Conds a{Num(kProtocol, 17)};
  // Copying a Conds copies the shared pointer, so both names refer to one list.
  Conds b = a;
  Conds c{Num(kProtocol, 17)};
  EXPECT_TRUE(a.SharesWith(b));
  EXPECT_FALSE(a.SharesWith(c));
  // Equality looks at the contents, so separately built lists with the same condition are equal
  // although they do not share.
  EXPECT_EQ(a, c);
  // Two default lists hold null pointers, which compare equal. SharesWith tests for null first, so
  // having no list does not count as sharing one.
  EXPECT_FALSE(Conds{}.SharesWith(Conds{}));
  EXPECT_TRUE(Conds{}.empty());
}

}  // namespace rules_test
}  // namespace numir::windowswfp
