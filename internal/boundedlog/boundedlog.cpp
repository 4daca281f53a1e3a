#include "internal/boundedlog/boundedlog.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/privdir.h"

namespace numir::boundedlog {

std::string logSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    if (r.rune < 32 || r.rune == 127 || r.rune == 0x2028 || r.rune == 0x2029) {
      out += '?';
    } else {
      base::AppendRune(out, r.rune);
    }
  }
  return out;
}

base::Result<std::unique_ptr<Writer>> Open(std::string_view path, int64_t max_size, int keep,
                                           base::Clock* clock) {
  if (path.empty()) return base::Fail(ErrNoPath);
  NUMIR_TRY_STATUS(base::MkdirAll(base::Dir(path), 0700));
  std::unique_ptr<Writer> w(new Writer(std::string(path), max_size > 0 ? max_size : kDefaultMaxSize,
                                       keep > 0 ? keep : kDefaultKeep,
                                       clock ? *clock : base::SystemClock()));
  std::lock_guard lock(w->mu_);
  NUMIR_TRY_STATUS(w->openLocked());
  return w;
}

Writer::~Writer() {
  std::lock_guard lock(mu_);
  if (f_) (void)f_->Close();  // nobody is left to hear of a failed close
}

base::Status Writer::openLocked() {
  NUMIR_TRY(base::File f, base::OpenFile(path_, base::kOpenWrite | base::kOpenCreate | base::kOpenAppend, 0600));
  // Users may read what is beside the log; the log itself says what callers asked for.
  if (auto st = base::ProtectPrivateDir(path_); !st) {
    (void)f.Close();  // the protection's failure is the one to report
    return st;
  }
  auto info = f.Stat();
  if (!info) {
    (void)f.Close();  // the stat's failure is the one to report
    return base::Fail(info.error());
  }
  size_ = info->size;
  f_ = std::move(f);
  return base::Ok();
}

base::Status Writer::shiftInLocked(const std::string& aside) {
  auto older = [this](int n) { return path_ + "." + std::to_string(n); };
  // Only the files below the first free number move, so a gap is closed rather than kept, and
  // the oldest goes only when every number is taken.
  int free = 1;
  while (free <= keep_ && base::Stat(older(free))) ++free;
  if (free > keep_) {
    (void)base::Remove(older(keep_));  // a rename over it replaces it all the same
    free = keep_;
  }
  base::Status st = base::Ok();
  int n = free - 1;
  for (; n >= 1; --n) {
    if (auto r = base::Rename(older(n), older(n + 1)); !r && !base::Is(r.error(), base::ErrNotExist)) {
      st = r;
      break;
    }
  }
  if (st) st = base::Rename(aside, older(1));
  if (!st) {
    // What moved goes back down, so a retry finds the files as they were and loses nothing more.
    for (int m = n + 1; m < free; ++m) (void)base::Rename(older(m + 1), older(m));
  }
  return st;
}

base::Status Writer::rotateLocked() {
  if (f_ && f_->is_open()) NUMIR_TRY_STATUS(f_->Close());
  if (!f_) return base::Fail(base::ErrFileClosed);
  const std::string aside = path_ + ".rotating";
  // A file still set aside (a rotation the process did not live to finish) is newer than
  // every numbered one: it takes .1 before the current file moves over it.
  if (base::Stat(aside)) {
    if (auto st = shiftInLocked(aside); !st) {
      (void)openLocked();  // the next write tries again
      return st;
    }
  }
  // The current file moves aside first: while a reader holds it without sharing delete, every
  // write retries the rotation, and nothing older may move or go until it has left.
  if (auto st = base::Rename(path_, aside); !st) {
    if (base::Is(st.error(), base::ErrNotExist)) return openLocked();  // nothing to keep
    (void)openLocked();  // keep appending to the old file; the next write tries again
    return st;
  }
  if (auto st = shiftInLocked(aside); !st) {
    (void)base::Rename(aside, path_);  // best effort: the old file is the one to keep appending to
    (void)openLocked();
    return st;
  }
  return openLocked();
}

base::Result<size_t> Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!f_) return bytes.size();  // closed: discarded
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (size_ + n > max_size_) {
    if (auto st = rotateLocked(); !st) {
      // The old file stays open when only the rename failed (a reader holds it without sharing
      // delete): it may take up to twice its bound, and past that the line is dropped and counted.
      if (!f_ || !f_->is_open() || size_ + n > 2 * max_size_) {
        ++dropped_;
        if (f_ && f_->is_open()) return base::Fail(base::Errorf("%w: %w", ErrFull, st.error()));
        return base::Fail(st.error());
      }
    } else if (dropped_ > 0) {
      std::string note = Stamp(base::Sprintf("boundedlog: %d lines were dropped while the log could not be rotated",
                                             dropped_));
      if (f_->Write(note)) size_ += static_cast<int64_t>(note.size());
      dropped_ = 0;
    }
  }
  if (auto st = f_->Write(bytes); !st) {
    size_t written = 0;
    if (const auto* sw = base::As<base::ShortWrite>(st.error())) written = sw->written;
    size_ += static_cast<int64_t>(written);
    return base::Fail(st.error());
  }
  size_ += n;
  return bytes.size();
}

std::string Writer::Stamp(std::string_view text) {
  std::string line = now_.Now().UTC().FormatRFC3339Milli();
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

std::string lineText(std::string_view text) {
  std::string clean = logSafe(text);
  if (clean.size() > kMaxLineText) {
    clean = std::string(base::CutUTF8(clean, kMaxLineText)) + "\xE2\x80\xA6";
  }
  return clean;
}

void Writer::Line(std::string_view text) {
  std::string line = Stamp(lineText(text));  // the time is taken before the lock
  (void)Write(line);                // the service's logging never fails a caller
}

base::Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (!f_) return base::Ok();
  std::optional<base::File> f = std::move(f_);
  f_.reset();
  if (!f->is_open()) return base::Ok();
  return f->Close();
}

std::vector<std::string> Writer::Files() const {
  std::vector<std::string> out{path_};
  for (int n = 1; n <= keep_; ++n) {
    std::string p = path_ + "." + std::to_string(n);
    if (base::Stat(p)) out.push_back(p);
  }
  return out;
}

int64_t Writer::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace numir::boundedlog
