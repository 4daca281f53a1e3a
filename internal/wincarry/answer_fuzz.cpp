// libFuzzer target for the carry fetch's answer reader: whatever a site sends, the reader
// ends (no spin, no reading after the end of the stream, no assertion inside the parser),
// counts no more body than arrived or than the limit, and reaches the same verdict however
// the answer is cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/wincarry/answer.h"

namespace {

using namespace numir;

// Hands out the answer in reads of the scheduled lengths (cycled), then the end.
class Reads : public http1::Stream {
 public:
  Reads(std::string_view data, std::vector<size_t> cuts) : data_(data), cuts_(std::move(cuts)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.size() > wincarry::kReadBuffer) std::abort();
    if (off_ == data_.size()) {
      if (++after_end_ > 4) {
        std::fprintf(stderr, "the reader read %d times after the end of the stream\n", after_end_);
        std::abort();
      }
      return size_t{0};
    }
    size_t want = cuts_.empty() ? data_.size() : cuts_[next_++ % cuts_.size()];
    size_t n = std::min({buf.size(), want, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }

 private:
  std::string_view data_;
  std::vector<size_t> cuts_;
  size_t off_ = 0, next_ = 0;
  int after_end_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: the limit's choice; byte 1: how many read lengths follow (up to 15); then the
  // lengths (1 to 256 each); then the answer.
  if (size < 2) return 0;
  const int64_t limits[] = {0, 1, 7, 4096, 65536, 65537};
  const int64_t limit = limits[data[0] % 6];
  size_t k = data[1] % 16;
  if (size < 2 + k) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < k; ++i) cuts.push_back(size_t(data[2 + i]) + 1);
  std::string_view wire(reinterpret_cast<const char*>(data) + 2 + k, size - 2 - k);

  Reads whole_s(wire, {}), cut_s(wire, cuts);
  const wincarry::GetResult whole = wincarry::readAnswer(whole_s, limit);
  const wincarry::GetResult cut = wincarry::readAnswer(cut_s, limit);
  for (const auto& g : {whole, cut}) {
    if (g.n < 0 || g.n > limit || g.n > int64_t(wire.size())) std::abort();
    if (g.status != 0 && (g.status < 100 || g.status > 999)) std::abort();
  }
  if (whole.status != cut.status || whole.n != cut.n || bool(whole.err) != bool(cut.err)) {
    std::fprintf(stderr, "verdicts differ: whole {status=%d n=%lld err=%s} cut {status=%d n=%lld err=%s}\n",
                 whole.status, (long long)whole.n, whole.err ? whole.err.message().c_str() : "",
                 cut.status, (long long)cut.n, cut.err ? cut.err.message().c_str() : "");
    std::abort();
  }
  return 0;
}
