#include "internal/windowsfsm/netwatch.h"

namespace numir::windowsfsm {

bool selfInflicted(const windowsnet::Burst& burst, uint64_t adapter_luid,
                   base::MonoTime self_change_at) {
  if (adapter_luid != 0 && burst.OnlyOn(adapter_luid)) return true;
  if (self_change_at == base::MonoTime{}) return false;
  return burst.First < self_change_at + kSelfChangeWindow;
}

}  // namespace numir::windowsfsm
