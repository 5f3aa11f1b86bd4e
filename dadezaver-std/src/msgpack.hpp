// MessagePack values: one decoder (nesting bounded) and one writer that uses the shortest
// header for every item. Used by the storage files and the RPC bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"

namespace dadezaver_std::msgpack {

struct Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // wire order, repeats kept

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Str {  // raw bytes of a str item; not checked for UTF-8 here
  dadur_base::Bytes bytes;
  bool operator==(const Str&) const = default;
};
struct Bin {
  dadur_base::Bytes bytes;
  bool operator==(const Bin&) const = default;
};
struct Ext {
  std::int8_t type = 0;
  dadur_base::Bytes data;
  bool operator==(const Ext&) const = default;
};
struct Float32 {
  float value = 0;
  bool operator==(const Float32&) const = default;
};

struct Value {
  // Integers: a non-negative one is kept as uint64, a negative one as int64.
  std::variant<Nil, bool, std::uint64_t, std::int64_t, Float32, double, Str, Bin, Array, Map, Ext> v;

  Value() : v(Nil{}) {}
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}

  bool operator==(const Value&) const = default;
};

inline constexpr std::size_t MAX_DEPTH = 1024;

// Reads one value from the start of `in`; bytes after it are ignored. `consumed` (optional)
// receives the length of the value.
std::expected<Value, std::string> decode(dadur_base::ByteView in, std::size_t* consumed = nullptr);

// Appends the value in its shortest form (floats as float64 unless Float32).
void encode(dadur_base::Bytes& out, const Value& value);
dadur_base::Bytes encode(const Value& value);

// Header writers, for callers that must pick a form themselves.
void write_map_header(dadur_base::Bytes& out, std::size_t n);
void write_array_header(dadur_base::Bytes& out, std::size_t n);
void write_str(dadur_base::Bytes& out, dadur_base::ByteView bytes);
void write_bin(dadur_base::Bytes& out, dadur_base::ByteView bytes);
void write_float64(dadur_base::Bytes& out, double v);

// The bytes of a str or bin value.
const dadur_base::Bytes* bytes_of(const Value& v);
// A float 64, float 32 or integer as a double.
std::optional<double> number_of(const Value& v);

}  // namespace dadezaver_std::msgpack
