#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "internal/base/testing.h"
#include "internal/clientflow/trial.h"
#include "internal/clientflow/trialrig_test.h"

namespace numir::clientflow {
namespace trial_test {

using base::testing::IsOk;
using ::testing::HasSubstr;
using testutil::kRigNow;

const std::vector<std::string> kAssigned = {"10.7.0.1/32", "fd00::1/128"};
const std::string kRefused = "the configuration was not proved to work: ";

Report Good(base::Time hs, int64_t beyond) {
  Report r;
  r.HandshakeUnixMs = hs.UnixMilli();
  r.RxAtApplyBytes = 1000;
  r.RxBytes = 1000 + beyond;
  r.TxBytes = 900;
  r.DNSOK = true;
  r.DNSHost = "example.org";
  r.DNSMs = 12;
  r.TLSOK = true;
  r.TLSMs = 80;
  r.LocalAddr = "10.7.0.1:443";
  return r;
}

TEST(Judge, ThresholdsOrderAndSentences) {
  const base::Time applied = kRigNow.Add(250 * base::Millisecond);
  const base::Time hs = kRigNow.Add(5 * base::Second);
  struct Case {
    std::string name;
    base::Time applied;
    Report r;
    std::string err;        // empty: accepted
    std::string strength = "";
    std::string how = "";
  };
  auto with = [&](int64_t beyond, auto change) {
    Report r = Good(hs, beyond);
    change(r);
    return r;
  };
  auto same = [](Report&) {};
  const std::vector<Case> cases = {
      {"no handshake", applied, with(5000, [](Report& r) { r.HandshakeUnixMs = 0; }),
       kRefused + "the engine reported no handshake"},
      {"handshake a millisecond before the apply", applied,
       with(5000, [&](Report& r) { r.HandshakeUnixMs = applied.UnixMilli() - 1; }),
       kRefused + "the newest handshake is 2026-03-01T12:00:00.249Z and the configuration was applied at "
                  "2026-03-01T12:00:00.25Z, so that handshake belongs to the configuration being replaced"},
      {"handshake at the apply instant", applied,
       with(2048, [&](Report& r) { r.HandshakeUnixMs = applied.UnixMilli(); }), "", "end-to-end",
       "handshake at 2026-03-01T12:00:00Z after the apply; 2048 bytes received from the peer beyond it; example.org "
       "resolved through this tunnel's DNS in 12 ms; a TLS session completed in 80 ms from 10.7.0.1:443, which is an "
       "address this document assigned"},
      {"no apply instant: the order is not tested", base::Time{},
       with(2048, [&](Report& r) { r.HandshakeUnixMs = kRigNow.Add(-base::Hour).UnixMilli(); }), "", "end-to-end",
       "handshake at 2026-03-01T11:00:00Z after the apply; 2048 bytes received from the peer beyond it; example.org "
       "resolved through this tunnel's DNS in 12 ms; a TLS session completed in 80 ms from 10.7.0.1:443, which is an "
       "address this document assigned"},
      {"probed, 2047 bytes", applied, with(2047, same),
       kRefused + "the peer handshaked and then sent 2047 bytes, which is under the 2048 that distinguishes a tunnel "
                  "carrying traffic from one that completed a handshake into a path that drops everything larger (this "
                  "device transmitted 900 bytes over the same interval)"},
      {"probe not supported, 4095 bytes", applied, with(4095, [](Report& r) { r.ProbeUnsupported = true; }),
       kRefused + "the peer handshaked and then sent 4095 bytes, which is under the 4096 that distinguishes a tunnel "
                  "carrying traffic from one that completed a handshake into a path that drops everything larger (this "
                  "device transmitted 900 bytes over the same interval)"},
      {"probe not supported, 4096 bytes", applied,
       with(4096,
            [](Report& r) {
              r.ProbeUnsupported = true;
              r.ProbeWhy = "  ";
              r.DNSOK = false;
            }),
       "", "data-path",
       "handshake at 2026-03-01T12:00:05Z after the apply, and 4096 bytes received from the peer beyond it. THE "
       "END-TO-END PROBE DID NOT RUN (no reason given), so it is NOT established that names resolve or that TLS "
       "completes through this tunnel"},
      {"dns failed, 3000 bytes: the higher bar", applied, with(3000, [](Report& r) { r.DNSOK = false; }),
       kRefused + "the peer handshaked and then sent 3000 bytes, which is under the 4096 that distinguishes a tunnel "
                  "carrying traffic from one that completed a handshake into a path that drops everything larger (this "
                  "device transmitted 900 bytes over the same interval)"},
      {"dns failed, 5000 bytes", applied,
       with(5000,
            [](Report& r) {
              r.DNSOK = false;
              r.DNSWhy = " ";
            }),
       kRefused + "no name resolved through this tunnel's DNS servers (no reason given)"},
      {"tls failed", applied,
       with(5000,
            [](Report& r) {
              r.TLSOK = false;
              r.TLSWhy = "handshake timeout";
            }),
       kRefused + "no TLS session completed through this tunnel (handshake timeout)"},
      {"session from outside the tunnel", applied, with(5000, [](Report& r) { r.LocalAddr = "192.168.1.4:51000"; }),
       kRefused + "the TLS session completed from 192.168.1.4 and this document assigns 10.7.0.1/32, fd00::1/128; a "
                  "session from an address this document did not assign did not travel through this tunnel"},
      {"a negative counter at the apply makes no traffic", applied,
       with(0,
            [](Report& r) {
              r.RxAtApplyBytes = -5000;
              r.RxBytes = 0;
            }),
       kRefused + "the engine reported a negative byte count (rxBytes 0, rxAtApplyBytes -5000, txBytes 900)"},
      {"counters whose difference would overflow", applied,
       with(0,
            [](Report& r) {
              r.RxBytes = std::numeric_limits<int64_t>::max();
              r.RxAtApplyBytes = std::numeric_limits<int64_t>::min();
            }),
       kRefused + "the engine reported a negative byte count (rxBytes 9223372036854775807, rxAtApplyBytes "
                  "-9223372036854775808, txBytes 900)"},
      {"a negative transmit count", applied, with(5000, [](Report& r) { r.TxBytes = -1; }),
       kRefused + "the engine reported a negative byte count (rxBytes 6000, rxAtApplyBytes 1000, txBytes -1)"},
      {"the largest counts", applied,
       with(0,
            [](Report& r) {
              r.RxBytes = std::numeric_limits<int64_t>::max();
              r.RxAtApplyBytes = 0;
            }),
       "", "end-to-end",
       "handshake at 2026-03-01T12:00:05Z after the apply; 9223372036854775807 bytes received from the peer beyond it; "
       "example.org resolved through this tunnel's DNS in 12 ms; a TLS session completed in 80 ms from 10.7.0.1:443, "
       "which is an address this document assigned"},
      {"blank host", applied, with(2048, [](Report& r) { r.DNSHost = " "; }), "", "end-to-end",
       "handshake at 2026-03-01T12:00:05Z after the apply; 2048 bytes received from the peer beyond it; a name "
       "resolved through this tunnel's DNS in 12 ms; a TLS session completed in 80 ms from 10.7.0.1:443, which is an "
       "address this document assigned"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = Judge(kAssigned, k.applied, k.r);
    if (!k.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), k.err);
      EXPECT_TRUE(base::Is(got.error(), ErrNotProved));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Strength.String(), k.strength);
    EXPECT_EQ(got->How, k.how);
    EXPECT_EQ(got->HandshakeAt, base::Time::FromUnixMilli(k.r.HandshakeUnixMs));
  }
}

TEST(InsideTunnel, AddressForms) {
  struct Case {
    std::string local;
    std::vector<std::string> assigned;
    std::string err;
  } cases[] = {
      {"10.7.0.1", kAssigned, ""},
      {" 10.7.0.1:443 ", kAssigned, ""},
      {"[fd00::1]:443", kAssigned, ""},
      {"::ffff:10.7.0.1", kAssigned, ""},
      {"10.7.0.1", {" junk ", "10.7.0.1/24"}, ""},
      {"", kAssigned,
       "the platform did not report which address the TLS session completed from, so it is not established that it "
       "went through this tunnel"},
      {"tun0", kAssigned,
       "the platform reported \"tun0\" as the address the TLS session completed from and it is not an address"},
      {"10.7.0.1", {}, "this document assigns no address, so no session can be shown to have travelled through its tunnel"},
      {"10.7.0.2", {"10.7.0.1/32"},
       "the TLS session completed from 10.7.0.2 and this document assigns 10.7.0.1/32; a session from an address this "
       "document did not assign did not travel through this tunnel"},
  };
  for (const Case& k : cases) {
    auto got = insideTunnel(k.local, k.assigned);
    if (k.err.empty()) {
      EXPECT_THAT(got, IsOk()) << k.local;
    } else {
      ASSERT_FALSE(got) << k.local;
      EXPECT_EQ(got.error().message(), k.err);
    }
  }
}

TEST(ParseReport, KeysAndRefusal) {
  auto r = ParseReport(R"({"handshakeUnixMs":1772366400000,"rxBytes":9,"dnsOk":true,"unknown":1,"localAddr":"a"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->HandshakeUnixMs, 1772366400000);
  EXPECT_EQ(r->RxBytes, 9);
  EXPECT_TRUE(r->DNSOK);
  EXPECT_EQ(r->LocalAddr, "a");
  auto bad = ParseReport("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the proof report is not valid JSON: "));
}

TEST(ProofNeed, Table) {
  const std::string id = "act1:0123456789abcdef0123456789";
  fleet::ActivationRecord rejected, proved, undecided;
  rejected.ID = proved.ID = undecided.ID = id;
  rejected.Verdict = "rejected";
  rejected.Why = "dns failed";
  proved.Verdict = "proved";
  proved.DecidedAt = kRigNow;
  undecided.Attempts = 2;
  struct Case {
    std::string id;
    const fleet::ActivationRecord* r;
    bool needed;
    std::string why;
  } cases[] = {
      {"", &proved, true,
       "the configuration this device is running has no computable identity, and a subject that cannot be named "
       "cannot carry a verdict"},
      {id, nullptr, true, "this device holds no verdict about configuration act1:0123456789abcd"},
      {id, &rejected, true, "configuration act1:0123456789abcd was REFUTED on this device (dns failed)"},
      {id, &proved, false, "configuration act1:0123456789abcd was measured working on this device at 2026-03-01T12:00:00Z"},
      {id, &undecided, true, "configuration act1:0123456789abcd is undecided after 2 attempt(s)"},
  };
  for (const Case& k : cases) {
    proofNeedResult got = proofNeed(k.id, k.r);
    EXPECT_EQ(got.needed, k.needed) << k.why;
    EXPECT_EQ(got.why, k.why);
  }
}

TEST(LedgerEntry, JSONAndTheGiveWayLimits) {
  fleet::ActivationRecord full;
  full.ID = "act1:ab";
  full.Generation = 5;
  full.Revision = 2;
  full.Attempts = 1;
  full.Verdict = "rejected";
  full.Why = "dns failed";
  full.LastError = "timeout";
  full.Rules = 2;
  full.Amnesty = fleet::Amnesty{};
  full.Amnesty->GrantedAt = kRigNow;
  full.Amnesty->Rules = 1;
  full.Amnesty->GrantedUnder = 2;
  full.Unreached = 2;
  full.DeferredUntil = kRigNow.Add(base::Hour);
  full.DurableFails = 1;
  full.DurableCarriedAt = kRigNow.Add(-base::Hour);
  full.GiveWays = 1;
  EXPECT_EQ(*base::json::Marshal(ledgerEntryOf(full)),
            R"({"id":"act1:ab","generation":5,"revision":2,"attempts":1,"verdict":"rejected","why":"dns failed",)"
            R"("lastError":"timeout","rules":2,"amnestyAt":"2026-03-01T12:00:00Z","unreached":2,)"
            R"("deferredUntil":"2026-03-01T13:00:00Z","durableFails":1,"durableCarriedAt":"2026-03-01T11:00:00Z",)"
            R"("giveWays":1})");
  fleet::ActivationRecord bare;
  bare.ID = "act1:cd";
  EXPECT_EQ(*base::json::Marshal(ledgerEntryOf(bare)),
            R"({"id":"act1:cd","generation":0,"revision":0,"attempts":0})");

  // The deferral stands below the limit and gives way at it: 3, 6, 12, then 24.
  struct Case {
    int64_t give_ways, limit;
  } cases[] = {{0, 3}, {1, 6}, {2, 12}, {3, 24}, {5, 24}};
  for (const Case& k : cases) {
    fleet::ActivationRecord r;
    r.ID = "act1:ef";
    r.DeferredUntil = kRigNow.Add(base::Hour);
    r.GiveWays = k.give_ways;
    r.DurableFails = k.limit - 1;
    ledgerEntry below = ledgerEntryOf(r);
    EXPECT_TRUE(below.DeferredUntil.has_value()) << k.give_ways;
    EXPECT_FALSE(below.DeferralGaveWay) << k.give_ways;
    r.DurableFails = k.limit;
    std::string at = *base::json::Marshal(ledgerEntryOf(r));
    EXPECT_THAT(at, HasSubstr(R"("deferralGaveWay":true)")) << k.give_ways;
    EXPECT_THAT(at, ::testing::Not(HasSubstr("deferredUntil"))) << k.give_ways;
  }
}

class TrialOps : public testutil::TrialRig {
 protected:
  // A durable configuration and a newer one staged on trial.
  void OnTrial(const Accepted& a) {
    MakeDurable(Served(3, 1, 3));
    auto got = c.commitOrStage(a);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value()) << AllLines();
  }
};

