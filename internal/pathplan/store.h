// Saving a memory to its state directory: only when it changed, through the durable
// writer, and with the change kept pending when the save does not become durable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/pathplan/memory.h"

namespace numir::pathplan {

inline constexpr std::string_view kMemoryFile = "pathplan.json";

using LogFunc = std::function<void(std::string_view line)>;

// Writes the memory to dir/pathplan.json (mode 0600) when its dirty flag was set. Any
// outcome other than durable is logged as "pathplan: memory not saved: " and the error,
// and sets the flag again so that the next save retries. Returns whether it wrote
// durably (false also when nothing was due).
bool SaveMemory(Memory& mem, std::string_view dir, const LogFunc& log);

}  // namespace numir::pathplan
