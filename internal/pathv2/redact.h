// Masking of IP address literals in free text, for details that leave the machine in
// diagnostics: every IPv4 and IPv6 literal that is a real address becomes its class
// between angle brackets ("dial 10.0.0.5:443" -> "dial <ip4:private>:443"). Pure; safe
// from any number of tasks.
#pragma once

#include <string>
#include <string_view>

namespace numir::pathv2 {

// The text with every address literal replaced by "<" class ">": the class is "ip4"
// (also for an IPv4-mapped IPv6 address) or "ip6", followed by at most one of
// ":loopback", ":link-local", ":cgnat", ":private", ":unspecified". Tokens that look
// like addresses but are none (clock times, hardware addresses, 999.1.1.1) stay.
std::string RedactDetail(std::string_view text);

}  // namespace numir::pathv2
