// VLESS and what rides on it, one type per layer, each reading and writing the one below:
// the VLESS stream (request header out, response header in), the vision flow's padding of
// the first records both ways, and the datagram framings on top: a two-byte length per
// datagram (the UDP command), or Mux.Cool frames of one XUDP session (the Mux command,
// under vision).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "transports/xray/xengine/bytestream.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine::detail {

inline constexpr std::string_view kVision = "xtls-rprx-vision";
inline constexpr uint8_t kCmdUDP = 2;
inline constexpr uint8_t kCmdMux = 3;
// The largest datagram either framing carries.
inline constexpr size_t kMaxDatagram = 8192;

using UUID = std::array<uint8_t, 16>;

// The request header: version, user id, the flow as an add-on, the command and, for UDP,
// the destination (port, then address, as AppendAddressPort writes them).
std::vector<uint8_t> VlessRequest(const UUID& id, std::string_view flow, uint8_t command,
                                  std::span<const uint8_t> destination);

// Sends the request in front of the first bytes written (in the same write below) and takes
// the server's response header (version 0, add-ons) off the first bytes read.
class VlessStream : public ByteStream {
 public:
  VlessStream(std::unique_ptr<ByteStream> s, std::vector<uint8_t> request);
  ~VlessStream() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> d) override;
  void Close() override { s_->Close(); }
  uint64_t Dropped() const override { return s_->Dropped(); }
  // Once the request went, each write passes through as it is.
  bool Gathers() const override { return sent_ && s_->Gathers(); }

 private:
  std::unique_ptr<ByteStream> s_;
  // The writer's.
  std::vector<uint8_t> request_;
  bool sent_ = false;
  // The reader's: bytes of the response header seen, and its add-ons' length once known.
  size_t head_seen_ = 0;
  uint8_t version_ = 0, addons_ = 0;
};

// The vision flow: while the first records both ways may still be padded, each write goes
// out as one block (the user id before the first, a command, the content's and the
// padding's lengths, the content, zero padding), the last one saying that padding ends; the
// server's blocks are taken apart the same way until it says so, or passed through when it
// does not pad at all.
class VisionStream : public ByteStream {
 public:
  VisionStream(std::unique_ptr<ByteStream> s, const UUID& id);
  ~VisionStream() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> d) override;
  void Close() override { s_->Close(); }
  // A padded block per write while padding lasts; after it, writes pass through as they are.
  bool Gathers() const override { return !padding_ && s_->Gathers(); }

 private:
  void CountRecord();
  // Takes the padding out of buf[0:n) in place; the content's length.
  size_t Unpad(std::span<uint8_t> buf, size_t n);

  std::unique_ptr<ByteStream> s_;
  const UUID id_;
  // Records both ways that may still be padded; the reader and the writer count it down.
  std::atomic<int> filter_{8};
  // The writer's.
  bool padding_ = true, id_sent_ = false;
  std::vector<uint8_t> out_;
  // The reader's: the user id's bytes matched, the block header's bytes still to come (5 to
  // 1; 0 inside a block), the block's command, content and padding still to come.
  size_t id_seen_ = 0, content_ = 0, pad_ = 0;
  int head_left_ = -1;
  uint8_t cmd_ = 0;
  bool through_ = false;
  // Bytes owed to the reader: what was taken for the id when the server does not pad.
  std::vector<uint8_t> held_;
  size_t held_pos_ = 0;
};

// Bytes read from a stream and not yet taken by a framing. Views of taken bytes stay valid
// until the next Compact or Fill.
class FrameBuffer {
 public:
  std::span<const uint8_t> Unread() const { return {b_.data() + start_, end_ - start_}; }
  void Take(size_t n) { start_ += n; }
  // Moves the unread bytes to the front.
  void Compact();
  // Reads more behind the unread bytes (compacting, or growing when little room is left);
  // 0 at the end of the stream.
  base::Result<size_t> Fill(ByteStream& s);

 private:
  std::vector<uint8_t> b_ = std::vector<uint8_t>(64 * 1024);
  size_t start_ = 0, end_ = 0;
};

// Datagrams each behind a two-byte length.
class LengthFramedConn : public PacketConn {
 public:
  explicit LengthFramedConn(std::unique_ptr<ByteStream> s);
  ~LengthFramedConn() override { Close(); }
  bool KeepsBoundaries() const override { return true; }
  base::Status ReadBatch(Batch& b) override;
  base::Status Write(std::span<const uint8_t> d) override;
  base::Status WriteBatch(std::span<const std::span<const uint8_t>> ds) override;
  void Close() override { s_->Close(); }
  uint64_t Dropped() const override { return s_->Dropped(); }

 private:
  void AppendLocked(std::span<const uint8_t> d);

  std::unique_ptr<ByteStream> s_;
  std::mutex wmu_;  // one writer at a time for the stream below; guards out_
  std::vector<uint8_t> out_;
  FrameBuffer in_;  // the reader's
};

// Datagrams to one destination in Mux.Cool frames of session 0, each an XUDP packet: New with
// the first, Keep after it, the destination in every frame.
class XudpConn : public PacketConn {
 public:
  // `destination` as AppendAddressPort writes it.
  XudpConn(std::unique_ptr<ByteStream> s, std::vector<uint8_t> destination);
  ~XudpConn() override { Close(); }
  bool KeepsBoundaries() const override { return true; }
  base::Status ReadBatch(Batch& b) override;
  base::Status Write(std::span<const uint8_t> d) override;
  base::Status WriteBatch(std::span<const std::span<const uint8_t>> ds) override;
  void Close() override { s_->Close(); }

 private:
  void TakeFrames(Batch& b);
  void AppendLocked(std::span<const uint8_t> d);

  std::unique_ptr<ByteStream> s_;
  const std::vector<uint8_t> destination_;
  std::mutex wmu_;  // one writer at a time for the stream below; guards out_ and opened_
  std::vector<uint8_t> out_;
  bool opened_ = false;
  // The reader's.
  FrameBuffer in_;
  bool ended_ = false;
};

}  // namespace numir::xengine::detail
