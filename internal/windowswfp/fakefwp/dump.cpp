/*
 * Writes filters and sublayers as lines of space-separated words and parses such lines back into a
 * Platform. A record starts with its kind, and a filter line carries the number of cond lines that
 * must follow it directly. DumpCommitted and LoadDump must agree on word order and word count,
 * because the reader accepts a line by its first word and its exact size. Providers, descriptions,
 * owners and filter IDs are not written, so a loaded filter gets a new ID.
 */
#include "internal/windowswfp/fakefwp/dump.h"

#include <charconv>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::windowswfp::fakefwp {

namespace {

// Names and blobs are hex, so that every field is one word; "-" stands for empty.
std::string hexOr(std::string_view s) { return s.empty() ? "-" : base::HexEncode(s); }
// The "-" keeps the word count fixed: an empty field would vanish between two spaces and LoadDump
// would refuse the line for its size.
std::string hexOr(const std::vector<uint8_t>& b) {
  return b.empty() ? "-" : base::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
}

// Runs of spaces count as one separator: "a  b " gives "a" and "b", and the trailing space adds
// nothing. The views point into the line, so they last as long as its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole word must be decimal digits that fit 64 bits. "12x" stops at the x, so the end check
// refuses it.
bool num(std::string_view w, uint64_t& v) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && p == w.data() + w.size();
}

bool bytes(std::string_view w, std::vector<uint8_t>& out) {
  out.clear();
  if (w == "-") return true;
  auto b = base::HexDecode(w);
  if (!b) return false;
  out.assign(b->begin(), b->end());
  return true;
}

}  // namespace

// Sublayers go first, and each filter is followed at once by its conditions, the order LoadDump
// counts on.
std::string DumpCommitted(const std::vector<FakeFilter>& filters, const std::vector<FakeSubLayer>& sublayers) {
  std::string out;
  for (const FakeSubLayer& s : sublayers) {
    out += base::Sprintf("sublayer %s %d %d %d %s\n", s.Key.String(), s.Weight, s.Seq, s.Flags, hexOr(s.Name));
  }
  for (const FakeFilter& f : filters) {
    out += base::Sprintf("filter %s %s %s %d %d %d %d %d %s\n", f.Key.String(), f.Layer.String(), f.SubLayer.String(),
                         f.WeightType, f.Weight, f.Action, f.Flags, f.Conds.size(), hexOr(f.Name));
    for (const FakeCond& c : f.Conds) {
      out += base::Sprintf("cond %s %d %d %d %d %s %s\n", c.Field.String(), c.Match, c.Type, c.Num, c.Mask,
                           base::HexEncode(std::span<const uint8_t>(c.Addr.data(), c.Addr.size())), hexOr(c.Blob));
    }
  }
  return out;
}

base::Status LoadDump(std::string_view text, Platform& into) {
  std::vector<FakeFilter> filters;
  size_t owed = 0;  // conditions the last filter still expects
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves nothing behind, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    auto w = words(line);
    if (w.empty()) continue;
    auto bad = [&] { return base::Fail(base::Errorf("filter dump, line %d: cannot read \"%s\"", line_no, line)); };
    std::vector<uint8_t> hex;
    // While conditions are still owed, a sublayer or filter line falls through to the error, so a
    // count that is too high is caught here.
    if (w[0] == "sublayer" && w.size() == 6 && owed == 0) {
      FakeSubLayer s;
      uint64_t weight = 0, seq = 0, flags = 0;
      auto key = ParseGUID(w[1]);
      if (!key || !num(w[2], weight) || !num(w[3], seq) || !num(w[4], flags) || !bytes(w[5], hex)) return bad();
      s.Key = *key;
      s.Weight = static_cast<uint16_t>(weight);
      s.Seq = seq;
      s.Flags = static_cast<uint16_t>(flags);
      s.Name.assign(hex.begin(), hex.end());
      into.SetSubLayerForTesting(s);
    } else if (w[0] == "filter" && w.size() == 10 && owed == 0) {
      FakeFilter f;
      uint64_t wt = 0, action = 0, flags = 0, n = 0;
      auto key = ParseGUID(w[1]);
      auto layer = ParseGUID(w[2]);
      auto sub = ParseGUID(w[3]);
      if (!key || !layer || !sub || !num(w[4], wt) || !num(w[5], f.Weight) || !num(w[6], action) ||
          !num(w[7], flags) || !num(w[8], n) || !bytes(w[9], hex)) {
        return bad();
      }
      f.Key = *key;
      f.Layer = *layer;
      f.SubLayer = *sub;
      f.WeightType = static_cast<uint32_t>(wt);
      f.Action = static_cast<uint32_t>(action);
      f.Flags = static_cast<uint32_t>(flags);
      f.Name.assign(hex.begin(), hex.end());
      // Filters wait in this list until the whole text has been read, so a bad line adds no
      // filter. Sublayers read before it are already in the platform.
      filters.push_back(std::move(f));
      owed = n;
    } else if (w[0] == "cond" && w.size() == 8 && owed > 0) {
      FakeCond c;
      uint64_t match = 0, type = 0, mask = 0;
      auto field = ParseGUID(w[1]);
      // The address is written in full even for conditions that do not use it, so its length must
      // match exactly.
      if (!field || !num(w[2], match) || !num(w[3], type) || !num(w[4], c.Num) || !num(w[5], mask) ||
          !bytes(w[6], hex) || hex.size() != c.Addr.size() || !bytes(w[7], c.Blob)) {
        return bad();
      }
      std::copy(hex.begin(), hex.end(), c.Addr.begin());
      c.Field = *field;
      c.Match = static_cast<uint32_t>(match);
      c.Type = static_cast<uint32_t>(type);
      c.Mask = static_cast<uint32_t>(mask);
      filters.back().Conds.push_back(std::move(c));
      --owed;
    } else {
      return bad();
    }
  }
  if (owed != 0) return base::Fail(base::NewError("filter dump: the last filter's conditions are cut short"));
  for (FakeFilter& f : filters) into.AddForeignFilter(std::move(f));
  return base::Ok();
}

}  // namespace numir::windowswfp::fakefwp
