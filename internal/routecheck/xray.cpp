#include "internal/carrier/carrier.h"
#include "internal/routecheck/routecheck.h"

namespace numir::routecheck {

Result xrayMethod::Check(const base::Context& ctx, const Rung& r, const Env& env) {
  auto out = [](std::string outcome, std::string stage, std::string why) {
    Result res;
    res.Outcome = std::move(outcome);
    res.Stage = std::move(stage);
    res.Why = std::move(why);
    return res;
  };
  const Result bad = out("error", "", "bad-profile");
  auto p = profile(r.Profile);
  if (!p || !p->Outer || p->Outer->Endpoint.empty()) return bad;
  std::string carrier_family = p->Carrier.empty() ? "awg" : p->Carrier;
  // The carrier raised is the outer kind's: it must be this method's family too, or a rung
  // of one family would be checked over another's carrier.
  if (carrier_family != family_ || "xray-" + p->Outer->Kind != family_) return bad;
  auto adapter = carrier::Lookup(p->Outer->Kind);
  if (!adapter)
    return base::Is(adapter.error(), carrier::ErrFamilyNotInBuild) ? out("unsupported", "", "no-adapter")
                                                                   : out("unsupported", "", "adapter-disabled");
  if (!(*adapter)->Validate(p->Outer->Params)) return bad;
  auto cfg = EngineConfig(p->Tunnel);
  if (!cfg) return bad;
  bool carried = false;
  for (const auto& peer : cfg->Peers) carried = carried || peer.Endpoint == clientflow::kOuterPlaceholder;
  auto src = innerV4(*p);
  if (!carried || !src) return bad;
  const base::Duration hs = handshakeBudget(*p);
  auto child = withDefault(ctx, std::min(10 * base::Second, paceTail + hs + 3 * base::Second), env);

  auto ref = std::make_shared<engineRef>();
  auto path = std::make_shared<outerPath>();
  path->raised = base::SystemClock().Monotonic();
  carrier::Spec spec;
  spec.Family = p->Outer->Kind;
  spec.Endpoint = p->Outer->Endpoint;
  spec.Params = p->Outer->Params;
  spec.ConnectTimeout = 2500 * base::Millisecond;
  spec.TransportTimeout = 3500 * base::Millisecond;
  // The carriers' own dialling does not call Protect: with a hook, dial through it.
  if (env.Dial || env.Protect) spec.Dial = dialerFor(env);
  if (env.Protect) spec.Protect = [protect = env.Protect](base::NativeSocket s) { return protect(int64_t(s)); };
  spec.Observe = [path](const std::string& stage, const base::Error& err) { path->observe(stage, err); };
  spec.AcceptFrom = [ref] { return ref->port(); };
  auto handle = carrier::RaiseWith(child.ctx, *adapter, spec);
  if (!handle) {
    child.cancel();
    if (isProtectRefused(handle.error())) return out("unsupported", "tcp", "protect-refused");
    return out("error", "", "local-error");
  }
  struct Cancel {
    std::shared_ptr<carrier::Handle> h;
    ~Cancel() { (void)h->Cancel(""); }  // the check is over; the carrier goes with it
  } cancel{*handle};
  std::string local = (*handle)->LocalAddr();
  if (local.empty()) {
    child.cancel();
    return out("error", "", "local-error");
  }
  for (auto& peer : cfg->Peers)
    if (peer.Endpoint == clientflow::kOuterPlaceholder) peer.Endpoint = local;

  tunnelRun run;
  run.family = family_;
  run.env = env;
  run.src = *src;
  run.mtu = p->MTU >= 1 ? p->MTU : 1380;
  run.cfg = std::move(*cfg);
  run.hs = hs;
  run.outer = path;
  run.ref = ref;
  Result res = run.run(child.ctx);
  child.cancel();
  if (res.Outcome == "ok" || res.Outcome == "unsupported") return res;
  if (isProtectRefused(path->state().second)) {
    Result refused = out("unsupported", "tcp", "protect-refused");
    refused.Up = res.Up;
    refused.Down = res.Down;
    return refused;
  }
  return res;
}

}  // namespace numir::routecheck
