#include "cmd/numir-setup/engine_jobs.h"
#include "cmd/numir-setup/text_internal.h"

#include <mutex>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/text.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/trim_space.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::setup {

using detail::BaseOf;
using detail::LowerAscii;
using detail::ParentOf;
using detail::Trim;

using windowsdll::JoinPath;

namespace {

std::mutex g_cancel_mu;
std::function<bool()> g_cancel;  // guarded by g_cancel_mu

constexpr std::string_view kVersionLine = "version=";
constexpr std::string_view kNewLine = "new=";
// A first install made the program folder: it goes when emptied.
constexpr std::string_view kDirLine = "dir=";

// A marker line: the path, and after a bar the backup when it is not the path and ".old"
// (what markers of earlier versions name). A bar is no character of a Windows path.
std::pair<std::string, std::string> MarkerEntry(const std::string& line) {
  size_t bar = line.find('|');
  if (bar == std::string::npos) return {line, line + ".old"};
  return {line.substr(0, bar), line.substr(bar + 1)};
}

}  // namespace

std::vector<std::string> withoutRebootDelete(const std::vector<std::string>& queue, std::string_view path) {
  std::vector<std::string> out;
  const std::string want = LowerAscii("\\??\\" + std::string(path));
  for (size_t i = 0; i + 1 < queue.size(); i += 2) {
    if (queue[i + 1].empty() && LowerAscii(queue[i]) == want) continue;
    out.push_back(queue[i]);
    out.push_back(queue[i + 1]);
  }
  return out;
}

void SetCancelCheck(std::function<bool()> check) {
  std::lock_guard lock(g_cancel_mu);
  g_cancel = std::move(check);
}

bool cancelRequested() {
  std::function<bool()> check;
  {
    std::lock_guard lock(g_cancel_mu);
    check = g_cancel;
  }
  return check ? check() : false;
}

base::Status engineInstall::checkProgramFolder(std::string_view dir) {
  // The folder comes from the system's known folder; what is already there must not lead
  // elsewhere or be open to users, since the service runs from it as LocalSystem.
  auto st = fs_.Stat(dir);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(base::Errorf("папка программы %s: %w", dir, st.error()));
  }
  if (st->is_link) return base::Fail(base::Errorf("папка программы %s ведёт в другое место", dir));
  if (!st->is_dir) return base::Fail(base::Errorf("папка программы %s — не папка", dir));
  if (fs_.WritableByOthers(dir)) {
    return base::Fail(base::Errorf("в папку программы %s могут писать не только администраторы", dir));
  }
  return base::Ok();
}

std::string engineInstall::markerText(const std::vector<std::string>& paths, const std::vector<std::string>& created) const {
  std::string text;
  // An upgrade that had no record has no version to put back: no line.
  if (!rb_.upgrade || !rb_.previous.empty()) text += std::string(kVersionLine) + rb_.previous + "\n";
  for (const auto& p : paths) text += p + "|" + backupOf(p) + "\n";
  // Files the old version did not have go when it is put back (an older reader passes these
  // lines over: no ".old" file answers to them).
  for (const auto& p : created) text += std::string(kNewLine) + p + "\n";
  if (!rb_.upgrade && rb_.dir_made) text += std::string(kDirLine) + rb_.l.dir + "\n";
  return text;
}

void engineInstall::removeCreated() {
  // One that stays is kept, for the marker to name.
  std::vector<std::string> stayed;
  for (const auto& p : created_) {
    if (!fs_.Remove(p) && fs_.Exists(p)) stayed.push_back(p);
  }
  created_ = std::move(stayed);
}

void engineInstall::deleteMarker(const layout& l) {
  std::string marker = JoinPath(l.dir, kMarkerName);
  if (!fs_.Remove(marker) && fs_.Exists(marker)) {
    // A marker that stays would undo this run later: leave one that asks for nothing.
    (void)fs_.WriteDurable(marker, "", 0644);  // nothing better is left to do
  }
  marker_ours_ = false;
}

std::string engineInstall::backupOf(std::string_view path) const { return std::string(path) + "." + rb_.tag + ".old"; }

