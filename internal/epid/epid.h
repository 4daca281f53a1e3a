// The class of a transport kind and the protocol of its first hop.
#pragma once

#include <string_view>

namespace numir::epid {

enum class Class { kUDP, kTCP, kUnknown };

// White space around the kind is ignored; otherwise kinds compare exactly.
Class KindOf(std::string_view kind);
// "tcp" for the TCP-carried kinds, "udp" for every other kind, unknown ones included.
std::string_view ProtoOf(std::string_view kind);

}  // namespace numir::epid
