// The table of lists compiled into the program; the byte arrays are generated at build
// time from the files under limits/.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/splitcore/limits.h"

namespace numir::splitcore {

namespace embedded {
extern const unsigned char ru_registry_v4[];
extern const size_t ru_registry_v4_size;
extern const unsigned char ru_registry_v6[];
extern const size_t ru_registry_v6_size;
extern const unsigned char foreign_allow[];
extern const size_t foreign_allow_size;
extern const unsigned char foreign_deny[];
extern const size_t foreign_deny_size;
}  // namespace embedded

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  struct Entry {
    std::string_view name;
    const unsigned char* data;
    const size_t* size;
  };
  static const Entry kFiles[] = {
      {"limits/ru-registry-v4.txt", embedded::ru_registry_v4, &embedded::ru_registry_v4_size},
      {"limits/ru-registry-v6.txt", embedded::ru_registry_v6, &embedded::ru_registry_v6_size},
      {"limits/foreign-allow.txt", embedded::foreign_allow, &embedded::foreign_allow_size},
      {"limits/foreign-deny.txt", embedded::foreign_deny, &embedded::foreign_deny_size},
  };
  for (const Entry& e : kFiles) {
    if (e.name == name) return std::string_view(reinterpret_cast<const char*>(e.data), *e.size);
  }
  return std::nullopt;
}

}  // namespace numir::splitcore
