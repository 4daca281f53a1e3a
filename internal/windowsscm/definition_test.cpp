/*
 * Pins the wording and order of the checks on a service definition, the printed forms of a
 * definition and a status, the fallback names for unknown numbers, and the building of a command
 * line. The validation table edits a fresh valid definition for each case, so no case sees
 * another's changes. Cases that break two rules at once fix which check comes first. Comparisons
 * are on whole strings, so a changed comma fails a test just as a changed rule does.
 */
#include "internal/windowsscm/definition.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::windowsscm {
namespace spec_test {

// The baseline must itself pass Validate, which the table's first case proves. It needs at least
// two recovery actions, because one case edits actions[1].
Spec good() {
  Spec s;
  s.name = "NumirService";
  s.display_name = "NUMIR";
  s.image_path = "C:\\p\\svc.exe run";
  s.start_type = StartType::kAuto;
  s.dependencies = {"BFE"};
  s.sid_type = 1;
  // Positional initialisation: reset period, actions, then the non-crash flag. Reordering the
  // fields of Recovery would break this or change its meaning.
  s.recovery = {24 * base::Hour,
                {{ActionType::kRestart, 5 * base::Second},
                 {ActionType::kRestart, 20 * base::Second},
                 {ActionType::kRestart, 2 * base::Minute}},
                true};
  return s;
}

TEST(SpecValidate, FirstFailingCheckWins) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each edit
    // works on its argument alone.
    void (*edit)(Spec&);
    const char* want;  // empty: valid
  };
  // The double faults fix the order: name before display name, separator before display name,
  // display name before image path, action delay before reset period. The 256 and 257 byte names
  // mark both sides of the limit, which is inclusive. Moving a check in Validate can therefore
  // fail a case although each rule still holds.
  const Case cases[] = {
      {"valid", [](Spec&) {}, ""},
      {"no name, no display name", [](Spec& s) { s.name.clear(); s.display_name.clear(); },
       "windowsscm: a service with no name cannot be installed"},
      {"257 bytes", [](Spec& s) { s.name = std::string(257, 'a'); },
       "windowsscm: service name is 257 characters; the SCM's limit is 256"},
      {"256 bytes", [](Spec& s) { s.name = std::string(256, 'a'); }, ""},
      {"separator before display", [](Spec& s) { s.name = "a\\b"; s.display_name.clear(); },
       "windowsscm: service name \"a\\\\b\" contains a path separator, which the SCM forbids"},
      {"no display", [](Spec& s) { s.display_name.clear(); s.image_path.clear(); },
       "windowsscm: a service with no display name is one nobody can find"},
      {"no image", [](Spec& s) { s.image_path.clear(); }, "windowsscm: a service with no image path"},
      {"driver start", [](Spec& s) { s.start_type = StartType::kSystem; },
       "windowsscm: start type system is for kernel drivers; a user-mode service cannot use it"},
      {"unknown start", [](Spec& s) { s.start_type = static_cast<StartType>(9); },
       "windowsscm: unknown start type 9"},
      {"password alone", [](Spec& s) { s.password = "x"; }, "windowsscm: a password with no account"},
      {"empty dependency", [](Spec& s) { s.dependencies = {"BFE", ""}; },
       "windowsscm: an empty dependency name"},
      {"no actions", [](Spec& s) { s.recovery.actions.clear(); },
       "windowsscm: a recovery policy with no actions is not a policy; say Action{Type: ActionNone} if nothing "
       "should happen"},
      {"nine actions", [](Spec& s) { s.recovery.actions.assign(9, Action{}); },
       "windowsscm: 9 recovery actions is more than any operator will ever read"},
      {"unknown type", [](Spec& s) { s.recovery.actions[1].type = static_cast<ActionType>(7); },
       "windowsscm: recovery action 1 has unknown type 7"},
      {"reboot", [](Spec& s) { s.recovery.actions = {{ActionType::kReboot, {}}}; },
       "windowsscm: SC_ACTION_REBOOT is refused by this package; restarting a VPN service may never cost the user "
       "their machine"},
      {"long delay", [](Spec& s) { s.recovery.actions[0].delay = 61 * base::Minute; s.recovery.reset_period = -base::Second; },
       "windowsscm: recovery action 0 has delay 1h1m0s"},
      {"negative reset", [](Spec& s) { s.recovery.reset_period = -base::Second; },
       "windowsscm: reset period -1s"},
  };
  for (const auto& c : cases) {
    Spec s = good();
    c.edit(s);
    auto r = s.Validate();
    if (std::string(c.want).empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a valid result.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT, since the next line reads error(), which needs a failed result.
      // It also ends the whole test, so later cases do not run.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
}

TEST(SpecString, ServiceOwnSpecification) {
  Spec s = good();
  // The empty account prints as LocalSystem, and the last of the three actions is marked "3+"
  // because it covers all later failures.
  EXPECT_EQ(s.String(),
            "NumirService (\"NUMIR\") start=auto delayed=false deps=BFE account=LocalSystem sid=1\n"
            "  image: C:\\p\\svc.exe run\n"
            "  recovery: reset after 24h0m0s; failure 1: restart after 5s; failure 2: restart after 20s; "
            "failure 3+: restart after 2m0s; count non-crash exits=true");
  s.dependencies.clear();
  s.account = "NT AUTHORITY\\LocalService";
  s.start_type = StartType::kDemand;
  // A single action is both first and last, so its label is "failure 1+". The zero reset period
  // prints as 0s, and 1500 ms as 1.5s.
  s.recovery = {base::Duration{}, {{ActionType::kNone, 1500 * base::Millisecond}}, false};
  EXPECT_EQ(s.String(),
            "NumirService (\"NUMIR\") start=demand delayed=false deps=none account=NT AUTHORITY\\LocalService sid=1\n"
            "  image: C:\\p\\svc.exe run\n"
            "  recovery: reset after 0s; failure 1+: none after 1.5s; count non-crash exits=false");
}

TEST(SpecString, StatusAndNames) {
  // Positional again: state, accepted controls, the two exit codes, checkpoint, wait hint, process
  // id.
  Status st{State::kStopPending, 0, 0, 0, 3, 30000, 4242};
  EXPECT_EQ(st.String(), "state=stop-pending pid=4242 accepts=0x0 exit=0/0 checkpoint=3 waitHint=30000ms");
  // 333 is 256 + 64 + 8 + 4 + 1, printed in hex as 0x14d.
  st = {State::kRunning, 333, 1, 0, 0, 0, 7};
  EXPECT_EQ(st.String(), "state=running pid=7 accepts=0x14d exit=1/0 checkpoint=0 waitHint=0ms");

  // A number without a name keeps its value in the text, so a log still shows what arrived. Power
  // events print it in hex, the other types in decimal.
  EXPECT_EQ(Name(static_cast<State>(9)), "state(9)");
  EXPECT_EQ(Name(Control::kPreShutdown), "pre-shutdown");
  EXPECT_EQ(Name(static_cast<Control>(99)), "control(99)");
  EXPECT_EQ(Name(PowerEvent::kResumeSuspend), "resume-suspend");
  EXPECT_EQ(Name(PowerEvent::kPowerSettingChange), "power-setting-change");
  EXPECT_EQ(Name(static_cast<PowerEvent>(0x8014)), "power(0x8014)");
  EXPECT_EQ(Name(static_cast<StartType>(5)), "start(5)");
  EXPECT_EQ(Name(static_cast<ActionType>(4)), "action(4)");
}

TEST(SpecImagePath, QuotesOnlyWhenNeeded) {
  // Only the program path is ever quoted. The last case shows the effect on arguments: "x y" goes
  // in as one and stands in the line as two words.
  EXPECT_EQ(CommandLine("C:\\Program Files\\NUMIR\\svc.exe", {"run"}), "\"C:\\Program Files\\NUMIR\\svc.exe\" run");
  EXPECT_EQ(CommandLine("C:\\a\tb\\svc.exe", {}), "\"C:\\a\tb\\svc.exe\"");
  EXPECT_EQ(CommandLine("C:\\NUMIR\\svc.exe", {"run", "x y"}), "C:\\NUMIR\\svc.exe run x y");
}

}  // namespace spec_test
}  // namespace numir::windowsscm
