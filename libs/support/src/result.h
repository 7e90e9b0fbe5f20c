#pragma once
// Result<T, E>: a value or an error, the return type of every fallible call inside the
// libraries. Errors never travel as C++ exceptions; only the binding layer turns them
// into Python exceptions.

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

  T& value() & { return *std::get_if<0>(&v_); }
  const T& value() const& { return *std::get_if<0>(&v_); }
  T&& value() && { return std::move(*std::get_if<0>(&v_)); }
  E& error() & { return *std::get_if<1>(&v_); }
  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }

  // The error moved into an Err, for propagation to a Result of another value type.
  Err<E> take_err() && { return Err<E>{std::move(*std::get_if<1>(&v_))}; }

 private:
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
  void value() const {}
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }
  Err<E> take_err() && { return Err<E>{std::move(*e_)}; }

 private:
  std::optional<E> e_;
};

}  // namespace support

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value. Usage: auto page = ZV_TRY(pager.get_page(n));
#define ZV_TRY(expr)                                          \
  ({                                                          \
    auto zv_try_result_ = (expr);                             \
    if (!zv_try_result_.ok()) return std::move(zv_try_result_).take_err(); \
    std::move(zv_try_result_).value();                        \
  })
