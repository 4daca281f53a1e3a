/*
 * Plays a whole machine in memory: files, registry, service and app windows live in one World,
 * which FakeFs and FakeHost both act on. Calls that change files or the registry pass through
 * World::Begin first, which numbers and logs them and can make one fail or crash, so a test can
 * break an install at a chosen step. Plain reads are not numbered. Files sit in one sorted map
 * keyed by lower-case path, so the contents of a folder are the keys that start with its path and
 * a backslash. World's own Put functions set up a scene without using up numbers, and Restart
 * plays a reboot.
 */
#include "cmd/numir-setup/fake.h"
#include "cmd/numir-setup/text_internal.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::setup::fake {

using detail::BaseOf;

namespace {

// Folds ASCII letters and turns slashes round, so "C:/App" and "c:\app" become one key. The length
// in bytes does not change, which Rename relies on.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return out;
}

// Lower(Norm(path)) is the key in the file map; Norm alone is the name a node keeps.
std::string Norm(std::string_view p) { return windowsdll::JoinPath(p, ""); }

// "c:\a\b" gives "c:\a"; a key without a backslash, such as "c:", gives an empty string.
std::string ParentKey(const std::string& key) {
  size_t at = key.find_last_of('\\');
  return at == std::string::npos ? std::string() : key.substr(0, at);
}


// Volumes are not stored in the file map, so lookups treat "c:" as a folder that exists.
bool IsVolume(const std::string& key) { return key.size() == 2 && key[1] == ':'; }

// Wraps ErrNotExist, so callers can test for the kind of error rather than its text.
base::Error NotFound(std::string_view op, std::string_view path) {
  return base::PathError(op, path, base::Error("The system cannot find the file specified.", {base::ErrNotExist}));
}

base::Error Taken(std::string_view op, std::string_view path) {
  return base::PathError(op, path, base::Error("Cannot create a file when that file already exists.", {base::ErrExist}));
}

// The first letter keeps the two hives apart in one map: "Software\X" of the machine becomes
// "m\software\x".
std::string RegPath(Hive hive, std::string_view key) {
  return (hive == Hive::kMachine ? "m\\" : "u\\") + Lower(key);
}

}  // namespace

// Callers come here before they change anything, so a failure or a crash leaves World as it was.
// The number goes up first: with fail_at 3 and the count starting from 0, the third operation
// fails and the fourth works again. A failed operation is in the log, a crashed one is not.
base::Error World::Begin(const std::string& op, const std::string& path) {
  ++ops;
  if (ops == crash_at) throw Crash{};
  log.push_back(op + " " + path);
  if (fault) {
    // A fault function that returns no error lets the operation go on to the fail_at check.
    if (base::Error e = fault(op, path)) return e;
  }
  if (ops == fail_at) return fail_error ? fail_error : base::Error::FromOS("There is not enough space on the disk.", 112);
  return {};
}

// Makes the missing parents first and leaves a node that is already there alone, even a file.
void World::PutDir(const std::string& path) {
  std::string n = Norm(path);
  std::string key = Lower(n);
  if (key.empty() || IsVolume(key) || files.contains(key)) return;
  // A path with no backslash left gives an empty parent, which ends the recursion.
  PutDir(n.substr(0, n.find_last_of('\\') == std::string::npos ? 0 : n.find_last_of('\\')));
  files[key] = Node{n, true, false, "", "", false};
}

// Replaces whatever node had this path, with its flags, and makes the parents.
void World::PutFile(const std::string& path, const std::string& data) {
  std::string n = Norm(path);
  PutDir(n.substr(0, n.find_last_of('\\')));
  files[Lower(n)] = Node{n, false, false, "", data, false};
}

// A link counts as a folder too. Its target need not exist; Resolve follows it when a path is
// used.
void World::PutLink(const std::string& path, const std::string& target) {
  std::string n = Norm(path);
  PutDir(n.substr(0, n.find_last_of('\\')));
  Node node{n, true, true, Norm(target), "", false};
  files[Lower(n)] = node;
}

