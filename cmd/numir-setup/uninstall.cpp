// Removal: the application closed, the service and the network rules removed through the
// service program, the program folder and the records deleted, the data folder purged.
#include <algorithm>
#include <cctype>

#include "cmd/numir-setup/engine_jobs.h"
#include "cmd/numir-setup/text_internal.h"
#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::setup {

using detail::BaseOf;
using detail::LowerAscii;
using detail::ParentOf;
using detail::Trim;

using windowsdll::JoinPath;


std::pair<bool, base::Error> engineRemoval::removeTree(std::string_view dir) {
  std::string own;
  if (auto self = host_.OwnExecutable()) own = LowerAscii(*self);
  auto top = fs_.Stat(dir);
  if (!top) {
    if (base::Is(top.error(), base::ErrNotExist)) return {false, {}};
    return {false, top.error()};
  }
  if (top->is_link) return {false, base::Errorf("папка программы %s ведёт в другое место; не удаляю", dir)};
  auto entries = fs_.ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {false, {}};
    return {false, entries.error()};
  }
  std::vector<std::string> leftovers;
  // The manifest goes last: a removal cut short leaves a folder the next one knows as ours.
  std::stable_partition(entries->begin(), entries->end(), [](const FsEntry& e) { return e.name != kManifestName; });
  for (const auto& e : *entries) {
    std::string p = JoinPath(dir, e.name);
    if (!own.empty() && LowerAscii(p) == own) {
      leftovers.push_back(p);
    } else if (!removeAllUnder(fs_, p, false)) {
      leftovers.push_back(p);
    }
  }
  if (leftovers.empty()) {
    // An empty folder that something still holds open goes at the next restart.
    if (fs_.Remove(dir)) return {false, {}};
    if (!fs_.Exists(dir)) return {false, {}};
    fs_.MoveOnReboot(dir);
    return {true, {}};
  }
  bool reboot = false;
  std::string temp = JoinPath(host_.WindowsDir(), "Temp");
  for (size_t i = 0; i < leftovers.size(); ++i) {
    const std::string& p = leftovers[i];
    if (LowerAscii(p) != own) reboot = true;
    std::string parked = base::Sprintf("numir-removed-%d-%d-%s", host_.ProcessId(), i, BaseOf(p));
    std::string where = JoinPath(temp, parked);
    if (!fs_.Rename(p, where)) {
      where = JoinPath(dir, "." + parked);
      if (!fs_.Rename(p, where)) where = p;
    }
    fs_.MoveOnReboot(where);
  }
  if (!fs_.Remove(dir)) fs_.MoveOnReboot(dir);
  return {reboot, {}};
}

base::Error engineRemoval::ownFolder(std::string_view dir) {
  // The record's folder is deleted whole and elevated, and its service program run as an
  // administrator: a folder that is not the product's own is left alone.
  auto refuse = [dir] { return base::Errorf("папка %s — не папка программы NUMIR; не удаляю её", dir); };
  auto st = fs_.Stat(dir);
  if (!st || st->is_link || !st->is_dir || fs_.WritableByOthers(dir)) return refuse();
  layout l = layoutFor(host_, dir);
  if (auto manifest = fs_.ReadFile(JoinPath(dir, kManifestName))) {
    for (const auto& line : detail::Lines(*manifest)) {
      if (LowerAscii(line) == LowerAscii(BaseOf(l.service))) return {};
    }
    return refuse();
  }
  // The system's own folder for the product, as versions that wrote no manifest left it.
  if (LowerAscii(JoinPath(dir, "")) == LowerAscii(JoinPath(DefaultDir(host_), ""))) return {};
  return refuse();
}

