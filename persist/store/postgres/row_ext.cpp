#include "persist/store/postgres/row_ext.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "base/src/ascii.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/utf8.hpp"

namespace dadur_persist::store::postgres {

namespace {

constexpr std::int64_t POSTGRES_EPOCH_UNIX_SECONDS = 946'684'800;  // 2000-01-01T00:00:00Z

std::string_view builtin_type_name(unsigned type) {
  switch (type) {
    case oid::BOOL: return "bool";
    case oid::BYTEA: return "bytea";
    case oid::NAME: return "name";
    case oid::INT8: return "int8";
    case oid::INT2: return "int2";
    case oid::INT4: return "int4";
    case oid::TEXT: return "text";
    case 26: return "oid";
    case oid::JSON: return "json";
    case oid::FLOAT4: return "float4";
    case oid::FLOAT8: return "float8";
    case oid::UNKNOWN: return "unknown";
    case oid::NAME_ARRAY: return "_name";
    case oid::INT2_ARRAY: return "_int2";
    case oid::INT4_ARRAY: return "_int4";
    case oid::TEXT_ARRAY: return "_text";
    case oid::BPCHAR_ARRAY: return "_bpchar";
    case oid::VARCHAR_ARRAY: return "_varchar";
    case oid::INT8_ARRAY: return "_int8";
    case oid::BPCHAR: return "bpchar";
    case oid::VARCHAR: return "varchar";
    case 1082: return "date";
    case 1083: return "time";
    case oid::TIMESTAMP: return "timestamp";
    case oid::TIMESTAMPTZ: return "timestamptz";
    case 1700: return "numeric";
    case oid::UUID: return "uuid";
    case oid::JSONB: return "jsonb";
    default: return {};
  }
}

struct ColumnType {
  unsigned oid;
  std::string_view name;  // the type's name ("int4", "citext", ...)
};

ColumnType type_of(const Rows& result, int column) {
  const unsigned type = result.column_type(column);
  std::string_view name = builtin_type_name(type);
  if (name.empty()) name = result.column_type_name(column);
  return ColumnType{type, name};
}

std::string display_type(const ColumnType& t) {
  return t.name.empty() ? fmt::format("oid {}", t.oid) : std::string(t.name);
}

// Extension text types whose binary form is a version byte (1) followed by the text.
bool versioned_text_type(std::string_view name) { return name == "ltree" || name == "lquery" || name == "ltxtquery"; }

bool text_type(const ColumnType& t) {
  switch (t.oid) {
    case oid::TEXT:
    case oid::VARCHAR:
    case oid::BPCHAR:
    case oid::NAME:
    case oid::UNKNOWN:
      return true;
    default:
      return t.oid >= oid::FIRST_NORMAL_OBJECT_ID && (t.name == "citext" || versioned_text_type(t.name));
  }
}

template <typename U>
U load_be(std::string_view raw) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | static_cast<unsigned char>(raw[i]));
  return v;
}

std::expected<void, std::string> expect_length(std::string_view raw, std::size_t n) {
  if (raw.size() != n) return std::unexpected(fmt::format("invalid buffer size: expected {} bytes, got {}", n, raw.size()));
  return {};
}

std::expected<std::string, std::string> decode_text(std::string_view raw, std::string_view type_name) {
  if (versioned_text_type(type_name)) {
    if (raw.empty() || raw[0] != 1) return std::unexpected(fmt::format("unsupported {} version", type_name));
    raw.remove_prefix(1);
  }
  if (auto bad = dadur_base::utf8::first_invalid(raw)) {
    return std::unexpected(fmt::format("invalid utf-8 sequence at byte offset {}", *bad));
  }
  return std::string(raw);
}

// What each value kind accepts and how it decodes the binary form.
template <typename T>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr std::string_view name = "text";
  static bool accepts(const ColumnType& t) { return text_type(t); }
  static std::expected<std::string, std::string> decode(std::string_view raw, const ColumnType& t) {
    return decode_text(raw, t.name);
  }
};

template <typename I, unsigned Oid, const char* Name>
struct IntegerKind {
  static constexpr std::string_view name = Name;
  static bool accepts(const ColumnType& t) { return t.oid == Oid; }
  static std::expected<I, std::string> decode(std::string_view raw, const ColumnType&) {
    if (auto ok = expect_length(raw, sizeof(I)); !ok) return std::unexpected(ok.error());
    return static_cast<I>(load_be<std::make_unsigned_t<I>>(raw));
  }
};

