// The build stamps, fixed when the program is built (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace numir::mobile::stamp {

std::string_view AppVersion();
std::string_view CoreRevision();
std::string_view CoreTreeHash();
std::string_view CoreBuiltAt();
std::string_view BuildChannel();

}  // namespace numir::mobile::stamp
