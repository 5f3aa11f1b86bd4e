#include "persist/store/postgres/column_arrays.hpp"

#include <fmt/format.h>

#include <bit>
#include <cassert>

namespace dadur_persist::store::postgres {

namespace {

namespace rfc3339 = dadur_base::rfc3339;

// Array type OIDs of the element types above (those the client's oid list does not name).
constexpr unsigned BOOL_ARRAY = 1000, FLOAT8_ARRAY = 1022;

void append_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_be64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The element type the array carries on the wire (times go as texts), and the array's type.
unsigned element_oid(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return oid::TEXT;
    case ColumnType::Int4: return oid::INT4;
    case ColumnType::Int8: return oid::INT8;
    case ColumnType::Float8: return oid::FLOAT8;
    case ColumnType::Bool: return oid::BOOL;
    case ColumnType::Jsonb: return oid::JSONB;
    case ColumnType::Timestamptz: return oid::TEXT;
  }
  return oid::TEXT;
}

unsigned array_oid(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return oid::TEXT_ARRAY;
    case ColumnType::Int4: return oid::INT4_ARRAY;
    case ColumnType::Int8: return oid::INT8_ARRAY;
    case ColumnType::Float8: return FLOAT8_ARRAY;
    case ColumnType::Bool: return BOOL_ARRAY;
    case ColumnType::Jsonb: return oid::JSONB_ARRAY;
    case ColumnType::Timestamptz: return oid::TEXT_ARRAY;
  }
  return oid::TEXT_ARRAY;
}

// How the statement names the parameter: its array type, then for times the conversion of
// each text by the server's timestamptz input.
std::string_view cast(ColumnType t) {
  switch (t) {
    case ColumnType::Text: return "text[]";
    case ColumnType::Int4: return "int4[]";
    case ColumnType::Int8: return "int8[]";
    case ColumnType::Float8: return "float8[]";
    case ColumnType::Bool: return "bool[]";
    case ColumnType::Jsonb: return "jsonb[]";
    case ColumnType::Timestamptz: return "text[]::timestamptz[]";
  }
  return "text[]";
}

}  // namespace

ColumnArrays::ColumnArrays(std::span<const ColumnType> types) {
  columns_.reserve(types.size());
  for (ColumnType t : types) columns_.push_back(Column{t, {}, false});
}

ColumnArrays::Column& ColumnArrays::next(ColumnType expected) {
  Column& c = columns_[cursor_];
  assert(c.type == expected);
  (void)expected;
  if (cursor_ == 0) ++rows_;
  cursor_ = cursor_ + 1 == columns_.size() ? 0 : cursor_ + 1;
  return c;
}

std::uint32_t ColumnArrays::element_length(std::size_t n) {
  if (n > MAX_ELEMENT_BYTES) {
    too_large_ = true;
    return 0;
  }
  return static_cast<std::uint32_t>(n);
}

void ColumnArrays::null_value(Column& c) {
  append_be32(c.body, 0xffffffffu);
  c.has_null = true;
}

void ColumnArrays::text(std::string_view v) {
  Column& c = next(ColumnType::Text);
  append_be32(c.body, element_length(v.size()));
  c.body.append(v);
}

void ColumnArrays::opt_text(const std::optional<std::string>& v) {
  if (v) {
    text(*v);
  } else {
    null_value(next(ColumnType::Text));
  }
}

void ColumnArrays::int4(std::optional<std::int32_t> v) {
  Column& c = next(ColumnType::Int4);
  if (!v) return null_value(c);
  append_be32(c.body, 4);
  append_be32(c.body, static_cast<std::uint32_t>(*v));
}

void ColumnArrays::int8(std::optional<std::int64_t> v) {
  Column& c = next(ColumnType::Int8);
  if (!v) return null_value(c);
  append_be32(c.body, 8);
  append_be64(c.body, static_cast<std::uint64_t>(*v));
}

void ColumnArrays::float8(std::optional<double> v) {
  Column& c = next(ColumnType::Float8);
  if (!v) return null_value(c);
  append_be32(c.body, 8);
  append_be64(c.body, std::bit_cast<std::uint64_t>(*v));
}

void ColumnArrays::boolean(bool v) {
  Column& c = next(ColumnType::Bool);
  append_be32(c.body, 1);
  c.body.push_back(v ? '\x01' : '\x00');
}

void ColumnArrays::jsonb(std::optional<std::string_view> json_text) {
  Column& c = next(ColumnType::Jsonb);
  if (!json_text) return null_value(c);
  // jsonb's binary form: a version byte (1), then the JSON text.
  append_be32(c.body, element_length(json_text->size() + 1));
  c.body.push_back('\x01');
  c.body.append(*json_text);
}

void ColumnArrays::timestamptz(const std::optional<rfc3339::Instant>& v) {
  Column& c = next(ColumnType::Timestamptz);
  if (!v) return null_value(c);
  const std::string text = rfc3339::format(*v, rfc3339::Fraction::Auto, rfc3339::Zone::Z);
  append_be32(c.body, element_length(text.size()));
  c.body.append(text);
}

std::string ColumnArrays::unnest_arguments(int first) const {
  std::string out;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("${}::{}", first + static_cast<int>(i), cast(columns_[i].type));
  }
  return out;
}

std::vector<Param> ColumnArrays::params() const {
  assert(cursor_ == 0);
  std::vector<Param> out;
  out.reserve(columns_.size());
  for (const Column& c : columns_) {
    std::string bytes;
    bytes.reserve(20 + c.body.size());
    append_be32(bytes, 1);  // dimensions
    append_be32(bytes, c.has_null ? 1 : 0);
    append_be32(bytes, element_oid(c.type));
    append_be32(bytes, static_cast<std::uint32_t>(rows_));
    append_be32(bytes, 1);  // lower bound
    bytes.append(c.body);
    out.push_back(Param{array_oid(c.type), std::move(bytes), true});
  }
  return out;
}

}  // namespace dadur_persist::store::postgres
