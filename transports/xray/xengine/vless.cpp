#include "transports/xray/xengine/vless.h"

#include <algorithm>
#include <cstring>

namespace numir::xengine::detail {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr uint8_t kPadContinue = 0;
constexpr uint8_t kPadEnd = 1;

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// ---- the VLESS stream ----

std::vector<uint8_t> VlessRequest(const UUID& id, std::string_view flow, uint8_t command,
                                  std::span<const uint8_t> destination) {
  std::vector<uint8_t> h;
  h.push_back(0);
  h.insert(h.end(), id.begin(), id.end());
  if (flow.empty()) {
    h.push_back(0);
  } else {
    h.push_back(uint8_t(2 + flow.size()));
    h.push_back(0x0A);
    h.push_back(uint8_t(flow.size()));
    h.insert(h.end(), flow.begin(), flow.end());
  }
  h.push_back(command);
  h.insert(h.end(), destination.begin(), destination.end());
  return h;
}

VlessStream::VlessStream(std::unique_ptr<ByteStream> s, std::vector<uint8_t> request)
    : s_(std::move(s)), request_(std::move(request)) {}

VlessStream::~VlessStream() = default;

Status VlessStream::Write(std::span<const uint8_t> d) {
  if (sent_) return s_->Write(d);
  sent_ = true;
  request_.insert(request_.end(), d.begin(), d.end());
  Status st = s_->Write(request_);
  request_ = {};
  return st;
}

Result<size_t> VlessStream::Read(std::span<uint8_t> buf) {
  while (true) {
    NUMIR_TRY(size_t n, s_->Read(buf));
    if (n == 0 || (head_seen_ >= 2 && head_seen_ == 2 + size_t(addons_))) return n;
    size_t i = 0;
    for (; i < n && (head_seen_ < 2 || head_seen_ < 2 + size_t(addons_)); i++, head_seen_++) {
      if (head_seen_ == 0) version_ = buf[i];
      if (head_seen_ == 1) {
        if (version_ != 0) return Fail(Error("xengine: unexpected response version"));
        addons_ = buf[i];
      }
    }
    if (i < n) {
      std::memmove(buf.data(), buf.data() + i, n - i);
      return n - i;
    }
  }
}

// ---- vision ----

VisionStream::VisionStream(std::unique_ptr<ByteStream> s, const UUID& id) : s_(std::move(s)), id_(id) {
  out_.reserve(kMaxDatagram + 1024);
}

VisionStream::~VisionStream() = default;

void VisionStream::CountRecord() {
  int f = filter_.load();
  while (f > 0 && !filter_.compare_exchange_weak(f, f - 1)) {
  }
}

Status VisionStream::Write(std::span<const uint8_t> d) {
  while (padding_ && !d.empty()) {
    // A block's content length has two bytes.
    std::span<const uint8_t> content = d.subspan(0, std::min<size_t>(d.size(), 0xFFFF));
    d = d.subspan(content.size());
    CountRecord();
    uint8_t cmd = kPadContinue;
    if (filter_.load() <= 1) {
      cmd = kPadEnd;
      padding_ = false;
    }
    size_t pad = std::min<size_t>(Random16(256), 8192 > 21 + content.size() ? 8192 - 21 - content.size() : 0);
    out_.clear();
    if (!id_sent_) {
      out_.insert(out_.end(), id_.begin(), id_.end());
      id_sent_ = true;
    }
    out_.insert(out_.end(), {cmd, uint8_t(content.size() >> 8), uint8_t(content.size()), uint8_t(pad >> 8), uint8_t(pad)});
    out_.insert(out_.end(), content.begin(), content.end());
    out_.insert(out_.end(), pad, 0);
    NUMIR_TRY_STATUS(s_->Write(out_));
  }
  if (d.empty()) return Ok();
  return s_->Write(d);
}

Result<size_t> VisionStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  while (true) {
    if (held_pos_ < held_.size()) {
      size_t n = std::min(buf.size(), held_.size() - held_pos_);
      std::copy_n(held_.begin() + ptrdiff_t(held_pos_), n, buf.begin());
      held_pos_ += n;
      if (held_pos_ == held_.size()) held_ = {};
      return n;
    }
    NUMIR_TRY(size_t n, s_->Read(buf));
    if (n == 0) return n;
    CountRecord();
    if (through_) return n;
    if (size_t c = Unpad(buf, n); c > 0) return c;
  }
}

