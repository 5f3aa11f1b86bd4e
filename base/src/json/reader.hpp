// The source a record reader pulls one JSON value from: JSON text (with the line and column of
// every failure) or an in-memory value (failures without position). Record types do not use
// this directly: they declare their fields (record.hpp) and the generic reader drives it. A
// hand-written Codec uses it to read a value of a special form.
//
// Each read_* call consumes exactly one value and accepts only the JSON kinds it names; any
// other kind fails with "invalid type: {found}, expected {expecting}". How failures are
// positioned, read from text:
// - a failure raised right after a scalar was read is placed just after that scalar (a codec
//   that checks a scalar's content calls fix() at once to get this);
// - a failure raised while reading an object or array (missing, duplicate, unknown fields, a
//   short array) is placed where the reader stands once it has passed the closing bracket, or
//   where it stopped when a member was refused (just after the repeated key);
// - syntax failures are placed at the offending byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"

namespace dadur_base::json {

using Status = std::expected<void, Error>;

// A non-owning reference to a callable, for the visiting callbacks below.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(o), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A number as the reader classifies it: a non-negative integer within 64 bits, a negative
// integer within 64 bits, or anything else as binary64 (fractions, exponents, "-0" and
// integers beyond 64 bits).
struct NumberToken {
  enum class Class : std::uint8_t { Unsigned, Signed, Float };
  Class cls = Class::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `5`", "integer `-5`", "floating point `1.5`".
  Unexpected unexpected() const;
};

class Reader;

// The members of an object, in the order written.
class MapAccess {
 public:
  // The next key, or nothing at the end of the object. The view is valid until the next call.
  virtual std::expected<std::optional<std::string_view>, Error> next_key() = 0;
  // The reader of the value of the key just returned; exactly one read or skip must follow.
  virtual std::expected<Reader*, Error> value() = 0;

 protected:
  ~MapAccess() = default;
};

// The elements of an array, in order.
class SeqAccess {
 public:
  // The reader of the next element (exactly one read or skip must follow), or nullptr at the
  // end of the array (and again on every later call).
  virtual std::expected<Reader*, Error> next() = 0;

 protected:
  ~SeqAccess() = default;
};

// A value taken out of the input and kept, members in the order written and repeated keys
// included, to be read later (possibly several times) once it is known how.
class Buffered {
 public:
  struct Content;

  Buffered();
  explicit Buffered(std::unique_ptr<Content> content);
  Buffered(Buffered&&) noexcept;
  Buffered& operator=(Buffered&&) noexcept;
  ~Buffered();

  // Builds an array or an object from buffered parts.
  static Buffered sequence(std::vector<Buffered> items);
  static Buffered map(std::vector<std::pair<std::string, Buffered>> members);

  // A fresh reader over the kept value; it lives as long as this object.
  std::unique_ptr<Reader> reader() const;

  const Content& content() const { return *content_; }

 private:
  std::unique_ptr<Content> content_;
};

class Reader {
 public:
  virtual ~Reader() = default;

  // The kind of the next value, without consuming it.
  virtual std::expected<Kind, Error> peek_kind() = 0;
  // Consumes a null and returns true; returns false, consuming nothing, for any other value.
  virtual std::expected<bool, Error> read_null() = 0;

  // A string. The view is valid until the next call on this reader.
  virtual std::expected<std::string_view, Error> read_string(std::string_view expecting) = 0;
  virtual std::expected<bool, Error> read_bool(std::string_view expecting) = 0;
  // A number; read from text, one whose magnitude overflows binary64 fails with "number out
  // of range".
  virtual std::expected<NumberToken, Error> read_number(std::string_view expecting) = 0;
  // Only null.
  virtual Status read_unit(std::string_view expecting) = 0;

  // Any value as a tree (objects sorted, a repeated key keeping its last value).
  virtual std::expected<Value, Error> read_value() = 0;
  // Any value's exact text (read from an in-memory value: its compact text). Its strings are
  // checked as the parser checks them, so the text always parses.
  virtual std::expected<std::string, Error> read_raw() = 0;
  // Passes over any value, checking it is well-formed.
  virtual Status skip() = 0;
  // Keeps any value for later reading.
  virtual std::expected<Buffered, Error> buffer() = 0;