base::Status engineInstall::writeFile(std::string_view path, std::string_view data) {
  std::string p(path);
  // A removal that could not delete this name queued it for the restart; it holds a live
  // file from now on.
  fs_.KeepAtReboot(p);
  if (fs_.Exists(p)) {
    std::string marker = JoinPath(ParentOf(p), kMarkerName);
    if (!(marker_ours_ && marker == JoinPath(rb_.l.dir, kMarkerName)) && fs_.Exists(marker)) {
      return base::Fail(base::Errorf("прежняя версия ещё не возвращена: %s", BaseOf(p)));
    }
    (void)fs_.Remove(backupOf(p));  // a leftover of this name; the rename below reports what matters
    if (auto st = fs_.Rename(p, backupOf(p)); !st) {
      return base::Fail(base::Errorf("не удалось заменить %s: %w", BaseOf(p), base::WithoutPath(st.error())));
    }
    backups_.push_back(p);
  } else {
    created_.push_back(p);
  }
  if (auto st = fs_.WriteDurable(p, data, 0755); !st) {
    return base::Fail(base::Errorf("не удалось записать %s: %w", BaseOf(p), base::WithoutPath(st.error())));
  }
  return base::Ok();
}

base::Status engineInstall::writeFiles(const layout& l) {
  rb_.dir_made = !fs_.Exists(l.dir);
  if (auto st = fs_.MkdirAll(l.dir); !st) return base::Fail(base::Errorf("создание папки: %w", st.error()));
  // The uninstaller runs elevated later: its bytes come from the image running now, never
  // from the file at the installer's path, which the user's processes may replace.
  auto self_bytes = host_.OwnImage();
  if (!self_bytes) return base::Fail(base::Errorf("не удалось прочитать установщик: %w", self_bytes.error()));

  // Before the first change: what the next run needs to put this folder back.
  std::vector<std::string> replaced, created;
  std::string manifest_path = JoinPath(l.dir, kManifestName);
  std::string manifest;
  for (const auto& [name, bytes] : payload_) {
    std::string p = JoinPath(l.dir, name);
    (fs_.Exists(p) ? replaced : created).push_back(p);
    manifest += name + "\n";
  }
  manifest += BaseOf(l.uninst) + "\n";
  (fs_.Exists(l.uninst) ? replaced : created).push_back(l.uninst);
  (fs_.Exists(manifest_path) ? replaced : created).push_back(manifest_path);
  std::string marker = JoinPath(l.dir, kMarkerName);
  if (auto st = fs_.WriteDurable(marker, markerText(replaced, created), 0644); !st) {
    return base::Fail(base::Errorf("не удалось записать %s: %w", kMarkerName, base::WithoutPath(st.error())));
  }
  marker_ours_ = true;

  for (const auto& [name, bytes] : payload_) NUMIR_TRY_STATUS(writeFile(JoinPath(l.dir, name), bytes));
  NUMIR_TRY_STATUS(writeFile(l.uninst, *self_bytes));
  NUMIR_TRY_STATUS(writeFile(manifest_path, manifest));
  auto copy = fs_.ReadFile(l.uninst);
  if (!copy || base::Sha256(std::string_view(*copy)) != base::Sha256(std::string_view(*self_bytes))) {
    return base::Fail(base::Errorf("копия установщика %s не совпадает с ним", BaseOf(l.uninst)));
  }
  return base::Ok();
}

base::Status engineInstall::restoreOld() {
  std::vector<std::string> failed;
  base::Error first;
  for (const auto& p : backups_) {
    if (auto st = fs_.Rename(backupOf(p), p); !st) {
      failed.push_back(p);
      if (!first) first = st.error();
    }
  }
  backups_ = failed;
  if (!failed.empty()) {
    // The marker already names these; rewrite it with them and the added files that stayed.
    (void)fs_.WriteDurable(JoinPath(rb_.l.dir, kMarkerName), markerText(failed, created_), 0644);  // best effort
    return base::Fail(first);
  }
  return base::Ok();
}

void engineInstall::dropOld() {
  for (const auto& p : backups_) {
    if (!fs_.Remove(backupOf(p))) fs_.MoveOnReboot(backupOf(p));
  }
  backups_.clear();
}

std::pair<std::string, base::Error> engineInstall::installService(const layout& l) {
  base::Duration first = host_.Monotonic();
  for (;;) {
    auto [out, err] = tools_.run(l.service, {"install"});
    if (!err) return {out, {}};
    if (tools_.markedForDeletion(out) && host_.Monotonic() - first < 10 * base::Second) {
      host_.Sleep(base::Second);
      continue;
    }
    return {out, err};
  }
}

void engineInstall::rollbackNew(const layout& l) {
  // Nothing written yet: a folder that was there keeps what it had.
  if (!marker_ours_ && created_.empty() && backups_.empty()) return;
  std::vector<std::string> replaced;
  for (const auto& p : backups_) replaced.push_back(p + "|" + backupOf(p));
  backups_.clear();
  (void)undoFirst(l, replaced, rb_.dir_made);  // what stays is named by the marker
}

