/*
 * Checks the ledger's file form byte for byte against stored fixtures, the errors Load gives for
 * each kind of bad file, and the row matching done by Reconcile and KeepAdopted. Full() and
 * Sample() supply the ledger and the plan that most cases start from and then alter one field at a
 * time. The file cases write under a temporary directory named after the process and remove it at
 * the end. The plan cases touch no disk and compare rows through the Keys helpers.
 */
#include "internal/windowsroute/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace ledger_test {
using namespace numir;
using namespace numir::windowsroute;
using ::testing::ElementsAre;

// A and P dereference the parse result unchecked, so they are for literals known to parse.
base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }

// Maps a case name to the exact bytes expected in the file. The bytes are stored as hex, so
// newlines and quotes in them cannot disturb the tab-separated lines.
std::map<std::string, std::string> Fixtures() {
  std::map<std::string, std::string> out;
  for (const auto& f : base::testing::TabLines(base::testing::ReadTestdata("ledger.txt"))) {
    auto b = base::HexDecode(f.at(1));
    out[f.at(0)] = std::string(b->begin(), b->end());
  }
  return out;
}

// One row for each shape the file can hold: on-link, with a next hop, and adopted. The first
// address has the largest 64-bit LUID and the largest 32-bit index, which a codec going through a
// double or a signed type would damage. The reason <lab&> holds characters that some JSON encoders
// escape. Changing a value here means changing the "full" fixture too.
Ledger Full() {
  Ledger l;
  l.Version = 1;
  l.Digest = "0123456789abcdef";
  l.Scoped = true;
  l.Addresses = {ledgerAddr{18446744073709551615ull, 4294967295u, "10.7.0.5/32", "inner"},
                 ledgerAddr{0x35000001000000ull, 7, "fd00::5/128", "inner"}};
  l.Routes = {ledgerRoute{0x35000001000000ull, 7, "0.0.0.0/1", "", 0, "tunnel", std::nullopt},
              ledgerRoute{0x6000002000000ull, 2, "203.0.113.9/32", "192.168.1.1", 0, "pin", std::nullopt},
              ledgerRoute{0x6000002000000ull, 2, "2001:db8::9/128", "fe80::1", 5, "<lab&>", 25u}};
  return l;
}

// The process id keeps test binaries running at the same time out of each other's files.
std::string TempPath(const std::string& name) {
  return base::Join(base::TempDir(), "numir-ledger-test-" + std::to_string(::getpid()) + "/" + name);
}

TEST(LedgerFileTest, MatchesTheReferenceEncoder) {
  auto fx = Fixtures();
  Ledger empty;
  empty.Version = 1;
  Ledger routes_only;
  routes_only.Version = 1;
  routes_only.Digest = "feedface00000000";
  // Covers the mixed case: addresses are null in the file while routes are a list.
  routes_only.Routes = {ledgerRoute{1, 1, "10.0.0.1/32", "", 0, "lab", std::nullopt}};
  const std::vector<std::pair<std::string, Ledger>> cases = {{"empty", empty}, {"full", Full()},
                                                             {"routes only", routes_only}};
  for (const auto& [name, l] : cases) {
    ASSERT_TRUE(fx.contains(name)) << name;
    auto text = Encode(l);
    ASSERT_THAT(text, base::testing::IsOk());
    EXPECT_EQ(*text, fx[name]) << name;
  }
}

TEST(LedgerFileTest, SaveWritesVersionOneAndLoadGivesItBack) {
  Store s(TempPath("save/routes.json"));
  Ledger l = Full();
  // A version the caller made up must not reach the file; the fixture compared below has version
  // 1.
  l.Version = 7;
  ASSERT_THAT(s.Save(l), base::testing::IsOk());
  auto text = base::ReadFile(s.Path);
  ASSERT_THAT(text, base::testing::IsOk());
  EXPECT_EQ(*text, Fixtures()["full"]);
  auto back = s.Load();
  ASSERT_THAT(back, base::testing::IsOk());
  EXPECT_EQ(back->Version, 1);
  ASSERT_EQ(back->Addresses.size(), 2u);
  EXPECT_EQ(back->Addresses[0].LUID, 18446744073709551615ull);
  EXPECT_EQ(back->Addresses[0].Index, 4294967295u);
  ASSERT_EQ(back->Routes.size(), 3u);
  EXPECT_EQ(back->Routes[2].AdoptedMetric, std::optional<uint32_t>(25));
  EXPECT_EQ(back->Routes[0].AdoptedMetric, std::nullopt);
  EXPECT_EQ(back->String(), "ledger v1 digest=0123456789abcdef scoped=true: 2 addresses, 3 routes");

  auto plan = back->Plan();
  ASSERT_THAT(plan, base::testing::IsOk());
  EXPECT_FALSE(plan->Routes[0].NextHop.IsValid());
  // The key ends in a slash because an on-link route has an empty next hop text. It must match the
  // key of the route as planned, or Reconcile would remove the row and add it again.
  EXPECT_EQ(plan->Routes[0].Key(), "route/0x35000001000000/0.0.0.0/1/");
  EXPECT_EQ(plan->Routes[2].Adopted, std::optional<uint32_t>(25));
  EXPECT_EQ(plan->Meta.Addresses, 2);
  EXPECT_EQ(plan->Meta.Routes, 3);
  EXPECT_EQ(plan->Meta.Digest, "0123456789abcdef");
  EXPECT_TRUE(plan->Meta.Scoped);
  EXPECT_FALSE(plan->Protects());
  // And the plan records back to the same file.
  EXPECT_EQ(*Encode(LedgerOf(*plan)), Fixtures()["full"]);
  ASSERT_THAT(s.Clear(), base::testing::IsOk());
  // The second call finds no file and must still succeed.
  ASSERT_THAT(s.Clear(), base::testing::IsOk());
  auto gone = s.Load();
  ASSERT_THAT(gone, base::testing::IsOk());
  // Comes from the missing-file branch of Load, which sets the current version itself; a plain
  // Ledger would have 0.
  EXPECT_EQ(gone->Version, 1);
  EXPECT_TRUE(gone->Addresses.empty() && gone->Routes.empty());
  (void)base::RemoveAll(base::Dir(base::Dir(s.Path)));
}

