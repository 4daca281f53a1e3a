/*
 * Registers for three kinds of system change and turns each callback into an Event observed by one
 * coalescer. Start registers in a fixed order and passes a heap-held Entry as context, from which
 * Deliver learns the coalescer and the kind. Stop cancels the handles before it frees the entries,
 * so no callback is left with a dead context.
 */
#include "internal/windowsnet/watch.h"

#include "internal/base/format.h"

namespace numir::windowsnet {
namespace {

template <class Row>
void Deliver(void* context, Row* row, uint32_t type) {
  auto* e = static_cast<Watch::Entry*>(context);
  Event ev;
  ev.Kind = e->kind;
  ev.At = e->c->Clock().Monotonic();
  // A callback without a row becomes LUID 0, an event that names no interface.
  ev.LUID = row ? row->InterfaceLuid : 0;
  ev.Param = type == iphelper::kMibParameterNotification;
  e->c->Observe(ev);
}

void OnInterface(void* context, iphelper::MibIpInterfaceRow* row, uint32_t type) { Deliver(context, row, type); }
void OnRoute(void* context, iphelper::MibIpForwardRow2* row, uint32_t type) { Deliver(context, row, type); }
void OnAddress(void* context, iphelper::MibUnicastIpAddressRow* row, uint32_t type) { Deliver(context, row, type); }

}  // namespace

Watch::~Watch() { Stop(); }

void Watch::Stop() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Cancelling waits for running callbacks. Deliver never takes mu_, so holding it here cannot
  // deadlock.
  for (iphelper::Handle h : handles_) {
    // Its status tells nothing the caller could act on.
    if (h) (void)api_.CancelMibChangeNotify2(h);
  }
  handles_.clear();
  cbs_.clear();
}

base::Result<std::unique_ptr<Watch>> Start(Coalescer* c, iphelper::Api& api) {
  if (!c) return base::Fail(base::NewError("windowsnet: Start needs a coalescer"));
  std::unique_ptr<Watch> w(new Watch(c, api));
  struct Step {
    const char* proc;
    const Kind* kind;
  };
  const Step steps[] = {{"NotifyIpInterfaceChange", &kInterface},
                        {"NotifyRouteChange2", &kRoute},
                        {"NotifyUnicastIpAddressChange", &kAddress}};
  for (const Step& s : steps) {
    // The system keeps this address, and moving the unique_ptr into cbs_ does not change it.
    auto entry = std::make_unique<Watch::Entry>(Watch::Entry{c, *s.kind});
    iphelper::Handle h = nullptr;
    uint32_t st = 0;
    if (s.kind == &kInterface) {
      st = api.NotifyIpInterfaceChange(iphelper::kAfUnspec, OnInterface, entry.get(), false, &h);
    } else if (s.kind == &kRoute) {
      st = api.NotifyRouteChange2(iphelper::kAfUnspec, OnRoute, entry.get(), false, &h);
    } else {
      st = api.NotifyUnicastIpAddressChange(iphelper::kAfUnspec, OnAddress, entry.get(), false, &h);
    }
    if (st != 0) {
      // Cancels the registrations made so far; the entry of the failed one is not in cbs_ and dies
      // on return.
      w->Stop();
      return base::Fail(base::Errorf("windowsnet: %s: %w", s.proc, iphelper::WinError(st)));
    }
    std::lock_guard lock(w->mu_);
    w->handles_.push_back(h);
    w->cbs_.push_back(std::move(entry));
  }
  return w;
}

}  // namespace numir::windowsnet
