#include "internal/base/format.h"
#include "internal/iphelper/iphelper.h"

namespace numir::iphelper {

// The system's English messages for the codes this machine's bindings give.
base::Error WinError(uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case 2: text = "The system cannot find the file specified."; break;
    case 5: text = "Access is denied."; break;
    case 31: text = "A device attached to the system is not functioning."; break;
    case 50: text = "The request is not supported."; break;
    case 87: text = "The parameter is incorrect."; break;
    case 127: text = "The specified procedure could not be found."; break;
    case 1168: text = "Element not found."; break;
    case 1231: text = "The network location cannot be reached. For information about network troubleshooting, see Windows Help."; break;
    case 5010: text = "The object already exists."; break;
    default: break;
  }
  std::string msg = text ? std::string(text) : base::Sprintf("winapi error #%d", code);
  return base::Error::FromOS(std::move(msg), code);
}

}  // namespace numir::iphelper
