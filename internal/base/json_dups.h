// Repeated member names inside objects, for documents that must refuse them.
#pragma once

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace numir::base::json {

// The first object member, in document order and at any depth, whose name an earlier
// member of the same object already used: `json: duplicate member "<name>"`. The tree must
// have been parsed with Duplicates::kKeep.
Status RefuseDuplicateMembers(const Value& v);

}  // namespace numir::base::json
