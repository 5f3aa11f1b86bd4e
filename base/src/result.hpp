// Helpers for the error-as-value style used throughout: every fallible operation returns
// std::expected<T, ComponentError>.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace dadur_base {

// Evaluates an expression yielding std::expected; on error returns the error from the
// enclosing function (converted to its error type), otherwise yields the value.
//   auto key = DADUR_TRY(load_key(path));
#define DADUR_TRY(...)                                              \
  ({                                                                \
    auto&& dadur_try_result_ = (__VA_ARGS__);                       \
    if (!dadur_try_result_)                                         \
      return ::std::unexpected(std::move(dadur_try_result_).error()); \
    std::move(dadur_try_result_).value();                           \
  })

// Like DADUR_TRY, for std::expected<void, E>.
#define DADUR_TRY_VOID(...)                                         \
  do {                                                              \
    auto&& dadur_try_result_ = (__VA_ARGS__);                       \
    if (!dadur_try_result_)                                         \
      return ::std::unexpected(std::move(dadur_try_result_).error()); \
  } while (0)

// The same for coroutines, which must co_return.
#define DADUR_CO_TRY(...)                                              \
  ({                                                                   \
    auto&& dadur_try_result_ = (__VA_ARGS__);                          \
    if (!dadur_try_result_)                                            \
      co_return ::std::unexpected(std::move(dadur_try_result_).error()); \
    std::move(dadur_try_result_).value();                              \
  })

// Maps the error of an expected through `f`, keeping the value (the standard library of g++ 12
// has no transform_error).
template <typename T, typename E, typename F>
auto map_error(std::expected<T, E> e, F&& f) -> std::expected<T, std::invoke_result_t<F, E>> {
  if (e) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*e);
    }
  }
  return std::unexpected(std::forward<F>(f)(std::move(e).error()));
}

}  // namespace dadur_base
