// The installer's typographic pass and the unbreakable display form of a path.
#pragma once

#include <string>
#include <string_view>

namespace numir::setup {

// Glues dashes to the word before them and keeps "sign-in" and the "No internet?" phrases
// on one line. Applied to a text before its placeholders are filled.
std::string typeset(std::string_view text);

// The text with a word joiner (U+2060) between every two code points.
std::string nobreak(std::string_view text);

}  // namespace numir::setup
