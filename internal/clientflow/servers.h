// The signed server catalogue: fetched from the issuer doors, the best usable one for this
// device, the user's stored choice as a place constraint, and the refusal of a choice.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/docdoor.h"
#include "internal/serverdir/serverdir.h"

namespace numir::clientflow {

inline const base::Error ErrNoIssuerServesServers =
    base::NewError("clientflow: no issuer serves the servers catalogue");
inline const base::Error ErrCatalogueAnswerTooLarge = base::NewError("clientflow: the catalogue answer is too large");

inline constexpr size_t kCatalogueAnswerLimit = serverdir::kMaxAnswer;  // 196,608 bytes

// The user's stored choice in dir as a constraint for the ladder.
serverdir::Constraint ServerConstraintIn(std::string_view dir, base::Time now);

// The coded refusal of a chosen location that cannot be used.
base::Error locationRefusal(const base::Error& err, const serverdir::Location& loc);

struct rawPost {
  std::string body;
  int status = 0;
  base::Error err;
};
// One POST of bytes whose answer may be at most limit bytes: more is "the catalogue answer
// is too large", a status other than 200 "servers: HTTP %d".
rawPost postRaw(const docDoor& d, std::string_view url, std::string_view body, size_t limit);

}  // namespace numir::clientflow
