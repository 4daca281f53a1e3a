#include "internal/tlsclient/record.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

const char* AlertText(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert";
  }
}

}  // namespace

Status RecordLayer::Write(uint8_t type, ByteView data, uint16_t legacy_version) {
  std::lock_guard lk(wmu_);
  return WriteLocked(type, data, legacy_version);
}

Status RecordLayer::WriteLocked(uint8_t type, ByteView data, uint16_t legacy_version) {
  // The records of one write go out together, laid out in a buffer kept between writes.
  do {
    out_.clear();
    do {
      size_t n = std::min(data.size(), send_limit);
      if (wr.active()) {
        NUMIR_TRY_STATUS(wr.SealAppend(type, data.first(n), out_));
      } else {
        const size_t at = out_.size();
        out_.resize(at + 5 + n);
        uint8_t* p = out_.data() + at;
        p[0] = type;
        p[1] = uint8_t(legacy_version >> 8);
        p[2] = uint8_t(legacy_version);
        p[3] = uint8_t(n >> 8);
        p[4] = uint8_t(n);
        std::copy_n(data.begin(), n, p + 5);
      }
      data = data.subspan(n);
    } while (!data.empty() && out_.size() < kWriteGather);
    NUMIR_TRY_STATUS(t_.Write(out_));
  } while (!data.empty());
  return Ok();
}

Error RecordLayer::Fatal(uint8_t alert, Error err) {
  std::lock_guard lk(wmu_);
  if (!fatal_) {
    uint8_t a[2] = {2, alert};
    (void)WriteLocked(kRecordAlert, a);
    fatal_ = err;
  }
  return err;
}

void RecordLayer::SetFatal(Error err) {
  std::lock_guard lk(wmu_);
  if (!fatal_) fatal_ = std::move(err);
}

Error RecordLayer::FatalError() {
  std::lock_guard lk(wmu_);
  return fatal_;
}

Status RecordLayer::Fill(size_t need) {
  if (in_end_ - in_off_ >= need) return Ok();
  // Read straight into the room behind the unread bytes, moved to the front when the record
  // would not fit behind them.
  if (in_off_ == in_end_) in_off_ = in_end_ = 0;
  if (in_off_ + need > in_.size()) {
    std::copy(in_.begin() + ptrdiff_t(in_off_), in_.begin() + ptrdiff_t(in_end_), in_.begin());
    in_end_ -= in_off_;
    in_off_ = 0;
    if (need > in_.size()) in_.resize(std::max(need, kReadRoom));
  }
  while (in_end_ - in_off_ < need) {
    NUMIR_TRY(size_t n, t_.Read(std::span(in_).subspan(in_end_)));
    if (n == 0) return Fail(Error("tls: the connection closed before the record was complete"));
    in_end_ += n;
  }
  return Ok();
}

Result<uint8_t> RecordLayer::Empty(uint8_t type) {
  if (++empty_in_a_row_ > kMaxEmptyRecords)
    return Fail(Fatal(kAlertUnexpectedMessage,
                      Errorf("tls: more than %d records in a row that carry nothing", kMaxEmptyRecords)));
  return type;
}

