// JSON pieces of this component that the record layer does not supply: single-precision
// numbers, and adjacently tagged choices read with the exact texts the content classes and the
// model class use (a data variant without "value" is "missing field `value`").
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/src/json/reader.hpp"

namespace dadur_persist::pipeline::json_fields {

namespace json = dadur_base::json;

// A single-precision number: written as the shortest decimal that reads back as the same
// value, laid out as the JSON layer lays out numbers ("1.0", "0.1", "1e20"), null when not
// finite; read from any JSON number. One beyond the single-precision range is refused, since
// it could only be written back as null, which no reader takes.
struct F32Codec {
  static std::expected<float, json::Error> read(json::Reader& reader);
  static void write(std::string& out, float f);
  static json::Value to_value(float f);
};

// Reads an adjacently tagged choice: an object with "kind" (one of `kinds`) and "value", in
// either order, other members skipped, or the array [kind, value]. `read_value(kind, reader)`
// reads the value of the kind read; it gets a null reader when the object has no "value".
// "adjacently tagged enum {type}" names the type in the messages.
json::Status read_adjacently_tagged(json::Reader& reader, std::string_view type, std::span<const std::string_view> kinds,
                                    json::FunctionRef<json::Status(std::size_t, json::Reader*)> read_value);

}  // namespace dadur_persist::pipeline::json_fields