size_t VisionStream::Unpad(std::span<uint8_t> buf, size_t n) {
  size_t i = 0, w = 0;
  // Content moves towards the front: w never passes i.
  auto keep = [&](size_t len) {
    std::memmove(buf.data() + w, buf.data() + i, len);
    w += len;
    i += len;
  };
  while (i < n) {
    if (id_seen_ < 16) {
      if (buf[i] != id_[id_seen_]) {
        // Not padded at all: what was taken for the id is data.
        held_.assign(id_.begin(), id_.begin() + ptrdiff_t(id_seen_));
        held_.insert(held_.end(), buf.begin() + ptrdiff_t(i), buf.begin() + ptrdiff_t(n));
        held_pos_ = 0;
        through_ = true;
        return w;
      }
      id_seen_++;
      i++;
      if (id_seen_ == 16) head_left_ = 5;
      continue;
    }
    if (head_left_ > 0) {
      uint8_t v = buf[i++];
      switch (head_left_) {
        case 5: cmd_ = v; break;
        case 4: content_ = size_t(v) << 8; break;
        case 3: content_ |= v; break;
        case 2: pad_ = size_t(v) << 8; break;
        case 1: pad_ |= v; break;
      }
      head_left_--;
    } else if (content_ > 0) {
      size_t len = std::min(content_, n - i);
      keep(len);
      content_ -= len;
    } else if (pad_ > 0) {
      size_t len = std::min(pad_, n - i);
      i += len;
      pad_ -= len;
    }
    if (head_left_ == 0 && content_ == 0 && pad_ == 0) {
      if (cmd_ == kPadContinue) {
        head_left_ = 5;
      } else {
        through_ = true;
        keep(n - i);
        return w;
      }
    }
  }
  return w;
}

// ---- the framings ----

