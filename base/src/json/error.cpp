#include "base/src/json/error.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/number_text.hpp"

namespace dadur_base::json {

std::string_view to_string(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown JSON syntax error";
}

Unexpected Unexpected::null() { return {"null"}; }
Unexpected Unexpected::boolean(bool b) { return {b ? "boolean `true`" : "boolean `false`"}; }
Unexpected Unexpected::unsigned_integer(std::uint64_t n) { return {fmt::format("integer `{}`", n)}; }
Unexpected Unexpected::signed_integer(std::int64_t n) { return {fmt::format("integer `{}`", n)}; }
Unexpected Unexpected::floating(double d) { return {fmt::format("floating point `{}`", format_f64_shortest(d))}; }
Unexpected Unexpected::string(std::string_view s) { return {"string " + debug_quote(s)}; }
Unexpected Unexpected::sequence() { return {"sequence"}; }
Unexpected Unexpected::map() { return {"map"}; }
Unexpected Unexpected::unit_variant() { return {"unit variant"}; }
Unexpected Unexpected::newtype_variant() { return {"newtype variant"}; }
Unexpected Unexpected::tuple_variant() { return {"tuple variant"}; }
Unexpected Unexpected::struct_variant() { return {"struct variant"}; }
Unexpected Unexpected::other(std::string_view text) { return {std::string(text)}; }

Error Error::syntax(SyntaxCode code, std::size_t line, std::size_t column) {
  Error e;
  e.message_ = std::string(json::to_string(code));
  e.line_ = line;
  e.column_ = column;
  bool eof = code == SyntaxCode::EofWhileParsingList || code == SyntaxCode::EofWhileParsingObject ||
             code == SyntaxCode::EofWhileParsingString || code == SyntaxCode::EofWhileParsingValue;
  e.category_ = eof ? Category::Eof : Category::Syntax;
  e.code_ = code;
  return e;
}

Error Error::custom(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::invalid_type(const Unexpected& unexpected, std::string_view expecting) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected.text, expecting));
}

Error Error::invalid_value(const Unexpected& unexpected, std::string_view expecting) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected.text, expecting));
}

Error Error::invalid_length(std::size_t length, std::string_view expecting) {
  return custom(fmt::format("invalid length {}, expected {}", length, expecting));
}

Error Error::missing_field(std::string_view field) { return custom(fmt::format("missing field `{}`", field)); }

Error Error::duplicate_field(std::string_view field) { return custom(fmt::format("duplicate field `{}`", field)); }

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom(fmt::format("unknown variant `{}`, there are no variants", variant));
  return custom(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

Error Error::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom(fmt::format("unknown field `{}`, there are no fields", field));
  return custom(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

Error Error::at(std::size_t line, std::size_t column) && {
  if (line_ == 0) {
    line_ = line;
    column_ = column;
  }
  return std::move(*this);
}

std::string Error::to_string() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace dadur_base::json
