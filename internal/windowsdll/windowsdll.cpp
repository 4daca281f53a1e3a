#include "internal/windowsdll/windowsdll.h"

#include <map>
#include <vector>

#include "internal/base/encoding.h"

namespace numir::windowsdll {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::mutex g_loader_mu;
Loader g_loader_override;

Loader CurrentLoader() {
  std::lock_guard lock(g_loader_mu);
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
    if (n > 0 && n < 260) return base::UTF16ToUTF8(std::u16string_view(buf, n));
  }
  auto env = [&](std::string_view name) { return src.getenv ? src.getenv(name) : std::string(); };
  if (std::string root = env("SystemRoot"); !root.empty()) return JoinPath(root, "System32");
  if (std::string windir = env("windir"); !windir.empty()) return JoinPath(windir, "System32");
  return "C:\\Windows\\System32";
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
};
}  // namespace detail

// Resolved when the program starts, before anything binds a procedure.
[[maybe_unused]] static const std::string& g_dir_at_start = SystemDirectory();

Dll Sys(std::string_view file) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<detail::DllState>, std::less<>> table;
  std::lock_guard lock(mu);
  auto it = table.find(file);
  if (it != table.end()) return Dll(it->second);
  auto s = std::make_shared<detail::DllState>();
  s->path = JoinPath(SystemDirectory(), file);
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
  std::call_once(s_->once, [&] {
    s_->module.store(loader.load(s_->path));
    s_->loaded.store(true);
  });
  void* m = s_->module.load();
  return m ? loader.proc(m, name) : nullptr;
}

void SetLoaderForTesting(Loader loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader_override = std::move(loader);
}

}  // namespace numir::windowsdll
