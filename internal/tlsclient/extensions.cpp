#include "internal/tlsclient/extensions.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/tlsclient/record.h"
#include "internal/tlsclient/wire.h"

namespace numir::tlsclient {

bool Offers(const HelloSpec& spec, uint16_t type) {
  for (const auto& e : spec.extensions)
    if (ExtensionType(e) == type) return true;
  return false;
}

namespace {

ExtensionProblem Judge(uint16_t type, const ExtensionTable& table, std::string_view where) {
  bool offered = table.offered && Offers(*table.offered, type);
  bool expected = (table.any_offered && offered) ||
                  std::find(table.expected.begin(), table.expected.end(), type) != table.expected.end();
  if (expected) return {};
  // Unsolicited, or solicited but out of place (RFC 8446 section 4.2).
  return {offered ? kAlertIllegalParameter : kAlertUnsupportedExtension,
          base::Errorf("tls: the server sent an unexpected extension in %s", where)};
}

}  // namespace

ServerExtensions ServerExtensions::Parse(ByteView block, const ExtensionTable& table, std::string_view where) {
  ServerExtensions out;
  auto fail = [&](ExtensionProblem p) {
    out.problem_ = std::move(p);
    out.list_.clear();
    return out;
  };
  // The whole block is read and checked for repeats before any type is judged: a repeat
  // makes the block malformed, whatever the types.
  for (Reader r(block); !r.empty();) {
    uint16_t type = r.u16();
    auto body = r.vec(2);
    if (!r.ok()) return fail({kAlertDecodeError, base::Errorf("tls: malformed %s", where)});
    for (const auto& e : out.list_)
      if (e.type == type)
        return fail({table.repeat_alert,
                     base::Errorf("tls: the server sent extension %d twice in %s", int(type), where)});
    out.list_.push_back({type, body});
  }
  for (const auto& e : out.list_)
    if (auto p = Judge(e.type, table, where)) return fail(std::move(p));
  return out;
}

ExtensionProblem ServerExtensions::Restrict(const ExtensionTable& table, std::string_view where) const {
  for (const auto& e : list_)
    if (auto p = Judge(e.type, table, where)) return p;
  return {};
}

std::optional<ByteView> ServerExtensions::Find(uint16_t type) const {
  for (const auto& e : list_)
    if (e.type == type) return e.body;
  return std::nullopt;
}

}  // namespace numir::tlsclient
