#include "cmd/numir-windows-service/scout.h"

#include "cmd/numir-windows-service/control.h"
#include "internal/base/format.h"

namespace numir::service {

base::Result<CarrierHops> carrierEndpoints(const clientflow::OuterConfig& outer) {
  CarrierHops h;
  if (outer.Kind == "ntls") {
    if (!outer.NTLS || outer.NTLS->Endpoints.empty()) {
      return base::Fail(base::NewError("the rung names a carrier that carries no endpoint"));
    }
    const auto& eps = outer.NTLS->Endpoints;
    for (size_t j = 0; j < eps.size(); ++j) {
      auto e = parseEndpoint(eps[j].Address(), "tcp", "node", "signed-fleet");
      if (!e) return base::Fail(base::Errorf("the carrier's endpoint %d: %w", j, e.error()));
      if (j == 0) {
        h.first = std::move(*e);
      } else {
        h.further.push_back(std::move(*e));
      }
    }
    h.summary = base::Sprintf("this rung travels inside a %s carrier (%d endpoint(s), profile %s)", outer.Kind,
                              eps.size(), outer.ProfileID);
    return h;
  }
  if (outer.Kind == "vision" || outer.Kind == "xhttp") {
    if (outer.NTLS) {
      return base::Fail(base::NewError("the Xray rung also carries a ntls payload; refusing a carrier of two kinds"));
    }
    if (outer.Endpoint.empty()) return base::Fail(base::NewError("the Xray rung names no first hop"));
    auto e = parseEndpoint(outer.Endpoint, "tcp", "node", "signed-fleet");
    if (!e) return base::Fail(base::Errorf("the Xray rung's first hop: %w", e.error()));
    const base::IPAddr& a = e->Addr;
    if (!a.Is4() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast()) {
      return base::Fail(base::NewError(
          "the Xray rung's first hop is not a public IPv4 literal; on Windows an Xray carrier is raised only to one"));
    }
    if (e->Port < 1 || e->Port > 65535) return base::Fail(base::Errorf("the Xray rung's first hop has port %d", e->Port));
    h.first = std::move(*e);
    h.summary = base::Sprintf("this rung travels inside an %s/%s carrier (first hop IPv4/tcp, profile %s)", "xray",
                              outer.Kind, outer.ProfileID);
    return h;
  }
  return base::Fail(base::Errorf("the rung names a carrier of kind %q, which this service does not raise", outer.Kind));
}

}  // namespace numir::service
