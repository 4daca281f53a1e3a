#include "mobile/stamp.h"

#ifndef NUMIR_CORE_REVISION
#define NUMIR_CORE_REVISION ""
#endif
#ifndef NUMIR_CORE_TREE_HASH
#define NUMIR_CORE_TREE_HASH ""
#endif
#ifndef NUMIR_CORE_BUILT_AT
#define NUMIR_CORE_BUILT_AT ""
#endif
#ifndef NUMIR_BUILD_CHANNEL
#define NUMIR_BUILD_CHANNEL ""
#endif

namespace numir::mobile::stamp {

std::string_view AppVersion() { return NUMIR_VERSION; }
std::string_view CoreRevision() { return NUMIR_CORE_REVISION; }
std::string_view CoreTreeHash() { return NUMIR_CORE_TREE_HASH; }
std::string_view CoreBuiltAt() { return NUMIR_CORE_BUILT_AT; }
std::string_view BuildChannel() { return NUMIR_BUILD_CHANNEL; }

}  // namespace numir::mobile::stamp