TEST(LedgerFileTest, LoadTellsTheKindsOfFileApart) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" loads; %s is the path
    // Compared only for the cases that load.
    int64_t version;
  };
  // Has two places to fill at different times. The cases below fill the first with "%s" again and
  // the second with the parser's message, so one place for the path is left until the loop knows
  // it.
  const std::string unparsable =
      "windowsroute: the route ledger at %s does not parse (%s); rows this service installed may still be in the "
      "route table and cannot be named";
  const std::vector<Case> cases = {
      {"empty object", "{}", "", 0},
      {"empty lists", R"({"version":1,"addresses":[],"routes":null})", "", 1},
      {"unknown keys", R"({"version":1,"future":{"x":[1]},"routes":[{"dest":"10.0.0.0/8","color":"red"}]})", "", 1},
      {"newer", R"({"version":2})",
       "windowsroute: the route ledger at %s is version 2 and this build understands 1", 0},
      {"bracket", "[", base::Sprintf(unparsable, "%s", "unexpected end of JSON input"), 0},
      {"wrong type", R"({"version":"1"})",
       base::Sprintf(unparsable, "%s",
                     "json: cannot unmarshal string into Go struct field struct.version of type int64"),
       0},
      {"bad prefix", R"({"version":1,"addresses":[{"prefix":"10.7.0.5"}]})",
       base::Sprintf(unparsable, "%s", "netip.ParsePrefix(\"10.7.0.5\"): no '/'"), 0},
      // A next hop that does not read would rebuild the route under another key: the row
      // in the table would never be deleted, and the ledger would then be cleared.
      {"bad next hop", R"({"version":1,"routes":[{"luid":1,"dest":"10.0.0.0/8","nextHop":"gw.local"}]})",
       base::Sprintf(unparsable, "%s", "ParseAddr(\"gw.local\"): unexpected character (at \"gw.local\")"), 0},
  };
  std::string dir = TempPath("load");
  ASSERT_THAT(base::MkdirAll(dir, 0700), base::testing::IsOk());
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the path in the expected message does not change.
    Store s(base::Join(dir, "routes.json"));
    ASSERT_THAT(base::WriteFile(s.Path, c.content, 0600), base::testing::IsOk());
    auto l = s.Load();
    if (c.error.empty()) {
      ASSERT_THAT(l, base::testing::IsOk()) << c.name;
      EXPECT_EQ(l->Version, c.version) << c.name;
      // Holds because no case that loads lists an address; a new one that does needs its own
      // check.
      EXPECT_TRUE(l->Addresses.empty()) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().message(), base::Sprintf(c.error, s.Path)) << c.name;
    }
  }
  // A path that cannot be read as a file: the read error, unchanged.
  Store d(dir);
  auto l = d.Load();
  ASSERT_FALSE(l);
  // The expected text is taken from a direct read of the same directory, since the system's
  // wording differs between platforms.
  EXPECT_EQ(l.error().message(), base::ReadFile(dir).error().message());
  (void)base::RemoveAll(base::Dir(dir));
}

// Builds the ledger in memory, so the row check in Load is not involved and Plan has to refuse the
// text by itself.
TEST(LedgerTest, PlanRefusesARowThatDoesNotRead) {
  Ledger l;
  l.Routes = {ledgerRoute{1, 1, "10.0.0.0/8", "not an address", 0, "tunnel", std::nullopt}};
  EXPECT_FALSE(l.Plan());
  // An empty text is not a failure to read: it means on-link and gives an invalid address.
  l.Routes[0].NextHop = "";
  ASSERT_TRUE(l.Plan());
  EXPECT_FALSE(l.Plan()->Routes[0].NextHop.IsValid());
}