TEST_F(TrialOps, StatusJSONOfAStagedTrial) {
  const Accepted a = Served(5, 2, 1);
  OnTrial(a);
  now = kRigNow.Add(1500 * base::Millisecond);
  ASSERT_THAT(c.Applied(), IsOk());
  const std::string id = ActOf(a);
  fleet::ClientState st = State();
  ASSERT_TRUE(st.Trial);
  const std::string want = R"({"source":"","onTrial":true,"confirmedRevision":0,"floor":0,)"
                           R"("appliedAt":"2026-03-01T12:00:01.5Z","subject":")" +
                           fleet::Subject(&*st.Trial) + R"(","staged":{"generation":5,"revision":2,"digest":")" +
                           a.Verified.Digest + R"("},"durableGeneration":3,"durableRevision":1,"activationId":")" +
                           id + R"(","ledger":[{"id":")" + id +
                           R"(","generation":5,"revision":2,"attempts":0}],"proofRequired":true,)"
                           R"("proofWhy":"configuration )" +
                           id.substr(0, 19) + R"j( is undecided after 0 attempt(s)","attempted":0})j";
  EXPECT_EQ(TrialStatusJSON(c.Trial()), want);
}

TEST_F(TrialOps, StatusWithAnUnreadableFleetState) {
  const Accepted a = Served(5, 2, 1);
  OnTrial(a);
  ASSERT_TRUE(base::WriteFile(dir.Join(fleet::kStateFile), "[]", 0600));
  const std::string id = ActOf(a);
  EXPECT_EQ(TrialStatusJSON(c.Trial()),
            R"({"source":"","onTrial":false,"confirmedRevision":0,"floor":0,"appliedAt":"0001-01-01T00:00:00Z",)"
            R"("staged":{"generation":5,"revision":2,"digest":")" +
                a.Verified.Digest + R"("},"durableGeneration":3,"durableRevision":1,"activationId":")" + id +
                R"(","proofRequired":true,"proofWhy":"this device holds no verdict about configuration )" +
                id.substr(0, 19) + R"(","attempted":0})");
}

