// The firewall where there is no filtering engine: a session that owns no object.
#include "cmd/numir-windows-service/pieces.h"

namespace numir::service {

namespace {
class hostFirewall final : public platformFirewall {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<int64_t> RemoveEverything() override { return 0; }
};
}  // namespace

base::Result<std::unique_ptr<platformFirewall>> openPlatformFirewall(std::string_view, const LogFunc&) {
  return std::make_unique<hostFirewall>();
}

}  // namespace numir::service
