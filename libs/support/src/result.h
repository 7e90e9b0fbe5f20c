#pragma once
// Result<T, E>: a value or an error, the return type of every fallible call inside the
// libraries. Errors never travel as C++ exceptions; only the binding layer turns them
// into Python exceptions.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// Wrapper that marks a value as the error side when constructing a Result.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

namespace detail {

// Reading the side a Result does not hold is a bug in the caller: builds with assertions
// (debug and sanitizer builds) abort with `message` instead of reading through null.
inline void check_side([[maybe_unused]] bool held, [[maybe_unused]] const char* message) {
#ifndef NDEBUG
  if (!held) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
  }
#endif
}

inline constexpr const char* kValueOfError = "support::Result: value() called on an error";
inline constexpr const char* kErrorOfValue = "support::Result: error() called on a value";

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() requires ok(), error() and take_err() require !ok().
  T& value() & { return *value_ptr(); }
  const T& value() const& { return *value_ptr(); }
  T&& value() && { return std::move(*value_ptr()); }
  E& error() & { return *error_ptr(); }
  const E& error() const& { return *error_ptr(); }
  E&& error() && { return std::move(*error_ptr()); }

  // The error moved into an Err, for propagation to a Result of another value type.
  Err<E> take_err() && { return Err<E>{std::move(*error_ptr())}; }

 private:
  T* value_ptr() { return const_cast<T*>(std::as_const(*this).value_ptr()); }
  const T* value_ptr() const {
    detail::check_side(ok(), detail::kValueOfError);
    return std::get_if<0>(&v_);
  }
  E* error_ptr() { return const_cast<E*>(std::as_const(*this).error_ptr()); }
  const E* error_ptr() const {
    detail::check_side(!ok(), detail::kErrorOfValue);
    return std::get_if<1>(&v_);
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : e_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { detail::check_side(ok(), detail::kValueOfError); }
  E& error() & { return *error_ptr(); }
  const E& error() const& { return *error_ptr(); }
  E&& error() && { return std::move(*error_ptr()); }
  Err<E> take_err() && { return Err<E>{std::move(*error_ptr())}; }

 private:
  E* error_ptr() {
    detail::check_side(!ok(), detail::kErrorOfValue);
    return &*e_;
  }
  const E* error_ptr() const {
    detail::check_side(!ok(), detail::kErrorOfValue);
    return &*e_;
  }

  std::optional<E> e_;
};

}  // namespace support

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value. Usage: auto page = ZV_TRY(pager.get_page(n));
// Bind it to a local first when other parts of the same braced initialiser own memory:
// returning from inside {a, ZV_TRY(...)} skips the destructor of the already-built `a`.
#define ZV_TRY(expr)                                                       \
  ({                                                                       \
    auto zv_try_result_ = (expr);                                          \
    if (!zv_try_result_.ok()) return std::move(zv_try_result_).take_err(); \
    std::move(zv_try_result_).value();                                     \
  })
