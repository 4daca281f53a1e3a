// libFuzzer target for the plan memory's file: whatever it holds, loading, pruning and
// viewing it neither crashes nor overflows (UBSan halts on that), and what it saves loads
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pathplan/memory.h"

using namespace numir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pathplan::Memory m("salt");
  m.Unmarshal(text);
  const std::string bytes = m.Marshal();
  pathplan::Memory again("salt");
  again.Unmarshal(bytes);
  if (again.Marshal() != bytes) std::abort();
  constexpr int64_t kNow = 1767225600000;
  for (int64_t now : {kNow, kNow + int64_t{365} * 24 * 3600 * 1000}) {
    const base::Time t = base::Time::FromUnixMilli(now);
    for (const auto& [key, net] : again.NetsForTesting()) {
      (void)again.View(key, net.Epoch, t);
      (void)again.View(key, "", t);
    }
    again.Prune(t);
  }
  return 0;
}
