// The connection state machine as the service holds it, over the ports this build carries:
// the service firewall, the control port (control.h) and the data plane (dataplane.h).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cmd/numir-windows-service/service.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsroute/ledger.h"

namespace numir::service {

// Retracts the routes the ledger names and clears it. The text says what was removed;
// an empty ledger answers an empty text and no error.
std::pair<std::string, base::Error> retractLedger(const windowsroute::Store& store);

// A data plane without a tunnel, for suites of the wiring: it retracts the ledger's routes and
// refuses to start an adapter.
std::unique_ptr<windowsfsm::DataPlane> newStandinDataPlane(std::shared_ptr<windowsroute::Store> store, LogFunc log);

windowsfsm::Config machineConfig(const MachineConfig& cfg);

// The machine over the service's ports; the ports' pieces are held for its life.
base::Result<std::unique_ptr<StateMachine>> newFsmMachine(const MachineConfig& cfg, const MachinePorts& ports);
// What a machine points into, held for its life: its ports and the prober and scout made over them.
struct machinePieces {
  MachinePorts ports;
  std::shared_ptr<windowsfsm::CarryProber> prober;
  std::shared_ptr<windowsfsm::Scout> scout;
};

// The service's view of a machine already made; held keeps what the machine points into.
std::unique_ptr<StateMachine> adoptMachine(std::unique_ptr<windowsfsm::Machine> m, machinePieces held);

}  // namespace numir::service
