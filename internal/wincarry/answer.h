// The carry fetch's answer reader, apart from the TLS underneath so that a fuzz target can
// feed it the bytes of an answer split wherever it likes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/http1/http1.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {

// Every read of the answer asks for at most this much; the head itself may grow to
// http1's bound.
inline constexpr size_t kReadBuffer = 4096;

// The status and up to limit body bytes of one answer on s, the bytes counted and
// discarded. A body with a content coding is not read (ErrEncoded).
GetResult readAnswer(http1::Stream& s, int64_t limit);

}  // namespace numir::wincarry