base::Error engineInstall::undoFirst(const layout& l, const std::vector<std::string>& replaced, bool dir_made) {
  (void)tools_.run(l.service, {"uninstall"});  // the service goes with its files; nothing to report
  if (!l.shortcut.empty()) (void)fs_.Remove(l.shortcut);
  (void)records_.deleteUninstallKey();
  (void)records_.deleteKeyTree(Hive::kMachine, kAppIDKey);
  removeCreated();
  std::vector<std::string> failed;
  for (const auto& line : replaced) {
    auto [p, backup] = MarkerEntry(line);
    if (fs_.Exists(backup) && !fs_.Rename(backup, p)) failed.push_back(line);
  }
  // The marker goes last, so that a run cut short here is finished by the next one.
  std::string marker = JoinPath(l.dir, kMarkerName);
  if (!failed.empty() || !created_.empty()) {
    std::string text = std::string(kVersionLine) + "\n";
    for (const auto& line : failed) text += line + "\n";
    for (const auto& p : created_) text += std::string(kNewLine) + p + "\n";
    if (dir_made) text += std::string(kDirLine) + l.dir + "\n";
    (void)fs_.WriteDurable(marker, text, 0644);  // the old marker stands if this fails
    std::string first = failed.empty() ? created_.front() : failed.front();
    created_.clear();
    marker_ours_ = false;
    return base::Errorf("незавершённая установка не убрана (%s)", BaseOf(first));
  }
  (void)fs_.Remove(marker);
  if (dir_made) (void)fs_.Remove(l.dir);  // only when empty: what else is there stays
  marker_ours_ = false;
  return {};
}

void engineInstall::rollback() {
  if (!rb_.upgrade) {
    rollbackNew(rb_.l);
    return;
  }
  if (backups_.empty() && created_.empty() && !rb_.started) {
    deleteMarker(rb_.l);
    rb_.hook("restore", {});
    return;
  }
  if (rb_.started) (void)tools_.run(rb_.l.service, {"stop"});
  removeCreated();
  base::Status restored = restoreOld();
  if (!rb_.previous.empty()) records_.setInstalledVersion(rb_.previous);
  if (restored && !created_.empty()) {
    // Added files that would not go stay named, for the next run to delete.
    (void)fs_.WriteDurable(JoinPath(rb_.l.dir, kMarkerName), markerText({}, created_), 0644);  // best effort
  } else if (restored) {
    deleteMarker(rb_.l);
  }
  base::Error err = restored ? base::Error() : restored.error();
  auto [out, serr] = tools_.run(rb_.l.service, {"start"});
  if (!err && serr) err = base::Errorf("%w: %s", serr, out);
  rb_.hook("restore", err);
}

base::Error engineInstall::finishRestore(const layout& l) {
  std::string marker = JoinPath(l.dir, kMarkerName);
  auto text = fs_.ReadFile(marker);
  if (!text) return {};
  std::vector<std::string> lines = detail::Lines(*text);
  std::optional<std::string> version;
  if (!lines.empty() && lines.front().starts_with(kVersionLine)) {
    version = lines.front().substr(kVersionLine.size());
    lines.erase(lines.begin());
  }
  if (version && version->empty()) {
    // A first install that never finished: what it added goes, what it replaced comes back.
    std::vector<std::string> replaced;
    bool dir_made = false;
    created_.clear();
    for (const auto& line : lines) {
      if (line.starts_with(kNewLine)) {
        created_.push_back(line.substr(kNewLine.size()));
      } else if (line.starts_with(kDirLine)) {
        dir_made = LowerAscii(line.substr(kDirLine.size())) == LowerAscii(l.dir);
      } else {
        replaced.push_back(line);
      }
    }
    if (lines.empty()) {
      // An older installer named nothing: the files of the layout are the ones it adds.
      layout known = layoutFor(l.dir, l.startDir);
      for (const auto& p : {known.service, known.app, known.icon, known.uninst, JoinPath(l.dir, "wintun.dll"),
                            JoinPath(l.dir, kManifestName)}) {
        if (fs_.Exists(p)) created_.push_back(p);
      }
      dir_made = true;
    }
    return undoFirst(l, replaced, dir_made);
  }
  (void)tools_.run(l.service, {"stop"});  // a stopped service lets its files be renamed
  std::vector<std::string> failed;
  base::Error first;
  for (const auto& line : lines) {
    if (line.starts_with(kNewLine)) {
      std::string p = line.substr(kNewLine.size());
      if (auto st = fs_.Remove(p); !st && fs_.Exists(p)) {
        failed.push_back(line);
        if (!first) first = st.error();
      }
      continue;
    }
    auto [p, backup] = MarkerEntry(line);
    if (!fs_.Exists(backup)) continue;
    if (auto st = fs_.Rename(backup, p); !st) {
      failed.push_back(line);
      if (!first) first = st.error();
    }
  }
  if (version) records_.setInstalledVersion(*version);
  (void)tools_.run(l.service, {"start"});
  if (!failed.empty()) {
    // A backup still in place is the previous version not yet back, whatever runs now.
    std::string rewritten = version ? std::string(kVersionLine) + *version + "\n" : std::string();
    for (const auto& p : failed) rewritten += p + "\n";
    (void)fs_.WriteDurable(marker, rewritten, 0644);  // the old marker stands if this fails
    std::string first_path = MarkerEntry(failed.front()).first;
    if (first_path.starts_with(kNewLine)) first_path = first_path.substr(kNewLine.size());
    return base::Errorf("прежняя версия ещё не возвращена (%s): %w", BaseOf(first_path), base::WithoutPath(first));
  }
  if (!fs_.Remove(marker) && fs_.Exists(marker)) (void)fs_.WriteDurable(marker, "", 0644);  // see deleteMarker
  return {};
}