  // A record: an object (`on_map`) or an array (`on_seq`). After `on_seq` an array must have
  // ended: surplus elements fail ("trailing characters" read from text).
  virtual Status read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map,
                             FunctionRef<Status(SeqAccess&)> on_seq) = 0;
  // A list: an array only.
  virtual Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> on_seq) = 0;
  // A dictionary: an object only.
  virtual Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map) = 0;
  // A choice written as its name (a string) or as a one-member object {name: content}. The
  // name must be one of `variants` ("unknown variant `{}`, expected {}" otherwise);
  // `on_variant` gets its index and the reader of the content, or nullptr for the string form.
  virtual Status read_enum(std::span<const std::string_view> variants,
                           FunctionRef<Status(std::size_t, Reader*)> on_variant) = 0;

  // "invalid type: {the next value}, expected {expecting}" (read from text, positioned).
  virtual Error invalid_type(std::string_view expecting) = 0;
  // Places a failure that has no position yet where the reader stands (text only).
  virtual Error fix(Error e) = 0;

  // The index of a variant name read as a string ("variant identifier"): a failure is
  // "unknown variant `{}`, expected {}" placed just after the string.
  std::expected<std::size_t, Error> read_variant_name(std::span<const std::string_view> variants);

  // A name from an open list, written as read_enum takes it: a string, or the key of a
  // one-member object whose value is null. Gives the index of a listed name, or nothing for
  // any other name (the caller's catch-all). An object with more or fewer members fails with
  // "invalid value: map, expected map with a single key", another value than null with
  // "invalid type: {}, expected unit"; any other kind fails as read_enum fails it.
  std::expected<std::optional<std::size_t>, Error> read_open_name(std::span<const std::string_view> names);
};

struct ReadOptions {
  // Nesting at which reading fails with "recursion limit exceeded" (128: 127 levels read).
  std::size_t max_depth = 128;
  // Whether the arrays and objects of skipped members count against the nesting limit (the
  // whole-document bound). Skipping never recurses, so deep skipped input is safe either way.
  bool limit_skipped = false;

  // The bound over the whole document, skipped members included (trace batch bodies).
  static constexpr ReadOptions whole_document() { return ReadOptions{.max_depth = 128, .limit_skipped = true}; }
};

namespace detail {
class Scanner;
}

// Reads JSON text. After the top-level value, call end() to refuse trailing characters.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text, const ReadOptions& options = {});
  ~TextReader() override;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Only whitespace may follow ("trailing characters").
  Status end();

  std::expected<Kind, Error> peek_kind() override;
  std::expected<bool, Error> read_null() override;
  std::expected<std::string_view, Error> read_string(std::string_view expecting) override;
  std::expected<bool, Error> read_bool(std::string_view expecting) override;
  std::expected<NumberToken, Error> read_number(std::string_view expecting) override;
  Status read_unit(std::string_view expecting) override;
  std::expected<Value, Error> read_value() override;
  std::expected<std::string, Error> read_raw() override;
  Status skip() override;
  std::expected<Buffered, Error> buffer() override;
  Status read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map,
                     FunctionRef<Status(SeqAccess&)> on_seq) override;
  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> on_seq) override;
  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map) override;
  Status read_enum(std::span<const std::string_view> variants,
                   FunctionRef<Status(std::size_t, Reader*)> on_variant) override;
  Error invalid_type(std::string_view expecting) override;
  Error fix(Error e) override;

 private:
  class Map;
  class Seq;
  Status visit_seq(FunctionRef<Status(SeqAccess&)> on_seq);
  Status visit_map(FunctionRef<Status(MapAccess&)> on_map);

  std::unique_ptr<detail::Scanner> scanner_;
  std::string scratch_;
  bool limit_skipped_;
};

// Reads an in-memory value (failures carry no position). Surplus array elements of a record
// fail with "invalid length {n}, expected fewer elements in array"; an enumeration that is
// neither a string nor an object with "invalid type: {}, expected string or map". The value
// must outlive the reader.
std::unique_ptr<Reader> value_reader(const Value& value);

// How a value found is described in "invalid type" messages.
Unexpected describe(const Value& value);

}  // namespace dadur_base::json
