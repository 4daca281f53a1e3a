// Errors as values: a message, the causes it wraps, an optional typed payload and an
// optional operating-system error code. A default-constructed Error is "no error".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/typed_box.h"

namespace numir::base {

class Error {
 public:
  Error() = default;  // no error

  // A leaf error with the given text. Every call makes a distinct identity, so a
  // sentinel is simply a named Error made once.
  explicit Error(std::string message);
  Error(std::string message, std::vector<Error> causes);

  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e(std::move(message), std::move(causes));
    e.mut().payload = TypedBox::Make<T>(std::move(payload));
    return e;
  }

  // An error carrying an OS error code (errno or GetLastError), optionally wrapping a
  // portable sentinel such as ErrNotExist so callers can test it without the code.
  static Error FromOS(std::string message, int64_t code, std::vector<Error> causes = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message text; "" for no error.
  const std::string& message() const;
  // Same as message(), for use where a value's text form is asked for.
  const std::string& String() const { return message(); }

  // Directly wrapped causes (zero, one, or several for a message with two %w).
  const std::vector<Error>& causes() const;
  // The first wrapped cause, or no error.
  Error Unwrap() const;

  std::optional<int64_t> os_code() const;
  const TypedBox* payload() const;

  // Identity comparison: the same error value, not the same text.
  bool same(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    TypedBox payload;
    std::optional<int64_t> os_code;
  };
  Impl& mut() { return *impl_; }
  std::shared_ptr<Impl> impl_;
};

// Is reports whether target appears anywhere in err's chain (depth first, every cause).
bool Is(const Error& err, const Error& target);

// As finds the first payload of type T in err's chain; nullptr when there is none.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const TypedBox* p = err.payload()) {
    if (const T* v = p->get<T>()) return v;
  }
  for (const Error& c : err.causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The first OS error code found in the chain.
std::optional<int64_t> OSCode(const Error& err);

// A plain error with a fixed text (Go's errors.New).
inline Error NewError(std::string message) { return Error(std::move(message)); }

// A value or an Error. std::expected itself is not marked [[nodiscard]] in libstdc++ 12,
// so this thin wrapper carries the attribute: dropping a Result is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Ok() for a Status-returning function.
inline Status Ok() { return {}; }

// The error of a Status or Result, or no error.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace numir::base

// Early return on failure: NUMIR_TRY(auto v, Foo()); or NUMIR_TRY_STATUS(Bar());
#define NUMIR_CONCAT_INNER(a, b) a##b
#define NUMIR_CONCAT(a, b) NUMIR_CONCAT_INNER(a, b)
#define NUMIR_TRY_IMPL(tmp, decl, expr)              \
  auto tmp = (expr);                                 \
  if (!tmp) return ::numir::base::Fail(tmp.error()); \
  decl = std::move(*tmp)
#define NUMIR_TRY(decl, expr) NUMIR_TRY_IMPL(NUMIR_CONCAT(numir_try_, __LINE__), decl, expr)
#define NUMIR_TRY_STATUS(expr)                                                  \
  do {                                                                          \
    auto numir_try_status_ = (expr);                                            \
    if (!numir_try_status_) return ::numir::base::Fail(numir_try_status_.error()); \
  } while (0)
