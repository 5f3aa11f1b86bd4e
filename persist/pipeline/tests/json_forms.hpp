// Reading a value of this component from JSON text or from an in-memory value, for the tests.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "base/src/json/parse.hpp"
#include "base/src/json/reader.hpp"

namespace pipeline_testing {

// Reads one value with `read` from text (which must hold nothing else) and returns it, or the
// error's message without its position.
template <typename Read>
auto from_text(std::string_view text, Read read)
    -> std::expected<typename decltype(read(std::declval<dadur_base::json::Reader&>()))::value_type, std::string> {
  dadur_base::json::TextReader reader(text);
  auto v = read(reader);
  if (!v) return std::unexpected(v.error().message());
  if (auto end = reader.end(); !end) return std::unexpected(end.error().message());
  return std::move(*v);
}

template <typename Read>
auto from_value(std::string_view text, Read read)
    -> std::expected<typename decltype(read(std::declval<dadur_base::json::Reader&>()))::value_type, std::string> {
  auto value = dadur_base::json::parse(text).value();
  auto reader = dadur_base::json::value_reader(value);
  auto v = read(*reader);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

}  // namespace pipeline_testing
