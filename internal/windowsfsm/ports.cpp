#include "internal/windowsfsm/ports.h"

namespace numir::windowsfsm {

bool statusProtected(Firewall& fw, bool have_plan, const windowsroute::Plan& plan) {
  if (!have_plan || !plan.Protects()) return false;
  base::Result<bool> p = fw.Protected();
  return p && *p;
}

}  // namespace numir::windowsfsm