constexpr char INT64_NAME[] = "64-bit signed integer";
constexpr char INT32_NAME[] = "32-bit signed integer";
constexpr char INT16_NAME[] = "16-bit signed integer";
template <>
struct Kind<std::int64_t> : IntegerKind<std::int64_t, oid::INT8, INT64_NAME> {};
template <>
struct Kind<std::int32_t> : IntegerKind<std::int32_t, oid::INT4, INT32_NAME> {};
template <>
struct Kind<std::int16_t> : IntegerKind<std::int16_t, oid::INT2, INT16_NAME> {};

template <>
struct Kind<bool> {
  static constexpr std::string_view name = "boolean";
  static bool accepts(const ColumnType& t) { return t.oid == oid::BOOL; }
  static std::expected<bool, std::string> decode(std::string_view raw, const ColumnType&) {
    if (auto ok = expect_length(raw, 1); !ok) return std::unexpected(ok.error());
    return raw[0] != 0;
  }
};

template <>
struct Kind<double> {
  static constexpr std::string_view name = "64-bit float";
  static bool accepts(const ColumnType& t) { return t.oid == oid::FLOAT8; }
  static std::expected<double, std::string> decode(std::string_view raw, const ColumnType&) {
    if (auto ok = expect_length(raw, 8); !ok) return std::unexpected(ok.error());
    return std::bit_cast<double>(load_be<std::uint64_t>(raw));
  }
};

template <>
struct Kind<dadur_base::rfc3339::Instant> {
  static constexpr std::string_view name = "UTC date-time";
  static bool accepts(const ColumnType& t) { return t.oid == oid::TIMESTAMPTZ; }
  static std::expected<dadur_base::rfc3339::Instant, std::string> decode(std::string_view raw, const ColumnType&) {
    if (auto ok = expect_length(raw, 8); !ok) return std::unexpected(ok.error());
    const auto micros = static_cast<std::int64_t>(load_be<std::uint64_t>(raw));
    if (micros == std::numeric_limits<std::int64_t>::max() || micros == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(std::string("value too large to decode"));
    }
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
      rest += 1'000'000;
      seconds -= 1;
    }
    return dadur_base::rfc3339::Instant{seconds + POSTGRES_EPOCH_UNIX_SECONDS, static_cast<std::uint32_t>(rest * 1000)};
  }
};

template <>
struct Kind<dadur_base::Bytes> {
  static constexpr std::string_view name = "byte string";
  static bool accepts(const ColumnType& t) { return t.oid == oid::BYTEA; }
  static std::expected<dadur_base::Bytes, std::string> decode(std::string_view raw, const ColumnType&) {
    return dadur_base::to_bytes(raw);
  }
};

template <>
struct Kind<Uuid> {
  static constexpr std::string_view name = "UUID";
  static bool accepts(const ColumnType& t) { return t.oid == oid::UUID; }
  static std::expected<Uuid, std::string> decode(std::string_view raw, const ColumnType&) {
    if (auto ok = expect_length(raw, 16); !ok) return std::unexpected(ok.error());
    Uuid u;
    std::copy(raw.begin(), raw.end(), u.bytes.begin());
    return u;
  }
};

template <>
struct Kind<dadur_base::json::Value> {
  static constexpr std::string_view name = "JSON value";
  static bool accepts(const ColumnType& t) { return t.oid == oid::JSON || t.oid == oid::JSONB; }
  static std::expected<dadur_base::json::Value, std::string> decode(std::string_view raw, const ColumnType& t) {
    if (t.oid == oid::JSONB) {
      if (raw.empty() || raw[0] != 1) return std::unexpected(std::string("unsupported JSONB encoding version"));
      raw.remove_prefix(1);
    }
    auto value = dadur_base::json::parse(raw);
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
  }
};

