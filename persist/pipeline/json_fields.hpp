// The JSON piece of this component that the record layer does not supply: adjacently tagged
// choices that are not variants, read with the exact texts the content classes and the model
// class use (a data variant without "value" is "missing field `value`").
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/json/reader.hpp"

namespace dadur_persist::pipeline::json_fields {

namespace json = dadur_base::json;

// Reads an adjacently tagged choice: an object with "kind" (one of `kinds`) and "value", in
// either order, other members skipped, or the array [kind, value]. `read_value(kind, reader)`
// reads the value of the kind read; it gets a null reader when the object has no "value".
// "adjacently tagged enum {type}" names the type in the messages.
json::Status read_adjacently_tagged(json::Reader& reader, std::string_view type, std::span<const std::string_view> kinds,
                                    json::FunctionRef<json::Status(std::size_t, json::Reader*)> read_value);

}  // namespace dadur_persist::pipeline::json_fields
