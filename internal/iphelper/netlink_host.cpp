#include <cstdlib>

#include "internal/iphelper/iphelper.h"

namespace numir::iphelper {

Api& System() { std::abort(); }

base::Result<std::unique_ptr<Api>> OpenNamespace(std::string_view) {
  return base::Fail(base::NewError("iphelper: not yet"));
}

}  // namespace numir::iphelper
