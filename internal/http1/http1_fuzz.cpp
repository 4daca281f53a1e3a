// libFuzzer target for the HTTP/1.1 answer reader: whatever a door sends, the reader must
// end (no crash, no endless reading after the end of the stream), hand out no more body
// than arrived, and reach the same verdict however the bytes are split into reads and
// however small the caller's body buffer is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http1/http1.h"

namespace {

using namespace numir;
using namespace numir::http1;

// Hands out the input in pieces of the scheduled sizes, then the end of the stream.
class PieceStream : public Stream {
 public:
  PieceStream(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) {
      // A reader that keeps asking after the end would spin on a real socket.
      if (++after_end_ > 4) {
        std::fprintf(stderr, "the reader read %d times after the end of the stream\n", after_end_);
        std::abort();
      }
      return size_t{0};
    }
    size_t want = sizes_.empty() ? data_.size() : sizes_[next_++ % sizes_.size()];
    size_t n = std::min({buf.size(), want == 0 ? size_t{1} : want, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  base::Status Write(std::span<const uint8_t>) override { return {}; }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t off_ = 0;
  size_t next_ = 0;
  int after_end_ = 0;
};

struct Verdict {
  int status = 0;
  std::string body;
  int kind = 0;  // 0 whole, 1 unexpected EOF, 2 malformed, 3 anything else
  bool header_failed = false;
  bool done = false;
  bool reusable = false;
};

int KindOf(const base::Error& e) {
  if (!e) return 0;
  if (base::Is(e, ErrUnexpectedEOF)) return 1;
  if (base::Is(e, ErrBadAnswer)) return 2;
  return 3;
}

Verdict ReadAnswer(std::string_view data, std::vector<size_t> sizes, size_t piece) {
  PieceStream s(data, std::move(sizes));
  ResponseReader r(s);
  Verdict v;
  auto head = r.ReadHeader();
  if (!head) {
    v.header_failed = true;
    v.kind = KindOf(head.error());
    return v;
  }
  v.status = head->status_code;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = r.ReadBody(buf);
    if (!n) {
      v.kind = KindOf(n.error());
      break;
    }
    if (*n == 0) break;
    if (*n > buf.size()) std::abort();
    v.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (v.body.size() > data.size()) std::abort();  // more body than bytes arrived
  }
  v.done = r.Done();
  v.reusable = r.Reusable();
  if (v.reusable && (!v.done || v.kind != 0)) std::abort();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the rest is cut into reads and how large the body
  // buffer is; the rest is the door's answer.
  const size_t step = size_t(data[0] % 13) + 1;
  const size_t piece = size_t(data[1] % 17) + 1;
  std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Verdict whole = ReadAnswer(wire, {}, 1 << 16);
  const Verdict cut = ReadAnswer(wire, {step, 1, step * 3}, piece);
  // Every failure is one of the reader's own; an answer that is both malformed and cut
  // short may be called either, depending on where the parser looks first.
  if (whole.kind == 3 || cut.kind == 3) std::abort();
  if (whole.header_failed != cut.header_failed || (whole.kind == 0) != (cut.kind == 0) ||
      whole.status != cut.status || whole.body != cut.body || whole.done != cut.done) {
    std::fprintf(stderr,
                 "verdicts differ: whole {header_failed=%d kind=%d status=%d body=%zu done=%d} cut {header_failed=%d "
                 "kind=%d status=%d body=%zu done=%d}\n",
                 whole.header_failed, whole.kind, whole.status, whole.body.size(), whole.done, cut.header_failed,
                 cut.kind, cut.status, cut.body.size(), cut.done);
    std::abort();
  }
  return 0;
}
