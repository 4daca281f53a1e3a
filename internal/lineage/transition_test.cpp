#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::lineage {
namespace transition_test {

using base::testing::Testdata;

std::string ReadFixture(const std::string& name) { return base::testing::ReadTestdata(name); }

base::Time Ts(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time{};
}

struct FixtureCase {
  std::string name, signer, json, canonical, signingBytes;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("name", &FixtureCase::name), Field("signer", &FixtureCase::signer),
                      Field("json", &FixtureCase::json), Field("canonical", &FixtureCase::canonical),
                      Field("signingBytes", &FixtureCase::signingBytes)};
  }
};
struct InvalidCase {
  std::string base, reasonHex, canonicalHex, signingBytes;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("base", &InvalidCase::base), Field("reasonHex", &InvalidCase::reasonHex),
                      Field("canonicalHex", &InvalidCase::canonicalHex),
                      Field("signingBytes", &InvalidCase::signingBytes)};
  }
};
struct Fixtures {
  std::vector<FixtureCase> transitions;
  InvalidCase invalidUTF8;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("transitions", &Fixtures::transitions), Field("invalidUTF8", &Fixtures::invalidUTF8)};
  }
};

Fixtures Load() {
  auto f = base::json::Decode<Fixtures>(ReadFixture("transitions.json"));
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : Fixtures{};
}

std::string Hex(std::string_view s) { return base::HexEncode(s); }

// The checker the service puts in front of VerifyAny.
Verifier TrustVerifier(const signing::TrustStore& store, base::Time at) {
  return [&store, at](const Transition& t) -> base::Status {
    NUMIR_TRY(std::string bytes, t.SigningBytes());
    std::string sig = t.Signature ? std::string(t.Signature->begin(), t.Signature->end()) : "";
    return store.VerifyAny(bytes, sig, at);
  };
}

TEST(Transition, SigningBytesMatchTheIndependentSigner) {
  Fixtures f = Load();
  ASSERT_EQ(f.transitions.size(), 4u);
  for (const auto& c : f.transitions) {
    auto t = base::json::Decode<Transition>(c.json);
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    auto bytes = t->SigningBytes();
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(bytes->size(), 60u);
    Transition cleared = *t;
    cleared.Signature.reset();
    cleared.SchemaVersion = 1;
    cleared.Kind = std::string(kTransitionKind);
    EXPECT_EQ(Hex(*bytes), c.signingBytes) << c.name << "\nours:   " << *signing::CanonicalJSON(cleared)
                                           << "\ntheirs: " << c.canonical;
    // Signing leaves the rest of the record as it was read.
    ASSERT_TRUE(t->Signature);
    EXPECT_EQ(t->Signature->size(), 64u);
  }
}

TEST(Transition, InvalidUTF8IsWrittenAsReplacementEscapes) {
  Fixtures f = Load();
  const FixtureCase& plain = f.transitions.at(0);
  ASSERT_EQ(plain.name, f.invalidUTF8.base);
  auto t = base::json::Decode<Transition>(plain.json);
  ASSERT_TRUE(t);
  auto reason = base::HexDecode(f.invalidUTF8.reasonHex);
  ASSERT_TRUE(reason);
  t->Reason.assign(reason->begin(), reason->end());
  auto bytes = t->SigningBytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Hex(*bytes), f.invalidUTF8.signingBytes);
}

