#include "internal/durable/durable.h"

#include <map>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/time.h"
#include "internal/durable/durable_testing.h"

namespace numir::durable {

using base::Errorf;

namespace {

std::mutex g_locks_mu;
std::map<std::string, std::unique_ptr<std::mutex>>* g_locks = new std::map<std::string, std::unique_ptr<std::mutex>>;

std::mutex g_hook_mu;
StepHook* g_hook = nullptr;

std::string LockKey(std::string_view path) {
  // When the absolute form cannot be had, the path as given still names one lock.
  if (auto abs = base::Abs(path)) return *abs;
  return base::Clean(path);
}

std::mutex& PathLock(std::string_view path) {
  std::string key = LockKey(path);
  std::lock_guard<std::mutex> g(g_locks_mu);
  auto& slot = (*g_locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The rename's failure in the writer's words: the system's error rather than base's
// "rename a b: ..." text, which would repeat both paths.
base::Error RenameError(const std::string& from, const std::string& to, const base::Error& err) {
  base::Error cause = err.Unwrap() ? err.Unwrap() : err;
  if (from.find('\0') != std::string::npos) return Errorf("durable: rename source %q: %w", from, cause);
  if (to.find('\0') != std::string::npos) return Errorf("durable: rename target %q: %w", to, cause);
  return Errorf("durable: rename %s -> %s: %w", from, to, cause);
}

base::Error Injected(Step step, const std::string& temp) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  if (g_hook == nullptr || !*g_hook) return {};
  return (*g_hook)(step, temp);
}

// Temporaries that a writer killed between creating and renaming them left behind:
// exactly "." + base + "." + digits, and older than any write still at work would be.
constexpr base::Duration kStaleTempAge = base::Minute;

bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void RemoveStaleTemps(const std::string& dir, const std::string& base_name, base::Clock& clock) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;  // create-temp will report the directory
  const std::string prefix = "." + base_name + ".";
  const base::Time now = clock.Now();
  for (const auto& e : *entries) {
    if (e.is_dir || !IsTempName(e.name, prefix)) continue;
    const std::string p = base::Join(dir, e.name);
    auto st = base::Stat(p);
    if (!st || st->is_dir || now.Sub(st->ModTime()) <= kStaleTempAge) continue;
    (void)base::Remove(p);  // best effort: another writer may have removed it first
  }
}

std::string_view Phrase(Outcome o) {
  if (o == OutcomeUnknown) return "WHICH CONTENT IS LIVE IS UNKNOWN";
  if (o == OutcomeReplacedNotDurable) return "THE NEW CONTENT IS ALREADY LIVE and its durability is unknown";
  return "the predecessor is still live";
}

}  // namespace

std::string_view Outcome::String() const {
  switch (v_) {
    case 0: return "unknown";
    case 1: return "not-replaced";
    case 2: return "replaced-not-durable";
    case 3: return "durable";
    default: return "";
  }
}

std::string Ownership::String() const { return base::Sprintf("%d:%d", UID, GID); }

base::Error Result::Error() const {
  if (Outcome == OutcomeDurable) return {};
  return Errorf("durable: %s at %s (%s): %w", Outcome.String(), FailedAt, Phrase(Outcome), Err);
}

std::string Result::String() const {
  std::string s = base::Sprintf("%s path=%s bytes=%d", Outcome.String(), Path, Bytes);
  if (!FailedAt.empty()) s += base::Sprintf(" failedAt=%s", FailedAt);
  if (Errno != 0) s += base::Sprintf(" errno=%s", base::OSErrorText(Errno));
  if (Err) s += ": " + Err.message();
  if (CleanupErr) s += base::Sprintf(" [temp %s left behind: %v]", Temp, CleanupErr);
  return s;
}

Result WriteWith(std::string_view path, std::string_view data, Mode mode, std::optional<Ownership> owner,
                 base::Clock& clock) {
  Result r;
  if (path.empty()) {
    // Refused before the result is started: no path, no byte count.
    r.Err = base::NewError("durable: empty path");
    return r;
  }
  r.Path = std::string(path);
  r.Bytes = static_cast<int64_t>(data.size());
  std::lock_guard<std::mutex> path_lock(PathLock(path));
  // Ownership is looked up for the record but never applied: the Windows form has none.
  if (!owner) (void)OwnerOf(path);

  std::optional<base::TempFile> tmp;
  auto fail = [&](Step step, base::Error err) {
    r.FailedAt = std::string(step);
    r.Err = std::move(err);
    r.Errno = base::OSCode(r.Err).value_or(0);
    if (tmp) {
      if (tmp->file.is_open()) (void)tmp->file.Close();
      if (auto rm = base::Remove(tmp->path); !rm && !base::Is(rm.error(), base::ErrNotExist)) {
        r.CleanupErr = rm.error();
      }
    }
    return r;
  };
  auto status = [](const base::Status& st) { return st ? base::Error() : st.error(); };

  const std::string dir = base::Dir(path);
  RemoveStaleTemps(dir, base::Base(path), clock);
  if (base::Error e = Injected(StepCreateTemp, ""); e) {
    return fail(StepCreateTemp, Errorf("durable: create temp in %s: %w", dir, e));
  }
  // Only the pattern's last "*" is replaced, so a "*" in the name itself stays as it is.
  auto created = base::CreateTemp(dir, "." + base::Base(path) + ".*");
  if (!created) return fail(StepCreateTemp, Errorf("durable: create temp in %s: %w", dir, created.error()));
  tmp = std::move(*created);
  r.Temp = tmp->path;

  // The file calls name the temporary path in their errors, as the messages below do:
  // their own prefix is dropped so that the path appears once.
  base::Error e = Injected(StepWrite, r.Temp);
  if (!e) e = status(tmp->file.Write(data));
  if (const base::ShortWrite* sw = base::As<base::ShortWrite>(e)) {
    return fail(StepWrite, Errorf("durable: short write to %s: %d of %d bytes and no error", r.Temp, sw->written,
                                  data.size()));
  }
  if (e) return fail(StepWrite, Errorf("durable: write %s: %w", r.Temp, base::WithoutPath(e)));
  if (e = Injected(StepFchmod, r.Temp); !e) e = status(tmp->file.Chmod(mode));
  if (e) return fail(StepFchmod, Errorf("durable: fchmod %s: %w", r.Temp, base::WithoutPath(e)));
  if (e = Injected(StepFsyncData, r.Temp); !e) e = status(tmp->file.Sync());
  if (e) return fail(StepFsyncData, Errorf("durable: fsync %s: %w", r.Temp, base::WithoutPath(e)));
  if (e = Injected(StepCloseData, r.Temp); !e) e = status(tmp->file.Close());
  if (e) return fail(StepCloseData, Errorf("durable: close %s: %w", r.Temp, base::WithoutPath(e)));
  if (e = Injected(StepRename, r.Temp); e) return fail(StepRename, e);
  if (auto mv = base::Rename(r.Temp, r.Path); !mv) return fail(StepRename, RenameError(r.Temp, r.Path, mv.error()));
  tmp.reset();  // renamed: nothing left to clean up

  // The rename is durable only once the directory entry is on disk (on Windows the
  // write-through rename already saw to that and SyncDir does nothing). The new content
  // is live now, but a crash could still bring the old back.
  r.Outcome = OutcomeReplacedNotDurable;
  if (auto st = base::SyncDir(dir); !st) {
    return fail(StepFsyncDir, Errorf("durable: fsync directory %s: %w", dir, base::WithoutPath(st.error())));
  }

  r.Outcome = OutcomeDurable;
  return r;
}

Result ReplaceWith(std::string_view temp, std::string_view path) {
  Result r;
  if (path.empty() || temp.empty()) {
    r.Err = base::NewError("durable: empty path");
    return r;
  }
  r.Path = std::string(path);
  r.Temp = std::string(temp);
  std::lock_guard<std::mutex> path_lock(PathLock(path));
  auto fail = [&](Step step, base::Error err) {
    r.FailedAt = std::string(step);
    r.Err = std::move(err);
    r.Errno = base::OSCode(r.Err).value_or(0);
    return r;
  };
  base::Error e = Injected(StepRename, r.Temp);
  if (!e) {
    if (auto mv = base::Rename(r.Temp, r.Path); !mv) e = RenameError(r.Temp, r.Path, mv.error());
  }
  if (e) {
    if (auto rm = base::Remove(r.Temp); !rm && !base::Is(rm.error(), base::ErrNotExist)) r.CleanupErr = rm.error();
    return fail(StepRename, e);
  }
  const std::string dir = base::Dir(path);
  r.Outcome = OutcomeReplacedNotDurable;
  if (auto st = base::SyncDir(dir); !st) {
    return fail(StepFsyncDir, Errorf("durable: fsync directory %s: %w", dir, base::WithoutPath(st.error())));
  }
  r.Outcome = OutcomeDurable;
  return r;
}

base::Status WriteFile(std::string_view path, std::string_view data, Mode mode, base::Clock& clock) {
  Result r = WriteWith(path, data, mode, std::nullopt, clock);
  if (base::Error e = r.Error(); e) return base::Fail(e);
  return base::Ok();
}

base::Status MkdirAllSync(std::string_view dir, Mode mode) {
  // A directory that is there already is no new entry of its parent: nothing to flush. Every
  // durable save of a state file comes through here, and a flush costs milliseconds.
  if (auto st = base::Stat(dir); st && st->is_dir) return base::Ok();
  NUMIR_TRY_STATUS(base::MkdirAll(dir, mode));
  // Best effort: a parent the service may not open must not stop every file below it
  // from being saved; each write still flushes its own directory.
  (void)base::SyncDir(base::Dir(base::Clean(dir)));
  return base::Ok();
}

OwnerInfo OwnerOf(std::string_view path) {
  auto st = base::Stat(path);
  if (!st) return {Ownership{}, false, st.error()};
  if (!st->has_owner) return {Ownership{}, false, {}};
  return {Ownership{static_cast<int64_t>(st->uid), static_cast<int64_t>(st->gid)}, true, {}};
}

void WithPathLock(std::string_view path, const std::function<void()>& fn) {
  std::lock_guard<std::mutex> path_lock(PathLock(path));
  fn();
}

std::string LockKeyForTesting(std::string_view path) { return LockKey(path); }

void SetStepHookForTesting(StepHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  delete g_hook;
  g_hook = hook ? new StepHook(std::move(hook)) : nullptr;
}

}  // namespace numir::durable
