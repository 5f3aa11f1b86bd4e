// Declarative JSON records: a type declares its fields once and gets a reader (from text with
// positions, or from an in-memory value), a compact writer in declaration order and a writer to
// a Value (members sorted by key).
//
//   struct Grant {
//     std::string key;
//     TrustType trust_type;
//     std::optional<std::vector<std::string>> trust_domains;
//     std::string cohort_scope;
//   };
//   // Found by argument-dependent lookup: declare it next to the type, in its namespace.
//   inline auto json_record(dadur_base::json::Tag<Grant>) {
//     using dadur_base::json::field;
//     return dadur_base::json::record<Grant>("Grant",
//         field("key", &Grant::key),
//         field("trust_type", &Grant::trust_type),
//         field("trust_domains", &Grant::trust_domains),
//         field("cohort_scope", &Grant::cohort_scope).or_default("self"));
//   }
//   auto g = dadur_base::json::from_text<Grant>(text);   // std::expected<Grant, json::Error>
//   std::string out = dadur_base::json::to_text(*g);      // {"key":...,"trust_type":...}
//
// The hooks (json_record, json_enum, json_variant) are found by argument-dependent lookup on
// Tag<T>: declare them right after the type, before any use. For a type whose namespace cannot
// take them (a std::variant of standard types), declare them in namespace dadur_base::json.
//
// A record type is default-constructible; reading fills a default-constructed value.
//
// Reading rules (the same for every record):
// - The record is an object ("struct {Name}" in "invalid type" messages) or an array of its
//   fields in declaration order ("struct {Name} with {N} elements").
// - Object form: members in any order, keys matched exactly; an unknown key's value is
//   passed over (it must still be well-formed JSON); a field given twice fails with
//   "duplicate field `{}`" (also when the first value was null); after the closing brace the
//   first required field missing in declaration order fails with "missing field `{}`".
// - A std::optional field is absent when left out or null. A field with or_default() takes
//   its default when left out (null is then a wrong type unless the field's type takes null).
// - Array form: the elements are the fields in order. When the array ends before a required
//   field, "invalid length {position}, expected struct {Name} with {N} elements"; optional
//   and defaulted fields may be left off at the end (positional_required() makes an optional
//   field required in this form). More elements than fields fail ("trailing characters").
// Writing: compact, fields in declaration order, absent optionals left out (write_null()
// writes them as null), and so is a field whose value meets its skip_when() test.
//
// Unit enumerations (json_enum), tagged choices over std::variant (json_variant) and the codecs
// of the standard types follow below; a type with a special form specialises Codec<T>.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/reader.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"