TEST(Transition, SignaturesVerifyAgainstTheTrustStore) {
  auto store = signing::ParseTrustStore(ReadFixture("store.json"));
  ASSERT_TRUE(store) << store.error().message();
  Fixtures f = Load();
  struct Case {
    std::string name, at;
    bool ok;
  } cases[] = {
      {"plain-5-6", "2026-02-10T00:00:00Z", true},
      {"escapes-offsets-6-7", "2026-02-10T00:00:00Z", true},
      {"zero-time-by-retiring", "2026-01-05T00:00:00Z", true},
      {"zero-time-by-retiring", "2026-02-10T00:00:00Z", false},  // the retiring key has lapsed
      {"signed-by-revoked", "2026-02-10T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto it = std::find_if(f.transitions.begin(), f.transitions.end(), [&](auto& x) { return x.name == c.name; });
    ASSERT_NE(it, f.transitions.end()) << c.name;
    auto t = base::json::Decode<Transition>(it->json);
    ASSERT_TRUE(t);
    auto st = TrustVerifier(*store, Ts(c.at))(*t);
    EXPECT_EQ(bool(st), c.ok) << c.name << " at " << c.at << (st ? "" : ": " + st.error().message());
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), signing::ErrVerificationFailed)) << st.error().message();
    }
  }

  // A changed field no longer verifies.
  auto t = base::json::Decode<Transition>(f.transitions[0].json);
  ASSERT_TRUE(t);
  t->FromCounterAtHandover += 1;
  EXPECT_FALSE(TrustVerifier(*store, Ts("2026-02-10T00:00:00Z"))(*t));
}

TEST(Transition, MigrationThroughSignedChain) {
  auto store = signing::ParseTrustStore(ReadFixture("store.json"));
  ASSERT_TRUE(store);
  Fixtures f = Load();
  auto t56 = base::json::Decode<Transition>(f.transitions[0].json);
  auto t67 = base::json::Decode<Transition>(f.transitions[1].json);
  ASSERT_TRUE(t56 && t67);
  Floor floor;
  floor.Position = Position{Lineage{"c1", 5, "inst-five-aaaaaaaa", "fleet:eu"}, 40};
  floor.HighestEpochSeen = 5;
  floor.SeenInstances[5] = "inst-five-aaaaaaaa";
  const Lineage doc{"c1", 7, "inst-seven", "fleet:eu2"};
  Verifier v = TrustVerifier(*store, Ts("2026-02-10T00:00:00Z"));
  Judgement j = Compare(floor, doc, 1, {*t67, *t56}, v);
  EXPECT_EQ(j.Verdict, Migration) << j.Reason;
  EXPECT_EQ(j.Reason, "authorised migration fleet:eu/c1/e5 → fleet:eu2/c1/e7");

  t67->Reason += ".";  // no longer what was signed
  j = Compare(floor, doc, 1, {*t56, *t67}, v);
  EXPECT_EQ(j.Verdict, UnauthorisedMigration);
  EXPECT_TRUE(j.Reason.starts_with("transition 1 (6 → 7): signing: signature verification failed")) << j.Reason;
}

TEST(Transition, SignProducesAVerifiableRecord) {
  auto seeds = base::json::Decode<std::map<std::string, std::string>>(ReadFixture("../../signing/testdata/seeds.json"));
  ASSERT_TRUE(seeds);
  auto seed = base::HexDecode(seeds->at("k-active"));
  ASSERT_TRUE(seed);
  auto store = signing::ParseTrustStore(ReadFixture("store.json"));
  ASSERT_TRUE(store);
  Transition t;
  t.ClusterID = "c1";
  t.FromEpoch = 1;
  t.ToEpoch = 2;
  t.ToInstance = "two";
  t.IssuedAt = Ts("2026-02-01T00:00:00+03:00");
  ASSERT_TRUE(t.Sign(std::string(seed->begin(), seed->end())));
  EXPECT_EQ(t.SchemaVersion, 1);
  EXPECT_EQ(t.Kind, "numir.lineage.transition");
  ASSERT_TRUE(t.Signature);
  EXPECT_TRUE(TrustVerifier(*store, Ts("2026-02-10T00:00:00Z"))(t));

  // The record survives its own JSON form, offsets and all.
  auto text = base::json::Marshal(t);
  ASSERT_TRUE(text);
  auto back = base::json::Decode<Transition>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->SigningBytes(), *t.SigningBytes());
  EXPECT_TRUE(TrustVerifier(*store, Ts("2026-02-10T00:00:00Z"))(*back));
}

