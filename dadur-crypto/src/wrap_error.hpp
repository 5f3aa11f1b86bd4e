// Maps the error of a std::expected into a wrapping error type (internal to dadur_crypto; the
// standard library of g++ 12 has no std::expected::transform_error).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace dadur_crypto::detail {

template <typename T, typename E, typename Wrap>
std::expected<T, std::invoke_result_t<Wrap, E>> wrap_error(std::expected<T, E>&& result, Wrap wrap) {
  if (!result) return std::unexpected(wrap(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace dadur_crypto::detail
