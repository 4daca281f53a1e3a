#include "cmd/numir-setup/paint.h"

namespace numir::setup {

// Black on white with the system's default highlight, as a stock high-contrast set.
Colorref sysColor(int index) {
  switch (index) {
    case kColorWindow:
      return 0xFFFFFF;
    case kColorHighlight:
      return 0xD77800;
    case kColorHighlightText:
      return 0xFFFFFF;
    case kColorGrayText:
      return 0x6D6D6D;
    case kColorHotLight:
      return 0xCC6600;
    default:
      return 0x000000;
  }
}

}  // namespace numir::setup
