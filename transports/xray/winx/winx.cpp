#include "transports/xray/winx/winx.h"

#include <mutex>

#include "internal/carrier/carrier.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::winx {

base::Status Register() {
  static std::once_flag once;
  static base::Status verdict;
  std::call_once(once, [] {
    // A failed check is no fault of the service: the families are simply not offered.
    verdict = xraycarrier::SelfCheck();
    if (!verdict) return;
    for (auto& a : xraycarrier::Adapters())
      if (a->Family() == "vision" || a->Family() == "xhttp") carrier::Register(a);
  });
  return verdict;
}

}  // namespace numir::winx
