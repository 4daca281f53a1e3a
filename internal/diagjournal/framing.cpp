#include "internal/diagjournal/framing.h"

#include <algorithm>
#include <vector>

#include "internal/base/crc32.h"
#include "internal/base/format.h"
#include "internal/diagjournal/replace.h"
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
  // fn(line, too_long, has_text, len): one complete line without its LF.
  template <class F>
  void Feed(std::string_view chunk, F&& fn) {
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (!long_) {
        pending_.append(piece);
        if (pending_.size() > kReadBuffer) {
          long_ = true;
          long_text_ = !OnlySpace(pending_);
          pending_len_ = pending_.size();
          pending_.clear();
        }
      } else {
        long_text_ = long_text_ || !OnlySpace(piece);
        pending_len_ += piece.size();
      }
      if (lf == std::string_view::npos) return;
      const int64_t len = static_cast<int64_t>((long_ ? pending_len_ : pending_.size()) + 1);
      fn(std::string_view(pending_), long_, long_ ? long_text_ : !OnlySpace(pending_), len);
      pending_.clear();
      long_ = false;
      long_text_ = false;
      pending_len_ = 0;
      chunk.remove_prefix(lf + 1);
    }
  }
  // What is left without an LF.
  std::string_view tailText() const { return long_ ? std::string_view() : std::string_view(pending_); }
  int64_t tailBytes() const { return static_cast<int64_t>(long_ ? pending_len_ : pending_.size()); }
  bool tailHasText() const { return long_ ? long_text_ : !OnlySpace(pending_); }

 private:
  std::string pending_;
  bool long_ = false, long_text_ = false;
  size_t pending_len_ = 0;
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

// The bytes after the last LF of a read.
struct TailRead {
  int64_t bytes = 0;
  bool has_text = false;
  std::string text;  // empty when longer than the read buffer
};

// Reads f from offset to its end, calling fn for each complete line; fn's first error
// ends the read and is returned. tail, when given, is set even when the read fails.
base::Status ReadLines(base::File& f, int64_t offset, TailRead* tail,
                       const std::function<base::Status(const LineRead&)>& fn) {
  LineSplitter lines;
  base::Error stop;
  base::Status rd = ReadFrom(f, offset, [&](std::string_view chunk) {
    if (stop) return;
    lines.Feed(chunk, [&](std::string_view line, bool too_long, bool has_text, int64_t len) {
      if (stop) return;
      if (auto st = fn(LineRead{line, too_long, has_text, len}); !st) stop = st.error();
    });
  });
  if (tail != nullptr) *tail = TailRead{lines.tailBytes(), lines.tailHasText(), std::string(lines.tailText())};
  NUMIR_TRY_STATUS(rd);
  if (stop) return Fail(stop);
  return Ok();
}

}  // namespace

const base::Error ErrRecordTooLarge = base::NewError("diagjournal: record too large");

Result<std::string> LineFile::Encode(const Event& e, int64_t max_line_bytes) {
  NUMIR_TRY(std::string js, EncodeEvent(e));
  if (static_cast<int64_t>(js.size()) + 10 > max_line_bytes) {
    Event reduced = e;
    reduced.detail.clear();
    reduced.v2.reset();
    NUMIR_TRY(js, EncodeEvent(reduced));
    if (static_cast<int64_t>(js.size()) + 10 > max_line_bytes) return Fail(ErrRecordTooLarge);
  }
  std::string line = base::Sprintf("%08x ", base::CRC32IEEE(js));
  line.reserve(line.size() + js.size() + 1);
  line += js;
  line += '\n';
  return line;
}

DecodedLine LineFile::Decode(std::string_view line) {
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
  if (e.schema_version > kSchemaVersion) {
    out.kind = LineKind::kForeign;
    return out;
  }
  if (e.schema_version < 1 || !ValidAttemptID(e.attempt_id) || !IsStage(e.stage)) return out;
  // Text read back enters here: the file may have been written by another build or
  // damaged in a way the checksum does not catch.
  sanitizeEvent(e);
  clearCarryLevel(e);
  out.kind = LineKind::kValid;
  out.event = std::move(e);
  return out;
}

void LineFile::Restart() {
  file_.reset();
  size_ = 0;
  torn_ = TornTail{};
}

