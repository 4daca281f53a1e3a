// The program's command-line words in UTF-8.
#pragma once

#include <string>
#include <vector>

namespace numir::service {

// The words after the program's name. On Windows they are read from the wide command line, so
// that a word outside the ANSI code page (a Cyrillic reason) arrives as typed; here argv is
// already UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace numir::service
