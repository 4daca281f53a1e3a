// The portable half of the OS layer: paths, temporary names and the helpers built on
// the platform calls of os_host.cpp / os_windows.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <mutex>
#include <random>

#include "internal/base/os.h"

namespace numir::base {

namespace {

// Marks the errors PathError makes, so WithoutPath knows which ones to unwrap.
struct PathErrorMark {
  std::string op, path;
};

std::mutex g_fault_mu;
std::shared_ptr<OSFaultHook> g_fault_hook;
// Read without the mutex on every file call: most processes never set a hook.
std::atomic<bool> g_fault_hook_set{false};

}  // namespace

Error PathError(std::string_view op, std::string_view path, Error cause) {
  std::string text(op);
  text += ' ';
  text.append(path);
  text += ": ";
  text += cause.message();
  return Error::WithPayload(std::move(text), PathErrorMark{std::string(op), std::string(path)}, {std::move(cause)});
}

Error ShortWriteError(size_t written, size_t total) {
  return Error::WithPayload("short write", ShortWrite{written, total});
}

Error WithoutPath(const Error& err) {
  const TypedBox* p = err.payload();
  if (p != nullptr && p->get<PathErrorMark>() != nullptr && err.Unwrap()) return err.Unwrap();
  return err;
}

void SetOSFaultHookForTesting(OSFaultHook hook) {
  std::lock_guard<std::mutex> g(g_fault_mu);
  g_fault_hook = hook ? std::make_shared<OSFaultHook>(std::move(hook)) : nullptr;
  g_fault_hook_set.store(g_fault_hook != nullptr);
}

namespace os_detail {
Error InjectedFault(std::string_view op, std::string_view path) {
  if (!g_fault_hook_set.load()) return {};
  std::shared_ptr<OSFaultHook> hook;
  {
    std::lock_guard<std::mutex> g(g_fault_mu);
    hook = g_fault_hook;
  }
  if (!hook) return {};
  Error cause = (*hook)(op, path);
  return cause ? PathError(op, path, std::move(cause)) : Error();
}

Result<size_t> WriteLimit(std::string_view path, size_t total) {
  Error e = InjectedFault("write", path);
  if (!e) return total;
  if (const ShortWrite* sw = As<ShortWrite>(e)) return std::min(sw->written, total);
  return Fail(e);
}
}  // namespace os_detail

Status File::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> ReadFile(std::string_view path) {
  NUMIR_TRY(File f, Open(path));
  std::string out;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  NUMIR_TRY_STATUS(f.Close());
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, FileMode mode) {
  NUMIR_TRY(File f, OpenFile(path, kOpenWrite | kOpenCreate | kOpenTruncate, mode));
  auto w = f.Write(data);
  auto c = f.Close();
  if (!w) return w;
  return c;
}

Status MkdirAll(std::string_view path, FileMode mode) {
  if (auto st = Stat(path)) {
    if (st->is_dir) return Ok();
    return Fail(PathError("mkdir", path, OSError(
#ifdef _WIN32
                                             267  // ERROR_DIRECTORY
#else
                                             20  // ENOTDIR
#endif
                                             )));
  }
  // Make the parent first, skipping trailing separators.
  size_t end = path.size();
  while (end > 0 && IsPathSeparator(path[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !IsPathSeparator(path[start - 1])) start--;
  size_t vol = VolumeName(path).size();
  if (start > vol + 1) {
    NUMIR_TRY_STATUS(MkdirAll(path.substr(0, start - 1), mode));
  }
  auto made = Mkdir(path, mode);
  if (!made) {
    // Someone else may have made it meanwhile; a directory there is success.
    if (auto st = Stat(path); st && st->is_dir) return Ok();
    return made;
  }
  return Ok();
}

namespace {

std::string NextRandom() {
  static std::mutex mu;
  static std::mt19937 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  std::lock_guard lock(mu);
  return std::to_string(static_cast<uint32_t>(gen()));
}

struct Pattern {
  std::string prefix;
  std::string suffix;
};

Result<Pattern> SplitPattern(std::string_view dir, std::string_view pattern, std::string_view op) {
  for (char c : pattern) {
    if (IsPathSeparator(c)) return Fail(PathError(op, pattern, ErrPatternHasSeparator));
  }
  Pattern p;
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    p.prefix = std::string(pattern);
  } else {
    p.prefix = std::string(pattern.substr(0, star));
    p.suffix = std::string(pattern.substr(star + 1));
  }
  std::string d = dir.empty() ? TempDir() : std::string(dir);
  if (!d.empty() && !IsPathSeparator(d.back())) d += kPathSeparator;
  p.prefix = d + p.prefix;
  return p;
}

constexpr int kTempTries = 10000;

}  // namespace

Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  NUMIR_TRY(Pattern p, SplitPattern(dir, pattern, "createtemp"));
  for (int attempt = 0; attempt < kTempTries; attempt++) {
    std::string name = p.prefix + NextRandom() + p.suffix;
    auto f = OpenFile(name, kOpenReadWrite | kOpenCreate | kOpenExclusive, 0600);
    if (f) return TempFile{std::move(name), std::move(*f)};
    if (!Is(f.error(), ErrExist)) return Fail(f.error());
  }
  return Fail(PathError("createtemp", p.prefix + "*" + p.suffix, ErrExist));
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  NUMIR_TRY(Pattern p, SplitPattern(dir, pattern, "mkdirtemp"));
  for (int attempt = 0; attempt < kTempTries; attempt++) {
    std::string name = p.prefix + NextRandom() + p.suffix;
    auto made = Mkdir(name, 0700);
    if (made) return name;
    if (!Is(made.error(), ErrExist)) return Fail(made.error());
  }
  return Fail(PathError("mkdirtemp", p.prefix + "*" + p.suffix, ErrExist));
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

// Paths.

bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string VolumeName(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::string(path.substr(0, 2));
  }
  // UNC: \\host\share
  if (path.size() >= 5 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
      !IsPathSeparator(path[2]) && path[2] != '.') {
    size_t host_end = 3;
    while (host_end < path.size() && !IsPathSeparator(path[host_end])) host_end++;
    if (host_end < path.size() - 1 && !IsPathSeparator(path[host_end + 1])) {
      size_t share_end = host_end + 1;
      while (share_end < path.size() && !IsPathSeparator(path[share_end])) share_end++;
      return std::string(path.substr(0, share_end));
    }
  }
#endif
  (void)path;
  return "";
}

namespace {

std::string FromSlash(std::string s) {
#ifdef _WIN32
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
#endif
  return s;
}

}  // namespace

std::string Clean(std::string_view path) {
  std::string vol = VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  if (rest.empty()) {
    if (vol.size() > 2) return FromSlash(vol);  // UNC volume alone
    return vol + ".";
  }
  bool rooted = IsPathSeparator(rest[0]);
  std::vector<std::string_view> parts;
  size_t fixed = 0;  // leading ".." that cannot be removed
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsPathSeparator(rest[j])) j++;
    std::string_view seg = rest.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        fixed++;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? std::string(1, kPathSeparator) : std::string();
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += kPathSeparator;
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return FromSlash(vol) + out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += kPathSeparator;
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  std::string vol = VolumeName(path);
  size_t i = path.size();
  while (i > vol.size() && !IsPathSeparator(path[i - 1])) i--;
  std::string dir = Clean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return vol;
  return vol + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(VolumeName(path).size());
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1])) i--;
  path = path.substr(i);
  if (path.empty()) return std::string(1, kPathSeparator);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    if (IsPathSeparator(path[i - 1])) break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
#ifdef _WIN32
  std::string vol = VolumeName(path);
  if (vol.size() > 2) return true;  // UNC
  if (vol.empty()) return false;
  return path.size() > 2 && IsPathSeparator(path[2]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

}  // namespace numir::base
