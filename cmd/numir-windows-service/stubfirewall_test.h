// A service firewall that installs nothing: the suites that are about the wiring or the
// sub-commands record its end and its removals through the two hooks.
#pragma once

#include <functional>

#include "cmd/numir-windows-service/firewall.h"

namespace numir::service::stubfirewall_test {

struct StubFirewall : serviceFirewall {
  std::function<void()> on_close;
  std::function<windowswfp::Removed()> on_remove;

  windowswfp::Applied Apply(const windowswfp::Intent&) override { return {}; }
  windowswfp::Applied Disarm() override { return {}; }
  windowswfp::Applied Repair() override { return {}; }
  windowswfp::Applied SetNodeEndpoints(const std::vector<windowswfp::Endpoint>&) override { return {}; }
  windowswfp::Applied SetTunnel(uint64_t) override { return {}; }
  windowswfp::Status Status() override { return {}; }
  windowswfp::Applied UpdatePolicy(const windowswfp::PolicyView&) override { return {}; }
  base::Result<bool> Protected() override { return false; }
  base::Status Close() override {
    if (on_close) on_close();
    return base::Ok();
  }
  windowswfp::Removed RemoveEverything() override { return on_remove ? on_remove() : windowswfp::Removed{}; }
  base::Result<int64_t> HoldCheck(const std::vector<windowswfp::Endpoint>&) override { return int64_t{0}; }
  windowswfp::Applied ReleaseCheck(int64_t) override { return {}; }
};

}  // namespace numir::service::stubfirewall_test
