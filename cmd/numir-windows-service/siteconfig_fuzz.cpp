// libFuzzer target for the site configuration: whatever service.json holds, loading gives a
// configuration whose route policy is one of the three, and what it writes back reads back the
// same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/numir-windows-service/dir.h"
#include "cmd/numir-windows-service/siteconfig.h"
#include "internal/base/os.h"

namespace numir::service {
// The reader's own check of who owns the file is the data directory's business, not the parser's.
base::Status checkTrustedFile(std::string_view) { return base::Ok(); }
}  // namespace numir::service

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    auto d = base::MkdirTemp("", "numir-siteconfig-fuzz-");
    if (!d) std::abort();
    return *d;
  }();
  const std::string path = service::siteConfigPath(dir);
  if (!base::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size), 0644)) std::abort();
  service::siteConfig c = service::loadSiteConfig(dir);
  std::string policy = c.routePolicy();
  if (policy != "full" && policy != "scoped" && policy != "none") std::abort();
  (void)c.String();
  const std::string once = service::encodeSiteConfig(c);
  if (!base::WriteFile(path, once, 0644)) std::abort();
  if (service::encodeSiteConfig(service::loadSiteConfig(dir)) != once) std::abort();
  return 0;
}
