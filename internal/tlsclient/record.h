// The record layer under the handshake: framing, protection, alerts, and the limits on what
// a peer may send between handshake messages.
#pragma once

#include <cstdint>
#include <mutex>

#include "internal/base/error.h"
#include "internal/tlsclient/client.h"
#include "internal/tlsclient/keys.h"

namespace numir::tlsclient {

enum : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertBadRecordMAC = 20,
  kAlertRecordOverflow = 22,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertInappropriateFallback = 86,
  kAlertUnsupportedExtension = 110,
  kAlertNoApplicationProtocol = 120,
};

// Records that carry nothing (empty data records, the compatibility change_cipher_spec) and
// warning alerts accepted in a row before the connection is given up: without a bound a peer
// can keep the client busy for ever. The bounds are Chrome's, so that a server cannot tell
// this client from the browser by them.
inline constexpr int kMaxEmptyRecords = 32;
inline constexpr int kMaxWarningAlerts = 4;

class RecordLayer {
 public:
  explicit RecordLayer(Transport& t) : t_(t) {}

  // Writes may run on another task than reads; the sending side is guarded by this lock.
  std::mutex& write_mutex() { return wmu_; }
  base::Status Write(uint8_t type, ByteView data, uint16_t legacy_version = kVersionTLS12);
  base::Status WriteLocked(uint8_t type, ByteView data, uint16_t legacy_version = kVersionTLS12);

  // Sends a fatal alert (once) and makes err the connection's lasting error.
  base::Error Fatal(uint8_t alert, base::Error err);
  void SetFatal(base::Error err);
  base::Error FatalError();
  // The same with the write lock already held.
  const base::Error& FatalErrorLocked() const { return fatal_; }

  // Reads one record and routes it: handshake bytes to the message buffer, data to
  // AppData(); returns its type.
  base::Result<uint8_t> ReadRecord();
  // The next whole handshake message (header included). In TLS 1.2 an empty result marks
  // the peer's change_cipher_spec.
  base::Result<Bytes> ReadMessage();
  base::Result<Bytes> Expect(uint8_t type, std::string_view name);
  // Handshake bytes that arrived but form no whole message yet.
  bool HandshakePending() const { return !hs_buf_.empty(); }
  // A whole post-handshake message, if one is buffered.
  std::optional<Bytes> NextBufferedMessage();

  // Application data received and not yet taken; ConsumeApp takes the first n bytes.
  ByteView AppData() const { return ByteView(app_).subspan(app_off_, app_end_ - app_off_); }
  void ConsumeApp(size_t n) { app_off_ += n; }
  // A whole record waits in what was read from the transport.
  bool RecordBuffered() const {
    size_t have = in_end_ - in_off_;
    return have >= 5 && have >= 5 + size_t(in_[in_off_ + 3] << 8 | in_[in_off_ + 4]);
  }

  RecordCipher rd, wr;
  // The most plaintext one outgoing record carries: the peer's record_size_limit, if any.
  size_t send_limit = kMaxPlaintext;
  uint16_t version = 0;
  bool handshake_done = false;
  bool peer_closed = false;

 private:
  base::Status Fill(size_t need);
  base::Result<uint8_t> Empty(uint8_t type);

  // Records of one write gathered into one transport write, up to about this many bytes.
  static constexpr size_t kWriteGather = 64 * 1024;
  // Room for what one transport read may bring: several records at a time. At 64 KiB a fast
  // download's reader fell behind its socket, half a megabyte waiting there on average.
  static constexpr size_t kReadRoom = 256 * 1024;

  Transport& t_;
  std::mutex wmu_;
  Bytes out_;          // the records of the write under way; its room is kept
  base::Error fatal_;  // sticky
  // Bytes read from the transport: [in_off_, in_end_) not yet consumed. Its room is kept, as
  // is app_'s, so that a steady stream of records allocates nothing.
  Bytes in_;
  size_t in_off_ = 0, in_end_ = 0;
  Bytes hs_buf_;       // handshake bytes not yet formed into messages
  // Opened application data, [app_off_, app_end_) not yet taken; records open into its room.
  Bytes app_;
  size_t app_off_ = 0, app_end_ = 0;
  bool saw_ccs_ = false;
  int empty_in_a_row_ = 0;
  int warnings_in_a_row_ = 0;
};

}  // namespace numir::tlsclient
