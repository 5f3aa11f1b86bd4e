#include "base/src/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/src/json/number_text.hpp"

namespace dadur_base::json {

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// ---- Number ----

std::optional<Number> Number::from_text(std::string_view text) {
  if (!is_number_text(text)) return std::nullopt;
  return Number(std::string(text));
}

Number Number::from_i64(std::int64_t n) { return Number(std::to_string(n)); }
Number Number::from_u64(std::uint64_t n) { return Number(std::to_string(n)); }

std::optional<Number> Number::from_f64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return Number(format_f64_python(d));
}

bool Number::is_integer() const { return text_.find_first_of(".eE") == std::string::npos; }

std::optional<std::int64_t> Number::as_i64() const {
  if (!is_integer()) return std::nullopt;
  std::int64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (!is_integer() || text_[0] == '-') {
    if (text_ == "-0") return 0;
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), n);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return n;
}

std::optional<double> Number::as_f64() const {
  auto r = read_f64(text_);
  if (r.status == F64Status::Overflow) return std::nullopt;
  return r.value;
}

// ---- Object ----

namespace {

struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};

}  // namespace

Object::Object(std::initializer_list<std::pair<std::string, Value>> members) {
  for (const auto& [k, v] : members) set(k, v);
}

Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return it->value;
  return members_.insert(it, Member{std::string(key), Value()})->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

Object Object::from_unsorted(std::vector<Member> members) {
  Object o;
  const std::size_t n = members.size();
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = members[i - 1].key < members[i].key;
  if (sorted) {
    o.members_ = std::move(members);
    return o;
  }
  // Order the positions (stably, so a repeated key's last value comes last), then move each
  // member once, keeping the last of each run of equal keys.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [&](std::uint32_t a, std::uint32_t b) { return members[a].key < members[b].key; };
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
  o.members_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[order[i + 1]].key == members[order[i]].key) continue;
    o.members_.push_back(std::move(members[order[i]]));
  }
  return o;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ---- Value ----

Value Value::from_f64(double d) {
  auto n = Number::from_f64(d);
  if (!n) return Value();
  return Value(std::move(*n));
}

Value::Value(Array a) : v_(a.empty() ? detail::Box<Array>() : detail::Box<Array>(std::move(a))) {}

Value::Value(Object o) : v_(o.empty() ? detail::Box<Object>() : detail::Box<Object>(std::move(o))) {}

namespace {
// What an empty array or object that owns no storage reads as.
const Array& empty_array() {
  static const Array a;
  return a;
}
const Object& empty_object() {
  static const Object o;
  return o;
}
}  // namespace

const Array* Value::as_array() const {
  auto* b = std::get_if<detail::Box<Array>>(&v_);
  if (b == nullptr) return nullptr;
  return b->get() ? b->get() : &empty_array();
}

Array* Value::as_array() {
  auto* b = std::get_if<detail::Box<Array>>(&v_);
  return b ? b->get_or_make() : nullptr;
}

const Object* Value::as_object() const {
  auto* b = std::get_if<detail::Box<Object>>(&v_);
  if (b == nullptr) return nullptr;
  return b->get() ? b->get() : &empty_object();
}

Object* Value::as_object() {
  auto* b = std::get_if<detail::Box<Object>>(&v_);
  return b ? b->get_or_make() : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return std::get<bool>(v_) == std::get<bool>(other.v_);
    case Kind::Number: return *as_number() == *other.as_number();
    case Kind::String: return *as_string_ptr() == *other.as_string_ptr();
    case Kind::Array: return *as_array() == *other.as_array();
    case Kind::Object: return *as_object() == *other.as_object();
  }
  return false;
}

std::optional<bool> Value::as_bool() const {
  if (auto b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::string_view> Value::as_string() const {
  if (auto s = as_string_ptr()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto n = as_number()) return n->as_i64();
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto n = as_number()) return n->as_u64();
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto n = as_number()) return n->as_f64();
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  if (auto o = as_object()) return o->find(key);
  return nullptr;
}

Value* Value::find(std::string_view key) {
  auto* b = std::get_if<detail::Box<Object>>(&v_);
  if (b != nullptr && b->get() != nullptr) return b->get()->find(key);
  return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  if (auto v = find(key)) return *v;
  return null_value();
}

const Value& Value::operator[](std::size_t index) const {
  if (auto a = as_array(); a && index < a->size()) return (*a)[index];
  return null_value();
}

const Value& null_value() {
  static const Value null;
  return null;
}

}  // namespace dadur_base::json
