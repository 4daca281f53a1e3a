/*
 * Turns service definitions and service status into readable text, and checks a definition before
 * it is used. The Name overloads look codes up in constant tables and fall back to printing the
 * number, and the String methods build on them. Spec::Validate checks its own fields first and
 * hands over to Recovery::validate last; both stop at the first problem and change nothing.
 */
#include "internal/windowsscm/definition.h"

#include "internal/base/format.h"

namespace numir::windowsscm {

namespace {

// A linear search, because some tables have gaps and a code cannot serve as an index. The fallback
// is a format string that must take exactly one integer, as the unknown code is passed to it:
// state 9 becomes "state(9)".
template <size_t N>
std::string nameIn(const std::pair<uint32_t, const char*> (&table)[N], uint32_t v, const char* fallback) {
  for (const auto& [k, name] : table) {
    if (k == v) return name;
  }
  return base::Sprintf(fallback, static_cast<int64_t>(v));
}

constexpr std::pair<uint32_t, const char*> kStates[] = {
    {1, "stopped"}, {2, "start-pending"}, {3, "stop-pending"}, {4, "running"},
    {5, "continue-pending"}, {6, "pause-pending"}, {7, "paused"}};
// Codes 7 to 10 have no entry, so a control of 7 is printed as "control(7)".
constexpr std::pair<uint32_t, const char*> kControls[] = {
    {1, "stop"}, {2, "pause"}, {3, "continue"}, {4, "interrogate"}, {5, "shutdown"}, {6, "param-change"},
    {11, "device-event"}, {12, "hardware-profile"}, {13, "power-event"}, {14, "session-change"},
    {15, "pre-shutdown"}, {16, "time-change"}};
constexpr std::pair<uint32_t, const char*> kPower[] = {
    {0, "query-suspend"}, {4, "suspend"}, {6, "resume-critical"}, {7, "resume-suspend"}, {8, "resume-standby"},
    {9, "battery-low"}, {10, "power-status-change"}, {11, "oem-event"}, {18, "resume-automatic"},
    {0x8013, "power-setting-change"}};
constexpr std::pair<uint32_t, const char*> kStarts[] = {
    {0, "boot"}, {1, "system"}, {2, "auto"}, {3, "demand"}, {4, "disabled"}};
// Recovery::validate uses 3, the last code here, as its upper limit, so a new action type needs
// both places changed.
constexpr std::pair<uint32_t, const char*> kActions[] = {
    {0, "none"}, {1, "restart"}, {2, "reboot"}, {3, "run-command"}};

}  // namespace

std::string Name(State s) { return nameIn(kStates, static_cast<uint32_t>(s), "state(%d)"); }
std::string Name(Control c) { return nameIn(kControls, static_cast<uint32_t>(c), "control(%d)"); }
// Has its own loop because an unknown event is shown in hexadecimal, which needs an unsigned
// argument; nameIn passes a signed one. Code 5, for instance, gives "power(0x5)".
std::string Name(PowerEvent p) {
  uint32_t v = static_cast<uint32_t>(p);
  for (const auto& [k, name] : kPower) {
    if (k == v) return name;
  }
  return base::Sprintf("power(%#x)", static_cast<uint64_t>(v));
}
std::string Name(StartType t) { return nameIn(kStarts, static_cast<uint32_t>(t), "start(%d)"); }
std::string Name(ActionType a) { return nameIn(kActions, static_cast<uint32_t>(a), "action(%d)"); }

// Accepts one to eight actions. An empty list is refused so that doing nothing has to be stated
// with an explicit action of type none.
base::Status Recovery::validate() const {
  if (actions.empty()) {
    return base::Fail(base::NewError(
        "windowsscm: a recovery policy with no actions is not a policy; say Action{Type: ActionNone} if nothing "
        "should happen"));
  }
  if (actions.size() > 8) {
    return base::Fail(base::Errorf("windowsscm: %d recovery actions is more than any operator will ever read",
                                   static_cast<int64_t>(actions.size())));
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    uint32_t type = static_cast<uint32_t>(a.type);
    // An enum can hold a number outside its named values, so the range is checked before the type
    // is judged. After the reboot check below, codes 0, 1 and 3 remain.
    if (type > 3) {
      return base::Fail(base::Errorf("windowsscm: recovery action %d has unknown type %d", static_cast<int64_t>(i),
                                     static_cast<int64_t>(type)));
    }
    if (a.type == ActionType::kReboot) {
      return base::Fail(base::NewError(
          "windowsscm: SC_ACTION_REBOOT is refused by this package; restarting a VPN service may never cost the "
          "user their machine"));
    }
    // A delay of exactly one hour still passes.
    if (a.delay > base::Hour) {
      return base::Fail(base::Errorf("windowsscm: recovery action %d has delay %s", static_cast<int64_t>(i),
                                     a.delay.String()));
    }
  }
  // Zero is accepted; a negative period is refused.
  if (reset_period < base::Duration{}) {
    return base::Fail(base::Errorf("windowsscm: reset period %s", reset_period.String()));
  }
  return base::Ok();
}

std::string Recovery::String() const {
  std::string out = base::Sprintf("reset after %s;", reset_period.String());
  for (size_t i = 0; i < actions.size(); ++i) {
    // The last action is marked with a plus, since the SCM repeats it for all later failures. Two
    // actions read "failure 1" and "failure 2+", a single one reads "failure 1+".
    std::string which = i + 1 == actions.size() ? base::Sprintf("failure %d+", static_cast<int64_t>(i + 1))
                                                : base::Sprintf("failure %d", static_cast<int64_t>(i + 1));
    out += base::Sprintf(" %s: %s after %s;", which, Name(actions[i].type), actions[i].delay.String());
  }
  out += base::Sprintf(" count non-crash exits=%v", on_non_crash_failure);
  return out;
}

base::Status Spec::Validate() const {
  if (name.empty()) return base::Fail(base::NewError("windowsscm: a service with no name cannot be installed"));
  // A length of exactly 256 is accepted.
  if (name.size() > 256) {
    return base::Fail(base::Errorf("windowsscm: service name is %d characters; the SCM's limit is 256",
                                   static_cast<int64_t>(name.size())));
  }
  if (name.find_first_of("/\\") != std::string::npos) {
    return base::Fail(
        base::Errorf("windowsscm: service name %q contains a path separator, which the SCM forbids", name));
  }
  if (display_name.empty()) {
    return base::Fail(base::NewError("windowsscm: a service with no display name is one nobody can find"));
  }
  if (image_path.empty()) return base::Fail(base::NewError("windowsscm: a service with no image path"));
  // Boot and system are real start types, so they get a message of their own before the range
  // check. What passes both checks is auto, demand or disabled.
  if (start_type == StartType::kBoot || start_type == StartType::kSystem) {
    return base::Fail(base::Errorf("windowsscm: start type %s is for kernel drivers; a user-mode service cannot use it",
                                   Name(start_type)));
  }
  if (static_cast<uint32_t>(start_type) > 4) {
    return base::Fail(
        base::Errorf("windowsscm: unknown start type %d", static_cast<int64_t>(static_cast<uint32_t>(start_type))));
  }
  // An empty account means LocalSystem, as String() shows it, and that account takes no password.
  if (!password.empty() && account.empty()) return base::Fail(base::NewError("windowsscm: a password with no account"));
  // The SCM takes dependencies as null-terminated strings ended by an empty one, so an empty name
  // would cut the list short.
  for (const auto& d : dependencies) {
    if (d.empty()) return base::Fail(base::NewError("windowsscm: an empty dependency name"));
  }
  return recovery.validate();
}

// The password is left out of this text. An empty dependency list and an empty account are printed
// as "none" and "LocalSystem" instead of blanks.
std::string Spec::String() const {
  std::string deps;
  for (const auto& d : dependencies) {
    if (!deps.empty()) deps += ",";
    deps += d;
  }
  if (deps.empty()) deps = "none";
  return base::Sprintf("%s (%q) start=%s delayed=%v deps=%s account=%s sid=%d\n  image: %s\n  recovery: %s", name,
                       display_name, Name(start_type), delayed_start, deps,
                       account.empty() ? std::string("LocalSystem") : account, static_cast<int64_t>(sid_type),
                       image_path, recovery.String());
}

// The accepted controls are a bit mask and so printed in hexadecimal. The exit pair is the Win32
// code followed by the service's own code.
std::string Status::String() const {
  return base::Sprintf("state=%s pid=%d accepts=%#x exit=%d/%d checkpoint=%d waitHint=%dms", Name(state),
                       static_cast<int64_t>(process_id), static_cast<uint64_t>(controls_accepted),
                       static_cast<int64_t>(win32_exit_code), static_cast<int64_t>(service_exit_code),
                       static_cast<int64_t>(check_point), static_cast<int64_t>(wait_hint));
}

std::string CommandLine(std::string_view exe, const std::vector<std::string>& args) {
  std::string out;
  // Quotes keep a path such as C:\Program Files\x.exe together as one token; a path without spaces
  // or tabs is left bare.
  if (exe.find_first_of(" \t") != std::string_view::npos) {
    out = "\"" + std::string(exe) + "\"";
  } else {
    out = std::string(exe);
  }
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace numir::windowsscm
