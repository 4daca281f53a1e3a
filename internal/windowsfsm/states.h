// The fixed vocabulary of the connection state machine: its states, the invariants each state
// holds, the edges between them and the ordering a connection attempt must keep.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::windowsfsm {

using State = std::string;
using Step = std::string;

inline const State STOPPED = "STOPPED";
inline const State STARTING = "STARTING";
inline const State PROTECTING = "PROTECTING";
inline const State DISCOVERING = "DISCOVERING";
inline const State CONNECTING = "CONNECTING";
inline const State CONNECTED = "CONNECTED";
inline const State DEGRADED = "DEGRADED";
inline const State FAILING_OVER = "FAILING_OVER";
inline const State RECOVERING = "RECOVERING";
inline const State BLOCKED = "BLOCKED";
inline const State STOPPING = "STOPPING";

struct Invariant {
  bool Armed = false;
  bool TunnelPermit = false;
  bool Adapter = false;
  bool Routes = false;
  std::string Retry;
  std::string Phase;
  friend bool operator==(const Invariant&, const Invariant&) = default;
};

struct TransitionError {
  State From;
  State To;
  std::string Why;
  std::string Text() const;
  base::Error Err() const { return base::NewError(Text()); }
};

const std::vector<State>& States();
const std::vector<Step>& ConnectOrdering();
const std::vector<Step>& TeardownOrdering();
// The states each state may move to, in table order; empty for a text that is not a state.
const std::vector<State>& Edges(std::string_view from);

bool Valid(std::string_view s);
std::string Phase(std::string_view s);
bool Armed(std::string_view s);
Invariant Invariants(std::string_view s);
bool CanTransition(std::string_view from, std::string_view to);
base::Status CheckOrder(const std::vector<Step>& steps);
std::string stepsString(const std::vector<Step>& steps);

// Every table above as text, for the service's tables command.
std::string Tables();

}  // namespace numir::windowsfsm
