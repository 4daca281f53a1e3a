// numir.ico, the program folder's icon, drawn from the product's mark (windowsui's
// Canvas::Mark, the drawing the tray icons come from) in the light palette's colours.
#pragma once

#include <string>
#include <vector>

namespace numir::setup {

// The icon's sizes, in pixels.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

// The mark at size x size, straight-alpha BGRA, top row first.
std::vector<uint8_t> markPixels(int size);
// The .ico file: one 32-bit image per size of kIconSizes.
std::string markIcon();

}  // namespace numir::setup
