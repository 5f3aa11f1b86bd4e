// The in-memory JSON value that every signed or hashed record passes through.
//
// - A number keeps its decimal text exactly as it was read ("1.50" stays "1.50", "-0" stays
//   "-0", integers beyond 64 bits survive); a number built from a native integer holds its
//   plain decimal text. Nothing here turns a number into a machine number unless asked to
//   (as_i64, as_u64, as_f64).
// - A string holds UTF-8 text (the parser guarantees valid UTF-8 without lone surrogates).
// - An object holds unique keys in ascending byte order of their UTF-8 text; a key repeated in
//   the input keeps its last value. Writing a value therefore lists members by key; writers
//   that need declaration order are the record writers (record.hpp).
//
// Equality is structural; numbers compare by their text (1.0 and 1 differ).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dadur_base::json {

namespace detail {
class Scanner;

// An owned heap value, copied deeply. A value keeps numbers, strings, arrays and objects behind
// one of these so that a value itself takes two words; an array or object that is empty owns
// nothing at all (a null box).
template <class T>
class Box {
 public:
  Box() noexcept = default;
  explicit Box(T v) : p_(new T(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(p_, copy.p_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      delete old;
    }
    return *this;
  }
  ~Box() { delete p_; }

  T* get() const noexcept { return p_; }
  // The owned value, made (empty) when there is none yet.
  T* get_or_make() {
    if (p_ == nullptr) p_ = new T();
    return p_;
  }

 private:
  T* p_ = nullptr;
};
}  // namespace detail

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view to_string(Kind kind);

class Number {
 public:
  Number() : text_("0") {}

  // The number whose JSON text is `text`, or nothing when `text` is not a JSON number
  // (optional "-", integer part without leading zeros, optional fraction and exponent).
  static std::optional<Number> from_text(std::string_view text);
  static Number from_i64(std::int64_t n);
  static Number from_u64(std::uint64_t n);
  // The shortest text that reads back to `d`, laid out as Python writes floats ("1.0", "0.5",
  // "1e+16", "1e-07"); nothing for NaN and the infinities, which JSON cannot hold.
  static std::optional<Number> from_f64(double d);

  const std::string& text() const { return text_; }

  // True when the text has neither fraction nor exponent.
  bool is_integer() const;
  // The integer, when the text is an integer within the range; "1.0" and "1e2" are not integers.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // The nearest binary64 value (ties to even); nothing when the magnitude overflows to
  // infinity. Text that underflows gives zero of the text's sign.
  std::optional<double> as_f64() const;

  bool operator==(const Number&) const = default;

 private:
  friend class detail::Scanner;  // builds numbers from text it has already checked
  explicit Number(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Value;
struct Member;
using Array = std::vector<Value>;

// Members with unique keys kept in ascending byte order of the key.
class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Later duplicates replace earlier ones.
  Object(std::initializer_list<std::pair<std::string, Value>> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const;
  const_iterator end() const;
  // Iterating mutably may change values, never keys.
  iterator begin();
  iterator end();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);
  // Removes the member; false when there was none.
  bool erase(std::string_view key);

  // Builds from members in any order, keeping the last value of a repeated key.
  static Object from_unsorted(std::vector<Member> members);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Value(T n)
      : v_(detail::Box<Number>(std::is_signed_v<T> ? Number::from_i64(static_cast<std::int64_t>(n))
                                                   : Number::from_u64(static_cast<std::uint64_t>(n)))) {}
  Value(Number n) : v_(detail::Box<Number>(std::move(n))) {}
  Value(std::string s) : v_(detail::Box<std::string>(std::move(s))) {}
  Value(std::string_view s) : v_(detail::Box<std::string>(std::string(s))) {}
  Value(const char* s) : v_(detail::Box<std::string>(std::string(s))) {}
  Value(Array a);
  Value(Object o);

  // A number in the shortest round-trip text (Number::from_f64), or null for NaN and the
  // infinities.
  static Value from_f64(double d);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const;
  const Number* as_number() const {
    auto* b = std::get_if<detail::Box<Number>>(&v_);
    return b ? b->get() : nullptr;
  }
  std::optional<std::string_view> as_string() const;
  const std::string* as_string_ptr() const {
    auto* b = std::get_if<detail::Box<std::string>>(&v_);
    return b ? b->get() : nullptr;
  }
  std::string* as_string_ptr() {
    auto* b = std::get_if<detail::Box<std::string>>(&v_);
    return b ? b->get() : nullptr;
  }
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Numeric views of a number (see Number); nothing for other kinds.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;

  // An object's member, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // An object's member or an array's element; a null value when there is none.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](std::size_t index) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, detail::Box<Number>, detail::Box<std::string>, detail::Box<Array>,
               detail::Box<Object>>
      v_;
};

struct Member {
  std::string key;
  Value value;

  bool operator==(const Member&) const = default;
};

// A null value with static lifetime, for lookups that find nothing.
const Value& null_value();

}  // namespace dadur_base::json
