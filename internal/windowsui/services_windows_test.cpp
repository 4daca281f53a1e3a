// The clipboard steps against the system's own clipboard: the text handed over reads back, and
// a failed copy leaves what was there.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/windowsui/services.h"

namespace services_windows_test {
using namespace numir::windowsui;

std::u16string ClipboardText() {
  std::u16string out;
  if (!OpenClipboard(nullptr)) return u"<not opened>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const char16_t*>(GlobalLock(h))) {
      out = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

TEST(ServicesWindowsTest, CopyTextReadsBackAndARefusedCopyKeepsTheOldText) {
  ASSERT_TRUE(CopyText(0, "NUMIR \xD0\x94 1"));
  EXPECT_EQ(ClipboardText(), u"NUMIR \u0414 1");
  EXPECT_FALSE(CopyText(0, std::string("a\0b", 3)));
  EXPECT_EQ(ClipboardText(), u"NUMIR \u0414 1");
  // The clipboard held open elsewhere: the copy fails, and nothing is left allocated or open.
  ASSERT_TRUE(OpenClipboard(nullptr));
  ServicesApi api = PlatformServices();
  api.open_clipboard = [](uintptr_t) { return false; };
  EXPECT_FALSE(CopyTextWith(api, 0, "x"));
  CloseClipboard();
  EXPECT_EQ(ClipboardText(), u"NUMIR \u0414 1");
}

// A block the clipboard refused is still ours: it is freed, and the free succeeds.
TEST(ServicesWindowsTest, ARefusedBlockIsFreed) {
  ServicesApi api = PlatformServices();
  uintptr_t made = 0, freed = 0;
  bool free_ok = false;
  auto alloc = api.global_alloc;
  api.global_alloc = [&](size_t bytes) { return made = alloc(bytes); };
  api.set_clipboard_text = [](uintptr_t) { return false; };
  api.global_free = [&](uintptr_t b) {
    freed = b;
    free_ok = GlobalFree(reinterpret_cast<HGLOBAL>(b)) == nullptr;
  };
  EXPECT_FALSE(CopyTextWith(api, 0, "refused"));
  ASSERT_NE(made, 0u);
  EXPECT_EQ(freed, made);
  EXPECT_TRUE(free_ok);
}

}  // namespace services_windows_test
