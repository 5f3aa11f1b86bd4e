// Forward declarations of the JSON layer, for headers that declare a type's codec without
// pulling in the record machinery:
//
//   // grant.hpp
//   #include "base/src/json/fwd.hpp"
//   struct Grant { ... };
//   DADUR_JSON_DECLARE_CODEC(my_component::Grant)   // at global scope
//
//   // grant.cpp
//   #include "base/src/json/record.hpp"
//   auto json_record(dadur_base::json::Tag<Grant>) { ... }   // in Grant's namespace
//   DADUR_JSON_DEFINE_RECORD_CODEC(my_component::Grant)      // at global scope
//
// Other components' records that hold a Grant then read and write it through Codec<Grant>.
#pragma once

#include <expected>
#include <string>

namespace dadur_base::json {

class Error;
class Value;
class Reader;

template <class T, class Enable = void>
struct Codec;

template <class T>
struct Tag {
  using type = T;
};

}  // namespace dadur_base::json

// Declares the codec of T (read, compact write, to_value), defined elsewhere by one of the
// DADUR_JSON_DEFINE_*_CODEC macros of record.hpp. Use at global scope.
#define DADUR_JSON_DECLARE_CODEC(T)                                                          \
  template <>                                                                                \
  struct dadur_base::json::Codec<T, void> {                                                  \
    static std::expected<T, ::dadur_base::json::Error> read(::dadur_base::json::Reader& r); \
    static void write(std::string& out, const T& value);                                     \
    static ::dadur_base::json::Value to_value(const T& value);                               \
  };
