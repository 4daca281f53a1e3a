/*
 * Pins how a service status becomes what the home view shows: title, body, button, action, kind
 * and the not-tested flag. Two small builders make a status from a phase or from a connected
 * session with a carry record, and tables of rows feed these to homeViewFor, bKindFor and
 * kindWithUpdate. Expected bodies are partly read back through lang::raw and partly spelled out,
 * so those tests also depend on the text table. Nothing is shared between tests, and each row
 * builds its own status.
 */
#include "cmd/numir-app/status/model.h"

#include <gtest/gtest.h>

namespace numir::app {
namespace model_test {

windowsipc::Status phase(std::string p) {
  windowsipc::Status st;
  st.phase = std::move(p);
  return st;
}

// With std::nullopt the carry record stays unset and the proven argument is dropped, which differs
// from a record whose state is an empty string. Both session and proven are Unix milliseconds, so
// a row can place a proof before, at or after the session start.
windowsipc::Status carried(std::optional<std::string> state, int64_t session, int64_t proven) {
  windowsipc::Status st = phase("connected");
  st.sessionStartUnixMs = session;
  if (state) {
    st.carry.emplace();
    st.carry->state = *state;
    st.carry->lastProvenUnixMs = proven;
  }
  return st;
}

// A proof counts for the current session when it is not older than the session start: with a start
// of 1000, a proof at 999 still reads as building, while one at 1000 reads as flowing. The state
// "failed" wins even over a proof at 2000, and a session start of 0 makes a proof at 5 worthless.
// An unreachable service overrides whatever phase the status carries.
TEST(Home, RowsAndKindsFollowPhaseAndCarry) {
  struct Case {
    std::string name;
    bool reachable;
    windowsipc::Status st;
    int state;
    std::string title, button;
    int action;
    bKind kind;
    bool not_tested = false;
  } cases[] = {
      {"no service", false, phase("connected"), 6, "svc_down_title", "svc_retry", 3, kKindNoService},
      {"error", true, phase("error"), 4, "home_stalled_title", "button_connect", 1, kKindHeld},
      {"connecting", true, phase("connecting"), 1, "home_building_title", "button_cancel", 2, kKindConnecting},
      {"recovering", true, phase("recovering"), 3, "home_relaying_title", "button_disconnect", 2, kKindHeld},
      {"no carry record", true, carried(std::nullopt, 5, 0), 2, "home_flowing_title", "button_disconnect", 2,
       kKindConnected},
      {"proven", true, carried("proven", 5, 0), 2, "home_flowing_title", "button_disconnect", 2, kKindConnected},
      {"proving, proof of an older session", true, carried("proving", 1000, 999), 1, "home_building_title",
       "button_disconnect", 2, kKindConnecting},
      {"proving, proof earlier in this session", true, carried("proving", 1000, 1000), 2, "home_flowing_title",
       "button_disconnect", 2, kKindConnected},
      {"empty state, earlier proof", true, carried("", 1000, 2000), 2, "home_flowing_title", "button_disconnect",
       2, kKindConnected},
      {"not tested, earlier proof", true, carried("not_tested", 1000, 2000), 2, "home_flowing_title",
       "button_disconnect", 2, kKindConnected},
      {"not tested", true, carried("not_tested", 1000, 0), 1, "b_nottested_title", "button_disconnect", 2,
       kKindConnecting, true},
      {"failed, even with an earlier proof", true, carried("failed", 1000, 2000), 4, "b_unproven_title",
       "b_reconnect", 1, kKindHeld},
      {"no session start", true, carried("proving", 0, 5), 1, "home_building_title", "button_disconnect", 2,
       kKindConnecting},
      {"disconnected", true, phase("disconnected"), 0, "home_off_title", "button_connect", 1, kKindOff},
      {"blocked", true, phase("blocked"), 0, "home_off_title", "button_connect", 1, kKindOff},
      {"empty phase", true, phase(""), 0, "home_off_title", "button_connect", 1, kKindOff},
  };
  // The waiting time is zero here, since the rows check keys and codes and the body text has its
  // own tests.
  for (const auto& c : cases) {
    homeView v = homeViewFor(c.reachable, lang("en"), base::Duration(0), c.st);
    EXPECT_EQ(v.state, c.state) << c.name;
    EXPECT_EQ(v.titleKey, c.title) << c.name;
    EXPECT_EQ(v.buttonKey, c.button) << c.name;
    EXPECT_EQ(v.action, c.action) << c.name;
    EXPECT_EQ(v.notTested, c.not_tested) << c.name;
    // The kind is worked out by a separate function from the same inputs, so this line keeps the
    // two in step. Kinds are coarser than states: states 3 and 4 both map to kKindHeld.
    EXPECT_EQ(bKindFor(c.reachable, c.st), c.kind) << c.name;
  }
}

// The limit is exclusive: at exactly 8 seconds the ordinary body stays, and at 8.1 seconds the
// longer one replaces it. A connecting phase and a connected session still waiting for its proof
// share this rule.
TEST(Home, BuildingBodyTurnsLongAfterEightSeconds) {
  lang en("en");
  for (const auto& st : {phase("connecting"), carried("proving", 5, 0)}) {
    EXPECT_EQ(homeViewFor(true, en, 8 * base::Second, st).body, en.raw("home_building_body"));
    EXPECT_EQ(homeViewFor(true, en, 8100 * base::Millisecond, st).body,
              "Trying other paths — this can take up to a minute.");
  }
  // An unreachable service has its own body, whatever the phase or the time waited.
  EXPECT_EQ(homeViewFor(false, lang("ru"), base::Duration(0), phase("")).body,
            "Фоновая служба NUMIR не отвечает. Перезагрузите компьютер — она запускается сама.");
}

// The tail appears for a positive count alone; 0 and -3 leave the bare body. Russian rows cover
// the three plural forms: 1 takes the first, 22 the second, 11 and 25 the third. The INT64_MAX row
// shows that the count is printed in full, neither narrowed nor scaled.
TEST(Home, RelayingBodyCarriesTheRetryCount) {
  struct Case {
    int64_t n;
    std::string code, tail;
  } cases[] = {
      {0, "en", ""},
      {-3, "en", ""},
      {1, "en", " Next attempt in 1 second."},
      {1, "ru", " Следующая попытка через 1 секунду."},
      {22, "ru", " Следующая попытка через 22 секунды."},
      {11, "ru", " Следующая попытка через 11 секунд."},
      {25, "ru", " Следующая попытка через 25 секунд."},
      {INT64_MAX, "en", " Next attempt in 9223372036854775807 seconds."},
  };
  for (const auto& c : cases) {
    windowsipc::Status st = phase("recovering");
    st.nextAttemptInSec = c.n;
    lang l(c.code);
    EXPECT_EQ(homeViewFor(true, l, base::Duration(0), st).body, l.raw("home_relaying_body") + c.tail) << c.n;
  }
}

// The phase "must" replaces four of the kinds with kKindUpdate but leaves kKindNoService as it is,
// and "ready" changes nothing.
TEST(Home, UpdateOverrideLeavesNoServiceAlone) {
  struct Case {
    bKind in;
    std::string phase;
    bKind want;
  } cases[] = {{kKindOff, "must", kKindUpdate},       {kKindConnected, "must", kKindUpdate},
               {kKindConnecting, "must", kKindUpdate}, {kKindHeld, "must", kKindUpdate},
               {kKindNoService, "must", kKindNoService}, {kKindConnected, "ready", kKindConnected}};
  for (const auto& c : cases) EXPECT_EQ(kindWithUpdate(c.in, c.phase), c.want) << c.in << c.phase;
}

}  // namespace model_test
}  // namespace numir::app
