// The one error type of the JSON layer: a message and, when the failure was found while reading
// text, the line and column at which reading stopped.
//
// Display form: the message alone, or "{message} at line {line} column {column}". Lines count
// from 1; the column is the number of bytes of the line consumed when the failure was noticed
// (so the first byte of a line is column 1, and an empty document fails at "line 1 column 0").
// Failures found while reading an in-memory value carry no position.
//
// The syntax messages ("EOF while parsing a value", "expected `:`", "trailing characters", ...)
// and the data messages ("missing field `{}`", "invalid type: {}, expected {}", ...) are fixed
// texts that many callers pass on unchanged; build them through the constructors below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dadur_base::json {

// The syntax failures of the text reader, each with its fixed text.
enum class SyntaxCode : std::uint8_t {
  EofWhileParsingList,                 // "EOF while parsing a list"
  EofWhileParsingObject,               // "EOF while parsing an object"
  EofWhileParsingString,               // "EOF while parsing a string"
  EofWhileParsingValue,                // "EOF while parsing a value"
  ExpectedColon,                       // "expected `:`"
  ExpectedListCommaOrEnd,              // "expected `,` or `]`"
  ExpectedObjectCommaOrEnd,            // "expected `,` or `}`"
  ExpectedSomeIdent,                   // "expected ident"
  ExpectedSomeValue,                   // "expected value"
  InvalidEscape,                       // "invalid escape"
  InvalidNumber,                       // "invalid number"
  NumberOutOfRange,                    // "number out of range"
  InvalidUnicodeCodePoint,             // "invalid unicode code point"
  ControlCharacterWhileParsingString,  // "control character (\u0000-\u001F) found while parsing a string"
  KeyMustBeAString,                    // "key must be a string"
  LoneLeadingSurrogateInHexEscape,     // "lone leading surrogate in hex escape"
  TrailingComma,                       // "trailing comma"
  TrailingCharacters,                  // "trailing characters"
  UnexpectedEndOfHexEscape,            // "unexpected end of hex escape"
  RecursionLimitExceeded,              // "recursion limit exceeded"
};

std::string_view to_string(SyntaxCode code);

// How a value that was found is described inside "invalid type" and "invalid value" messages:
// `string "abc"` (debug-quoted), "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map", "unit variant", ...
struct Unexpected {
  std::string text;

  static Unexpected null();
  static Unexpected boolean(bool b);
  static Unexpected unsigned_integer(std::uint64_t n);
  static Unexpected signed_integer(std::int64_t n);
  static Unexpected floating(double d);  // "floating point `{}`" in the shortest round-trip form
  static Unexpected string(std::string_view s);
  static Unexpected sequence();
  static Unexpected map();
  static Unexpected unit_variant();
  static Unexpected newtype_variant();
  static Unexpected tuple_variant();
  static Unexpected struct_variant();
  static Unexpected other(std::string_view text);
};

class Error {
 public:
  // Classifies a failure like the reader's callers need it: input that ends too early (Eof)
  // may be completed by more input; Syntax is malformed text; Data is well-formed JSON of the
  // wrong shape.
  enum class Category : std::uint8_t { Syntax, Eof, Data };

  Error() = default;

  static Error syntax(SyntaxCode code, std::size_t line, std::size_t column);

  // A data failure with a free message and no position yet.
  static Error custom(std::string message);
  // "invalid type: {unexpected}, expected {expecting}"
  static Error invalid_type(const Unexpected& unexpected, std::string_view expecting);
  // "invalid value: {unexpected}, expected {expecting}"
  static Error invalid_value(const Unexpected& unexpected, std::string_view expecting);
  // "invalid length {length}, expected {expecting}"
  static Error invalid_length(std::size_t length, std::string_view expecting);
  // "missing field `{}`"
  static Error missing_field(std::string_view field);
  // "duplicate field `{}`"
  static Error duplicate_field(std::string_view field);
  // "unknown variant `{}`, expected {one of}" or "unknown variant `{}`, there are no variants"
  static Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
  // "unknown field `{}`, expected {one of}" or "unknown field `{}`, there are no fields"
  static Error unknown_field(std::string_view field, std::span<const std::string_view> expected);

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  Category category() const { return category_; }
  // The syntax code, when the failure is a syntax or end-of-input failure.
  bool is_syntax(SyntaxCode code) const { return category_ != Category::Data && code_ == code; }

  // The same failure at a position (only when it has none yet).
  Error at(std::size_t line, std::size_t column) &&;

  // "{message}" or "{message} at line {line} column {column}".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  Category category_ = Category::Data;
  SyntaxCode code_ = SyntaxCode::ExpectedSomeValue;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how a list of accepted names is written.
std::string one_of(std::span<const std::string_view> names);

}  // namespace dadur_base::json