namespace dadur_base::json {

// How a type is read and written (Codec is declared in fwd.hpp). Specialisations provide
//   static std::expected<T, Error> read(Reader& reader);
//   static void write(std::string& out, const T& value);   // compact JSON text
// and may provide
//   static Value to_value(const T& value);                 // default: the written text, parsed

template <class T>
concept HasRecord = requires { json_record(Tag<T>{}); };
template <class T>
concept HasEnum = requires { json_enum(Tag<T>{}); };
template <class T>
concept HasVariant = requires { json_variant(Tag<T>{}); };

template <class C, class T>
Value codec_to_value(const T& v) {
  if constexpr (requires { C::to_value(v); }) {
    return C::to_value(v);
  } else {
    std::string text;
    C::write(text, v);
    auto parsed = parse(text, ParseOptions{.max_depth = 0});
    return parsed ? std::move(*parsed) : Value();
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one document: the value, then only whitespace ("trailing characters").
template <class T>
std::expected<T, Error> from_text(std::string_view text, const ReadOptions& options = {}) {
  TextReader reader(text, options);
  auto v = Codec<T>::read(reader);
  if (!v) return v;
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return v;
}

// Reads an in-memory value; failures carry no position.
template <class T>
std::expected<T, Error> from_value(const Value& value) {
  auto reader = value_reader(value);
  return Codec<T>::read(*reader);
}

// Compact text (records in declaration order).
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

template <class T>
Value to_value(const T& value) {
  return codec_to_value<Codec<T>>(value);
}

// ---------------------------------------------------------------------------------------------
// Codecs of the standard types.

namespace detail {

template <class T>
struct IsOptional : std::false_type {
  using inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

// Reads an integer of type I: out of range is "invalid value: integer `{}`, expected {name}";
// a number with a fraction or exponent is "invalid type: floating point `{}`, expected {name}".
template <class I>
std::expected<I, Error> read_integer(Reader& r, std::string_view name) {
  auto n = r.read_number(name);
  if (!n) return std::unexpected(n.error());
  switch (n->cls) {
    case NumberToken::Class::Unsigned:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n->u);
      return std::unexpected(r.fix(Error::invalid_value(n->unexpected(), name)));
    case NumberToken::Class::Signed:
      if constexpr (std::is_signed_v<I>) {
        if (n->i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n->i);
      }
      return std::unexpected(r.fix(Error::invalid_value(n->unexpected(), name)));
    case NumberToken::Class::Float: break;
  }
  return std::unexpected(r.fix(Error::invalid_type(n->unexpected(), name)));
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static std::expected<std::string, Error> read(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
  static std::expected<bool, Error> read(Reader& r) { return r.read_bool("a boolean"); }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value to_value(bool v) { return Value(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static std::expected<I, Error> read(Reader& r) { return detail::read_integer<I>(r, detail::integer_name<I>()); }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>) write_i64(out, v);
    else write_u64(out, v);
  }
  static Value to_value(I v) { return Value(v); }
};

// An unsigned integer named "usize" in messages ("invalid value: integer `-1`, expected usize").
struct UsizeCodec {
  static std::expected<std::size_t, Error> read(Reader& r) { return detail::read_integer<std::size_t>(r, "usize"); }
  static void write(std::string& out, std::size_t v) { write_u64(out, v); }
  static Value to_value(std::size_t v) { return Value(v); }
};

template <>
struct Codec<double> {
  static std::expected<double, Error> read(Reader& r) {
    auto n = r.read_number("f64");
    if (!n) return std::unexpected(n.error());
    switch (n->cls) {
      case NumberToken::Class::Unsigned: return static_cast<double>(n->u);
      case NumberToken::Class::Signed: return static_cast<double>(n->i);
      case NumberToken::Class::Float: break;
    }
    return n->f;
  }
  static void write(std::string& out, double v) { write_f64(out, v); }
  static Value to_value(double v) { return Value::from_f64(v); }
};

// A single-precision number: read from any JSON number, rounded to the nearest float; one that
// rounds beyond the float range fails with "invalid value: {number}, expected a finite f32"
// (it could only be written back as null). Written as the shortest decimal that reads back to
// the same float, laid out as numbers built from doubles are ("1.0", "0.1", "1e+20"); null when
// not finite.
template <>
struct Codec<float> {
  static std::expected<float, Error> read(Reader& r);
  static void write(std::string& out, float v);
  static Value to_value(float v);
};

template <>
struct Codec<Value> {
  static std::expected<Value, Error> read(Reader& r) { return r.read_value(); }
  static void write(std::string& out, const Value& v) { write_value(out, v); }
  static Value to_value(const Value& v) { return v; }
};

// An object of any content ("a map" in "invalid type" messages), members in key order; a key
// repeated in the input keeps its last value.
template <>
struct Codec<Object> {
  static std::expected<Object, Error> read(Reader& r) {
    auto kind = r.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return std::unexpected(r.invalid_type("a map"));
    auto value = r.read_value();
    if (!value) return std::unexpected(value.error());
    return std::move(*value->as_object());
  }
  static void write(std::string& out, const Object& v) { write_object(out, v); }
  static Value to_value(const Object& v) { return Value(v); }
};

// A value kept as its exact text (read from an in-memory value: its compact text), written back
// verbatim. Its nesting counts against the limit like any other value.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <>
struct Codec<RawJson> {
  static std::expected<RawJson, Error> read(Reader& r) {
    auto s = r.read_raw();
    if (!s) return std::unexpected(s.error());
    return RawJson{std::move(*s)};
  }
  static void write(std::string& out, const RawJson& v) { out += v.text; }
  static Value to_value(const RawJson& v) {
    auto parsed = parse(v.text, ParseOptions{.max_depth = 0});
    return parsed ? std::move(*parsed) : Value();
  }
};

// std::optional<T> with the codec C of its value: null reads as nothing; nothing is written
// as null (a record leaves an absent field out instead).
template <class T, class C = Codec<T>>
struct OptionalCodec {
  static std::expected<std::optional<T>, Error> read(Reader& r) {
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<T>();
    auto v = C::read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) C::write(out, *v);
    else out += "null";
  }
  static Value to_value(const std::optional<T>& v) { return v ? codec_to_value<C>(*v) : Value(); }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A list: a JSON array only ("a sequence").
template <class T, class C = Codec<T>>
struct VectorCodec {
  static std::expected<std::vector<T>, Error> read(Reader& r) {
    std::vector<T> out;
    auto st = r.read_seq("a sequence", [&](SeqAccess& seq) -> Status {
      while (true) {
        auto e = seq.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) return {};
        auto v = C::read(**e);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      }
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      C::write(out, v[i]);
    }
    out += ']';
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(codec_to_value<C>(item));
    return Value(std::move(a));
  }
};

// Byte strings (std::vector<std::uint8_t>) are arrays of decimal numbers 0 to 255 by default
// ("invalid value: integer `256`, expected u8"); see codecs.hpp for base64 and hex.
template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

// A fixed-length array: "an array of length {N}"; too few elements fail with "invalid length
// {n}, expected an array of length {N}", more with "trailing characters".
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string_view expecting() {
    static const std::string text = "an array of length " + std::to_string(N);
    return text;
  }
  static std::expected<std::array<T, N>, Error> read(Reader& r) {
    std::array<T, N> out{};
    auto st = r.read_seq(expecting(), [&](SeqAccess& seq) -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        auto e = seq.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) return std::unexpected(Error::invalid_length(i, expecting()));
        auto v = Codec<T>::read(**e);
        if (!v) return std::unexpected(v.error());
        out[i] = std::move(*v);
      }
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  static void write(std::string& out, const std::array<T, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
};

// A dictionary with text keys: a JSON object only ("a map"); a repeated key keeps its last
// value. Written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, Error> read(Reader& r) {
    std::map<std::string, T> out;
    auto st = r.read_map("a map", [&](MapAccess& map) -> Status {
      while (true) {
        auto k = map.next_key();
        if (!k) return std::unexpected(k.error());
        if (!*k) return {};
        std::string key(**k);
        auto vr = map.value();
        if (!vr) return std::unexpected(vr.error());
        auto v = Codec<T>::read(**vr);
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(std::move(key), std::move(*v));
      }
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, item);
    }
    out += '}';
  }
};

// A tuple: an array of exactly its elements, "a tuple of size {N}".
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::size_t N = sizeof...(Ts);
  static std::string_view expecting() {
    static const std::string text = "a tuple of size " + std::to_string(N);
    return text;
  }
  static std::expected<std::tuple<Ts...>, Error> read(Reader& r) {
    std::tuple<Ts...> out{};
    auto st = r.read_seq(expecting(), [&](SeqAccess& seq) -> Status {
      return read_elements(seq, out, std::index_sequence_for<Ts...>{});
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  static void write(std::string& out, const std::tuple<Ts...>& v) {
    out += '[';
    std::apply(
        [&](const auto&... items) {
          std::size_t i = 0;
          ((out += (i++ ? "," : ""), Codec<std::remove_cvref_t<decltype(items)>>::write(out, items)), ...);
        },
        v);
    out += ']';
  }

 private:
  template <std::size_t... Is>
  static Status read_elements(SeqAccess& seq, std::tuple<Ts...>& out, std::index_sequence<Is...>) {
    Status st;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> bool {
      auto e = seq.next();
      if (!e) {
        st = std::unexpected(e.error());
        return false;
      }
      if (!*e) {
        st = std::unexpected(Error::invalid_length(I, expecting()));
        return false;
      }
      auto v = Codec<std::tuple_element_t<I, std::tuple<Ts...>>>::read(**e);
      if (!v) {
        st = std::unexpected(v.error());
        return false;
      }
      std::get<I>(out) = std::move(*v);
      return true;
    };
    (one(std::integral_constant<std::size_t, Is>{}) && ...);
    return st;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::expected<std::pair<A, B>, Error> read(Reader& r) {
    auto t = Codec<std::tuple<A, B>>::read(r);
    if (!t) return std::unexpected(t.error());
    return std::pair<A, B>(std::move(std::get<0>(*t)), std::move(std::get<1>(*t)));
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out += '[';
    Codec<A>::write(out, v.first);
    out += ',';
    Codec<B>::write(out, v.second);
    out += ']';
  }
};

// ---------------------------------------------------------------------------------------------
// Record fields.

struct NoDefault {};
// The member's value-initialised default: empty text, empty list, false, 0.
struct EmptyDefault {};

template <class T, class M, class C, class D = NoDefault>
struct Field {
  using Record = T;
  using Member = M;
  static constexpr bool is_optional = detail::IsOptional<M>::value;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;
  // The codec of the whole member (an optional wraps the codec of its value).
  using MemberCodec = std::conditional_t<is_optional, OptionalCodec<typename detail::IsOptional<M>::inner, C>, C>;

  std::string_view name;
  M T::*member;
  D default_value{};
  bool required_in_array = false;
  bool null_when_absent = false;
  bool (*skipped_when)(const M&) = nullptr;

  // Left out, the field takes `value` (a value or a callable making one), or with no argument
  // the member's empty value.
  template <class V>
  constexpr Field<T, M, C, V> or_default(V value) const {
    return {name, member, value, required_in_array, null_when_absent, skipped_when};
  }
  constexpr Field<T, M, C, EmptyDefault> or_default() const {
    return {name, member, EmptyDefault{}, required_in_array, null_when_absent, skipped_when};
  }
  // Reads and writes the value (inside the optional, for an optional member) with codec C2.
  template <class C2>
  constexpr Field<T, M, C2, D> with() const {
    return {name, member, default_value, required_in_array, null_when_absent, skipped_when};
  }
  // An optional field that the array form must still hold (as null when absent).
  constexpr Field positional_required() const {
    Field f = *this;
    f.required_in_array = true;
    return f;
  }
  // An absent optional field is written as null instead of being left out.
  constexpr Field write_null() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  // The writers leave the field out when `skip(value)` holds (typically for the value that
  // or_default() gives back when the field is left out).
  constexpr Field skip_when(bool (*skip)(const M&)) const {
    Field f = *this;
    f.skipped_when = skip;
    return f;
  }

  // What a field left out of the object form holds; false when that is an error.
  bool apply_absent(T& record, bool in_array) const {
    if constexpr (has_default) {
      if constexpr (std::is_same_v<D, EmptyDefault>) {
        record.*member = M{};
      } else if constexpr (std::is_invocable_v<const D&>) {
        record.*member = default_value();
      } else {
        record.*member = M(default_value);
      }
      return true;
    } else if constexpr (is_optional) {
      if (in_array && required_in_array) return false;
      record.*member = std::nullopt;
      return true;
    } else {
      (void)record;
      (void)in_array;
      return false;
    }
  }

  // Whether the writers write the field.
  bool present(const T& record) const {
    if (skipped_when != nullptr && skipped_when(record.*member)) return false;
    if constexpr (is_optional) return (record.*member).has_value() || null_when_absent;
    else return true;
  }
};

template <class T, class M>
constexpr auto field(std::string_view name, M T::*member) {
  if constexpr (detail::IsOptional<M>::value) {
    return Field<T, M, Codec<typename detail::IsOptional<M>::inner>>{name, member};
  } else {
    return Field<T, M, Codec<M>>{name, member};
  }
}

template <class T, class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool deny_unknown = false;

  static constexpr std::size_t size = sizeof...(Fs);

  // Unknown keys fail with "unknown field `{}`, expected {}" instead of being skipped.
  constexpr RecordSpec deny_unknown_fields() const {
    RecordSpec r = *this;
    r.deny_unknown = true;
    return r;
  }
};

template <class T, class... Fs>
constexpr RecordSpec<T, Fs...> record(std::string_view name, Fs... fields) {
  return RecordSpec<T, Fs...>{name, std::tuple<Fs...>(fields...)};
}

namespace detail {

// The texts a record's messages use, built once per record type.
struct RecordNames {
  std::string expecting;      // "struct Grant" / "struct variant Scope::Cohort"
  std::string seq_expecting;  // "... with 4 elements"
  std::vector<std::string_view> fields;
};

template <class Spec>
RecordNames make_record_names(const Spec& spec, std::string_view prefix) {
  RecordNames n;
  n.expecting = std::string(prefix) + std::string(spec.name);
  n.seq_expecting = n.expecting + " with " + std::to_string(Spec::size) + (Spec::size == 1 ? " element" : " elements");
  std::apply([&](const auto&... f) { (n.fields.push_back(f.name), ...); }, spec.fields);
  return n;
}

template <class T, class Spec>
std::expected<T, Error> read_record(Reader& r, const Spec& spec, const RecordNames& names) {
  constexpr std::size_t N = Spec::size;
  T out{};
  std::bitset<N == 0 ? 1 : N> seen;

  // Reads field `i` (by runtime index) into `out`.
  auto read_field = [&](std::size_t i, Reader& vr) -> Status {
    Status st;
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          (void)((k++ == i ? (st = [&]() -> Status {
                   using F = std::remove_cvref_t<decltype(f)>;
                   auto v = F::MemberCodec::read(vr);
                   if (!v) return std::unexpected(v.error());
                   out.*(f.member) = std::move(*v);
                   return {};
                 }(),
                              true)
                           : false) ||
                 ...);
        },
        spec.fields);
    return st;
  };
  auto absent = [&](std::size_t i, bool in_array) -> bool {
    bool ok = false;
    std::size_t k = 0;
    std::apply([&](const auto&... f) { (void)((k++ == i ? (ok = f.apply_absent(out, in_array), true) : false) || ...); },
               spec.fields);
    return ok;
  };

  auto on_map = [&](MapAccess& map) -> Status {
    while (true) {
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < N && names.fields[i] != **key) ++i;
      if (i == N) {
        if (spec.deny_unknown) return std::unexpected(Error::unknown_field(**key, names.fields));
        auto vr = map.value();
        if (!vr) return std::unexpected(vr.error());
        if (auto s = (*vr)->skip(); !s) return s;
        continue;
      }
      if (seen[i]) return std::unexpected(Error::duplicate_field(names.fields[i]));
      seen[i] = true;
      auto vr = map.value();
      if (!vr) return std::unexpected(vr.error());
      if (auto s = read_field(i, **vr); !s) return s;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      if (!absent(i, false)) return std::unexpected(Error::missing_field(names.fields[i]));
    }
    return {};
  };
  auto on_seq = [&](SeqAccess& seq) -> Status {
    for (std::size_t i = 0; i < N; ++i) {
      auto e = seq.next();
      if (!e) return std::unexpected(e.error());
      if (*e) {
        if (auto s = read_field(i, **e); !s) return s;
      } else if (!absent(i, true)) {
        return std::unexpected(Error::invalid_length(i, names.seq_expecting));
      }
    }
    return {};
  };
  auto st = r.read_struct(names.expecting, on_map, on_seq);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Writes the fields of a record into an open object; `first` tracks the commas.
template <class T, class Spec>
void write_fields(std::string& out, const T& v, const Spec& spec, bool& first) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          if (!fld.present(v)) return;
          if (!first) out += ',';
          first = false;
          write_string(out, fld.name);
          out += ':';
          std::remove_cvref_t<decltype(fld)>::MemberCodec::write(out, v.*(fld.member));
        };
        (one(f), ...);
      },
      spec.fields);
}

