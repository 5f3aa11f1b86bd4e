// Readers over values already in memory: an in-memory Value, or a buffered value.
#include <fmt/format.h>

#include "base/src/json/content.hpp"
#include "base/src/json/reader.hpp"
#include "base/src/json/write.hpp"

namespace dadur_base::json {
namespace {

// The node views the reader runs over.
struct ValueNode {
  const Value* v = nullptr;

  Kind kind() const { return v->kind(); }
  bool boolean() const { return *v->as_bool(); }
  std::string_view text() const { return v->is_number() ? std::string_view(v->as_number()->text()) : *v->as_string(); }
  std::size_t size() const { return v->as_array()->size(); }
  ValueNode item(std::size_t i) const { return {&(*v->as_array())[i]}; }
  std::size_t member_count() const { return v->as_object()->size(); }
  std::string_view key(std::size_t i) const { return (v->as_object()->begin() + static_cast<std::ptrdiff_t>(i))->key; }
  ValueNode member(std::size_t i) const { return {&(v->as_object()->begin() + static_cast<std::ptrdiff_t>(i))->value}; }
  Value to_value() const { return *v; }
  Buffered::Content to_content() const { return detail::value_to_content(*v); }
  void write(std::string& out) const { write_value(out, *v); }
  Unexpected describe() const { return json::describe(*v); }

  // Surplus elements after a record or list was read from an array of `length`.
  static Error surplus(std::size_t length, std::size_t /*consumed*/) {
    return Error::invalid_length(length, "fewer elements in array");
  }
  static Error surplus_members(std::size_t length, std::size_t /*consumed*/) {
    return Error::invalid_length(length, "fewer elements in map");
  }
};

struct ContentNode {
  const Buffered::Content* c = nullptr;

  Kind kind() const { return c->kind; }
  bool boolean() const { return c->boolean; }
  std::string_view text() const { return c->text; }
  std::size_t size() const { return c->items.size(); }
  ContentNode item(std::size_t i) const { return {&c->items[i]}; }
  std::size_t member_count() const { return c->members.size(); }
  std::string_view key(std::size_t i) const { return c->members[i].key; }
  ContentNode member(std::size_t i) const { return {&c->members[i].value}; }
  Value to_value() const { return detail::content_to_value(*c); }
  Buffered::Content to_content() const { return *c; }
  void write(std::string& out) const { detail::write_content(out, *c); }
  Unexpected describe() const {
    switch (c->kind) {
      case Kind::Null: return Unexpected::null();
      case Kind::Bool: return Unexpected::boolean(c->boolean);
      case Kind::Number: {
        auto n = detail::classify_number(c->text);
        return n ? n->unexpected() : Unexpected::other("number");
      }
      case Kind::String: return Unexpected::string(c->text);
      case Kind::Array: return Unexpected::sequence();
      case Kind::Object: return Unexpected::map();
    }
    return Unexpected::other("value");
  }

  static Error surplus(std::size_t length, std::size_t consumed) {
    return Error::invalid_length(length, consumed == 1 ? std::string("1 element in sequence")
                                                       : fmt::format("{} elements in sequence", consumed));
  }
  static Error surplus_members(std::size_t length, std::size_t consumed) {
    return Error::invalid_length(length, consumed == 1 ? std::string("1 element in map")
                                                       : fmt::format("{} elements in map", consumed));
  }
};

template <class Node>
class TreeReader final : public Reader {
 public:
  explicit TreeReader(Node node) : node_(node) {}

  std::expected<Kind, Error> peek_kind() override { return node_.kind(); }

  std::expected<bool, Error> read_null() override { return node_.kind() == Kind::Null; }

  std::expected<std::string_view, Error> read_string(std::string_view expecting) override {
    if (node_.kind() != Kind::String) return std::unexpected(invalid_type(expecting));
    return node_.text();
  }

  std::expected<bool, Error> read_bool(std::string_view expecting) override {
    if (node_.kind() != Kind::Bool) return std::unexpected(invalid_type(expecting));
    return node_.boolean();
  }

  std::expected<NumberToken, Error> read_number(std::string_view expecting) override {
    if (node_.kind() != Kind::Number) return std::unexpected(invalid_type(expecting));
    auto n = detail::classify_number(node_.text());
    if (!n) return std::unexpected(Error::custom(std::string(to_string(SyntaxCode::NumberOutOfRange))));
    return *n;
  }

