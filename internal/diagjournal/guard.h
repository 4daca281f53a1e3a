// The component's edge for pure functions that must never fail: a fault inside (an
// exception, such as running out of memory) is caught here and handed to the caller's
// fallback as the text "diagjournal: <what>".
#pragma once

#include <exception>
#include <string>

namespace numir::diagjournal {

template <class R, class F, class G>
R Guarded(F&& body, G&& onFault) {
  try {
    return body();
  } catch (const std::exception& e) {
    return onFault(std::string("diagjournal: ") + e.what());
  } catch (...) {
    return onFault(std::string("diagjournal: unknown fault"));
  }
}

}  // namespace numir::diagjournal
