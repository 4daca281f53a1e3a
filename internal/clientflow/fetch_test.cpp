#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/busy.h"
#include "internal/clientflow/fetch.h"
#include "internal/clientflow/syncrig_test.h"

namespace numir::clientflow {
namespace fetch_test {

using base::testing::ErrIs;
using syncrig::Rig;
using syncrig::script;

struct fetchRun {
  fetchOutcome out;
  std::vector<std::string> lines;
  std::vector<std::string> bodies;
};

fetchRun FetchOnce(Rig& r, bool held_body) {
  auto id = r.c.LoadIdentity();
  EXPECT_TRUE(id);
  auto stores = r.c.trustStores();
  EXPECT_TRUE(stores);
  Adopted held = r.c.loadAdopted();
  if (!held_body) held = Adopted{};
  attempt a{2 * base::Second, 10 * base::Second, "t", base::Background()};
  fetchRun run;
  run.out = r.c.fetchFrom(a, *id, held, r.Doors().at(0), stores->Config);
  run.lines = r.Lines();
  run.bodies = r.fetchBodies;
  return run;
}

TEST(FetchFrom, AnswersOfOneDoor) {
  const syncrig::signedDoc minted = syncrig::Mint({.nonce = "nonce-d0"});
  const std::string bytes = std::to_string(minted.body.size());
  const std::string clock = "clock: this device's clock is within 300 s of door d0's own (+0 s)";
  struct Case {
    std::string name;
    script door;
    bool durable;     // a durable record with a body is held
    std::string err;  // the whole error text; "" for none
    bool answer, minted, relayed;
    size_t fetches;
    std::vector<std::string> lines;
  } cases[] = {
      {"minted", {}, false, "", true, true, false, 1,
       {clock, "[candidate_received] door d0 served " + bytes + " document bytes (relayed=false)",
        "[candidate_verified] door d0 served generation 3 revision 2, signature and floors checked (minted=true)"}},
      // The header alone marks the door as relaying; the nonce is still required.
      {"relay header, minted body", {.headerRelay = true}, false, "", true, true, true, 1,
       {clock, "[candidate_received] door d0 served " + bytes + " document bytes (relayed=false)",
        "[candidate_verified] door d0 served generation 3 revision 2, signature and floors checked (minted=true)"}},
      {"relay header, foreign nonce", {.headerRelay = true, .served = {.nonce = "stale"}}, false,
       "clientgen: response nonce does not match the request", false, false, true, 1, {}},
      // A body that says relayed is not held to the nonce, whatever the header says.
      {"relayed body", {.bodyRelayed = true, .served = {.nonce = "stale"}}, false, "", true, false, true, 1,
       {},
      },
      {"empty nonce", {.challenge = "empty"}, false, "challenge returned no nonce", false, false, false, 0, {}},
      {"unreachable", {.challenge = "fail"}, false, "challenge: dial tcp: connection refused", false, false, false, 0,
       {}},
      {"304 with a durable body", {.status = 304}, true, "not modified", false, false, false, 1, {}},
      {"304 with only a staged body", {.status = 304}, false,
       "the service says nothing is newer, but this device holds no configuration", false, false, false, 1, {}},
      {"401", {.status = 401}, false,
       "fetch: the service answered that it does not recognise this device (401): "
       "https://192.0.2.1:443/v1/clientgen/fetch: HTTP 401 {\"reason\":\"unknown-device\"}",
       false, false, false, 1, {}},
      {"bad base64", {.answerBody = R"({"document":"@@","signature":"","relayed":false})"}, false,
       "document is not valid base64: *", false, false, false, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{"d0", c.door}});
    if (c.durable) {
      r.hold({});
    } else {
      r.hold({}, kStagedFile);
    }
    fetchRun run = FetchOnce(r, c.durable);
    if (c.err.empty()) {
      EXPECT_FALSE(run.out.err) << run.out.err.message();
    } else if (c.err.ends_with("*")) {
      EXPECT_TRUE(run.out.err.message().starts_with(c.err.substr(0, c.err.size() - 1))) << run.out.err.message();
    } else {
      EXPECT_EQ(run.out.err.message(), c.err);
    }
    EXPECT_EQ(run.out.answer.has_value(), c.answer);
    EXPECT_EQ(run.out.minted, c.minted);
    EXPECT_EQ(run.out.relayed, c.relayed);
    if (run.out.answer) {
      EXPECT_EQ(run.out.answer->Minted, c.minted);
      EXPECT_EQ(run.out.answer->Relayed, c.door.bodyRelayed);
      EXPECT_FALSE(run.out.answer->Fresh);
      EXPECT_EQ(run.out.answer->Door, "");
    }
    EXPECT_EQ(run.bodies.size(), c.fetches);
    if (!c.lines.empty()) {
      EXPECT_EQ(run.lines, c.lines);
    }
  }
}

TEST(FetchFrom, RelayedAnswerIsLoggedWithItsOrigin) {
  Rig r({{"d0", {.bodyRelayed = true}}});
  fetchRun run = FetchOnce(r, false);
  ASSERT_FALSE(run.out.err) << run.out.err.message();
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[2],
            "configuration generation 3 revision 2 came from a RELAY door; it was minted by origin-1 and served from a "
            "copy, so it is not newer than that copy");
  EXPECT_EQ(run.lines[3],
            "[candidate_verified] door d0 served generation 3 revision 2, signature and floors checked (minted=false)");
}

