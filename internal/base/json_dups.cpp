#include "internal/base/json_dups.h"

#include <set>
#include <string_view>

#include "internal/base/format.h"

namespace numir::base::json {

Status RefuseDuplicateMembers(const Value& v) {
  if (v.is_array()) {
    for (const Value& item : v.items()) NUMIR_TRY_STATUS(RefuseDuplicateMembers(item));
    return Ok();
  }
  if (!v.is_object()) return Ok();
  std::set<std::string_view> seen;
  for (const Member& m : v.members()) {
    if (!seen.insert(m.key).second) return Fail(Errorf("json: duplicate member %q", m.key));
    NUMIR_TRY_STATUS(RefuseDuplicateMembers(m.value));
  }
  return Ok();
}

}  // namespace numir::base::json
