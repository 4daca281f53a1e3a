// The stand-in's committed filters and sublayers as text, one record a line, and back into a
// platform: a process that installed filters can hand exactly that set to a tool that
// classifies packets against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"

namespace numir::windowswfp::fakefwp {

std::string DumpCommitted(const std::vector<FakeFilter>& filters, const std::vector<FakeSubLayer>& sublayers);

// Adds the dumped sublayers (order of arbitration kept) and filters to the platform, which
// should hold nothing of its own.
base::Status LoadDump(std::string_view text, Platform& into);

}  // namespace numir::windowswfp::fakefwp