TEST(FetchFrom, BusyAtEitherStep) {
  for (const auto& [step, door] : std::vector<std::pair<std::string, script>>{{"challenge", {.challenge = "429"}},
                                                                              {"fetch", {.status = 429}}}) {
    SCOPED_TRACE(step);
    Rig r({{"d0", door}});
    fetchRun run = FetchOnce(r, false);
    const BusyError* b = base::As<BusyError>(run.out.err);
    ASSERT_NE(b, nullptr) << run.out.err.message();
    EXPECT_EQ(b->Step, step);
    EXPECT_EQ(b->Reason, "rate-limited");
    EXPECT_EQ(b->RetryAfter, 60 * base::Second);
  }
}

TEST(FetchFrom, DisableComesWithItsRecord) {
  Rig r({{"d0", {.served = {.disable = true}}}});
  fetchRun run = FetchOnce(r, false);
  EXPECT_THAT(run.out.err, ErrIs(clientgen::ErrEmergencyDisable));
  ASSERT_TRUE(run.out.answer);
  EXPECT_TRUE(run.out.answer->Verified.Doc.EmergencyDisable);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[2],
            "[candidate_verified] door d0 served a signed DISABLE for generation 3 revision 2: clientgen: emergency "
            "disable is set: test");
}

// A document changed after signing is refused, and neither the error nor the log carries
// the signature or the device key.
TEST(FetchFrom, ForgedDocumentLeaksNoKeyOrSignature) {
  syncrig::signedDoc s = syncrig::Mint({.nonce = "nonce-d0"});
  std::string forged = s.body;
  syncrig::replaceOnce(forged, "\"revision\": 2,", "\"revision\": 9,");
  auto sig = base::json::Parse(s.sig);
  ASSERT_TRUE(sig);
  const std::string sig_text = sig->Find("sig") ? sig->Find("sig")->text() : std::string();
  ASSERT_FALSE(sig_text.empty());
  Rig r({{"d0", {.answerBody = R"({"document":")" + syncrig::b64(forged) + R"(","signature":")" +
                               syncrig::b64(s.sig) + R"(","relayed":false})"}}});
  fetchRun run = FetchOnce(r, false);
  ASSERT_TRUE(run.out.err);
  EXPECT_FALSE(run.out.answer);
  const std::string seed_text = syncrig::b64(std::string(32, '\x07'));
  std::vector<std::string> texts = run.lines;
  texts.push_back(run.out.err.message());
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(sig_text), std::string::npos) << t;
    EXPECT_EQ(t.find(seed_text), std::string::npos) << t;
  }
}

