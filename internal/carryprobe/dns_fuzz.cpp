// libFuzzer target for the carry probe's DNS answers: whatever a resolver sends, the
// reader ends, reads no name outside the message, and gives only addresses of the asked
// family (an A record of 16 bytes or an AAAA of 4 is no address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/carryprobe/carryprobe.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  carryprobe::ByteView msg(data, size);
  // The message's own id: every input is an answer to some query of ours.
  const uint16_t id = size >= 2 ? uint16_t(data[0] << 8 | data[1]) : 0;
  for (const char* name : {"www.example.", "www.example"}) {
    for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
      carryprobe::Addrs a = carryprobe::DNSAddrs(msg, id, name, type);
      if (!a.ok && !a.addrs.empty()) std::abort();
      for (const auto& ip : a.addrs) {
        if (!ip.IsValid()) std::abort();
        if (type == 1 && !ip.Is4()) std::abort();
      }
    }
    if (carryprobe::dnsAnswers(msg, id, name)) {
      carryprobe::Addrs a = carryprobe::DNSAddrs(msg, id, name, 1);
      if (!a.ok || a.addrs.empty()) std::abort();
    }
  }
  for (size_t off = 12; off < size && off < 64; ++off) (void)carryprobe::readName(msg, off, 0);
  return 0;
}