TEST_F(TrialOps, ProvedAfterTheApplyMakesTheStagedConfigurationDurable) {
  const Accepted a = Served(5, 2, 1);
  OnTrial(a);
  ASSERT_THAT(c.Applied(), IsOk());
  lines.clear();
  auto got = c.Proved(Good(kRigNow.Add(2 * base::Second), 3000));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got) << AllLines();
  Adopted d = c.loadAdopted();
  EXPECT_EQ(d.Digest, a.Verified.Digest);
  EXPECT_EQ(d.ProvenStrength, "end-to-end");
  EXPECT_EQ(d.ProvenAt, kRigNow.Add(2 * base::Second));
  EXPECT_FALSE(Exists(kStagedFile));
  EXPECT_FALSE(State().Trial);
  EXPECT_TRUE(Logged("CONFIRMED (end-to-end): " + d.ProvenHow)) << AllLines();
}

TEST_F(TrialOps, ProvedOnATrialNeverAppliedIsNotYetProved) {
  const Accepted a = Served(5, 2, 1);
  OnTrial(a);
  const std::string before = Read(kAdoptedFile);
  lines.clear();
  auto got = c.Proved(Good(kRigNow.Add(2 * base::Second), 3000));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(Read(kAdoptedFile), before);
  EXPECT_TRUE(Exists(kStagedFile));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("the candidate is not yet proved: "
                                                  "no handshake has completed since the candidate configuration was "
                                                  "applied"));
}