template <class T, class Spec>
void fields_to_object(Object& o, const T& v, const Spec& spec) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          if (!fld.present(v)) return;
          using MC = typename std::remove_cvref_t<decltype(fld)>::MemberCodec;
          o.set(std::string(fld.name), codec_to_value<MC>(v.*(fld.member)));
        };
        (one(f), ...);
      },
      spec.fields);
}

template <class T>
struct RecordInfo {
  using SpecT = decltype(json_record(Tag<T>{}));
  SpecT spec;
  RecordNames names;

  static const RecordInfo& get() {
    static const RecordInfo info = [] {
      auto spec = json_record(Tag<T>{});
      return RecordInfo{spec, make_record_names(spec, "struct ")};
    }();
    return info;
  }
};

}  // namespace detail

template <class T>
struct RecordCodec {
  static std::expected<T, Error> read(Reader& r) {
    const auto& info = detail::RecordInfo<T>::get();
    return detail::read_record<T>(r, info.spec, info.names);
  }
  static void write(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    detail::write_fields(out, v, detail::RecordInfo<T>::get().spec, first);
    out += '}';
  }
  static Value to_value(const T& v) {
    Object o;
    detail::fields_to_object(o, v, detail::RecordInfo<T>::get().spec);
    return Value(std::move(o));
  }
};

