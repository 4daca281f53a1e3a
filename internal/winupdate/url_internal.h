// The parts of an address that the update policy judges, read as Go's net/url reads them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace numir::winupdate {

struct ParsedURL {
  std::string scheme;
  std::string opaque;
  bool has_user = false;
  std::string host;      // host[:port] as written
  std::string hostname;  // without the port, brackets kept
  std::string port;
  std::string path;      // decoded
  bool has_query = false;     // also a bare "?"
  bool has_fragment = false;  // also a bare "#"
};

base::Result<ParsedURL> ParseUpdateURL(std::string_view address);
// The target of a redirect's Location against the address it answered.
base::Result<std::string> ResolveReference(std::string_view base_address, std::string_view location);

}  // namespace numir::winupdate