Result<uint8_t> RecordLayer::ReadRecord() {
  if (Error e = FatalError()) return Fail(e);
  NUMIR_TRY_STATUS(Fill(5));
  const uint8_t* h = in_.data() + in_off_;
  uint8_t type = h[0];
  uint16_t len = uint16_t(h[3] << 8 | h[4]);
  if (type < 20 || type > 23)
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unknown record type (is this a TLS server?)", {ErrRecordHeader})));
  if (len > kMaxPlaintext + 256) return Fail(Fatal(kAlertRecordOverflow, Error("tls: oversized record received", {ErrRecordHeader})));
  // Once a version is agreed every record carries 0x0303 (TLS 1.3 keeps it as the legacy
  // value); Chrome holds servers to that.
  if (version != 0 && uint16_t(h[1] << 8 | h[2]) != kVersionTLS12)
    return Fail(Fatal(kAlertProtocolVersion, Error("tls: a record of another version", {ErrRecordHeader})));
  NUMIR_TRY_STATUS(Fill(5 + size_t(len)));
  // The record's bytes stay where they were read until the next Fill, after this returns.
  h = in_.data() + in_off_;
  const ByteView header(h, 5);
  ByteView body(h + 5, len);
  in_off_ += 5 + size_t(len);

  if (type == kRecordChangeCipherSpec) {
    if (body.size() != 1 || body[0] != 1)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: malformed change_cipher_spec")));
    if (version == kVersionTLS13) {
      // The compatibility record is sent in the clear, at most once, before the handshake ends.
      if (handshake_done || saw_ccs_)
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected change_cipher_spec")));
      saw_ccs_ = true;
      return Empty(type);
    }
    if (rd.active() || saw_ccs_)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected change_cipher_spec")));
    saw_ccs_ = true;
    return type;
  }
  if (rd.active()) {
    // Opened into the room behind the data not yet taken: a data record stays there.
    if (app_off_ == app_end_) app_off_ = app_end_ = 0;
    if (app_.size() - app_end_ < body.size()) {
      std::copy(app_.begin() + ptrdiff_t(app_off_), app_.begin() + ptrdiff_t(app_end_), app_.begin());
      app_end_ -= app_off_;
      app_off_ = 0;
      if (app_.size() - app_end_ < body.size()) app_.resize(app_end_ + std::max(body.size(), kReadRoom));
    }
    const bool tls13_body_over = version == kVersionTLS13 && body.size() > kMaxPlaintext + 1 + base::Aead::kOverhead;
    auto plain = rd.OpenTo(type, header, body, std::span(app_).subspan(app_end_));
    if (!plain) return Fail(Fatal(kAlertBadRecordMAC, plain.error()));
    // Both versions cap the plaintext at 2^14 bytes (RFC 8446 5.4, RFC 5246 6.2.3).
    if (*plain > kMaxPlaintext)
      return Fail(Fatal(kAlertRecordOverflow, Error("tls: oversized record received")));
    // In TLS 1.3 the content type and padding count too: at most 2^14 + 1 bytes inside.
    if (tls13_body_over) return Fail(Fatal(kAlertRecordOverflow, Error("tls: oversized record received")));
    body = ByteView(app_).subspan(app_end_, *plain);
    if (type == kRecordChangeCipherSpec)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: encrypted change_cipher_spec")));
    // The inner type of a TLS 1.3 record is not covered by the outer check.
    if (type != kRecordAlert && type != kRecordHandshake && type != kRecordApplicationData)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unknown record type inside a protected record")));
  } else if (type == kRecordApplicationData) {
    return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: application data before the handshake")));
  }
  if (type != kRecordAlert) warnings_in_a_row_ = 0;
  switch (type) {
    case kRecordAlert: {
      if (body.size() != 2) return Fail(Fatal(kAlertDecodeError, Error("tls: malformed alert")));
      if (body[0] != 1 && body[0] != 2) return Fail(Fatal(kAlertIllegalParameter, Error("tls: unknown alert level")));
      empty_in_a_row_ = 0;
      if (body[1] == kAlertCloseNotify) {
        peer_closed = true;
        return type;
      }
      // Warnings carry nothing (in TLS 1.3 only user_canceled is one).
      if (body[0] == 1 && (version != kVersionTLS13 || body[1] == 90)) {
        if (++warnings_in_a_row_ > kMaxWarningAlerts)
          return Fail(Fatal(kAlertUnexpectedMessage,
                            Errorf("tls: more than %d warning alerts in a row", kMaxWarningAlerts)));
        return type;
      }
      Error e = Error::WithPayload(base::Sprintf("remote error: tls: %s", std::string(AlertText(body[1]))),
                                   int(body[1]), {ErrAlert});
      SetFatal(e);
      return Fail(e);
    }
    case kRecordHandshake:
      if (body.empty()) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: empty handshake record")));
      empty_in_a_row_ = 0;
      hs_buf_.insert(hs_buf_.end(), body.begin(), body.end());
      // After the handshake nobody reads the length first: bound the buffer here too.
      if (hs_buf_.size() > 4 + kMaxCertificateMessage)
        return Fail(Fatal(kAlertDecodeError, Error("tls: handshake message too large")));
      return type;
    case kRecordApplicationData:
      if (!handshake_done)
        return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: application data during the handshake")));
      if (body.empty()) return Empty(type);
      empty_in_a_row_ = 0;
      // Opened in place behind the data not yet taken (only protected records carry data).
      app_end_ += body.size();
      return type;
  }
  return type;
}

std::optional<Bytes> RecordLayer::NextBufferedMessage() {
  if (hs_buf_.size() < 4) return std::nullopt;
  size_t n = size_t(hs_buf_[1]) << 16 | size_t(hs_buf_[2]) << 8 | hs_buf_[3];
  if (hs_buf_.size() < 4 + n) return std::nullopt;
  Bytes msg(hs_buf_.begin(), hs_buf_.begin() + ptrdiff_t(4 + n));
  hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + ptrdiff_t(4 + n));
  return msg;
}

Result<Bytes> RecordLayer::ReadMessage() {
  while (true) {
    if (hs_buf_.size() >= 4) {
      size_t n = size_t(hs_buf_[1]) << 16 | size_t(hs_buf_[2]) << 8 | hs_buf_[3];
      if (n > kMaxCertificateMessage)
        return Fail(Fatal(kAlertDecodeError, Error("tls: handshake message too large")));
      if (auto m = NextBufferedMessage()) return std::move(*m);
    }
    NUMIR_TRY(uint8_t type, ReadRecord());
    if (type == kRecordAlert && peer_closed)
      return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: the server closed the connection during the handshake")));
    if (type == kRecordChangeCipherSpec && version != kVersionTLS13) return Bytes{};  // TLS 1.2 CCS marker
    if (type == kRecordApplicationData) return Fail(Fatal(kAlertUnexpectedMessage, Error("tls: unexpected data")));
  }
}

Result<Bytes> RecordLayer::Expect(uint8_t type, std::string_view name) {
  NUMIR_TRY(Bytes m, ReadMessage());
  if (m.empty() || m[0] != type)
    return Fail(Fatal(kAlertUnexpectedMessage, Errorf("tls: unexpected handshake message, wanted %s", name)));
  return m;
}

}  // namespace numir::tlsclient
