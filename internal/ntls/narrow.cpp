#include "internal/base/format.h"
#include "internal/ntls/ntls.h"

namespace numir::ntls {

base::Result<std::pair<Config, Endpoint>> NarrowTo(const Config* c, std::string_view exit_addr, int64_t exit_port,
                                                   std::string_view dial_addr, int64_t dial_port) {
  if (c == nullptr) return base::Fail(base::NewError("ntls: no configuration to narrow"));
  if (c->Endpoints.empty()) return base::Fail(base::NewError("ntls: the configuration names no endpoint"));
  const Endpoint* chosen = nullptr;
  for (const auto& e : c->Endpoints) {
    if (e.Addr == exit_addr && e.Port == exit_port) {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr) {
    if (!exit_addr.empty() && !dial_addr.empty() && dial_addr != exit_addr) {
      return base::Fail(base::Errorf("ntls: neither the exit %s:%d nor the rung's endpoints match", exit_addr, exit_port));
    }
    chosen = &c->Endpoints.front();
  }
  Endpoint e = *chosen;
  if (!dial_addr.empty()) {
    e.Addr = std::string(dial_addr);
    e.Port = dial_port;
  } else if (!exit_addr.empty()) {
    e.Addr = std::string(exit_addr);
    e.Port = exit_port;
  }
  // With neither an exit nor a dial address the endpoint keeps its own address.
  Config out = *c;
  out.Endpoints = {e};
  return std::pair<Config, Endpoint>{std::move(out), std::move(e)};
}

}  // namespace numir::ntls