base::Error engineInstall::install(std::string_view dir, const StepHook& hook) {
  layout l = layoutFor(host_, dir);
  rb_ = Rollback{};
  rb_.upgrade = records_.IsInstalled() || fs_.Exists(l.service);
  rb_.l = l;
  rb_.hook = hook;
  rb_.previous = records_.regString(Hive::kMachine, kUninstallKey, "DisplayVersion");
  rb_.tag = base::HexEncode(std::span<const uint8_t>(base::RandomBytes(4)));
  backups_.clear();
  created_.clear();
  marker_ours_ = false;

  // A build without every file would install a product that cannot run; whoever starts
  // the run, nothing is changed.
  // A refusal before any change leaves whatever was installed as it was.
  auto refuse = [&hook](const base::Error& err) {
    hook("files", err);
    hook("restore", {});
    return err;
  };
  if (auto [complete, missing] = PayloadComplete(payload_); !complete) return refuse(base::NewError(missing));
  if (auto st = checkProgramFolder(l.dir); !st) return refuse(st.error());
  if (base::Error err = finishRestore(l)) {
    hook("files", err);
    return err;
  }
  // What an interrupted run left is now put back: the version and the kind of install to
  // return to are those of the machine as it stands now.
  rb_.upgrade = records_.IsInstalled() || fs_.Exists(l.service);
  rb_.previous = records_.regString(Hive::kMachine, kUninstallKey, "DisplayVersion");
  if (cancelRequested()) {
    rollback();
    return ErrCancelled;
  }
  if (auto st = writeFiles(l); !st) {
    hook("files", st.error());
    if (rb_.upgrade) rollback();
    else rollbackNew(l);
    return st.error();
  }
  hook("files", {});
  if (cancelRequested()) {
    rollback();
    return ErrCancelled;
  }
  if (auto [out, err] = installService(l); err) {
    base::Error e = base::Errorf("%w: %s", err, out);
    hook("service", e);
    rollback();
    return e;
  }
  hook("service", {});
  if (cancelRequested()) {
    rollback();
    return ErrCancelled;
  }
  base::Status link = base::Ok();
  if (l.shortcut.empty()) {
    link = base::Fail(base::NewError("ярлык: нет папки меню «Пуск»"));
  } else {
    link = host_.CreateShortcut(l.shortcut, l.app, l.dir, l.icon,
                                typeset(English() ? "Fast, private internet access"
                                                  : "Быстрый и приватный доступ в интернет"),
                                kAppID);
  }
  hook("shortcuts", link ? base::Error() : link.error());
  if (cancelRequested()) {
    rollback();
    return ErrCancelled;
  }
  base::Error reg = records_.registerUninstall(l);
  if (!reg) reg = records_.registerAppID(Hive::kMachine, kAppIDKey, "NUMIR", l.icon);
  if (reg) {
    hook("register", reg);
    rollback();
    return reg;
  }
  hook("register", {});
  if (rb_.upgrade) {
    // The old service must be down before the new program starts; one that will not stop
    // keeps running from its backup, which "start" would then take for the new one.
    if (auto [out, err] = tools_.run(l.service, {"stop"}); err) {
      base::Error e = base::Errorf("%w: %s", err, out);
      hook("start", e);
      rollback();
      return e;
    }
  }
  rb_.started = true;
  if (auto [out, err] = tools_.run(l.service, {"start"}); err) {
    base::Error e = base::Errorf("%w: %s", err, out);
    hook("start", e);
    if (rb_.upgrade) {
      rollback();
      return e;
    }
    // Registered for automatic start: the service comes up at the next boot.
    deleteMarker(l);
    return {};
  }
  hook("start", {});
  deleteMarker(l);
  dropOld();
  return {};
}

}  // namespace numir::setup
