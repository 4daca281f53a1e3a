/*
 * Keeps the user's on or off intent in a small JSON file and decides at start which of the two
 * holds. LoadAndResolve takes the path through all of it: Load reads and checks the file, Resolve
 * turns the outcome and the state of the installed filters into a decision, and Save writes that
 * decision back when the resolution asks for it. A file that loads decides alone; the filters
 * count only when it does not. Resolve touches no disk and no log, so its table can be tested by
 * itself.
 */
#include "internal/windowsfsm/desired.h"

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/durable/durable.h"

namespace numir::windowsfsm {

std::string Intent::String() const {
  return base::Sprintf("protection=%s since %s (%s)", protection, updated_at, reason);
}

// A separator is added only where none ends the path: "/data" and "/data/" both give
// "/data/desired.json". An empty directory gives the bare file name, relative to the working
// directory.
IntentStore IntentStore::In(std::string_view state_dir) {
  std::string p(state_dir);
  if (!p.empty() && p.back() != '/' && p.back() != '\\') p.push_back('/');
  p += kDesiredFile;
  return IntentStore(std::move(p));
}

base::Result<Intent> IntentStore::Load() const {
  base::Result<std::string> data = base::ReadFile(Path);
  if (!data) {
    // Only a file that does not exist becomes ErrNoDesiredState; other read errors pass through
    // and are later resolved as unreadable.
    if (base::Is(data.error(), base::ErrNotExist)) return base::Fail(ErrNoDesiredState);
    return base::Fail(data.error());
  }
  Intent in;
  if (base::Status st = base::json::Unmarshal(*data, in); !st)
    return base::Fail(base::Errorf("windowsfsm: the desired-state file at %s does not parse: %w", Path,
                        st.error()));
  // The version is checked before the protection, so a newer file that uses other words is still
  // reported as newer. A file without a version reads as 0 and is accepted.
  if (in.version > kIntentVersion)
    return base::Fail(base::Error(base::Sprintf("windowsfsm: the desired-state file is version %d and this "
                                     "build understands %d",
                                     in.version, kIntentVersion),
                       {ErrNewerDesiredState}));
  if (!ValidProtection(in.protection))
    return base::Fail(base::Errorf("windowsfsm: the desired-state file says protection is %q", in.protection));
  return in;
}

base::Status IntentStore::Save(std::string_view protection, std::string_view reason,
                               base::Time now, base::Clock& clock) const {
  // Refused before the disk is touched, so the previous file stays as it was.
  if (!ValidProtection(protection))
    return base::Fail(base::Errorf("windowsfsm: refusing to write protection=%q", protection));
  // The time is stored in UTC and cut to whole seconds: 01:01:01.250 becomes 01:01:01Z.
  Intent in{kIntentVersion, std::string(protection),
            now.UTC().Truncate(base::Second).FormatRFC3339(), std::string(reason)};
  NUMIR_TRY(std::string bytes, base::json::MarshalIndent(in, "", "  ", true));
  size_t cut = Path.find_last_of("/\\");
  // A bare file name has no directory to make, and a cut of 0 means the file lies directly in the
  // root.
  if (cut != std::string::npos && cut > 0) {
    NUMIR_TRY_STATUS(durable::MkdirAllSync(std::string_view(Path).substr(0, cut), 0700));
  }
  durable::Result r = durable::WriteWith(Path, bytes, 0644, std::nullopt, clock);
  // Replaced() alone decides success; the error is read only for the message.
  if (r.Outcome.Replaced()) return base::Ok();
  return base::Fail(base::Errorf(
      "windowsfsm: the desired state was NOT written (%s); a service that cannot record the "
      "user's intent must not act as though it had: %v",
      r.String(), r.Error()));
}

Resolution Resolve(const Intent& intent, const base::Error& load_err, bool installed_protects) {
  // The intent is used only here; after a load error it is ignored.
  if (!load_err) {
    return {intent.protection,
            base::Sprintf("the desired-state file says %s (set %s, %s)", intent.protection,
                          intent.updated_at, intent.reason),
            false};
  }
  // With no file, only installed filters lead to a rewrite; a first start leaves the disk without
  // one.
  if (base::Is(load_err, ErrNoDesiredState)) {
    if (installed_protects)
      return {kOn,
              "no desired-state file, but NUMIR's filters are installed on this machine; a "
              "previous life armed them and only ever does so when the intent was ON",
              true};
    return {kOff,
            "no desired-state file and nothing installed: NUMIR has never been turned on here, "
            "and a product that enables itself takes a decision that is not its own",
            false};
  }
  // A newer build's file is resolved like an unreadable one but left for that build to read.
  bool newer = base::Is(load_err, ErrNewerDesiredState);
  std::string kept = newer ? "; a newer build wrote the file and it is kept as it is" : "";
  if (installed_protects)
    return {kOn,
            "the desired-state file is unreadable (" + load_err.message() +
                ") and NUMIR's filters are installed; the machine is the tie-breaker" + kept,
            !newer};
  return {kOff,
          "the desired-state file is unreadable (" + load_err.message() +
              ") and nothing is installed; the safe reading is that NUMIR is off" + kept,
          !newer};
}

}  // namespace numir::windowsfsm

namespace numir::windowsfsm {

Resolution LoadAndResolve(const IntentStore& store, const base::Result<bool>& installed_protects,
                          base::Time now, const std::function<void(const std::string&)>& log,
                          base::Clock& clock) {
  auto say = [&](const std::string& line) {
    // An empty log function is allowed and drops the lines.
    if (log) log(line);
  };
  // A failed listing counts as no protection, so the answer is then off unless the file itself
  // loads.
  bool protects = installed_protects ? *installed_protects : false;
  if (!installed_protects)
    say("the installed filters could not be listed (" + installed_protects.error().message() +
        "); they are taken as protecting nothing");
  base::Result<Intent> loaded = store.Load();
  Resolution res = Resolve(loaded ? *loaded : Intent{}, base::ErrorOf(loaded), protects);
  say("desired state: " + res.protection + " \u2014 " + res.explanation);
  if (!loaded && base::Is(loaded.error(), ErrNewerDesiredState))
    say("the desired-state file was written by a newer build; it is left as it is");
  if (res.rewrite) {
    say("WARNING: the desired-state file could not be trusted; the machine was the tie-breaker "
        "and the file will be rewritten");
    // A failed write is only logged: the resolution is returned unchanged and still says rewrite.
    if (base::Status st = store.Save(res.protection, "repaired-at-start", now, clock); !st)
      say("the desired-state file could not be repaired: " + st.error().message());
  }
  return res;
}

}  // namespace numir::windowsfsm
