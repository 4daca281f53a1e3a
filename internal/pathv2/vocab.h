// Fixed vocabularies of path reports: failure stages, failure reasons and stop reasons.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace numir::pathv2 {

// Failure stage words and their stage numbers; stage 5 has two names.
inline constexpr std::array<std::pair<std::string_view, int>, 6> kFailureStages = {{
    {"socket_timeout", 1},
    {"tls_timeout", 2},
    {"tunnel_no_handshake", 3},
    {"rx_none", 4},
    {"usable_no_answer", 5},
    {"usable_timeout", 5},
}};

inline constexpr std::array<std::string_view, 23> kFailureReasons = {
    "user",           "app",           "network_changed",     "policy_kill",     "policy_fault",
    "kill_switch",    "first_hop_blocked", "first_hop_silent", "port_refused",    "carrier_failure",
    "exit_unreachable", "ingress_unreachable", "ingress_refused", "relay_silent", "behind_ingress",
    "path_died",      "local",         "ingress_fault",       "leg_fault",       "exit_fault",
    "carrier_fault",  "unknown",       "port_fault"};

inline constexpr std::array<std::string_view, 5> kStopReasons = {
    "user_disconnect", "os_stop", "vpn_revoked", "process_stopped", "cancelled_caller"};

}  // namespace numir::pathv2
