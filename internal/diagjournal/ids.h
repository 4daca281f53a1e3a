// Attempt identifiers: "at_" and 20 lower-case base32 characters from the cryptographic
// random source, and the short form the summary lines write.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace numir::diagjournal {

inline constexpr std::string_view kShortIDPlaceholder = "at_(see attemptId)";

// Fills the span with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<uint8_t>)>;

// A new identifier whose short form is not the placeholder (after 64 draws that all had
// it, the last one drawn); empty when the random source fails.
std::string NewAttemptID();
std::string NewAttemptID(const RandomSource& random);

// The shortest prefix (from 11 bytes) that the privacy scanner accepts after "Attempt: "
// in a summary line; the placeholder when none does.
std::string ShortID(std::string_view id);

}  // namespace numir::diagjournal