  Status read_unit(std::string_view expecting) override {
    if (node_.kind() != Kind::Null) return std::unexpected(invalid_type(expecting));
    return {};
  }

  std::expected<Value, Error> read_value() override { return node_.to_value(); }

  std::expected<std::string, Error> read_raw() override {
    std::string out;
    node_.write(out);
    return out;
  }

  Status skip() override { return {}; }

  std::expected<Buffered, Error> buffer() override {
    return Buffered(std::make_unique<Buffered::Content>(node_.to_content()));
  }

  Status read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map,
                     FunctionRef<Status(SeqAccess&)> on_seq) override {
    if (node_.kind() == Kind::Array) return visit_array(on_seq);
    if (node_.kind() == Kind::Object) return visit_object(on_map);
    return std::unexpected(invalid_type(expecting));
  }

  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> on_seq) override {
    if (node_.kind() != Kind::Array) return std::unexpected(invalid_type(expecting));
    return visit_array(on_seq);
  }

  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map) override {
    if (node_.kind() != Kind::Object) return std::unexpected(invalid_type(expecting));
    return visit_object(on_map);
  }

  Status read_enum(std::span<const std::string_view> variants,
                   FunctionRef<Status(std::size_t, Reader*)> on_variant) override {
    if (node_.kind() == Kind::String) {
      auto index = read_variant_name(variants);
      if (!index) return std::unexpected(index.error());
      return on_variant(*index, nullptr);
    }
    if (node_.kind() == Kind::Object) {
      if (node_.member_count() != 1)
        return std::unexpected(Error::invalid_value(Unexpected::map(), "map with a single key"));
      std::string_view name = node_.key(0);
      std::size_t index = variants.size();
      for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == name) index = i;
      if (index == variants.size()) return std::unexpected(Error::unknown_variant(name, variants));
      TreeReader content(node_.member(0));
      return on_variant(index, &content);
    }
    return std::unexpected(Error::invalid_type(node_.describe(), "string or map"));
  }

  Error invalid_type(std::string_view expecting) override { return Error::invalid_type(node_.describe(), expecting); }

  Error fix(Error e) override { return e; }

 private:
  class Seq final : public SeqAccess {
   public:
    explicit Seq(Node node) : node_(node), child_(node) {}
    std::expected<Reader*, Error> next() override {
      if (index_ >= node_.size()) return nullptr;
      child_ = TreeReader(node_.item(index_++));
      return &child_;
    }
    std::size_t consumed() const { return index_; }

   private:
    Node node_;
    TreeReader child_;
    std::size_t index_ = 0;
  };

  class Map final : public MapAccess {
   public:
    explicit Map(Node node) : node_(node), child_(node) {}
    std::expected<std::optional<std::string_view>, Error> next_key() override {
      if (index_ >= node_.member_count()) return std::nullopt;
      return std::optional<std::string_view>(node_.key(index_++));
    }
    std::expected<Reader*, Error> value() override {
      child_ = TreeReader(node_.member(index_ - 1));
      return &child_;
    }
    std::size_t consumed() const { return index_; }

   private:
    Node node_;
    TreeReader child_;
    std::size_t index_ = 0;
  };

  Status visit_array(FunctionRef<Status(SeqAccess&)> on_seq) {
    Seq seq(node_);
    if (auto r = on_seq(seq); !r) return r;
    if (seq.consumed() < node_.size()) return std::unexpected(Node::surplus(node_.size(), seq.consumed()));
    return {};
  }

  Status visit_object(FunctionRef<Status(MapAccess&)> on_map) {
    Map map(node_);
    if (auto r = on_map(map); !r) return r;
    if (map.consumed() < node_.member_count())
      return std::unexpected(Node::surplus_members(node_.member_count(), map.consumed()));
    return {};
  }

  Node node_;
};

}  // namespace

std::unique_ptr<Reader> value_reader(const Value& value) { return std::make_unique<TreeReader<ValueNode>>(ValueNode{&value}); }

std::unique_ptr<Reader> Buffered::reader() const {
  return std::make_unique<TreeReader<ContentNode>>(ContentNode{content_.get()});
}

}  // namespace dadur_base::json
