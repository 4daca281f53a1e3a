#include "internal/clientflow/statefiles.h"

#include "internal/base/privdir.h"
#include "internal/durable/durable.h"

namespace numir::clientflow {

base::Status writeStateText(std::string_view path, std::string_view text, bool make_dir) {
  if (make_dir) {
    const std::string dir = base::Dir(path);
    NUMIR_TRY_STATUS(durable::MkdirAllSync(dir, 0700));
    // The state directory holds private keys; on Windows its mode bits say nothing.
    NUMIR_TRY_STATUS(base::ProtectPrivateDir(dir));
  }
  return durable::WriteFile(path, text, 0600);
}

}  // namespace numir::clientflow
