/*
 * Names system libraries by full path and loads each at its first use. Sys hands out Dll handles
 * that share one state per file name; the first Proc on one of them runs the load, and later calls
 * reuse the module or the recorded failure. The directory is asked of the system once and joined
 * to the name as text, without touching the disk. Tests can swap the loader, and Proc picks up the
 * one in force when it is called.
 */
#include "internal/windowsdll/windowsdll.h"

#include <map>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::windowsdll {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::mutex g_loader_mu;
Loader g_loader_override;

Loader CurrentLoader() {
  std::lock_guard lock(g_loader_mu);
  // An override counts only with both load and proc set; a copy is returned so that the loader
  // runs outside the lock.
  if (g_loader_override.load && g_loader_override.proc) return g_loader_override;
  return PlatformLoader();
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '\\';
  joined += name;
  // Volume prefix: "C:" or a UNC "\\host\share".
  std::string volume;
  size_t i = 0;
  if (joined.size() >= 2 && joined[1] == ':') {
    volume = joined.substr(0, 2);
    i = 2;
  } else if (joined.size() >= 2 && IsSep(joined[0]) && IsSep(joined[1])) {
    volume = "\\\\";
    i = 2;
  }
  bool rooted = i < joined.size() && IsSep(joined[i]);
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // A rooted path has nothing above its top, so a leading ".." is dropped: "C:\.." with
      // "System32" gives "C:\System32". A relative "..\a" keeps its "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(cur);
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < joined.size(); ++i) {
    if (IsSep(joined[i])) flush();
    else cur += joined[i];
  }
  flush();
  std::string out = volume;
  if (rooted && volume != "\\\\") out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string ResolveSystemDirectory(const DirectorySources& src) {
  if (src.system_directory) {
    char16_t buf[260] = {};
    uint32_t n = src.system_directory(buf, 260);
    // Zero is a failure, and a result of 260 or more means the path did not fit, so buf is read
    // only for lengths between.
    if (n > 0 && n < 260) return base::UTF16ToUTF8(std::u16string_view(buf, n));
  }
  return "";
}

const std::string& SystemDirectory() {
  static const std::string dir = ResolveSystemDirectory(PlatformSources());
  return dir;
}

namespace detail {
struct DllState {
  std::string path;
  std::once_flag once;
  std::atomic<void*> module{nullptr};
  std::atomic<bool> loaded{false};
  int64_t load_error = 0;  // written once, under once
};
}  // namespace detail

// Resolved when the program starts, before anything binds a procedure.
[[maybe_unused]] static const std::string& g_dir_at_start = SystemDirectory();

Dll Sys(std::string_view file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<detail::DllState>, std::less<>> table;
  std::lock_guard lock(mu);
  // Names compare byte for byte, so two spellings of one file get two states and two loads.
  auto it = table.find(file);
  if (it != table.end()) return Dll(it->second);
  auto s = std::make_shared<detail::DllState>();
  const std::string& dir = SystemDirectory();
  s->path = dir.empty() ? std::string(file) : JoinPath(dir, file);
  table.emplace(std::string(file), s);
  return Dll(s);
}

const std::string& Dll::Path() const {
  static const std::string empty;
  return s_ ? s_->path : empty;
}

bool Dll::Loaded() const { return s_ && s_->loaded.load(); }

void* Dll::Proc(const char* name) const {
  if (!s_) return nullptr;
  Loader loader = CurrentLoader();
  // A load that returns null is not tried again. last_error is read right after load, before
  // another call on this thread can replace it.
  std::call_once(s_->once, [&] {
    void* m = loader.load(s_->path);
    if (!m && loader.last_error) s_->load_error = loader.last_error();
    s_->module.store(m);
    // True means tried, not found: module stays null after a failure.
    s_->loaded.store(true);
  });
  void* m = s_->module.load();
  return m ? loader.proc(m, name) : nullptr;
}

base::Result<void*> Dll::Find(const char* name) const {
  if (void* p = Proc(name)) return p;
  if (!s_) return base::Fail(base::Errorf("%w: no library was named for %s", ErrNoProcedure, name));
  // Proc has passed call_once by here, so load_error is settled and needs no lock.
  if (!s_->module.load()) {
    std::vector<base::Error> causes{ErrNoLibrary};
    if (s_->load_error != 0) causes.push_back(base::OSError(s_->load_error));
    std::string text = base::Sprintf("windowsdll: %s could not be loaded", s_->path);
    if (s_->load_error != 0) text += ": " + base::OSErrorText(s_->load_error);
    return base::Fail(base::Error(std::move(text), std::move(causes)));
  }
  return base::Fail(base::Error(base::Sprintf("windowsdll: %s has no procedure %s", s_->path, name),
                                {ErrNoProcedure}));
}

void SetLoaderForTesting(Loader loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader_override = std::move(loader);
}

}  // namespace numir::windowsdll
