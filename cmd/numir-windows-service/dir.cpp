#ifdef _WIN32
#include <process.h>
#define numir_getpid _getpid
#else
#include <unistd.h>
#define numir_getpid getpid
#endif

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/time.h"
#include "internal/base/trim_space.h"

namespace numir::service {

std::string dataDir() { return base::Join(programDataDir(), "NUMIR"); }

base::Result<std::string> EnsureStateDir(std::string_view data_dir, std::vector<std::string>* removed) {
  std::string path = base::Join(data_dir, "state");
  NUMIR_TRY_STATUS(ensureDirSDDL(path, kStateDirSDDL));
  // Only after the take-over: nobody else can add an entry while they are looked at.
  NUMIR_TRY(auto entries, base::ReadDir(path));
  for (const auto& e : entries) {
    std::string p = base::Join(path, e.name);
    if (checkTrustedFile(p).has_value()) continue;
    if (auto s = base::RemoveAll(p); !s) {
      return base::Fail(base::Errorf("removing the untrusted %s: %w", p, base::WithoutPath(s.error())));
    }
    if (removed) removed->push_back(e.name);
  }
  return path;
}

base::Result<std::vector<std::string>> removeForeignFiles(std::string_view data_dir) {
  std::vector<std::string> removed;
  for (const char* name : kKnownFiles) {
    std::string path = base::Join(data_dir, name);
    if (checkTrustedFile(path).has_value()) continue;
    if (auto s = base::RemoveAll(path); !s) {
      return base::Fail(base::Errorf("removing the untrusted %s: %w", path, base::WithoutPath(s.error())));
    }
    removed.push_back(name);
  }
  return removed;
}

std::string deviceSalt(std::string_view data_dir) {
  std::string path = base::Join(data_dir, "salt");
  if (checkTrustedFile(path).has_value()) {
    auto st = base::Stat(path);
    if (st && !st->is_dir && st->size < 4096) {
      if (auto data = base::ReadFile(path); data && data->size() > 7) return std::string(base::TrimSpace(*data));
    }
  }
  std::string salt = base::Sprintf("win-%d-%d", static_cast<int64_t>(numir_getpid()),
                                   base::SystemClock().Now().UnixNano());
  // A directory or a foreign file in its place stays; the salt is then new at every start.
  (void)base::WriteFile(path, salt, 0600);
  return salt;
}

}  // namespace numir::service
