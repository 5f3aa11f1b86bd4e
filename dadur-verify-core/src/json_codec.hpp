// Declares the JSON codec of a verification-core record or enumeration in a light public header,
// so that records of other components which embed it read and write it through the declarative
// record layer (base/src/json/record.hpp) without this header pulling that layer in. The codec is
// defined in the type's source file with the macros of json_codec_impl.hpp.
#pragma once

#include <expected>
#include <string>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"

namespace dadur_base::json {
class Reader;
template <class T, class Enable>
struct Codec;
}  // namespace dadur_base::json

// Use at global scope, after the type's definition.
#define DADUR_VERIFY_DECLARE_CODEC(T)                                      \
  template <>                                                              \
  struct dadur_base::json::Codec<T, void> {                                \
    static std::expected<T, dadur_base::json::Error> read(Reader& reader); \
    static void write(std::string& out, const T& value);                   \
    static dadur_base::json::Value to_value(const T& value);               \
  };