TEST_F(TrialOps, ARefusedReportLeavesTheTrialOpen) {
  OnTrial(Served(5, 2, 1));
  ASSERT_THAT(c.Applied(), IsOk());
  Report r = Good(kRigNow.Add(2 * base::Second), 100);
  auto got = c.Proved(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_THAT(AllLines(), HasSubstr("the candidate is not proved: the configuration was not proved to work: the peer "
                                    "handshaked and then sent 100 bytes"));
  EXPECT_TRUE(State().Trial);
}

TEST_F(TrialOps, HandshakedSettlesOnlyContentAlreadyProved) {
  const Accepted a = Served(5, 2, 1);
  // Undecided: nothing is settled on a handshake.
  OnTrial(a);
  ASSERT_THAT(c.Applied(), IsOk());
  lines.clear();
  auto refused = c.Handshaked(kRigNow.Add(base::Second));
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(*refused);
  const std::string id = ActOf(a);
  EXPECT_TRUE(Logged("REFUSING to settle a publication on a handshake alone: configuration " + id.substr(0, 19) +
                     " is undecided after 0 attempt(s). This connect establishes nothing until a report is judged."))
      << AllLines();
  EXPECT_TRUE(Exists(kStagedFile));

  // The same content measured working before: a handshake after the apply settles it.
  fleet::ClientState st = State();
  for (auto& r : st.Activations) {
    if (r.ID == id) {
      r.Verdict = "proved";
      r.DecidedAt = base::Time::Date(2026, 2, 20, 9, 0, 0);
      r.Why = " ";
    }
  }
  SaveState(st);
  lines.clear();
  auto settled = c.Handshaked(kRigNow.Add(base::Second));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_TRUE(*settled) << AllLines();
  Adopted d = c.loadAdopted();
  EXPECT_EQ(d.Digest, a.Verified.Digest);
  EXPECT_EQ(d.ProvenStrength, "carried");
  EXPECT_THAT(d.ProvenHow, ::testing::StartsWith("this device measured configuration " + id.substr(0, 19) +
                                                 " working at 2026-02-20T09:00:00Z (no reason recorded); "));
  EXPECT_TRUE(Logged("SETTLED on a handshake at 2026-03-01T12:00:01Z, with no probe: configuration " +
                     id.substr(0, 19) + " was measured working on this device at 2026-02-20T09:00:00Z"))
      << AllLines();
}

TEST_F(TrialOps, AnUnreachedAttemptOnTheDurableConfigurationCountsAgainstDeferrals) {
  MakeDurable(Served(3, 1, 3));
  fleet::ActivationRecord deferred;
  deferred.ID = ActOf(Served(5, 2, 1));
  deferred.Kind = "clientgen";
  deferred.Generation = 5;
  deferred.Revision = 2;
  deferred.DeferredUntil = kRigNow.Add(base::Hour);
  PutRecord(deferred);
  auto got = c.AttemptUnreached("no rung answered [no planner evidence]");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(c.access().LastWalkFailed().second);
  auto rec = State().Activation(deferred.ID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DurableFails, 1);
}

TEST_F(TrialOps, AProofWithNothingStagedIsRecordedAgainstTheDurableConfiguration) {
  const Accepted d = Served(3, 1, 3);
  MakeDurable(d);
  fleet::ActivationRecord refuted;
  refuted.ID = ActOf(d);
  refuted.Kind = "clientgen";
  refuted.Verdict = "rejected";
  refuted.Why = "old";
  PutRecord(refuted);
  lines.clear();
  Report r = Good(kRigNow.Add(base::Second), 3000);
  r.LocalAddr = "10.7.0.3";
  auto got = c.Proved(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  auto rec = State().Activation(ActOf(d));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Verdict, "proved");
  const std::string id = ActOf(d).substr(0, 19);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "configuration " + id +
                           " was REFUTED on this device (old) and is the configuration it holds durably; this connect "
                           "measured it working, so the refutation is set aside",
                       "configuration " + id +
                           " PROVED and recorded against the configuration itself, so a reconnect on it costs no "
                           "probe"}));
  EXPECT_FALSE(c.Trial().ProofRequired);
}