bool World::Has(const std::string& path) const { return files.contains(Lower(Norm(path))); }

// An absent file reads as empty, so Has is needed to tell the two apart. Unlike FakeFs, neither
// follows links.
std::string World::Data(const std::string& path) const {
  auto it = files.find(Lower(Norm(path)));
  return it == files.end() ? std::string() : it->second.data;
}

std::map<std::string, std::string> World::Tree(const std::string& dir) const {
  std::map<std::string, std::string> out;
  // The closing backslash keeps "c:\app2" out of the tree of "c:\app".
  std::string prefix = Lower(Norm(dir)) + "\\";
  for (const auto& [key, node] : files) {
    if (!key.starts_with(prefix) || node.dir) continue;
    out[node.name] = node.data;
  }
  return out;
}

std::optional<RegValue> World::Reg(Hive hive, const std::string& key, const std::string& name) const {
  auto k = registry.find(RegPath(hive, key));
  if (k == registry.end()) return std::nullopt;
  auto v = k->second.find(Lower(name));
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

bool World::RegKey(Hive hive, const std::string& key) const { return registry.contains(RegPath(hive, key)); }

// Deletes go in the order they were queued, and a folder that still has contents stays. Queued as
// "c:\app\a.dll" then "c:\app", both go; the other way round, the empty folder remains.
void World::Restart() {
  for (const auto& p : reboot_deletes) {
    std::string key = Lower(Norm(p));
    auto it = files.find(key);
    if (it == files.end()) continue;
    std::string prefix = key + "\\";
    auto child = files.lower_bound(prefix);
    if (it->second.dir && child != files.end() && child->first.starts_with(prefix)) continue;
    files.erase(it);
  }
  reboot_deletes.clear();
  // A registered service starts again after the deletes, with the bytes its file holds by then;
  // they are empty when the file was deleted.
  service.running = service.registered;
  if (service.running) service.running_program = Data(service.binary);
}

// ---- file system ----

namespace {

// The key of path with every reparse point before its last element followed.
std::string Resolve(const World& w, std::string_view path, bool follow_last) {
  std::string key = Lower(Norm(path));
  // The limit ends the search when links point at each other; the key reached by then is returned.
  for (int hops = 0; hops < 16; ++hops) {
    bool changed = false;
    size_t at = 0;
    // Tries ever longer prefixes and starts over at the first link found. With "c:\a" linked to
    // "d:\b", "c:\a\x" becomes "d:\b\x".
    while (at <= key.size()) {
      size_t sep = key.find('\\', at);
      std::string prefix = key.substr(0, sep);
      bool last = sep == std::string::npos;
      // Stat, Rename and Remove pass false to reach the link itself; reading, writing and listing
      // pass true to go through it.
      if (!last || follow_last) {
        auto it = w.files.find(prefix);
        if (it != w.files.end() && it->second.link) {
          key = Lower(it->second.target) + (last ? "" : key.substr(sep));
          changed = true;
          break;
        }
      }
      if (last) break;
      at = sep + 1;
    }
    if (!changed) break;
  }
  return key;
}

// Expects a key from Resolve. A volume, or a key without a parent, counts as having one.
bool ParentIsDir(const World& w, const std::string& key) {
  std::string parent = ParentKey(key);
  if (parent.empty() || IsVolume(parent)) return true;
  auto it = w.files.find(parent);
  return it != w.files.end() && it->second.dir;
}

}  // namespace

base::Result<FsInfo> FakeFs::Stat(std::string_view path) {
  // A link is reported as itself, with both the folder and the link flag set.
  std::string key = Resolve(w_, path, false);
  if (IsVolume(key)) return FsInfo{true, false, 0};
  auto it = w_.files.find(key);
  if (it == w_.files.end()) return base::Fail(NotFound("stat", path));
  return FsInfo{it->second.dir, it->second.link, static_cast<int64_t>(it->second.data.size())};
}

base::Result<std::string> FakeFs::ReadFile(std::string_view path) {
  auto it = w_.files.find(Resolve(w_, path, true));
  if (it == w_.files.end()) return base::Fail(NotFound("open", path));
  if (it->second.dir) return base::Fail(base::PathError("read", path, base::Error::FromOS("Access is denied.", 5)));
  return it->second.data;
}

base::Status FakeFs::Write(const char* op, std::string_view path, std::string_view data) {
  std::string key = Resolve(w_, path, true);
  // The number is taken before the checks below, so a write into a missing folder counts as an
  // operation too.
  if (base::Error e = w_.Begin(op, std::string(path))) return base::Fail(base::PathError("write", path, e));
  if (!ParentIsDir(w_, key)) return base::Fail(NotFound("open", path));
  auto it = w_.files.find(key);
  if (it != w_.files.end() && it->second.dir) {
    return base::Fail(base::PathError("open", path, base::Error::FromOS("Access is denied.", 5)));
  }
  std::string bytes(data);
  // Can change the bytes on their way in while the write still reports success, as a bad disk
  // would.
  if (w_.damage) w_.damage(std::string(path), bytes);
  w_.files[key] = Node{Norm(path), false, false, "", std::move(bytes), false};
  return base::Ok();
}

// Differs from WritePlain in the logged name alone, so a fault can be aimed at one kind of write.
// The mode is ignored.
base::Status FakeFs::WriteDurable(std::string_view path, std::string_view data, uint32_t) {
  return Write("write-durable", path, data);
}

base::Status FakeFs::WritePlain(std::string_view path, std::string_view data, uint32_t) {
  return Write("write", path, data);
}

base::Status FakeFs::Rename(std::string_view from, std::string_view to) {
  std::string fk = Resolve(w_, from, false);
  std::string tk = Resolve(w_, to, false);
  if (base::Error e = w_.Begin("rename", std::string(from) + " -> " + std::string(to))) {
    return base::Fail(base::PathError("rename", from, e));
  }
  auto it = w_.files.find(fk);
  if (it == w_.files.end()) return base::Fail(NotFound("rename", from));
  if (!ParentIsDir(w_, tk)) return base::Fail(NotFound("rename", to));
  // An existing file at the target is replaced, but a folder there is refused.
  if (auto t = w_.files.find(tk); t != w_.files.end() && t->second.dir) {
    return base::Fail(base::PathError("rename", to, base::Error::FromOS("Access is denied.", 5)));
  }
  const bool link = it->second.link;
  std::vector<std::pair<std::string, Node>> moved;
  std::string prefix = fk + "\\";
  for (auto i = w_.files.begin(); i != w_.files.end();) {
    // A folder takes everything below it along; a link moves alone and its target stays.
    if (i->first == fk || (!link && i->first.starts_with(prefix))) {
      Node n = i->second;
      std::string rest = i->first.substr(fk.size());
      // Keeps the spelling of the part below the moved folder: with "C:\Old" renamed to "C:\New",
      // "C:\Old\A.txt" becomes "C:\New\A.txt", while its key gets the lower-case "\a.txt".
      n.name = Norm(to) + n.name.substr(n.name.size() - rest.size());
      moved.emplace_back(tk + rest, n);
      i = w_.files.erase(i);
    } else {
      ++i;
    }
  }
  // The nodes go in after the loop, so it cannot meet the ones it has just moved.
  for (auto& [k, n] : moved) w_.files[k] = n;
  return base::Ok();
}

base::Status FakeFs::Remove(std::string_view path) {
  std::string key = Resolve(w_, path, false);
  if (base::Error e = w_.Begin("remove", std::string(path))) return base::Fail(base::PathError("remove", path, e));
  auto it = w_.files.find(key);
  if (it == w_.files.end()) return base::Fail(NotFound("remove", path));
  // A link is deleted without a look at its target; a real folder must be empty.
  if (it->second.dir && !it->second.link) {
    std::string prefix = key + "\\";
    // The map is sorted, so if the first key from prefix on does not start with it, the folder has
    // no contents.
    auto child = w_.files.lower_bound(prefix);
    if (child != w_.files.end() && child->first.starts_with(prefix)) {
      return base::Fail(base::PathError("remove", path, base::Error::FromOS("The directory is not empty.", 145)));
    }
  }
  w_.files.erase(it);
  return base::Ok();
}

base::Result<std::vector<FsEntry>> FakeFs::ReadDir(std::string_view path) {
  std::string key = Resolve(w_, path, true);
  if (!IsVolume(key)) {
    auto it = w_.files.find(key);
    if (it == w_.files.end()) return base::Fail(NotFound("open", path));
    if (!it->second.dir) return base::Fail(base::PathError("readdir", path, base::Error::FromOS("The directory name is invalid.", 267)));
  }
  std::vector<FsEntry> out;
  for (const auto& [k, n] : w_.files) {
    // Comparing the parent's key takes direct children and leaves out deeper ones.
    if (ParentKey(k) == key) out.push_back({BaseOf(n.name), n.dir, n.link});
  }
  // The map is ordered by lower-case key, so the names need their own sort; capitals come before
  // small letters.
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  return out;
}

base::Status FakeFs::MkdirAll(std::string_view path) {
  std::string key = Resolve(w_, path, true);
  // A folder that is already there returns before Begin and uses up no number.
  if (auto it = w_.files.find(key); it != w_.files.end() && it->second.dir) return base::Ok();
  if (base::Error e = w_.Begin("mkdir", std::string(path))) return base::Fail(base::PathError("mkdir", path, e));
  w_.PutDir(std::string(path));
  return base::Ok();
}

base::Status FakeFs::MkdirPrivate(std::string_view path) {
  std::string key = Resolve(w_, path, true);
  if (base::Error e = w_.Begin("mkdir-private", std::string(path))) return base::Fail(base::PathError("mkdir", path, e));
  // Unlike MkdirAll, an existing path is an error and missing parents are not made, so success
  // means that this call created the folder.
  if (w_.files.contains(key)) return base::Fail(Taken("mkdir", path));
  if (!ParentIsDir(w_, key)) return base::Fail(NotFound("mkdir", path));
  w_.files[key] = Node{Norm(path), true, false, "", "", false};
  return base::Ok();
}

void FakeFs::MoveOnReboot(std::string_view path) {
  // There is no result to return, so an injected fault shows just as a missing entry in the queue.
  if (w_.Begin("move-on-reboot", std::string(path))) return;
  w_.reboot_deletes.push_back(Norm(path));
}

void FakeFs::KeepAtReboot(std::string_view path) {
  std::string key = Lower(Norm(path));
  auto queued = [&key](const std::string& p) { return Lower(p) == key; };
  // When the path is not queued there is nothing to do, and no operation is counted.
  if (std::none_of(w_.reboot_deletes.begin(), w_.reboot_deletes.end(), queued)) return;
  if (w_.Begin("keep-at-reboot", std::string(path))) return;
  std::erase_if(w_.reboot_deletes, queued);
}

bool FakeFs::WritableByOthers(std::string_view path) {
  auto it = w_.files.find(Resolve(w_, path, false));
  return it != w_.files.end() && it->second.writable_by_others;
}

// ---- host ----

RunResult FakeHost::Run(std::string_view program, const std::vector<std::string>& args,
                        std::optional<base::Duration> limit) {
  // The program's base name and the first argument decide what happens; further arguments are
  // ignored.
  std::string sub = args.empty() ? "" : args[0];
  std::string base = BaseOf(program);
  if (base::Error e = w_.Begin("run", base + " " + sub)) return RunResult{"", 0, false, e};
  // Recorded before the start is tried, so runs also holds programs that could not start, but not
  // those Begin failed.
  w_.runs.push_back(base + " " + sub);
  w_.limits.push_back(limit);
  RunResult r;
  // The program has to exist as a file in World, taskkill.exe included. Entries of refuse_start
  // are compared with the lower-case path, so they must be written that way.
  if (w_.refuse_start.contains(Lower(program)) || !fs_.Exists(program)) {
    r.start_error = base::Error::FromOS("The system cannot find the file specified.", 2);
      return r;
  }
  if (Lower(base) == "taskkill.exe") {
    // Ends the app even when it hides its window on close, which PostClose cannot do.
    w_.app_running = false;
    w_.app_windows = 0;
    w_.app_hides = false;
  } else if (auto s = w_.scripted.find(sub); s != w_.scripted.end()) {
    // A scripted answer takes the place of the command, so the service's state stays as it was.
    r = s->second;
  } else if (sub == "install") {
    if (w_.marked_for_deletion_installs > 0) {
      // Every refusal uses one up: with 2 set, two installs fail and the third registers the
      // service.
      --w_.marked_for_deletion_installs;
      r = RunResult{"numir-windows-service: windowsscm: a service of this name is marked for deletion; close "
                    "Services.msc and any `sc` window holding a handle to it, then retry",
                    1, false, {}};
    } else {
      // The text depends on the state before this install, so it is chosen before registered is
      // set.
      r.output = w_.service.registered ? "already installed; applying the description and recovery policy" : "installed";
      w_.service.registered = true;
      w_.service.binary = Norm(program);
      w_.service.rules = w_.service.rules;
    }
  } else if (sub == "start") {
    if (!w_.service.registered) {
      r = RunResult{"numir-windows-service: windowsscm: the service is not installed", 1, false, {}};
    } else if (!w_.service.running) {
      // The bytes are taken at the start, so running_program shows which version runs even after
      // the file is replaced. Starting a running service changes nothing.
      auto bytes = fs_.ReadFile(w_.service.binary);
      if (!bytes) {
        r = RunResult{"numir-windows-service: windowsscm: the service did not reach running within 1m0s", 1, false, {}};
      } else {
        w_.service.running = true;
        w_.service.running_program = *bytes;
        w_.service.rules = true;
      }
    }
  } else if (sub == "stop") {
    if (!w_.service.registered) r = RunResult{"numir-windows-service: windowsscm: the service is not installed", 1, false, {}};
    // Stopping leaves the rules in place; "remove-protection" clears them on their own, and
    // "uninstall" resets the whole service.
    w_.service.running = false;
  } else if (sub == "uninstall") {
    // The answer is written before the reset, while it is still known whether a service was
    // registered.
    r.output = w_.service.registered ? "service removed\nremoved 3 filter objects" : "not installed\nremoved 0 filter objects";
    w_.service = Service{};
  } else if (sub == "disconnect") {
    if (!w_.service.running) r = RunResult{"numir-windows-service: the service is not running", 1, false, {}};
  } else if (sub == "remove-protection") {
    w_.service.rules = false;
  }
  return r;
}

void FakeHost::Spawn(std::string_view program, const std::vector<std::string>& args) {
  // Unlike Run, this does not check that the program exists.
  if (w_.Begin("spawn", BaseOf(program))) return;
  w_.runs.push_back(BaseOf(program) + (args.empty() ? "" : " " + args[0]));
}

uint32_t FakeHost::RegFault(const char* op, Hive hive, std::string_view key) {
  base::Error e = w_.Begin(op, RegPath(hive, key));
  if (!e) return 0;
  auto code = e.os_code();
  // An injected error without a system code becomes 1, because 0 would read as success.
  return code ? static_cast<uint32_t>(*code) : 1;
}

uint32_t FakeHost::KeyCreate(Hive hive, std::string_view key) {
  if (uint32_t c = RegFault("reg-create", hive, key)) return c;
  // The lookup alone creates the key; a key that exists keeps its values. Parent keys are not
  // added.
  w_.registry[RegPath(hive, key)];
  return 0;
}

uint32_t FakeHost::KeyOpen(Hive hive, std::string_view key, bool) {
  // 2 is ERROR_FILE_NOT_FOUND, the answer for an absent key or value throughout this host.
  return w_.registry.contains(RegPath(hive, key)) ? 0 : 2;
}

uint32_t FakeHost::ValueSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  auto it = w_.registry.find(RegPath(hive, key));
  // The fault sees the key with the value's name after it, so a test can fail one single value. A
  // missing key still counts as an operation.
  if (uint32_t c = RegFault("reg-set", hive, std::string(key) + "\\" + std::string(name))) return c;
  if (it == w_.registry.end()) return 2;
  it->second[Lower(name)] = RegValue{false, std::string(value), 0};
  return 0;
}