// ---------------------------------------------------------------------------------------------
// Unit enumerations: written as their name; read from the name or from a one-member object
// {name: null}. Another name fails with "unknown variant `{}`, expected {the names}", unless
// the vocabulary is open: then it reads as the catch-all value (see Reader::read_open_name).
//
//   inline auto json_enum(dadur_base::json::Tag<Level>) {
//     return dadur_base::json::enumeration<Level>({{Level::Generic, "generic"}, {Level::Detailed, "detailed"}});
//   }
//   // Values 0..N-1 named in declaration order; any other name reads as Kind::Unknown.
//   inline auto json_enum(dadur_base::json::Tag<Kind>) {
//     return dadur_base::json::enumeration<Kind>(KIND_NAMES).open(Kind::Unknown);
//   }

template <class E, std::size_t N>
struct EnumSpec {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
  std::optional<E> catch_all;  // set for an open vocabulary

  // An open vocabulary: a name outside the list reads as `value` instead of failing.
  constexpr EnumSpec open(E value) const {
    EnumSpec s = *this;
    s.catch_all = value;
    return s;
  }

  std::string_view name_of(E e) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == e) return names[i];
    return {};
  }
};

template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(const std::pair<E, std::string_view> (&entries)[N]) {
  EnumSpec<E, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    spec.values[i] = entries[i].first;
    spec.names[i] = entries[i].second;
  }
  return spec;
}