// Route::Key leaves the metric out, so it is added here; otherwise a changed metric would not show
// in the comparisons.
std::vector<std::string> Keys(const std::vector<Route>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Key() + " m" + std::to_string(r.Metric));
  return out;
}
std::vector<std::string> Keys(const std::vector<Address>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.Key());
  return out;
}

Plan Sample() {
  Plan p;
  p.Addresses = {Address{1, 9, P("10.7.0.5/32"), "inner"}, Address{1, 9, P("fd00::5/128"), "inner"}};
  p.Routes = {Route{1, 9, P("128.0.0.0/1"), {}, 0, "tunnel", {}}, Route{1, 9, P("0.0.0.0/1"), {}, 0, "tunnel", {}},
              Route{6, 2, P("203.0.113.9/32"), A("192.168.1.1"), 0, "pin", {}}};
  return p;
}

TEST(ReconcileTest, ByKey) {
  Plan w = Sample();
  // A plan against itself must give no work, or every pass would touch the route table.
  EXPECT_TRUE(Reconcile(w, w).Empty());

  Plan h = Sample();
  h.Routes[0].Reason = "lab";
  h.Routes[0].Index = 44;
  h.Addresses[0].Index = 3;
  h.Addresses[1].Reason = "";
  EXPECT_TRUE(Reconcile(w, h).Empty()) << "reasons and indices are not compared";

  h = Sample();
  h.Routes[1].Metric = 7;
  h.Routes[1].Adopted = 30;
  Diff d = Reconcile(w, h);
  EXPECT_THAT(Keys(d.AddRoutes), ElementsAre("route/0x1/0.0.0.0/1/ m0"));
  EXPECT_EQ(d.AddRoutes[0].Adopted, std::optional<uint32_t>(30)) << "a metric change keeps the adoption";
  EXPECT_TRUE(d.RemoveRoutes.empty());
  EXPECT_EQ(d.NamedRoutes.size(), 3u);

  // The next hop is part of the key, so a changed gateway gives two different rows: the new one is
  // added and the old one removed.
  h = Sample();
  h.Routes[2].NextHop = A("192.168.1.254");
  d = Reconcile(w, h);
  EXPECT_THAT(Keys(d.AddRoutes), ElementsAre("route/0x6/203.0.113.9/32/192.168.1.1 m0"));
  EXPECT_THAT(Keys(d.RemoveRoutes), ElementsAre("route/0x6/203.0.113.9/32/192.168.1.254 m0"));

  d = Reconcile(w, Plan{});
  EXPECT_THAT(Keys(d.AddAddresses), ElementsAre("addr/0x1/10.7.0.5/32", "addr/0x1/fd00::5/128"));
  EXPECT_THAT(Keys(d.AddRoutes), ElementsAre("route/0x1/0.0.0.0/1/ m0", "route/0x1/128.0.0.0/1/ m0",
                                             "route/0x6/203.0.113.9/32/192.168.1.1 m0"));
  EXPECT_TRUE(d.NamedRoutes.empty());
  d = Reconcile(Plan{}, w);
  EXPECT_THAT(Keys(d.RemoveAddresses), ElementsAre("addr/0x1/10.7.0.5/32", "addr/0x1/fd00::5/128"));
  EXPECT_THAT(Keys(d.RemoveRoutes), ElementsAre("route/0x1/0.0.0.0/1/ m0", "route/0x1/128.0.0.0/1/ m0",
                                                "route/0x6/203.0.113.9/32/192.168.1.1 m0"));

  Plan twice = Sample();
  // Has the key of Sample's second route but metric 4, so m4 below tells which of the two was
  // kept.
  twice.Routes.push_back(Route{1, 9, P("0.0.0.0/1"), {}, 4, "tunnel", {}});
  d = Reconcile(twice, Plan{});
  EXPECT_THAT(Keys(d.AddRoutes), ElementsAre("route/0x1/0.0.0.0/1/ m4", "route/0x1/128.0.0.0/1/ m0",
                                             "route/0x6/203.0.113.9/32/192.168.1.1 m0"))
      << "the later row of a key wins";
}

TEST(ReconcileTest, KeepAdoptedCarriesAdoptionsOntoTheWantedPlan) {
  Plan w = Sample();
  Plan h = Sample();
  h.Routes[2].Adopted = 10;
  // Stands for an adoption just made. It shares its key with w.Routes[0], while the installed plan
  // has an adoption only for Routes[2]; Routes[1] has neither source and must stay unset.
  Route fresh = w.Routes[0];
  fresh.Adopted = 20;
  KeepAdopted(w, h, {fresh});
  EXPECT_EQ(w.Routes[0].Adopted, std::optional<uint32_t>(20));
  EXPECT_EQ(w.Routes[1].Adopted, std::nullopt);
  EXPECT_EQ(w.Routes[2].Adopted, std::optional<uint32_t>(10));
}

}  // namespace ledger_test
