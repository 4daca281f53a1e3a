// Writes numir.ico, the program folder's icon drawn from the product's mark, to the path
// given (cmd/numir-setup/art/numir.ico in the tree); markicon_test checks the committed file.
#include <cstdio>

#include "cmd/numir-setup/markicon.h"
#include "internal/base/os.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: numir-setup-icongen <numir.ico>\n");
    return 2;
  }
  if (auto st = numir::base::WriteFile(argv[1], numir::setup::markIcon(), 0644); !st) {
    std::fprintf(stderr, "icongen: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
