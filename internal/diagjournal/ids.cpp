#include "internal/diagjournal/ids.h"

#include <array>

#include "internal/base/ascii.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/diagjournal/guard.h"
#include "internal/diagjournal/scan.h"
#include "internal/diagjournal/vocab.h"

namespace numir::diagjournal {

std::string NewAttemptID() {
  return NewAttemptID([](std::span<uint8_t> out) {
    base::RandomFill(out);
    return true;
  });
}

std::string NewAttemptID(const RandomSource& random) {
  return Guarded<std::string>(
      [&] {
        std::string id;
        for (int draw = 0; draw < 64; ++draw) {
          std::array<uint8_t, 13> bytes{};
          if (!random(bytes)) return std::string();
          std::string enc = base::LowerASCII(base::Base32RawStd.Encode(bytes));
          id = "at_" + enc.substr(0, 20);
          if (ShortID(id) != kShortIDPlaceholder) return id;
        }
        return id;
      },
      [](const std::string&) { return std::string(); });
}

std::string ShortID(std::string_view id) {
  if (id.size() < 12) return std::string(id);
  if (!id.starts_with("at_")) return std::string(id.substr(0, 11));
  for (size_t n = 11; n <= id.size(); ++n) {
    std::string line = "Attempt: " + std::string(id.substr(0, n));
    if (ScanString("summary", line).empty()) return std::string(id.substr(0, n));
  }
  return std::string(kShortIDPlaceholder);
}

}  // namespace numir::diagjournal