// The enumeration whose values are 0 to N-1 in declaration order, named by `names`.
template <class E, std::size_t N>
constexpr EnumSpec<E, N> enumeration(const std::array<std::string_view, N>& names) {
  EnumSpec<E, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    spec.values[i] = static_cast<E>(i);
    spec.names[i] = names[i];
  }
  return spec;
}

template <class E>
struct EnumCodec {
  static const auto& spec() {
    static const auto s = json_enum(Tag<E>{});
    return s;
  }
  static std::expected<E, Error> read(Reader& r) {
    const auto& s = spec();
    if (s.catch_all) {
      auto index = r.read_open_name(s.names);
      if (!index) return std::unexpected(index.error());
      return *index ? s.values[**index] : *s.catch_all;
    }
    E out{};
    auto st = r.read_enum(s.names, [&](std::size_t i, Reader* content) -> Status {
      if (content) {
        if (auto u = content->read_unit("unit"); !u) return u;
      }
      out = s.values[i];
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
  }
  static void write(std::string& out, E v) { write_string(out, spec().name_of(v)); }
  static Value to_value(E v) { return Value(spec().name_of(v)); }
  // The name of a value, for messages and logs.
  static std::string_view name(E v) { return spec().name_of(v); }
};

// ---------------------------------------------------------------------------------------------
// Choices with data, over std::variant<A, B, ...>. Each alternative is one of:
// - a unit alternative: an empty type without a record (std::monostate, `struct Federation {};`);
// - a struct alternative: a type with a record; its messages say "struct variant {Enum}::{Name}";
// - a newtype alternative: any other type, read by its codec.
//
//   inline auto json_variant(dadur_base::json::Tag<GoalScope>) {
//     return dadur_base::json::internally_tagged<GoalScope>("GoalScope", "kind",
//                                                          {"single_declarer", "cohort", "federation"});
//   }
//
// Forms:
// - internally tagged: an object holding the tag member beside the alternative's fields, or an
//   array [tag, fields...]; "internally tagged enum {Enum}" for other kinds; no tag is "missing
//   field `{tag}`", two are "duplicate field `{tag}`"; the tag is read as a "variant
//   identifier". Written with the tag first.
// - adjacently tagged: {tag: name, content: data} in any order, or [name, data]; "adjacently
//   tagged enum {Enum}"; a unit alternative needs no content (or null).
// - externally tagged: "name" for a unit alternative, {name: data} otherwise.
// - untagged: each alternative is tried in order on the value; none fits: "data did not match
//   any variant of untagged enum {Enum}".

enum class VariantStyle { Internal, Adjacent, External, Untagged };

template <class V, std::size_t N>
struct VariantSpec {
  VariantStyle style;
  std::string_view enum_name;
  std::string_view tag;
  std::string_view content;
  std::array<std::string_view, N> wire_names;
};

template <class V, std::size_t N>
constexpr VariantSpec<V, N> internally_tagged(std::string_view enum_name, std::string_view tag,
                                              const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  VariantSpec<V, N> s{VariantStyle::Internal, enum_name, tag, {}, {}};
  for (std::size_t i = 0; i < N; ++i) s.wire_names[i] = names[i];
  return s;
}

template <class V, std::size_t N>
constexpr VariantSpec<V, N> adjacently_tagged(std::string_view enum_name, std::string_view tag, std::string_view content,
                                              const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  VariantSpec<V, N> s{VariantStyle::Adjacent, enum_name, tag, content, {}};
  for (std::size_t i = 0; i < N; ++i) s.wire_names[i] = names[i];
  return s;
}

template <class V, std::size_t N>
constexpr VariantSpec<V, N> externally_tagged(std::string_view enum_name, const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  VariantSpec<V, N> s{VariantStyle::External, enum_name, {}, {}, {}};
  for (std::size_t i = 0; i < N; ++i) s.wire_names[i] = names[i];
  return s;
}

template <class V>
constexpr VariantSpec<V, std::variant_size_v<V>> untagged(std::string_view enum_name) {
  return VariantSpec<V, std::variant_size_v<V>>{VariantStyle::Untagged, enum_name, {}, {}, {}};
}

namespace detail {

template <class A>
constexpr bool is_unit_alternative = std::is_empty_v<A> && !HasRecord<A>;
template <class A>
constexpr bool is_struct_alternative = HasRecord<A>;

template <class V>
struct VariantInfo {
  static constexpr std::size_t N = std::variant_size_v<V>;
  using SpecT = decltype(json_variant(Tag<V>{}));
  SpecT spec;
  std::string expecting;                     // "internally tagged enum X", ...
  std::array<std::string, N> unit_expecting;  // "unit variant X::Name"
  std::array<RecordNames, N> struct_names;    // for struct alternatives

  static const VariantInfo& get() {
    static const VariantInfo info = [] {
      VariantInfo i{json_variant(Tag<V>{}), {}, {}, {}};
      switch (i.spec.style) {
        case VariantStyle::Internal: i.expecting = "internally tagged enum " + std::string(i.spec.enum_name); break;
        case VariantStyle::Adjacent: i.expecting = "adjacently tagged enum " + std::string(i.spec.enum_name); break;
        default: i.expecting = std::string(i.spec.enum_name); break;
      }
      i.fill(std::make_index_sequence<N>{});
      return i;
    }();
    return info;
  }

  template <std::size_t... Is>
  void fill(std::index_sequence<Is...>) {
    (fill_one<Is>(), ...);
  }
  template <std::size_t I>
  void fill_one() {
    using A = std::variant_alternative_t<I, V>;
    std::string prefix = std::string(spec.enum_name) + "::";
    if constexpr (is_struct_alternative<A>) {
      const auto& rspec = RecordInfo<A>::get().spec;
      struct_names[I] = make_record_names(rspec, "struct variant " + prefix);
      unit_expecting[I] = "unit variant " + prefix + std::string(rspec.name);
    } else {
      unit_expecting[I] = "unit variant " + prefix + std::string(spec.wire_names[I]);
    }
  }

  // Reads the content of alternative `I` from `r` (nullptr: there is none).
  template <std::size_t I>
  std::expected<V, Error> read_content(Reader* r) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (is_unit_alternative<A>) {
      if (r) {
        if (auto u = r->read_unit(spec.style == VariantStyle::Adjacent ? std::string_view(unit_expecting[I]) : "unit"); !u)
          return std::unexpected(u.error());
      }
      return V(std::in_place_index<I>);
    } else if constexpr (is_struct_alternative<A>) {
      if (!r) return std::unexpected(Error::invalid_type(Unexpected::unit_variant(), "struct variant"));
      auto v = read_record<A>(*r, RecordInfo<A>::get().spec, struct_names[I]);
      if (!v) return std::unexpected(v.error());
      return V(std::in_place_index<I>, std::move(*v));
    } else {
      if (!r) return std::unexpected(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      auto v = Codec<A>::read(*r);
      if (!v) return std::unexpected(v.error());
      return V(std::in_place_index<I>, std::move(*v));
    }
  }

  std::expected<V, Error> read_index(std::size_t index, Reader* r) const {
    return dispatch(index, r, std::make_index_sequence<N>{});
  }
  template <std::size_t... Is>
  std::expected<V, Error> dispatch(std::size_t index, Reader* r, std::index_sequence<Is...>) const {
    std::expected<V, Error> out = std::unexpected(Error::custom("no such variant"));
    (void)((index == Is ? (out = read_content<Is>(r), true) : false) || ...);
    return out;
  }

  // Content of an internally tagged alternative taken from the buffered rest.
  template <std::size_t I>
  std::expected<V, Error> read_internal(const Buffered& rest) const {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (is_unit_alternative<A>) {
      auto reader = rest.reader();
      // Any members are ignored; array elements are not.
      auto st = reader->read_struct(
          unit_expecting[I], [](MapAccess& m) -> Status {
            while (true) {
              auto k = m.next_key();
              if (!k) return std::unexpected(k.error());
              if (!*k) return {};
              auto vr = m.value();
              if (!vr) return std::unexpected(vr.error());
              if (auto s = (*vr)->skip(); !s) return s;
            }
          },
          [](SeqAccess&) -> Status { return {}; });
      if (!st) return std::unexpected(st.error());
      return V(std::in_place_index<I>);
    } else {
      auto reader = rest.reader();
      return read_content<I>(reader.get());
    }
  }
  template <std::size_t... Is>
  std::expected<V, Error> dispatch_internal(std::size_t index, const Buffered& rest, std::index_sequence<Is...>) const {
    std::expected<V, Error> out = std::unexpected(Error::custom("no such variant"));
    (void)((index == Is ? (out = read_internal<Is>(rest), true) : false) || ...);
    return out;
  }

  template <std::size_t... Is>
  std::expected<V, Error> read_untagged(const Buffered& b, std::index_sequence<Is...>) const {
    std::optional<V> found;
    auto attempt = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> bool {
      using A = std::variant_alternative_t<I, V>;
      auto reader = b.reader();
      if constexpr (is_unit_alternative<A>) {
        if (reader->read_unit("unit")) found.emplace(std::in_place_index<I>);
      } else if constexpr (is_struct_alternative<A>) {
        if (auto v = read_record<A>(*reader, RecordInfo<A>::get().spec, struct_names[I]))
          found.emplace(std::in_place_index<I>, std::move(*v));
      } else {
        if (auto v = Codec<A>::read(*reader)) found.emplace(std::in_place_index<I>, std::move(*v));
      }
      return found.has_value();
    };
    (attempt(std::integral_constant<std::size_t, Is>{}) || ...);
    if (!found)
      return std::unexpected(
          Error::custom("data did not match any variant of untagged enum " + std::string(spec.enum_name)));
    return std::move(*found);
  }
};

}  // namespace detail

template <class V>
struct VariantCodec {
  using Info = detail::VariantInfo<V>;
  static constexpr std::size_t N = Info::N;

  static std::expected<V, Error> read(Reader& r) {
    const Info& info = Info::get();
    const auto& spec = info.spec;
    switch (spec.style) {
      case VariantStyle::External: {
        std::optional<V> out;
        auto st = r.read_enum(spec.wire_names, [&](std::size_t i, Reader* content) -> Status {
          auto v = info.read_index(i, content);
          if (!v) return std::unexpected(v.error());
          out.emplace(std::move(*v));
          return {};
        });
        if (!st) return std::unexpected(st.error());
        return std::move(*out);
      }
      case VariantStyle::Internal: return read_internal(r, info);
      case VariantStyle::Adjacent: return read_adjacent(r, info);
      case VariantStyle::Untagged: {
        auto b = r.buffer();
        if (!b) return std::unexpected(b.error());
        return info.read_untagged(*b, std::make_index_sequence<N>{});
      }
    }
    return std::unexpected(Error::custom("unknown variant style"));
  }

  static void write(std::string& out, const V& v) {
    const Info& info = Info::get();
    const auto& spec = info.spec;
    std::visit(
        [&]<class A>(const A& alt) {
          const std::string_view name = spec.wire_names[v.index()];
          switch (spec.style) {
            case VariantStyle::Internal:
              out += '{';
              write_string(out, spec.tag);
              out += ':';
              write_string(out, name);
              if constexpr (detail::is_struct_alternative<A>) {
                bool first = false;
                detail::write_fields(out, alt, detail::RecordInfo<A>::get().spec, first);
              } else if constexpr (!detail::is_unit_alternative<A>) {
                // The members of the alternative's object follow the tag.
                std::string inner;
                Codec<A>::write(inner, alt);
                if (inner.size() > 2 && inner.front() == '{') out += "," + inner.substr(1, inner.size() - 2);
              }
              out += '}';
              return;
            case VariantStyle::Adjacent:
              out += '{';
              write_string(out, spec.tag);
              out += ':';
              write_string(out, name);
              if constexpr (!detail::is_unit_alternative<A>) {
                out += ',';
                write_string(out, spec.content);
                out += ':';
                Codec<A>::write(out, alt);
              }
              out += '}';
              return;
            case VariantStyle::External:
              if constexpr (detail::is_unit_alternative<A>) {
                write_string(out, name);
              } else {
                out += '{';
                write_string(out, name);
                out += ':';
                Codec<A>::write(out, alt);
                out += '}';
              }
              return;
            case VariantStyle::Untagged:
              if constexpr (detail::is_unit_alternative<A>) {
                out += "null";
              } else {
                Codec<A>::write(out, alt);
              }
              return;
          }
        },
        v);
  }

 private:
  // The value of the tag member: a variant name, given once.
  static Status read_tag(MapAccess& map, const typename Info::SpecT& spec, std::optional<std::size_t>& index) {
    if (index) return std::unexpected(Error::duplicate_field(spec.tag));
    auto vr = map.value();
    if (!vr) return std::unexpected(vr.error());
    auto i = (*vr)->read_variant_name(spec.wire_names);
    if (!i) return std::unexpected(i.error());
    index = *i;
    return {};
  }

  static std::expected<V, Error> read_internal(Reader& r, const Info& info) {
    const auto& spec = info.spec;
    std::optional<std::size_t> index;
    std::optional<Buffered> rest;
    auto on_map = [&](MapAccess& map) -> Status {
      std::vector<std::pair<std::string, Buffered>> members;
      while (true) {
        auto key = map.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == spec.tag) {
          if (auto s = read_tag(map, spec, index); !s) return s;
          continue;
        }
        std::string k(**key);
        auto vr = map.value();
        if (!vr) return std::unexpected(vr.error());
        auto b = (*vr)->buffer();
        if (!b) return std::unexpected(b.error());
        members.emplace_back(std::move(k), std::move(*b));
      }
      if (!index) return std::unexpected(Error::missing_field(spec.tag));
      rest.emplace(Buffered::map(std::move(members)));
      return {};
    };
    auto on_seq = [&](SeqAccess& seq) -> Status {
      auto first = seq.next();
      if (!first) return std::unexpected(first.error());
      if (!*first) return std::unexpected(Error::missing_field(spec.tag));
      auto i = (*first)->read_variant_name(spec.wire_names);
      if (!i) return std::unexpected(i.error());
      index = *i;
      std::vector<Buffered> items;
      while (true) {
        auto e = seq.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) break;
        auto b = (*e)->buffer();
        if (!b) return std::unexpected(b.error());
        items.push_back(std::move(*b));
      }
      rest.emplace(Buffered::sequence(std::move(items)));
      return {};
    };
    auto st = r.read_struct(info.expecting, on_map, on_seq);
    if (!st) return std::unexpected(st.error());
    return info.dispatch_internal(*index, *rest, std::make_index_sequence<N>{});
  }

