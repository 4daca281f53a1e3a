#include "internal/diagjournal/markstore.h"

#include <span>
#include <vector>

#include "internal/base/os.h"
#include "internal/diagjournal/replace.h"

namespace numir::diagjournal {

void MarksStore::note(const Event& e, const std::optional<ConfigRef>& config) {
  const bool committed = e.stage == "CONNECTED";
  if (!committed && !OperationalCarry(e)) return;
  PathMark m = markOf(e);
  if (config) {
    m.config_revision = config->revision;
    m.doc_digest = config->doc_digest;
  }
  Read read = this->read();
  // Writing after a failed read would lose the other mark for good.
  if (read.failed) return;
  std::optional<PathMark> lastCommitted = read.marks.last_committed;
  std::optional<PathMark> lastProven = read.marks.last_proven_carry;
  if (committed) {
    m.proof_kind.clear();
    lastCommitted = sanitizePathMark(m);
  } else {
    lastProven = sanitizePathMark(m);
  }
  // The event is already appended; a failed write leaves the previous marks in place.
  (void)write(lastCommitted, lastProven);
}

MarksStore::Read MarksStore::read() const {
  Read out;
  auto opened = base::OpenFile(path_, base::kOpenRead, 0);
  if (!opened) {
    out.failed = !base::Is(opened.error(), base::ErrNotExist);
    return out;
  }
  std::string data;
  std::vector<uint8_t> buf(16 * 1024 + 1);
  for (;;) {
    auto n = opened->Read(std::span<uint8_t>(buf));
    if (!n) {
      out.failed = true;
      return out;
    }
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (data.size() > 16384) return out;  // too long: no marks
  }
  (void)opened->Close();
  Marks m;
  if (!json::Unmarshal(data, m)) return out;
  m.relabelLegacy();
  m.last_committed = sanitizePathMark(m.last_committed);
  m.last_proven_carry = sanitizePathMark(m.last_proven_carry);
  if (m.last_proven_carry && m.last_proven_carry->carry_level != "operational" &&
      m.last_proven_carry->carry_level != "full") {
    m.last_proven_carry.reset();
  }
  out.marks = std::move(m);
  return out;
}

base::Status MarksStore::write(const std::optional<PathMark>& committed, const std::optional<PathMark>& proven) {
  Marks m;
  m.last_committed = committed;
  m.last_proven_carry = proven;
  m.clock = std::string(kMarksClock);
  NUMIR_TRY(std::string data, json::Marshal(m));
  return replaceThroughTemp(path_, Flush::kRequired,
                            [&](base::File& f) { return f.Write(data); });
}

}  // namespace numir::diagjournal
