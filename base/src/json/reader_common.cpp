// Parts shared by the text and tree readers.
#include <charconv>

#include "base/src/json/content.hpp"
#include "base/src/json/number_text.hpp"
#include "base/src/json/write.hpp"

namespace dadur_base::json {

Unexpected NumberToken::unexpected() const {
  switch (cls) {
    case Class::Unsigned: return Unexpected::unsigned_integer(u);
    case Class::Signed: return Unexpected::signed_integer(i);
    case Class::Float: break;
  }
  return Unexpected::floating(f);
}

std::expected<std::size_t, Error> Reader::read_variant_name(std::span<const std::string_view> variants) {
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == *name) return i;
  return std::unexpected(fix(Error::unknown_variant(*name, variants)));
}

std::expected<std::optional<std::size_t>, Error> Reader::read_open_name(std::span<const std::string_view> names) {
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::String) {
    auto name = read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    return index_of(*name);
  }
  if (*kind == Kind::Object) {
    constexpr std::string_view single = "map with a single key";
    std::optional<std::size_t> index;
    auto st = read_map(single, [&](MapAccess& map) -> Status {
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return std::unexpected(Error::invalid_value(Unexpected::map(), single));
      index = index_of(**key);
      auto value = map.value();
      if (!value) return std::unexpected(value.error());
      if (auto unit = (*value)->read_unit("unit"); !unit) return unit;
      auto more = map.next_key();
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(Error::invalid_value(Unexpected::map(), single));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return index;
  }
  // Any other kind: read_enum refuses it in the reader's own way.
  auto refused = read_enum(names, [](std::size_t, Reader*) -> Status { return {}; });
  if (!refused) return std::unexpected(refused.error());
  return std::unexpected(invalid_type("string or map"));
}

Unexpected describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return Unexpected::null();
    case Kind::Bool: return Unexpected::boolean(*value.as_bool());
    case Kind::Number: {
      auto n = detail::classify_number(value.as_number()->text());
      return n ? n->unexpected() : Unexpected::other("number");
    }
    case Kind::String: return Unexpected::string(*value.as_string());
    case Kind::Array: return Unexpected::sequence();
    case Kind::Object: return Unexpected::map();
  }
  return Unexpected::other("value");
}

Buffered::Buffered() : content_(std::make_unique<Content>()) {}
Buffered::Buffered(std::unique_ptr<Content> content) : content_(std::move(content)) {}
Buffered::Buffered(Buffered&&) noexcept = default;
Buffered& Buffered::operator=(Buffered&&) noexcept = default;
Buffered::~Buffered() = default;

Buffered Buffered::sequence(std::vector<Buffered> items) {
  auto c = std::make_unique<Content>();
  c->kind = Kind::Array;
  c->items.reserve(items.size());
  for (auto& b : items) c->items.push_back(std::move(*b.content_));
  return Buffered(std::move(c));
}

Buffered Buffered::map(std::vector<std::pair<std::string, Buffered>> members) {
  auto c = std::make_unique<Content>();
  c->kind = Kind::Object;
  c->members.reserve(members.size());
  for (auto& [k, b] : members) c->members.push_back(ContentMember{std::move(k), std::move(*b.content_)});
  return Buffered(std::move(c));
}

namespace detail {

std::optional<NumberToken> classify_number(std::string_view text) {
  NumberToken t;
  bool integer = text.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    bool negative = text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      if (!negative) {
        t.cls = NumberToken::Class::Unsigned;
        t.u = magnitude;
        return t;
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        t.cls = NumberToken::Class::Signed;
        t.i = static_cast<std::int64_t>(0 - magnitude);
        return t;
      }
    }
  }
  auto f = read_f64(text);
  if (f.status == F64Status::Overflow) return std::nullopt;
  t.cls = NumberToken::Class::Float;
  t.f = f.value;
  return t;
}

void write_content(std::string& out, const Buffered::Content& c) {
  switch (c.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += c.boolean ? "true" : "false"; return;
    case Kind::Number: out += c.text; return;
    case Kind::String: write_string(out, c.text); return;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < c.items.size(); ++i) {
        if (i) out += ',';
        write_content(out, c.items[i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < c.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, c.members[i].key);
        out += ':';
        write_content(out, c.members[i].value);
      }
      out += '}';
      return;
  }
}

Value content_to_value(const Buffered::Content& c) {
  switch (c.kind) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(c.boolean);
    case Kind::Number: return Value(*Number::from_text(c.text));
    case Kind::String: return Value(c.text);
    case Kind::Array: {
      Array a;
      a.reserve(c.items.size());
      for (const auto& item : c.items) a.push_back(content_to_value(item));
      return Value(std::move(a));
    }
    case Kind::Object: {
      std::vector<Member> members;
      members.reserve(c.members.size());
      for (const auto& m : c.members) members.push_back(Member{m.key, content_to_value(m.value)});
      return Value(Object::from_unsorted(std::move(members)));
    }
  }
  return Value();
}

Buffered::Content value_to_content(const Value& v) {
  Buffered::Content c;
  c.kind = v.kind();
  switch (v.kind()) {
    case Kind::Null: break;
    case Kind::Bool: c.boolean = *v.as_bool(); break;
    case Kind::Number: c.text = v.as_number()->text(); break;
    case Kind::String: c.text = *v.as_string(); break;
    case Kind::Array:
      c.items.reserve(v.as_array()->size());
      for (const auto& item : *v.as_array()) c.items.push_back(value_to_content(item));
      break;
    case Kind::Object:
      c.members.reserve(v.as_object()->size());
      for (const auto& m : *v.as_object()) c.members.push_back(ContentMember{m.key, value_to_content(m.value)});
      break;
  }
  return c;
}

}  // namespace detail
}  // namespace dadur_base::json