template <>
struct Kind<std::vector<std::string>> {
  static constexpr std::string_view name = "list of texts";
  // The element type of an array type ("_text" holds "text").
  static std::optional<ColumnType> element_of(const ColumnType& t) {
    switch (t.oid) {
      case oid::TEXT_ARRAY: return ColumnType{oid::TEXT, "text"};
      case oid::VARCHAR_ARRAY: return ColumnType{oid::VARCHAR, "varchar"};
      case oid::BPCHAR_ARRAY: return ColumnType{oid::BPCHAR, "bpchar"};
      case oid::NAME_ARRAY: return ColumnType{oid::NAME, "name"};
      default: break;
    }
    if (t.oid >= oid::FIRST_NORMAL_OBJECT_ID && t.name.starts_with("_")) {
      ColumnType element{oid::FIRST_NORMAL_OBJECT_ID, t.name.substr(1)};
      if (text_type(element)) return element;
    }
    return std::nullopt;
  }
  static bool accepts(const ColumnType& t) { return element_of(t).has_value(); }
  static std::expected<std::vector<std::string>, std::string> decode(std::string_view raw, const ColumnType& t) {
    const ColumnType element = *element_of(t);
    auto take = [&](std::size_t n) -> std::optional<std::string_view> {
      if (raw.size() < n) return std::nullopt;
      auto head = raw.substr(0, n);
      raw.remove_prefix(n);
      return head;
    };
    auto header = take(12);
    if (!header) return std::unexpected(std::string("invalid array header"));
    const auto ndim = static_cast<std::int32_t>(load_be<std::uint32_t>(header->substr(0, 4)));
    std::vector<std::string> out;
    if (ndim == 0) return out;
    if (ndim != 1) return std::unexpected(std::string("array contains too many dimensions"));
    auto dim = take(8);
    if (!dim) return std::unexpected(std::string("invalid array header"));
    const auto count = static_cast<std::int32_t>(load_be<std::uint32_t>(dim->substr(0, 4)));
    for (std::int32_t i = 0; i < count; ++i) {
      auto len_bytes = take(4);
      if (!len_bytes) return std::unexpected(std::string("invalid array element"));
      const auto len = static_cast<std::int32_t>(load_be<std::uint32_t>(*len_bytes));
      if (len < 0) return std::unexpected(std::string("a Postgres value was `NULL`"));
      auto bytes = take(static_cast<std::size_t>(len));
      if (!bytes) return std::unexpected(std::string("invalid array element"));
      auto text = decode_text(*bytes, element.name);
      if (!text) return std::unexpected(std::move(text.error()));
      out.push_back(std::move(*text));
    }
    return out;
  }
};

template <typename T>
struct Plain {
  using Kind = postgres::Kind<T>;
  static constexpr bool optional = false;
};
template <typename T>
struct Plain<std::optional<T>> {
  using Kind = postgres::Kind<T>;
  static constexpr bool optional = true;
};

}  // namespace

std::string Column::label() const {
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, int>) {
          return std::to_string(r);
        } else {
          return std::string(r);
        }
      },
      ref_);
}

std::optional<int> Column::find(const Rows& result) const {
  const int n = result.column_count();
  if (const int* position = std::get_if<int>(&ref_)) {
    if (*position >= 0 && *position < n) return *position;
    return std::nullopt;
  }
  const std::string_view name = std::get<std::string_view>(ref_);
  for (int i = 0; i < n; ++i) {
    if (result.column_name(i) == name) return i;
  }
  for (int i = 0; i < n; ++i) {
    if (dadur_base::equals_ignoring_ascii_case(result.column_name(i), name)) return i;
  }
  return std::nullopt;
}

template <typename T>
std::expected<T, std::string> read_column(const Row& row, const Column& column) {
  using K = typename Plain<T>::Kind;
  const std::string label = column.label();
  const Rows& result = row.result();
  const auto position = column.find(result);
  if (!position) return std::unexpected(fmt::format("decode column {}: invalid column `{}`", label, label));
  auto fail = [&](std::string_view cause) {
    return std::unexpected(fmt::format("decode column {}: error deserializing column {}: {}", label, *position, cause));
  };
  const ColumnType type = type_of(result, *position);
  if (!K::accepts(type)) {
    return fail(fmt::format("cannot read a column of type {} as {}", display_type(type), K::name));
  }
  if (result.is_null(row.index(), *position)) {
    if constexpr (Plain<T>::optional) {
      return T{};
    } else {
      return fail("a Postgres value was `NULL`");
    }
  }
  auto value = K::decode(result.value(row.index(), *position), type);
  if (!value) return fail(value.error());
  return T(std::move(*value));
}

#define DADUR_PG_DEFINE_COLUMN_KIND(T)                                                            \
  template std::expected<T, std::string> read_column<T>(const Row&, const Column&);              \
  template std::expected<std::optional<T>, std::string> read_column<std::optional<T>>(const Row&, const Column&);
DADUR_PG_COLUMN_KINDS(DADUR_PG_DEFINE_COLUMN_KIND)
#undef DADUR_PG_DEFINE_COLUMN_KIND

}  // namespace dadur_persist::store::postgres
