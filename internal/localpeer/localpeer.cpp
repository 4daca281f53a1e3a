#include "internal/localpeer/localpeer.h"

#include <algorithm>
#include <array>

namespace numir::localpeer {

bool Accept(const base::AddrPort& src, const PortFunc& port) {
  if (!port) return true;
  uint16_t want = port();
  if (want == 0) return false;
  if (!src.IsValid() || src.Port() != want) return false;
  return src.Addr().Unmap().IsLoopback();
}

base::Result<base::UDPSocket> Listen(std::string_view address) {
  base::SocketOptions o;
  o.recv_buffer = kSocketReceiveBuffer;
  return base::ListenUDP("udp", address, o);
}

namespace {
// What one segmented send may carry (the kernel's limits, with room for the headers).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kChunk = 64;
static_assert(kMaxSegments <= base::kMaxUDPParts);

size_t len(const base::UDPMessage& m) { return m.buf.size(); }
}  // namespace

base::Result<size_t> EngineSender::Send(base::UDPSocket& s, std::span<const base::UDPMessage> msgs) {
  if (offload() == Offload::kOff) return s.SendMany(msgs);
  std::array<std::span<const uint8_t>, kChunk> views;
  std::array<base::UDPMessage, kChunk> out;
  for (size_t start = 0; start < msgs.size(); start += kChunk) {
    const auto chunk = msgs.subspan(start, std::min(kChunk, msgs.size() - start));
    for (size_t i = 0; i < chunk.size(); i++) views[i] = chunk[i].buf;
    // Runs: every datagram the size of the first, to the same address, a shorter one ending it.
    size_t nout = 0, first_run = kChunk;
    for (size_t i = 0; i < chunk.size();) {
      const size_t seg = len(chunk[i]);
      size_t total = seg, j = i + 1;
      while (j < chunk.size() && j - i < kMaxSegments && len(chunk[j]) > 0 && len(chunk[j]) <= seg &&
             total + len(chunk[j]) <= kMaxSegmentedBytes && chunk[j].addr == chunk[i].addr) {
        total += len(chunk[j]);
        if (len(chunk[j++]) < seg) break;
      }
      base::UDPMessage& m = out[nout];
      m = base::UDPMessage{};
      m.addr = chunk[i].addr;
      if (j - i == 1) {
        m.buf = chunk[i].buf;
        m.n = seg;
      } else {
        m.parts = std::span<const std::span<const uint8_t>>(views.data() + i, j - i);
        m.n = total;
        m.segment = seg;
        if (first_run == kChunk) first_run = nout;
      }
      nout++;
      i = j;
    }
    const auto batch = std::span<const base::UDPMessage>(out.data(), nout);
    if (first_run == kChunk || offload() == Offload::kOn) {
      if (auto r = s.SendMany(batch); !r) return base::Fail(r.error());
      continue;
    }
    // The first run tells whether the system takes segments: it goes alone, so that a refusal
    // leaves no doubt which datagrams went, and they then go one per message.
    if (first_run > 0)
      if (auto r = s.SendMany(batch.first(first_run)); !r) return base::Fail(r.error());
    if (!s.SendMany(batch.subspan(first_run, 1))) {
      const size_t from = size_t(out[first_run].parts.data() - views.data());
      if (auto r = s.SendMany(msgs.subspan(start + from)); !r) return base::Fail(r.error());
      // The plain send went where the segmented one did not: the system refused segments.
      offload_ = Offload::kOff;
      return msgs.size();
    }
    offload_ = Offload::kOn;
    if (first_run + 1 < nout)
      if (auto r = s.SendMany(batch.subspan(first_run + 1)); !r) return base::Fail(r.error());
  }
  return msgs.size();
}

}  // namespace numir::localpeer
