// Optional hooks: a std::function (or anything testable and callable) that may be left unset.
#pragma once

namespace numir::base {

// Whether the hook is set and answers yes.
template <typename F>
bool Ask(const F& f) {
  return f && f();
}

}  // namespace numir::base
