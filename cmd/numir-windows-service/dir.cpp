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

namespace {

// Sets aside every entry of dir that is not ours; skip names an entry the caller vets itself.
base::Status setAsideForeign(std::string_view dir, std::string_view skip, std::vector<std::string>* names) {
  NUMIR_TRY(auto entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    if (e.name == skip || e.name.find(kSetAsideMarker) != std::string::npos) continue;
    std::string p = base::Join(dir, e.name);
    if (checkTrustedFile(p).has_value()) continue;
    base::Status moved = base::Fail(base::ErrExist);
    for (int n = 0; n < 100 && !moved; ++n) {
      std::string to = p + std::string(kSetAsideMarker) +
                       base::Sprintf("%d", base::SystemClock().Now().UnixNano() / 1000000 + n);
      moved = setAsideEntry(p, to);
      if (!moved && !base::Is(moved.error(), base::ErrExist)) break;
    }
    if (!moved) {
      return base::Fail(base::Errorf("setting aside the untrusted %s: %w", p, base::WithoutPath(moved.error())));
    }
    if (names) names->push_back(e.name);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> EnsureStateDir(std::string_view data_dir, std::vector<std::string>* set_aside) {
  std::string path = base::Join(data_dir, "state");
  NUMIR_TRY_STATUS(ensureDirSDDL(path, kStateDirSDDL));
  // Only after the take-over: nobody else can add an entry while they are looked at.
  NUMIR_TRY_STATUS(setAsideForeign(path, "", set_aside));
  return path;
}

base::Result<std::vector<std::string>> removeForeignFiles(std::string_view data_dir) {
  std::vector<std::string> names;
  NUMIR_TRY_STATUS(setAsideForeign(data_dir, "state", &names));
  return names;
}

base::Result<std::string> EnsureDiagDir(std::string_view data_dir) {
  std::string path = base::Join(data_dir, "diag");
  NUMIR_TRY_STATUS(ensureDirSDDL(path, kDataDirSDDL));
  return path;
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
