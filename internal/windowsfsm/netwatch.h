// How the machine tells its own changes of the network from the world's.
#pragma once

#include <cstdint>

#include "internal/base/time.h"
#include "internal/windowsnet/coalescer.h"

namespace numir::windowsfsm {

inline constexpr base::Duration kSelfChangeWindow = 5 * base::Second;

// adapter_luid: the machine's adapter, 0 when it holds none. self_change_at: when the machine
// itself last changed the network, zero when never. A burst is the machine's own when it
// touched only the adapter, or when it began before the window after the machine's last change
// ended: a connect changes the network several times (adapter, then routes), and the burst the
// adapter began is still open when the routes move self_change_at past its start.
bool selfInflicted(const windowsnet::Burst& burst, uint64_t adapter_luid,
                   base::MonoTime self_change_at);

}  // namespace numir::windowsfsm
