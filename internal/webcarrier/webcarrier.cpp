#include "internal/webcarrier/webcarrier.h"

#include "internal/base/encoding.h"

namespace numir::webcarrier {

std::string Token::Encode() const {
  return "w1." + base::Base64RawURL.Encode(SessionID) + "." + base::Base64RawURL.Encode(Auth);
}

base::Result<Token> NewToken(const std::array<uint8_t, 16>& session_id, base::ByteView psk, base::Time now) {
  Token t;
  t.SessionID = session_id;
  NUMIR_TRY(t.Auth, relay::buildAuth(psk, now));
  return t;
}

namespace {
base::Status readFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    NUMIR_TRY(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) return base::Fail(base::NewError(got == 0 ? "EOF" : "unexpected EOF"));
    got += n;
  }
  return base::Ok();
}
}  // namespace

base::Result<size_t> ReadFrame(Reader& r, std::span<uint8_t> buf) {
  uint8_t hdr[2];
  NUMIR_TRY_STATUS(readFull(r, hdr));
  size_t n = (size_t(hdr[0]) << 8) | hdr[1];
  if (n > buf.size()) return base::Fail(ErrFrameTooLarge);
  if (n == 0) return size_t(0);
  NUMIR_TRY_STATUS(readFull(r, buf.first(n)));
  return n;
}

}  // namespace numir::webcarrier