std::pair<std::string, std::function<void()>> engineRemoval::carriedService(base::Error* err) {
  auto nothing = [] {};
  auto it = payload_.find("numir-windows-service.exe");
  if (it == payload_.end() || it->second.empty()) {
    *err = base::NewError("этот установщик не несёт службу");
    return {"", nothing};
  }
  // A folder of our own under the Windows folder's Temp, open to the system and the
  // administrators alone: users may create files there, and a DLL planted beside the tool
  // would run elevated.
  std::string temp = JoinPath(host_.WindowsDir(), "Temp");
  std::string dir;
  base::Error last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = base::RandomBytes(8);
    uint64_t n = 0;
    for (uint8_t b : r) n = (n << 8) | b;
    std::string candidate = JoinPath(temp, base::Sprintf("numir-tool-%d", n % 10000000000000000000ull));
    auto st = fs_.MkdirPrivate(candidate);
    if (st) {
      dir = candidate;
      break;
    }
    last = st.error();
    if (!base::Is(last, base::ErrExist)) break;
  }
  if (dir.empty()) {
    *err = last;
    return {"", nothing};
  }
  std::string path = JoinPath(dir, "numir-windows-service.exe");
  if (auto st = fs_.WriteDurable(path, it->second, 0755); !st) {
    (void)removeAllUnder(fs_, dir, true);
    *err = st.error();
    return {"", nothing};
  }
  return {path, [this, dir] { (void)removeAllUnder(fs_, dir, true); }};
}

void engineRemoval::purgeData(Outcome& out) {
  std::string data = dataDir(host_);
  if (auto st = fs_.Stat(data); st && st->is_link) {
    if (!out.err) out.err = base::Errorf("папка данных %s ведёт в другое место; не удаляю", data);
    return;
  }
  if (auto entries = fs_.ReadDir(data)) {
    for (const auto& e : *entries) {
      if (LowerAscii(e.name) == "state") continue;
      std::string p = JoinPath(data, e.name);
      if (!removeAllUnder(fs_, p, false)) {
        fs_.MoveOnReboot(p);
        out.reboot = true;
      }
    }
  }
  std::string state = JoinPath(data, "state");
  auto held = fs_.ReadDir(state);
  if ((held && held->empty()) || (!held && base::Is(held.error(), base::ErrNotExist))) {
    (void)removeAllUnder(fs_, data, true);  // what stays is found by the next purge
  } else {
    out.tie = true;
  }
}

Outcome engineRemoval::uninstall(const StepHook& hook, bool purge) {
  Outcome out;
  layout l = layoutFor(host_, records_.installedDir());
  tools_.closeApp();

  // A missing folder is nothing to refuse: the records still go.
  base::Error foreign = fs_.Exists(l.dir) ? ownFolder(l.dir) : base::Error();
  std::string tool = l.service;
  std::function<void()> cleanup = [] {};
  if (foreign || !fs_.Exists(l.service)) {
    base::Error err;
    auto [path, done] = carriedService(&err);
    if (err) {
      hook("stop", {});
      hook("service", err);
      hook("rules", base::Errorf("нет средства убрать сетевые правила: %w", err));
      out.rulesStuck = true;
      out.err = err;
      return out;
    }
    tool = path;
    cleanup = done;
  }

  if (auto [o, err] = tools_.runFor(20 * base::Second, tool, {"disconnect"}); !err) {
    host_.Sleep(1500 * base::Millisecond);  // the tunnel comes down
  }
  hook("stop", {});

  base::Error service_err;
  if (auto [o, err] = tools_.runFor(90 * base::Second, tool, {"uninstall"}); err) {
    if (tools_.goneOrGoing(o)) {
      if (tools_.markedForDeletion(o)) out.reboot = true;
    } else {
      service_err = base::Errorf("%w: %s", err, o);
    }
  }
  hook("service", service_err);

  if (auto [o, err] = tools_.runFor(90 * base::Second, tool, {"remove-protection", "-yes"}); err) {
    base::Error rules = base::Errorf("%w: %s", err, o);
    hook("rules", rules);
    cleanup();
    out.rulesStuck = true;
    out.err = service_err ? service_err : rules;
    return out;
  }
  hook("rules", {});
  if (service_err) {
    cleanup();
    out.serviceStuck = true;
    out.err = service_err;
    return out;
  }

  if (!l.shortcut.empty()) (void)fs_.Remove(l.shortcut);  // not reported
  auto [reboot, files_err] = foreign ? std::pair<bool, base::Error>{false, foreign} : removeTree(l.dir);
  if (reboot) out.reboot = true;
  hook("files", files_err);

  base::Error reg = records_.deleteUninstallKey();
  base::Error reg2 = records_.deleteKeyTree(Hive::kMachine, kAppIDKey);
  if (!reg) reg = reg2;
  hook("register", reg);
  out.err = files_err ? files_err : reg;

  if (purge) purgeData(out);
  cleanup();
  return out;
}

}  // namespace numir::setup