uint32_t FakeHost::ValueSetDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) {
  auto it = w_.registry.find(RegPath(hive, key));
  if (uint32_t c = RegFault("reg-set", hive, std::string(key) + "\\" + std::string(name))) return c;
  if (it == w_.registry.end()) return 2;
  it->second[Lower(name)] = RegValue{true, "", value};
  return 0;
}

uint32_t FakeHost::ValueGetString(Hive hive, std::string_view key, std::string_view name, size_t room,
                                std::string* out) {
  // A number read as a string gives 13, ERROR_INVALID_DATA. Too little room gives 234,
  // ERROR_MORE_DATA: "2.0.8" needs 6 with its terminating zero, so a room of 5 is refused.
  auto v = w_.Reg(hive, std::string(key), std::string(name));
  if (!v) return 2;
  if (v->dword) return 13;
  // Room counts UTF-16 units with the terminating zero; these tests write ASCII.
  if (v->text.size() + 1 > room) return 234;
  *out = v->text;
  return 0;
}

uint32_t FakeHost::KeyDeleteTree(Hive hive, std::string_view key) {
  if (uint32_t c = RegFault("reg-delete", hive, key)) return c;
  std::string k = RegPath(hive, key);
  bool found = false;
  for (auto it = w_.registry.begin(); it != w_.registry.end();) {
    // The added backslash keeps a sibling whose name merely begins the same way, such as "numir2"
    // beside "numir".
    if (it->first == k || it->first.starts_with(k + "\\")) {
      it = w_.registry.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found ? 0 : 2;
}

uint32_t FakeHost::ValueDelete(Hive hive, std::string_view key, std::string_view name) {
  // The fault sees the key without the value's name, unlike when a value is set.
  if (uint32_t c = RegFault("reg-delete-value", hive, key)) return c;
  auto it = w_.registry.find(RegPath(hive, key));
  uint32_t code = 2;
  if (it != w_.registry.end() && it->second.erase(Lower(name))) code = 0;
  return code;
}

std::pair<int, base::Error> FakeHost::QueryService() {
  if (!w_.service.registered) return {0, base::NewError("windowsscm: the service is not installed")};
  // 4 and 1 are the Windows service states running and stopped.
  return {w_.service.running ? 4 : 1, {}};
}

// Any value but 0 means that a window was found; PostClose ignores which one it is given.
uint64_t FakeHost::FindAppWindow() { return (w_.app_windows > 0 || w_.app_hides) ? 77 : 0; }

// One call closes one window, and the app ends with its last: two windows take two calls. An app
// that hides stays running, though the request is still counted.
void FakeHost::PostClose(uint64_t) {
  ++w_.closes_posted;
  if (w_.app_hides) return;
  if (w_.app_windows > 0 && --w_.app_windows == 0) w_.app_running = false;
}

base::Status FakeHost::CreateShortcut(std::string_view link, std::string_view target, std::string_view,
                                      std::string_view, std::string_view, std::string_view app_id) {
  if (base::Error e = w_.Begin("shortcut", std::string(link))) return base::Fail(e);
  // Target and app id go into the file's data so that a test can read them back; missing parent
  // folders are made.
  w_.PutFile(std::string(link), "link:" + std::string(target) + ":" + std::string(app_id));
  w_.shortcuts[Norm(link)] = std::string(target);
  return base::Ok();
}

std::string FakeHost::SystemMessage(uint32_t code) {
  // An unknown code gives an empty text.
  auto it = w_.messages.find(code);
  return it == w_.messages.end() ? std::string() : it->second;
}

}  // namespace numir::setup::fake