// The signed fetch names what the durable record holds and the chosen place.
TEST(FetchFrom, SignedRequestFields) {
  struct Case {
    std::string selection;  // servers.selection.json, "" for none
    std::string location;   // "" for no member
  } cases[] = {{"", ""}, {R"({"id":"auto","at":"2026-03-01T00:00:00Z"})", ""},
               {R"({"id":"loc_abc","country":"DE","at":"2026-03-01T00:00:00Z"})", "loc_abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    Rig r({{"d0", {.status = 304}}});
    r.hold({.generation = 3, .revision = 2});
    if (!c.selection.empty()) {
      ASSERT_TRUE(base::WriteFile(r.dir.Join("servers.selection.json"), c.selection, 0600));
    }
    fetchRun run = FetchOnce(r, true);
    ASSERT_EQ(run.bodies.size(), 1u);
    auto v = base::json::Parse(run.bodies[0]);
    ASSERT_TRUE(v);
    std::vector<std::string> keys;
    for (const auto& m : v->members()) keys.push_back(m.key);
    std::vector<std::string> want{"capabilities", "clientId", "clientVersion", "haveGeneration", "haveRevision"};
    if (!c.location.empty()) want.push_back("location");
    want.insert(want.end(), {"nonce", "sig"});
    EXPECT_EQ(keys, want);
    EXPECT_EQ(v->Find("clientId")->text(), syncrig::kClientID);
    EXPECT_EQ(v->Find("nonce")->text(), "nonce-d0");
    EXPECT_EQ(v->Find("haveGeneration")->text(), "3");
    EXPECT_EQ(v->Find("haveRevision")->text(), "2");
    EXPECT_EQ(v->Find("clientVersion")->text(), "2.0.8");
    ASSERT_EQ(v->Find("capabilities")->items().size(), BuildCapabilities().size());
    if (!c.location.empty()) {
      EXPECT_EQ(v->Find("location")->text(), c.location);
    }
  }
}

// Kind and schema are looked at first, then the signature's length, then the signature.
TEST(LineageAuthority, RefusesInOrder) {
  auto store = signing::ParseTrustStore(base::testing::ReadTestdata("config-store.json"));
  ASSERT_TRUE(store);
  auto with = [](std::string kind, int64_t schema, size_t sig) {
    lineage::Transition t;
    t.Kind = std::move(kind);
    t.SchemaVersion = schema;
    t.ClusterID = "c1";
    t.FromEpoch = 5;
    t.FromInstance = "inst-five-aaaaaaaa";
    t.ToEpoch = 6;
    t.ToInstance = "inst-six-bbbbbbbbb";
    t.IssuedAt = syncrig::At("2026-03-01T00:00:00Z");
    t.Signature = std::vector<uint8_t>(sig, 0);
    return t;
  };
  const std::string kind(lineage::kTransitionKind);
  struct Case {
    lineage::Transition t;
    std::string want;
  } cases[] = {
      {with("numir.other", 1, 63), "lineage transition has kind=\"numir.other\" schemaVersion=1"},
      {with(kind, 2, 63), "lineage transition has kind=\"numir.lineage.transition\" schemaVersion=2"},
      {with(kind, 1, 63), "lineage transition 5 -> 6 carries a 63-byte signature"},
      {with(kind, 1, 65), "lineage transition 5 -> 6 carries a 65-byte signature"},
      {with(kind, 1, 64), "the lineage transition 5 -> 6 is not signed by any key this device trusts: *"},
  };
  lineage::Verifier check = lineageAuthority(&*store, syncrig::At("2026-03-10T00:00:00Z"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Status st = check(c.t);
    ASSERT_FALSE(st);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(st.error().message().starts_with(c.want.substr(0, c.want.size() - 1))) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace numir::clientflow
