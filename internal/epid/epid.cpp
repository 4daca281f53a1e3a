#include "internal/epid/epid.h"

#include "internal/base/trim_space.h"

namespace numir::epid {

Class KindOf(std::string_view kind) {
  std::string_view k = base::TrimSpace(kind);
  if (k.empty() || k == "wg" || k == "awg" || k == "udp") return Class::kUDP;
  if (k == "ntls" || k == "xray" || k == "tlstcp") return Class::kTCP;
  return Class::kUnknown;
}

std::string_view ProtoOf(std::string_view kind) { return KindOf(kind) == Class::kTCP ? "tcp" : "udp"; }

}  // namespace numir::epid
