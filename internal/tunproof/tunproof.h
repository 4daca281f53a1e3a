// Whole IPv4/UDP datagrams carrying one DNS query, for writing into a probe tunnel's inner
// side, and the recognition of the reply among what the tunnel delivers back. No socket, no
// timer, no state: the caller injects and reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"

namespace numir::tunproof {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline const base::Error ErrShort = base::NewError("tunproof: packet too short");
inline const base::Error ErrMismatch = base::NewError("tunproof: answer does not match the question");

// The largest IPv4 datagram: the total and UDP length fields are 16 bits.
inline constexpr int64_t kMaxPacket = 65535;

struct Answer {
  size_t length = 0;  // the DNS message's bytes
  bool tc = false;
  int rcode = 0;
  int ancount = 0;
};

class Question {
 public:
  uint16_t TxID = 0;
  std::string QName;
  base::IPAddr Src;
  base::AddrPort Dst;
  uint16_t SrcPort = 0;

  // No error when pkt answers this question with rcode 0 and at least one answer record.
  base::Status Matches(ByteView pkt) const;
  // Any answer to this question, successful or not.
  base::Result<Answer> Answered(ByteView pkt) const;

  // The reply's DNS message; exposed for tests.
  base::Result<ByteView> response(ByteView pkt) const;
  Bytes packet(ByteView dns) const;
  const Bytes& questionBytes() const { return question_; }

 private:
  friend base::Result<Question> newQuestion(const base::IPAddr&, const base::IPAddr&, uint16_t, std::string_view);
  friend struct Builder;
  Bytes question_;
};

struct Built {
  Question q;
  Bytes packet;
};

// A type-A query; size is the whole packet length wanted (0, or anything not above 44 + n,
// means no OPT record). Packets over 65,535 bytes are refused.
base::Result<Built> BuildQuery(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                               std::string_view name, int64_t size);
// A query of the given type with an OPT record advertising udp_size and no options.
base::Result<Built> BuildEDNSQuery(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                                   std::string_view name, uint16_t qtype, uint16_t udp_size);

// True for the too-short and mismatch errors: not the answer, keep reading.
bool Waiting(const base::Error& err);

base::Result<Bytes> EncodeName(std::string_view name);

base::Result<Question> newQuestion(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                                   std::string_view name);

}  // namespace numir::tunproof