// Conclusive failures refute a staged configuration at the third attempt, each on its own
// observation: a second failure from the same network inside the window is charged as
// unreached. The refutation returns the device to its durable configuration, and says so
// again when that one is an authority disable.
TEST(TrialRefutation, ConclusiveFailuresRefuteTheStagedConfiguration) {
  struct Attempt {
    std::string reason;
    const char* network;  // nullptr: AttemptFailed, which names none
    base::Duration after;  // since the attempt before
    bool charged;
    std::string kind;  // AttemptConclusive's; ignored for AttemptFailed
  };
  struct Case {
    std::string name;
    bool disabled;
    std::vector<Attempt> attempts;
    int64_t conclusive;  // the record's attempts at the end
    bool refuted;
  } cases[] = {
      {"three observations refute",
       false,
       {{"refused", "net-1", {}, false, "conclusive"},
        {"refused elsewhere", "net-2", base::Minute, false, "conclusive"},
        {"no rung carried", nullptr, base::Minute, true, ""}},
       3,
       true},
      {"three observations refute on top of an authority disable",
       true,
       {{"refused", "net-1", {}, false, "conclusive"},
        {"refused elsewhere", "net-2", base::Minute, false, "conclusive"},
        {"no rung carried", "net-3", base::Minute, true, "conclusive"}},
       3,
       true},
      {"the same network inside the window is one observation",
       false,
       {{"refused", "net-1", {}, false, "conclusive"}, {"refused again", "net-1", 9 * base::Minute, false, "unreached"}},
       1,
       false},
      {"the same network after the window is another",
       false,
       {{"refused", "net-1", {}, false, "conclusive"}, {"refused again", "net-1", 10 * base::Minute, false, "conclusive"}},
       2,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::RigState rig;
    rig.Start();
    const Accepted a = testutil::RigState::Served(5, 2, 1);
    const std::string id = testutil::RigState::ActOf(a);
    rig.MakeDurable(testutil::RigState::Served(3, 1, 3, tc.disabled, tc.disabled ? "maintenance" : ""));
    auto staged = rig.c.commitOrStage(a);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->has_value()) << rig.AllLines();
    ASSERT_THAT(rig.c.Applied(), IsOk());
    rig.lines.clear();
    for (const Attempt& at : tc.attempts) {
      SCOPED_TRACE(at.reason);
      rig.now = rig.now.Add(at.after);
      if (at.network == nullptr) {
        auto got = rig.c.AttemptFailed(at.reason);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, at.charged) << rig.AllLines();
      } else {
        auto got = rig.c.AttemptConclusive(at.reason, at.network);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->charged, at.charged) << rig.AllLines();
        EXPECT_EQ(got->kind, at.kind);
      }
    }
    auto rec = rig.State().Activation(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Attempts, tc.conclusive);
    EXPECT_EQ(rec->Verdict, tc.refuted ? "rejected" : "");
    EXPECT_EQ(rig.Exists(kStagedFile), !tc.refuted);
    EXPECT_EQ(bool(rig.State().Trial), !tc.refuted);
    EXPECT_TRUE(rig.c.access().LastWalkFailed().second);
    EXPECT_EQ(rig.c.loadAdopted().Generation, 3u);
    const std::string last = tc.attempts.back().reason;
    EXPECT_EQ(rig.Logged("[candidate_trial_failed] the candidate is REFUTED (" + last +
                         "); this device returns to its durable configuration"),
              tc.refuted)
        << rig.AllLines();
    EXPECT_EQ(rig.Logged("[no_approved_working_transport] the durable configuration is an authority disable, so there "
                         "is nothing to return to and no tunnel will be built"),
              tc.refuted && tc.disabled)
        << rig.AllLines();
    if (tc.attempts.back().kind == "unreached") {
      EXPECT_THAT(rec->LastError, ::testing::StartsWith("refused again [charged as unreached: the same network charged "
                                                        "it a conclusive failure at 2026-03-01T12:00:00Z"));
    }
    if (tc.refuted) {
      // Nothing is on trial any more: a further failure refutes nothing.
      auto after = rig.c.AttemptFailed("still nothing");
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_FALSE(*after);
    }
    rig.Stop();
  }
}

