// An in-memory, full-duplex, unbuffered connection pair with deadlines (Go's net.Pipe): a
// write blocks until the other end has read all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace numir::base {

// Reads and writes on an end that was closed (or writes towards a closed end).
inline const Error ErrClosedPipe = NewError("io: read/write on closed pipe");

namespace pipe_detail {
struct Shared;
}

class PipeEnd {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  PipeEnd() = default;
  ~PipeEnd();
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&&) noexcept = default;

  // At least one byte, or 0 once the other end closed and nothing is left to read.
  // ErrClosedPipe after this end closed; ErrDeadline (i/o timeout) at the read deadline.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Blocks until the other end has read every byte. ErrClosedPipe when either end is closed;
  // ErrDeadline at the write deadline (part of the data may have been read by then).
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // A time point of the default value clears the deadline.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  // Wakes blocked calls on both ends; the other end reads end of stream. Idempotent.
  Status Close();

 private:
  friend std::pair<PipeEnd, PipeEnd> Pipe();
  PipeEnd(std::shared_ptr<pipe_detail::Shared> s, int side) : s_(std::move(s)), side_(side) {}
  std::shared_ptr<pipe_detail::Shared> s_;
  int side_ = 0;
};

std::pair<PipeEnd, PipeEnd> Pipe();

}  // namespace numir::base
