#include "internal/diagjournal/framing.h"

#include <algorithm>
#include <vector>

#include "internal/base/crc32.h"
#include "internal/base/format.h"
#include "internal/diagjournal/sanitize.h"

namespace numir::diagjournal {

using base::Fail;
using base::Ok;

namespace {

bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits what a reader hands over into complete lines; a line longer than the buffer is
// passed on as too long instead of being held in memory whole.
class LineSplitter {
 public:
  // fn(line, tooLong, hasText): one complete line without its LF.
  template <class F>
  void Feed(std::string_view chunk, F&& fn) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (!long_) {
        pending_.append(piece);
        if (pending_.size() > kReadBuffer) {
          long_ = true;
          longText_ = !OnlySpace(pending_);
          pendingLen_ = pending_.size();
          pending_.clear();
        }
      } else {
        longText_ = longText_ || !OnlySpace(piece);
        pendingLen_ += piece.size();
      }
      if (lf == std::string_view::npos) return;
      const int64_t len = static_cast<int64_t>((long_ ? pendingLen_ : pending_.size()) + 1);
      fn(std::string_view(pending_), long_, long_ ? longText_ : !OnlySpace(pending_), len);
      pending_.clear();
      long_ = false;
      longText_ = false;
      pendingLen_ = 0;
      chunk.remove_prefix(lf + 1);
    }
  }
  // What is left without an LF.
  std::string_view tailText() const { return long_ ? std::string_view() : std::string_view(pending_); }
  int64_t tailBytes() const { return static_cast<int64_t>(long_ ? pendingLen_ : pending_.size()); }
  bool tailHasText() const { return long_ ? longText_ : !OnlySpace(pending_); }

 private:
  std::string pending_;
  bool long_ = false, longText_ = false;
  size_t pendingLen_ = 0;
};

// Reads f from offset to its end through the buffer.
template <class F>
base::Status ReadFrom(base::File& f, int64_t offset, F&& onChunk) {
  if (offset > 0) NUMIR_TRY_STATUS(f.Seek(offset));
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    NUMIR_TRY(size_t n, f.Read(buf));
    if (n == 0) return Ok();
    onChunk(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
  }
}

}  // namespace

const base::Error ErrRecordTooLarge = base::NewError("diagjournal: record too large");

Result<std::string> encodeLine(const Event& e, int64_t maxLineBytes) {
  NUMIR_TRY(std::string js, EncodeEvent(e));
  if (static_cast<int64_t>(js.size()) + 10 > maxLineBytes) {
    Event reduced = e;
    reduced.detail.clear();
    reduced.v2.reset();
    NUMIR_TRY(js, EncodeEvent(reduced));
    if (static_cast<int64_t>(js.size()) + 10 > maxLineBytes) return Fail(ErrRecordTooLarge);
  }
  std::string line = base::Sprintf("%08x ", base::CRC32IEEE(js));
  line.reserve(line.size() + js.size() + 1);
  line += js;
  line += '\n';
  return line;
}

DecodedLine decodeLine(std::string_view line) {
  DecodedLine out;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 10 || line[8] != ' ') return out;
  uint32_t want = 0;
  for (int i = 0; i < 8; ++i) {
    const int v = HexValue(line[i]);
    if (v < 0) return out;
    want = (want << 4) | static_cast<uint32_t>(v);
  }
  const std::string_view js = line.substr(9);
  if (base::CRC32IEEE(js) != want) return out;
  Event e;
  if (!json::Unmarshal(js, e)) return out;
  if (e.schemaVersion > kSchemaVersion) {
    out.kind = LineKind::kForeign;
    return out;
  }
  if (e.schemaVersion < 1 || !ValidAttemptID(e.attemptId) || !IsStage(e.stage)) return out;
  sanitizeEvent(e);
  clearCarryLevel(e);
  out.kind = LineKind::kValid;
  out.event = std::move(e);
  return out;
}

base::Status readLines(base::File& f, int64_t offset, TornTail* tail,
                       const std::function<base::Status(const LineRead&)>& fn) {
  LineSplitter lines;
  base::Error stop;
  base::Status rd = ReadFrom(f, offset, [&](std::string_view chunk) {
    if (stop) return;
    lines.Feed(chunk, [&](std::string_view line, bool tooLong, bool hasText, int64_t len) {
      if (stop) return;
      if (auto st = fn(LineRead{line, tooLong, hasText, len}); !st) stop = st.error();
    });
  });
  if (tail != nullptr) *tail = TornTail{lines.tailBytes(), lines.tailHasText(), std::string(lines.tailText())};
  NUMIR_TRY_STATUS(rd);
  if (stop) return Fail(stop);
  return Ok();
}

}  // namespace numir::diagjournal