// A proof is never recorded in the middle of a sync's commit: the operations wait for the
// device-state lock the sync holds.
TEST_F(TrialOps, OperationsWaitForTheDeviceStateLock) {
  OnTrial(Served(5, 2, 1));
  auto sync = c.cfgSync.holdState(base::Background());
  std::atomic<bool> finished{false};
  std::thread t([&] {
    EXPECT_THAT(c.Applied(), IsOk());
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(finished.load());
  EXPECT_TRUE(State().Trial->AppliedAt.IsZero());
  sync->release();
  t.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(State().Trial->AppliedAt.IsZero());
}

TEST_F(TrialOps, PeerWindowOfANode) {
  const base::Time t = now;
  auto base_id = c.LoadIdentity();
  ASSERT_TRUE(base_id) << base_id.error().message();
  Identity enrolled = *base_id;
  enrolled.NodeID = "node-a";
  enrolled.EnrolledAt = t.Add(-100 * base::Second);
  enrolled.PeerReadyAt = t.Add(20500 * base::Millisecond);
  Identity unregistered = enrolled;
  unregistered.DeviceKeyPrivate.clear();
  struct Case {
    const char* what;
    std::optional<Identity> id;  // nullopt: no identity file
    base::Duration readmitted_ago;  // negative: no readmission note
    std::string node;
    base::Time at;
    base::Duration want;
  } cases[] = {
      {"the enrolment node waits for its peer", enrolled, -base::Second, "node-a", t, 21 * base::Second},
      {"another node settles", enrolled, -base::Second, "node-b", t, 141 * base::Second},
      {"an empty node id", enrolled, -base::Second, "", t, base::Duration(0)},
      {"no identity", std::nullopt, -base::Second, "node-a", t, base::Duration(0)},
      {"an identity that does not load", unregistered, -base::Second, "node-a", t, base::Duration(0)},
      {"the settling window is over", enrolled, -base::Second, "node-b", t.Add(140 * base::Second),
       base::Duration(0)},
      {"the enrolment node is ready", enrolled, -base::Second, "node-a", t.Add(21 * base::Second), base::Duration(0)},
      {"a readmission widens the settling", enrolled, 10 * base::Second, "node-b", t, 231 * base::Second},
      {"a pending peer wins over the readmission", enrolled, base::Duration(0), "node-a", t, 21 * base::Second},
      {"a readmission alone", *base_id, 100 * base::Second, "node-c", t, 141 * base::Second},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    (void)base::Remove(dir.Join("identity.json"));
    (void)base::Remove(dir.Join("readmitted.json"));
    if (tc.id) {
      ASSERT_TRUE(writeJSONPrivate(dir.Join("identity.json"), *tc.id));
    }
    if (tc.readmitted_ago >= base::Duration(0)) c.noteReadmission(t.Add(-tc.readmitted_ago), "registered again");
    EXPECT_EQ(c.PeerWindowFor(tc.node, tc.at).ns, tc.want.ns);
  }
}

}  // namespace
}  // namespace numir::clientflow
