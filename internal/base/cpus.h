// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace numir::base {

// The processors in the process's affinity mask where the system has one (Linux), else
// the processors of the machine; at least 1.
size_t UsableCores();

}  // namespace numir::base
