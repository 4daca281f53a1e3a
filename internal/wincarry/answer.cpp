/*
 * Reads one answer's head, refuses a body with a content coding, then counts body bytes up to a
 * limit through a scratch buffer. Errors after the head keep the status and the count reached so
 * far.
 */
#include "internal/wincarry/answer.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace numir::wincarry {
namespace {

// True if there is no such header or if it lists nothing but identity, in any case; empty items
// pass, so "identity, ,Identity" does and "identity, gzip" does not.
bool identityOnly(const base::http::Header& h) {
  const auto* values = h.Values("Content-Encoding");
  if (!values) return true;
  for (std::string_view v : *values) {
    for (;;) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty() && !boost::beast::iequals(boost::beast::string_view(item.data(), item.size()), "identity")) return false;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

GetResult readAnswer(http1::Stream& s, int64_t limit) {
  http1::ResponseReader reader(s, kReadBuffer);
  auto head = reader.ReadHeader();
  if (!head) return {0, 0, head.error()};
  const int status = head->status_code;
  if (!identityOnly(head->header)) return {0, status, ErrEncoded};
  int64_t count = 0;
  uint8_t sink[16384];
  while (count < limit) {
    // The last read is cut to what remains, so count cannot pass limit.
    size_t room = size_t(std::min<int64_t>(int64_t(sizeof sink), limit - count));
    auto n = reader.ReadBody(std::span(sink, room));
    if (!n) return {count, status, n.error()};
    if (*n == 0) break;
    count += int64_t(*n);
  }
  return {count, status, {}};
}

}  // namespace numir::wincarry