  static std::expected<V, Error> read_adjacent(Reader& r, const Info& info) {
    const auto& spec = info.spec;
    std::optional<V> out;
    auto on_map = [&](MapAccess& map) -> Status {
      std::optional<std::size_t> index;
      std::optional<Buffered> kept;
      bool content_read = false;
      while (true) {
        auto key = map.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == spec.tag) {
          if (auto s = read_tag(map, spec, index); !s) return s;
          if (kept) {
            auto kr = kept->reader();
            auto v = info.read_index(*index, kr.get());
            if (!v) return std::unexpected(v.error());
            out.emplace(std::move(*v));
            content_read = true;
          }
        } else if (**key == spec.content) {
          if (content_read || kept) return std::unexpected(Error::duplicate_field(spec.content));
          auto vr = map.value();
          if (!vr) return std::unexpected(vr.error());
          if (index) {
            auto v = info.read_index(*index, *vr);
            if (!v) return std::unexpected(v.error());
            out.emplace(std::move(*v));
            content_read = true;
          } else {
            auto b = (*vr)->buffer();
            if (!b) return std::unexpected(b.error());
            kept.emplace(std::move(*b));
          }
        } else {
          auto vr = map.value();
          if (!vr) return std::unexpected(vr.error());
          if (auto s = (*vr)->skip(); !s) return s;
        }
      }
      if (!index) return std::unexpected(Error::missing_field(spec.tag));
      if (!content_read) {
        // No content: fine for a unit alternative only.
        auto v = info.read_index(*index, nullptr);
        if (!v) return std::unexpected(Error::missing_field(spec.content));
        out.emplace(std::move(*v));
      }
      return {};
    };
    auto on_seq = [&](SeqAccess& seq) -> Status {
      auto first = seq.next();
      if (!first) return std::unexpected(first.error());
      if (!*first) return std::unexpected(Error::invalid_length(0, info.expecting));
      auto i = (*first)->read_variant_name(spec.wire_names);
      if (!i) return std::unexpected(i.error());
      auto second = seq.next();
      if (!second) return std::unexpected(second.error());
      if (!*second) return std::unexpected(Error::invalid_length(1, info.expecting));
      auto v = info.read_index(*i, *second);
      if (!v) return std::unexpected(v.error());
      out.emplace(std::move(*v));
      return {};
    };
    auto st = r.read_struct(info.expecting, on_map, on_seq);
    if (!st) return std::unexpected(st.error());
    return std::move(*out);
  }
};

