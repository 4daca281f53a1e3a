// The connection log: the service's diagnostics export fetched over the control pipe in
// checked chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/windowsipc/proto.h"

namespace numir::app {

inline constexpr int64_t kDiagChunkBytes = 24576;
inline constexpr int64_t kDiagMaxChunks = 128;
inline constexpr std::string_view kDiagKind = "numir.windows.diagnostics";
inline constexpr std::string_view kDiagReason = "отчёт для поддержки";
// The service rebuilds its export once this long has passed since chunk 0, so a fetch that
// takes longer cannot finish with one export.
inline constexpr base::Duration kDiagFetchLimit = 120 * base::Second;

// One pipe exchange; a failed one answers the all-zero response.
using diagCall = std::function<windowsipc::Response(const base::Context&, const windowsipc::Request&)>;

// The export's bytes, checked against its size, digest and kind. The fetch ends early when
// ctx ends, or `limit` after chunk 0 was asked for.
base::Result<std::string> fetchDiagExport(const base::Context& ctx, const diagCall& call,
                                          base::Duration limit = kDiagFetchLimit);

}  // namespace numir::app
