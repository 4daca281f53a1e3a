// The machine's carry prober in the service: the carry tests over the system's network, the
// tunnel adapter's own resolvers left out when the system's are listed.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/windowsfsm/ports.h"

namespace numir::service {

// Offered by a data plane that knows its adapter: the LUID of the adapter that is up, 0 when none.
class AdapterLUID {
 public:
  virtual ~AdapterLUID() = default;
  virtual uint64_t adapterLUID() = 0;
};

class carryProber final : public windowsfsm::CarryProber {
 public:
  // luid is read at the start of every test.
  explicit carryProber(std::function<uint64_t()> luid) : luid_(std::move(luid)) {}

  wincarry::FastResult Fast(const base::Context& ctx, const wincarry::Path& path, int64_t seed) override;
  wincarry::Step Recheck(const base::Context& ctx, const wincarry::Path& path) override;

  // The network one test runs over.
  wincarry::Real net();

 private:
  const std::function<uint64_t()> luid_;
};

}  // namespace numir::service