template <class T>
  requires HasRecord<T>
struct Codec<T> : RecordCodec<T> {};

template <class E>
  requires HasEnum<E>
struct Codec<E> : EnumCodec<E> {};

template <class V>
  requires HasVariant<V>
struct Codec<V> : VariantCodec<V> {};

}  // namespace dadur_base::json

// Define a codec declared with DADUR_JSON_DECLARE_CODEC (fwd.hpp) from the type's hook
// (json_record, json_enum or json_variant), in the source file that declares the hook. Use at
// global scope.
#define DADUR_JSON_DEFINE_CODEC_(T, Impl)                                                                  \
  std::expected<T, ::dadur_base::json::Error> dadur_base::json::Codec<T, void>::read(Reader& r) {         \
    return ::dadur_base::json::Impl<T>::read(r);                                                           \
  }                                                                                                        \
  void dadur_base::json::Codec<T, void>::write(std::string& out, const T& value) {                        \
    ::dadur_base::json::Impl<T>::write(out, value);                                                        \
  }                                                                                                        \
  ::dadur_base::json::Value dadur_base::json::Codec<T, void>::to_value(const T& value) {                  \
    return ::dadur_base::json::codec_to_value<::dadur_base::json::Impl<T>>(value);                        \
  }
#define DADUR_JSON_DEFINE_RECORD_CODEC(T) DADUR_JSON_DEFINE_CODEC_(T, RecordCodec)
#define DADUR_JSON_DEFINE_ENUM_CODEC(T) DADUR_JSON_DEFINE_CODEC_(T, EnumCodec)
#define DADUR_JSON_DEFINE_VARIANT_CODEC(T) DADUR_JSON_DEFINE_CODEC_(T, VariantCodec)
