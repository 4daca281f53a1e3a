/*
 * Runs a route check with the firewall opened for the addresses it dials, and steers its sockets
 * to an uplink outside the tunnel. wireRouteChecks builds the gate, wraps the registered methods
 * through RegisterCheckPermits and then gives the client a protector. From there a check goes
 * through permitMethod: checkEndpoints reads the rung, the gate holds the endpoints, the inner
 * method runs and the gate releases them. The wrappers and the wiring object share one gate;
 * destroying the wiring object closes it, and a check that needs a permit is refused from then on.
 */
#include "cmd/numir-windows-service/checks.h"

#include <set>

#include "internal/base/format.h"
#include "internal/clientflow/profile.h"

namespace numir::service {

std::vector<windowswfp::Endpoint> checkEndpoints(const routecheck::Rung& r) {
  std::vector<windowswfp::Endpoint> out;
  auto p = routecheck::profile(r.Profile);
  if (!p) return out;
  std::set<std::string> seen;
  auto add = [&](std::string_view hostport, const char* proto) {
    if (hostport == clientflow::kOuterPlaceholder) return;
    auto ap = base::ParseAddrPort(hostport);
    if (!ap || ap->Port() == 0) return;
    // Signed in the configuration the door's profiles come from.
    windowswfp::Endpoint e{ap->Addr().Unmap(), proto, ap->Port(), "node", "signed-document"};
    if (!e.Validate()) return;
    if (seen.insert(e.Key()).second) out.push_back(std::move(e));
  };
  for (const auto& peer : p->Tunnel.Peers) add(peer.Endpoint, "udp");
  if (p->Outer) {
    if (!p->Outer->Endpoint.empty()) add(p->Outer->Endpoint, "tcp");
    if (p->Outer->NTLS) {
      for (const auto& ep : p->Outer->NTLS->Endpoints) {
        auto a = base::ParseAddr(ep.Addr);
        if (a && ep.Port > 0 && ep.Port < 65536) add(base::AddrPort(*a, uint16_t(ep.Port)).String(), "tcp");
      }
    }
  }
  return out;
}

base::Result<int64_t> checkGate::hold(const std::vector<windowswfp::Endpoint>& eps) {
  // Held across the firewall call, so close cannot return while a hold is still using fw_.
  std::lock_guard g(mu_);
  if (fw_ == nullptr) return base::Fail(base::NewError("service: the route checks' firewall is closed"));
  return fw_->HoldCheck(eps);
}

void checkGate::release(int64_t id) {
  std::lock_guard g(mu_);
  // A check that outlasts close still brings its id here, and there is no firewall left to tell.
  if (fw_ == nullptr) return;
  windowswfp::Applied a = fw_->ReleaseCheck(id);
  if (a.Err && log_) log_("route check: the checked doors' permits stay until the next firewall change: " + a.Err.message());
}

void checkGate::close() {
  std::lock_guard g(mu_);
  fw_ = nullptr;
}

namespace {

class permitMethod final : public routecheck::Method {
 public:
  permitMethod(std::shared_ptr<routecheck::Method> inner, std::shared_ptr<checkGate> gate)
      : inner(std::move(inner)), gate_(std::move(gate)) {}

  routecheck::Result Check(const base::Context& ctx, const routecheck::Rung& r, const routecheck::Env& env) override {
    std::vector<windowswfp::Endpoint> eps = checkEndpoints(r);
    if (eps.empty()) return inner->Check(ctx, r, env);
    auto id = gate_->hold(eps);
    if (!id) {
      if (env.Log) env.Log(base::Sprintf("routecheck %s: tcp protect-refused (%s)", r.Family, id.error().message()));
      routecheck::Result res;
      res.Family = r.Family;
      res.Outcome = "unsupported";
      res.Stage = "tcp";
      res.Why = "protect-refused";
      return res;
    }
    routecheck::Result res = inner->Check(ctx, r, env);
    gate_->release(*id);
    return res;
  }
  std::string Family() const override { return inner->Family(); }
  bool Light() const override { return inner->Light(); }

  const std::shared_ptr<routecheck::Method> inner;

 private:
  const std::shared_ptr<checkGate> gate_;
};

}  // namespace

void RegisterCheckPermits(std::shared_ptr<checkGate> gate) {
  for (const char* family : {"awg", "ntls", "xray-vision", "xray-xhttp"}) {
    std::shared_ptr<routecheck::Method> m = routecheck::lookup(family);
    if (!m) continue;
    // A method wrapped earlier is unwrapped first. Nested wrappers would hold the doors twice, and
    // one left over a closed gate would refuse any check that names an address.
    if (auto* held = dynamic_cast<permitMethod*>(m.get())) m = held->inner;
    routecheck::register_(std::make_shared<permitMethod>(m, gate));
  }
}

std::string checkProtector::ProtectControl(int64_t fd) {
  const uint64_t tunnel = h_.tunnel ? h_.tunnel() : 0;
  // An empty string means success, and a missing tunnel hook counts as no tunnel.
  if (tunnel == 0) return "";
  if (!h_.bestHop || !h_.bind) return "no uplink is known to this service";
  // The default route: a check's doors and the control plane's are anywhere.
  auto hop = h_.bestHop(base::IPAddr::IPv4Unspecified(), tunnel);
  if (!hop) return "no uplink outside the tunnel: " + hop.error().message();
  // The answer is compared with the tunnel again, since binding to that adapter would send the
  // socket into it.
  if (!hop->Valid() || hop->LUID == tunnel) return "no uplink outside the tunnel";
  if (base::Status st = h_.bind(fd, hop->Index); !st) {
    return base::Sprintf("the socket could not be bound to interface %d: %s", hop->Index, st.error().message());
  }
  return "";
}

bool checkProtector::TunnelActive() { return h_.tunnel && h_.tunnel() != 0; }

namespace {

struct routeChecksWired {
  std::shared_ptr<checkGate> gate;
  mobile::Client* client = nullptr;
  std::vector<std::shared_ptr<void>> keep;
  // The body runs before the members go, so what keep holds is still alive while the protector is
  // taken out of the client.
  ~routeChecksWired() {
    if (client) client->SetControlProtector(nullptr);
    gate->close();
  }
};

}  // namespace

std::shared_ptr<void> wireRouteChecks(serviceFirewall* fw, mobile::Client* client, protectorHooks hooks,
                                      checkGate::LogFunc log, std::vector<std::shared_ptr<void>> keep) {
  auto w = std::make_shared<routeChecksWired>();
  w->gate = std::make_shared<checkGate>(fw, std::move(log));
  w->keep = std::move(keep);
  // The permits first: a protected check must never run unheld.
  RegisterCheckPermits(w->gate);
  if (client) {
    client->SetControlProtector(std::make_shared<checkProtector>(std::move(hooks)));
    w->client = client;
  }
  return w;
}

}  // namespace numir::service
