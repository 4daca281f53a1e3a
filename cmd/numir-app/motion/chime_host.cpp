#include "cmd/numir-app/motion/chime.h"

namespace numir::app {

// No player and no notification queries off Windows.
soundSystem& processSound() {
  static soundSystem* sys = new soundSystem();
  return *sys;
}

}  // namespace numir::app
