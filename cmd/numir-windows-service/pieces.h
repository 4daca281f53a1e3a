// The service's pieces on this system. Where the product's own piece has not been built into
// the program yet (the state machine and its ports, the firewall guard, the flows), a
// stand-in of the same interface takes its place and says so in its status.
#pragma once

#include "cmd/numir-windows-service/service.h"

namespace numir::service {

// The firewall of this build: the filtering engine's session on Windows (the guard over it
// has not landed), a model that owns no object elsewhere.
base::Result<std::unique_ptr<platformFirewall>> openPlatformFirewall(std::string_view session, const LogFunc& log);

// The stand-in machine: it holds the intent in memory, journals what it is asked and waits
// on its run until cancelled.
std::unique_ptr<StateMachine> newStandinMachine(const MachineConfig& cfg, const LogFunc& log);

}  // namespace numir::service