base::Status LineFile::Refresh(const std::function<void()>& on_restart,
                               const std::function<void(const LineRead&)>& on_line) {
  auto opened = base::OpenFile(path_, base::kOpenRead, 0);
  if (!opened) {
    if (!base::Is(opened.error(), base::ErrNotExist)) return Fail(opened.error());
    on_restart();
    Restart();
    return Ok();
  }
  base::File f = std::move(*opened);
  auto st = f.Stat();
  if (!st) return Fail(st.error());
  const FileID id{st->dev, st->ino};
  if (file_ && *file_ == id && st->size == size_ + torn_.bytes) {
    return Ok();  // nothing new, not even behind a torn tail
  }
  // A torn record already noted would be counted again once more bytes follow it.
  if (!file_ || !(*file_ == id) || st->size < size_ || torn_.noted) {
    on_restart();
    Restart();
  }
  if (st->size == size_ && file_) {
    file_ = id;
    torn_ = TornTail{};  // the torn bytes are gone
    return Ok();
  }
  TailRead tail;
  base::Status rd = ReadLines(f, size_, &tail, [&](const LineRead& l) {
    size_ += l.len;
    on_line(l);
    return base::Status(Ok());
  });
  torn_ = TornTail{tail.bytes, tail.has_text, std::move(tail.text), false};
  if (!rd) {
    // What was read stays noted; the next refresh reads the file from the start again.
    file_.reset();
    return rd;
  }
  (void)f.Close();
  file_ = id;
  return Ok();
}

base::Status LineFile::Each(const std::function<base::Status(const Event&)>& fn) const {
  auto opened = base::OpenFile(path_, base::kOpenRead, 0);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrNotExist)) return Ok();
    return Fail(opened.error());
  }
  return ReadLines(*opened, 0, nullptr, [&](const LineRead& l) -> base::Status {
    if (l.too_long) return Ok();
    DecodedLine d = Decode(l.line);
    if (d.kind != LineKind::kValid) return Ok();
    return fn(d.event);
  });
}

std::optional<Event> LineFile::CompletedTorn() {
  if (torn_.bytes == 0 || torn_.noted || static_cast<int64_t>(torn_.text.size()) != torn_.bytes) {
    return std::nullopt;
  }
  DecodedLine torn = Decode(torn_.text);
  if (torn.kind != LineKind::kValid) return std::nullopt;
  torn_.noted = true;
  return std::move(torn.event);
}

Result<LineFile::TornEnd> LineFile::Append(std::string_view line) {
  const bool over_torn = torn_.bytes > 0;
  NUMIR_TRY(base::File f, base::OpenFile(path_, base::kOpenWrite | base::kOpenAppend | base::kOpenCreate, 0600));
  // Over a torn tail the line starts on a line of its own, so that the torn bytes end as
  // a (damaged) line before it. The whole line goes out in one write.
  std::string out;
  if (over_torn) {
    out.reserve(line.size() + 1);
    out += '\n';
    out += line;
  }
  const std::string_view data = over_torn ? std::string_view(out) : line;
  if (auto w = f.Write(data); !w) {
    file_.reset();
    (void)f.Close();
    return Fail(w.error());
  }
  auto st = f.Stat();
  if (auto c = f.Close(); !c) {
    // The line is on disk: the next refresh finds it.
    return Fail(c.error());
  }
  if (st) {
    file_ = FileID{st->dev, st->ino};
  } else {
    file_.reset();
  }
  TornEnd end = TornEnd::kNone;
  if (over_torn) {
    // The torn bytes are a line of their own now: given already when they held a whole
    // record (the file was cut just before its line feed), else newer-schema or damage.
    size_ += torn_.bytes;
    if (!torn_.noted) {
      if (Decode(torn_.text).kind == LineKind::kForeign) {
        end = TornEnd::kForeign;
      } else if (torn_.has_text) {
        end = TornEnd::kCorrupt;
      }
    }
  }
  size_ += static_cast<int64_t>(data.size());
  torn_ = TornTail{};
  return end;
}

base::Status LineFile::Rewrite(const std::function<base::Status(const PutLine& put)>& fill) {
  // Where a flush keeps failing, refusing would leave the journal growing past every
  // limit, and at worst a crash costs diagnostics. Once renamed, the new journal is live
  // even when its directory entry could not be flushed.
  int64_t written = 0;
  NUMIR_TRY_STATUS(replaceThroughTemp(path_, Flush::kBestEffort, [&](base::File& out) -> base::Status {
    std::string buf;
    buf.reserve(kReadBuffer);
    const PutLine put = [&](std::string_view line) -> base::Status {
      if (buf.size() + line.size() > kReadBuffer) {
        NUMIR_TRY_STATUS(out.Write(buf));
        buf.clear();
      }
      buf += line;
      written += static_cast<int64_t>(line.size());
      return Ok();
    };
    base::Status pass = fill(put);
    if (pass && !buf.empty()) pass = out.Write(buf);
    return pass;
  }));
  size_ = written;
  torn_ = TornTail{};
  // Without the new file's identity the next refresh reads it from the start. The
  // identity is the open file's: a path's stat carries none on Windows.
  file_.reset();
  if (auto f = base::OpenFile(path_, base::kOpenRead, 0)) {
    if (auto st = f->Stat()) file_ = FileID{st->dev, st->ino};
    (void)f->Close();
  }
  return Ok();
}

}  // namespace numir::diagjournal