TEST(Floor, JsonForm) {
  Floor f;
  f.Position = Position{Lineage{"c1", 10, "ten", ""}, 3};
  f.HighestEpochSeen = 10;
  f.SeenInstances = {{9, "nine"}, {10, "ten"}};
  auto text = base::json::Marshal(f);
  ASSERT_TRUE(text);
  // Epoch member names sort as text, as the reference encoder sorts map keys.
  EXPECT_EQ(*text,
            R"({"position":{"lineage":{"clusterId":"c1","issuerEpoch":10,"instance":"ten"},"counter":3},)"
            R"("highestEpochSeen":10,"seenInstances":{"10":"ten","9":"nine"}})");
  auto back = base::json::Decode<Floor>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);

  auto empty = base::json::Marshal(Floor{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"position":{"lineage":{"clusterId":"","issuerEpoch":0,"instance":""},"counter":0},"highestEpochSeen":0})");

  auto bad = base::json::Decode<Floor>(R"({"seenInstances":{"x":"y"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number x into Go struct field Floor.seenInstances of type uint64");
}

TEST(LegacyWindow, OpensOnceAndCloses) {
  const base::Time opened = Ts("2026-04-01T12:00:00+02:00");
  LegacyWindow w = LegacyWindow{}.Open(opened);
  EXPECT_EQ(w.OpenedAt.FormatRFC3339(), "2026-04-01T10:00:00Z");
  EXPECT_EQ(w.OpenedAt.Offset(), 0);
  EXPECT_EQ(w.Open(opened.Add(base::Hour)), w);  // opens once
  EXPECT_FALSE(LegacyWindow{}.Closed(opened, base::Duration(0)).closed);  // never opened

  struct Case {
    base::Duration after, length;
    bool closed;
    std::string reason;
  } cases[] = {
      {72 * base::Hour, base::Duration(0), false, ""},
      {72 * base::Hour + base::Nanosecond, base::Duration(0), true,
       "the legacy upgrade window opened at 2026-04-01T10:00:00Z and expired at 2026-04-04T10:00:00Z; a document "
       "that carries no publication lineage is refused after the deadline"},
      {base::Hour + base::Nanosecond, base::Hour, true,
       "the legacy upgrade window opened at 2026-04-01T10:00:00Z and expired at 2026-04-01T11:00:00Z; a document "
       "that carries no publication lineage is refused after the deadline"},
      {base::Duration(0), -base::Nanosecond, true, "the legacy upgrade window is disabled in this deployment"},
  };
  for (const auto& c : cases) {
    auto s = w.Closed(opened.Add(c.after), c.length);
    EXPECT_EQ(s.closed, c.closed) << c.after.String();
    EXPECT_EQ(s.reason, c.reason) << c.after.String();
  }

  LegacyWindow closed = w.Close(Ts("2026-04-02T00:00:00.75-05:00"), "lineage adopted");
  EXPECT_EQ(closed.Close(Ts("2026-05-01T00:00:00Z"), "again"), closed);
  EXPECT_EQ(closed.Open(opened), closed);
  for (base::Duration length : {base::Duration(0), 1000 * base::Hour, -base::Second}) {
    auto s = closed.Closed(opened, length);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.reason,
              "the legacy upgrade window closed at 2026-04-02T05:00:00Z (lineage adopted); a document that carries "
              "no publication lineage can no longer be ordered against anything this device holds");
  }
  // A window closed before it ever opened stays closed and never opens.
  LegacyWindow shut = LegacyWindow{}.Close(opened, "no legacy");
  EXPECT_EQ(shut.Open(opened), shut);
  EXPECT_TRUE(shut.Closed(opened, base::Duration(0)).closed);

  auto text = base::json::Marshal(LegacyWindow{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"openedAt":"0001-01-01T00:00:00Z","closedAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace numir::lineage