void FrameBuffer::Compact() {
  if (start_ == 0) return;
  std::memmove(b_.data(), b_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

Result<size_t> FrameBuffer::Fill(ByteStream& s) {
  constexpr size_t kRoom = 32 * 1024;
  Compact();
  if (b_.size() - end_ < kRoom) b_.resize(b_.size() * 2);
  NUMIR_TRY(size_t n, s.Read(std::span<uint8_t>(b_).subspan(end_)));
  end_ += n;
  return n;
}

namespace {

Status CheckDatagram(std::span<const uint8_t> d) {
  if (d.empty() || d.size() > kMaxDatagram) return Fail(Error("xengine: datagram size out of range"));
  return Ok();
}

// A batch of datagrams framed by `append` into out: in one write when the stream below
// gathers, else one write per datagram.
template <class Append>
Status WriteFramed(ByteStream& s, std::mutex& mu, std::vector<uint8_t>& out,
                   std::span<const std::span<const uint8_t>> ds, Append append) {
  for (auto d : ds) NUMIR_TRY_STATUS(CheckDatagram(d));
  std::lock_guard lk(mu);
  const bool gathers = s.Gathers();
  out.clear();
  for (auto d : ds) {
    append(d);
    if (!gathers) {
      NUMIR_TRY_STATUS(s.Write(out));
      out.clear();
    }
  }
  return gathers ? s.Write(out) : Ok();
}

}  // namespace

LengthFramedConn::LengthFramedConn(std::unique_ptr<ByteStream> s) : s_(std::move(s)) { out_.reserve(kMaxDatagram + 2); }

void LengthFramedConn::AppendLocked(std::span<const uint8_t> d) {
  out_.push_back(uint8_t(d.size() >> 8));
  out_.push_back(uint8_t(d.size()));
  out_.insert(out_.end(), d.begin(), d.end());
}

Status LengthFramedConn::Write(std::span<const uint8_t> d) {
  NUMIR_TRY_STATUS(CheckDatagram(d));
  std::lock_guard lk(wmu_);
  out_.clear();
  AppendLocked(d);
  return s_->Write(out_);
}

Status LengthFramedConn::WriteBatch(std::span<const std::span<const uint8_t>> ds) {
  return WriteFramed(*s_, wmu_, out_, ds, [this](std::span<const uint8_t> d) { AppendLocked(d); });
}

Status LengthFramedConn::ReadBatch(Batch& b) {
  b.datagrams.clear();
  in_.Compact();  // views of the last batch die here
  while (true) {
    for (auto u = in_.Unread(); u.size() >= 2 && u.size() >= 2 + size_t(U16(u.data())); u = in_.Unread()) {
      size_t n = U16(u.data());
      if (n > 0) b.datagrams.emplace_back(u.data() + 2, n);
      in_.Take(2 + n);
    }
    if (!b.datagrams.empty()) return Ok();
    NUMIR_TRY(size_t n, in_.Fill(*s_));
    if (n == 0) return Fail(Error("xengine: the server closed the stream"));
  }
}

XudpConn::XudpConn(std::unique_ptr<ByteStream> s, std::vector<uint8_t> destination)
    : s_(std::move(s)), destination_(std::move(destination)) {
  out_.reserve(kMaxDatagram + 64);
}

Status XudpConn::Write(std::span<const uint8_t> d) {
  NUMIR_TRY_STATUS(CheckDatagram(d));
  std::lock_guard lk(wmu_);
  out_.clear();
  AppendLocked(d);
  return s_->Write(out_);
}

Status XudpConn::WriteBatch(std::span<const std::span<const uint8_t>> ds) {
  return WriteFramed(*s_, wmu_, out_, ds, [this](std::span<const uint8_t> d) { AppendLocked(d); });
}

void XudpConn::AppendLocked(std::span<const uint8_t> d) {
  const size_t at = out_.size();
  out_.insert(out_.end(), {0, 0, 0, 0});  // the metadata's length, then session 0
  out_.push_back(opened_ ? 2 : 1);        // Keep, or New for the first
  out_.push_back(1);                      // with data
  out_.push_back(2);                      // UDP
  out_.insert(out_.end(), destination_.begin(), destination_.end());
  if (!opened_) out_.insert(out_.end(), 8, 0);  // no global id
  size_t meta = out_.size() - at - 2;
  out_[at] = uint8_t(meta >> 8);
  out_[at + 1] = uint8_t(meta);
  out_.push_back(uint8_t(d.size() >> 8));
  out_.push_back(uint8_t(d.size()));
  out_.insert(out_.end(), d.begin(), d.end());
  opened_ = true;
}

Status XudpConn::ReadBatch(Batch& b) {
  b.datagrams.clear();
  in_.Compact();  // views of the last batch die here
  while (true) {
    TakeFrames(b);
    if (!b.datagrams.empty()) return Ok();
    if (ended_) return Fail(Error("xengine: the server ended the session"));
    NUMIR_TRY(size_t n, in_.Fill(*s_));
    if (n == 0) return Fail(Error("xengine: the server closed the stream"));
  }
}

void XudpConn::TakeFrames(Batch& b) {
  while (true) {
    auto u = in_.Unread();
    const uint8_t* p = u.data();
    if (u.size() < 2) return;
    size_t meta = U16(p);
    if (meta < 4 || u.size() < 2 + meta) {
      if (meta < 4) ended_ = true;
      return;
    }
    uint8_t status = p[4], opt = p[5];
    size_t total = 2 + meta;
    size_t data_len = 0;
    if (opt & 1) {
      if (u.size() < total + 2) return;
      data_len = U16(p + total);
      if (u.size() < total + 2 + data_len) return;
    }
    if (status == 3) {  // End
      ended_ = true;
      return;
    }
    if ((status == 1 || status == 2) && (opt & 1) && data_len > 0) b.datagrams.emplace_back(p + total + 2, data_len);
    in_.Take(total + ((opt & 1) ? 2 + data_len : 0));
  }
}

}  // namespace numir::xengine::detail
