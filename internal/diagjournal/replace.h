// Replacing a file of the journal's directory whole: written to a temporary beside it,
// flushed, and renamed over it.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/os.h"

namespace numir::diagjournal {

// kRequired: a failed flush of the temporary or of the directory after the rename is an
// error. kBestEffort: the rename alone decides; a file that keeps growing until some
// flush works is worse than one whose last rewrite a crash may cost.
enum class Flush { kRequired, kBestEffort };

// Writes path + ".tmp" through fill (0600, truncated), flushes it and renames it over
// path. On any error before the rename the temporary is removed and path is untouched.
base::Status replaceThroughTemp(const std::string& path, Flush flush,
                                const std::function<base::Status(base::File&)>& fill);

}  // namespace numir::diagjournal
