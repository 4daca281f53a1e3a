// TCP segmentation for TUN devices that hand over large segments (Linux IFF_VNET_HDR with
// TUNSETOFFLOAD): a large segment read from the interface is split into packets that fit
// the tunnel, and runs of received packets of one flow are joined into one large segment
// for the interface. Portable code on plain byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace numir::awgdevice {

// The virtio-net header in front of every packet on such an interface (native byte order).
struct VnetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;

  static VnetHdr Parse(const uint8_t* p);
  void Put(uint8_t* p) const;
};

// Finishes a checksum the sender left partial: the ones' complement of the sum from start
// to the end, stored at start + offset. False when the positions do not fit the packet.
bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset);

// A large TCP segment and how it splits: every segment carries the headers and up to mss
// bytes of payload.
struct TcpSplit {
  size_t header_len = 0;  // IP + TCP headers
  size_t mss = 0;
  size_t payload = 0;
  size_t count = 0;
};
// False for what cannot be split (not TCP, IPv6 extension headers, a bad length or mss).
bool PlanSplit(std::span<const uint8_t> pkt, size_t mss, TcpSplit& out);
// Writes segment i of the plan into out (headers fixed, checksums complete); its length.
// Segment 0 may be written over pkt itself (out == pkt.data()), once no other is to come.
size_t WriteSegment(std::span<const uint8_t> pkt, const TcpSplit& plan, size_t i, uint8_t* out);
// Writes into out the large segment of the plan's segments from first on (its headers those
// segment first would carry) and its plan into rest; its length.
size_t SplitRest(std::span<const uint8_t> pkt, const TcpSplit& plan, size_t first, uint8_t* out, TcpSplit& rest);

// The TCP checksum of a whole IPv4 or IPv6 TCP packet is right.
bool TcpChecksumValid(std::span<const uint8_t> pkt);

// Joins runs of packets of one TCP flow, in sequence, all of the first one's payload size
// except perhaps the last; packets of other flows may come between them. Packets that join
// nothing are runs of one. A run is a slice of order, the packet indexes run by run; runs
// come in the order of their first packets, so each flow's packets keep their order.
struct Run {
  size_t first = 0, count = 1;
};
struct CoalescePlan {
  std::vector<size_t> order;
  std::vector<Run> runs;
  std::span<const size_t> members(const Run& r) const { return std::span(order).subspan(r.first, r.count); }
};
// checked, when not empty, says for each packet whether it is a TCP segment with a right
// checksum, which is then not checked again.
CoalescePlan PlanCoalesce(std::span<const std::span<uint8_t>> pkts, size_t offset, std::span<const bool> checked = {});
// Makes the first of a run's packets (in order, more than one) the head of their joined
// segment: its IP length and checksum, its flags and its TCP checksum field (the
// pseudo-header's sum, for the interface to finish) then describe the whole run, whose payload
// is the head's followed by each later member's bytes past hdr.hdr_len. Sets the header that
// tells the interface how to split it again; returns the joined length (0 when it cannot join,
// the packets as they were). checked as for PlanCoalesce.
size_t JoinHead(std::span<const std::span<uint8_t>> pkts, size_t offset, std::span<const size_t> members, VnetHdr& hdr,
                std::span<const bool> checked = {});

}  // namespace numir::awgdevice
