// libFuzzer target for the status book: whatever the file holds, reading it, saving it
// again and judging every door it keeps neither crashes nor overflows (UBSan halts on
// that), and a book read back from its own bytes is the same book.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/serverstatus/judge.h"

using namespace numir;
using namespace numir::serverstatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Book b = Parse(text);
  const std::string bytes = b.Marshal();
  if (Parse(bytes).Marshal() != bytes) std::abort();
  constexpr int64_t kNow = 1767225600000;
  for (int64_t now : {kNow, kNow + int64_t{365} * 24 * 3600 * 1000}) {
    Book p = Parse(bytes);
    p.Prune(now);
    (void)p.SpentLastHour(now, false);
    (void)p.Earlier(now, 30 * base::Minute, [](std::string_view) { return true; });
    for (const auto& [key, ctx] : p.Contexts) {
      for (const auto& [id, door] : ctx.Doors) {
        for (bool held : {false, true}) {
          Facts f;
          f.Issued = f.Checkable = true;
          f.Network = "ok";
          f.Door = &door;
          f.Earlier = &door;
          f.EarlierWithin = 10 * base::Minute;
          f.NoDataHeld = held;
          f.NoDataAt = door.FailAt;
          f.CarryAt = door.OKAt;
          f.Now = base::Time::FromUnixMilli(now);
          (void)View(f);
          (void)Due(false, f);
          (void)ConfirmDue(f);
          (void)NextDue(f);
          (void)NextConfirm(f);
        }
      }
    }
  }
  return 0;
}
