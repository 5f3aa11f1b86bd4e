#include "base/src/json/content.hpp"
#include "base/src/json/reader.hpp"
#include "base/src/json/scanner.hpp"

namespace dadur_base::json {
namespace {

using detail::Scanner;

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Reads a number under the cursor as the typed readers see it: an overflow to infinity is
// "number out of range" just after the number.
std::expected<NumberToken, Error> scan_typed_number(Scanner& s) {
  auto text = s.scan_number(false);
  if (!text) return std::unexpected(text.error());
  auto n = detail::classify_number(*text);
  if (!n) return std::unexpected(s.error(SyntaxCode::NumberOutOfRange));
  return *n;
}

// One value kept in the order written; nesting counts against the limit.
std::expected<void, Error> parse_content(Scanner& s, Buffered::Content& out, std::string& scratch) {
  int c = s.parse_whitespace();
  switch (c) {
    case -1: return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
    case 'n': s.eat(); out.kind = Kind::Null; return s.parse_ident("ull");
    case 't': s.eat(); out.kind = Kind::Bool; out.boolean = true; return s.parse_ident("rue");
    case 'f': s.eat(); out.kind = Kind::Bool; out.boolean = false; return s.parse_ident("alse");
    case '"': {
      s.eat();
      auto str = s.parse_string(scratch);
      if (!str) return std::unexpected(str.error());
      out.kind = Kind::String;
      out.text = *str;
      return {};
    }
    case '[': {
      if (auto r = s.enter(); !r) return r;
      s.eat();
      out.kind = Kind::Array;
      bool first = true;
      while (true) {
        int p = s.parse_whitespace();
        if (p == ']') break;
        if (p == ',' && !first) {
          s.eat();
          p = s.parse_whitespace();
        } else if (p < 0) {
          return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingList));
        } else if (!first) {
          return std::unexpected(s.peek_error(SyntaxCode::ExpectedListCommaOrEnd));
        }
        first = false;
        if (p == ']') return std::unexpected(s.peek_error(SyntaxCode::TrailingComma));
        if (p < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
        out.items.emplace_back();
        if (auto r = parse_content(s, out.items.back(), scratch); !r) return r;
      }
      s.leave();
      return s.end_seq();
    }
    case '{': {
      if (auto r = s.enter(); !r) return r;
      s.eat();
      out.kind = Kind::Object;
      bool first = true;
      while (true) {
        int p = s.parse_whitespace();
        if (p == '}') break;
        if (p == ',' && !first) {
          s.eat();
          p = s.parse_whitespace();
        } else if (p < 0) {
          return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingObject));
        } else if (!first) {
          return std::unexpected(s.peek_error(SyntaxCode::ExpectedObjectCommaOrEnd));
        }
        first = false;
        if (p == '}') return std::unexpected(s.peek_error(SyntaxCode::TrailingComma));
        if (p < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
        if (p != '"') return std::unexpected(s.peek_error(SyntaxCode::KeyMustBeAString));
        s.eat();
        auto key = s.parse_string(scratch);
        if (!key) return std::unexpected(key.error());
        out.members.push_back(ContentMember{std::string(*key), {}});
        if (auto r = s.parse_object_colon(); !r) return r;
        if (auto r = parse_content(s, out.members.back().value, scratch); !r) return r;
      }
      s.leave();
      return s.end_map();
    }
    default:
      if (starts_number(c)) {
        auto text = s.scan_number(false);
        if (!text) return std::unexpected(text.error());
        if (!detail::classify_number(*text)) return std::unexpected(s.error(SyntaxCode::NumberOutOfRange));
        out.kind = Kind::Number;
        out.text = *text;
        return {};
      }
      return std::unexpected(s.peek_error(SyntaxCode::ExpectedSomeValue));
  }
}

}  // namespace

class TextReader::Map final : public MapAccess {
 public:
  explicit Map(TextReader& r) : r_(r) {}

  std::expected<std::optional<std::string_view>, Error> next_key() override {
    Scanner& s = *r_.scanner_;
    int c = s.parse_whitespace();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first_) {
      s.eat();
      c = s.parse_whitespace();
    } else if (c < 0) {
      return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingObject));
    } else if (!first_) {
      return std::unexpected(s.peek_error(SyntaxCode::ExpectedObjectCommaOrEnd));
    }
    first_ = false;
    if (c == '"') {
      s.eat();
      auto key = s.parse_string(key_scratch_);
      if (!key) return std::unexpected(key.error());
      return std::optional<std::string_view>(*key);
    }
    if (c == '}') return std::unexpected(s.peek_error(SyntaxCode::TrailingComma));
    if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
    return std::unexpected(s.peek_error(SyntaxCode::KeyMustBeAString));
  }

  std::expected<Reader*, Error> value() override {
    if (auto r = r_.scanner_->parse_object_colon(); !r) return std::unexpected(r.error());
    return &r_;
  }

 private:
  TextReader& r_;
  std::string key_scratch_;
  bool first_ = true;
};

class TextReader::Seq final : public SeqAccess {
 public:
  explicit Seq(TextReader& r) : r_(r) {}

  std::expected<Reader*, Error> next() override {
    Scanner& s = *r_.scanner_;
    int c = s.parse_whitespace();
    if (c == ']') return nullptr;
    if (c == ',' && !first_) {
      s.eat();
      c = s.parse_whitespace();
    } else if (c < 0) {
      return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingList));
    } else if (!first_) {
      return std::unexpected(s.peek_error(SyntaxCode::ExpectedListCommaOrEnd));
    }
    first_ = false;
    if (c == ']') return std::unexpected(s.peek_error(SyntaxCode::TrailingComma));
    if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
    return &r_;
  }

 private:
  TextReader& r_;
  bool first_ = true;
};

TextReader::TextReader(std::string_view text, const ReadOptions& options)
    : scanner_(std::make_unique<Scanner>(text, options.max_depth)), limit_skipped_(options.limit_skipped) {}

TextReader::~TextReader() = default;

Status TextReader::end() { return scanner_->end(); }

Error TextReader::fix(Error e) { return scanner_->fix(std::move(e)); }

Error TextReader::invalid_type(std::string_view expecting) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  Error err;
  switch (c) {
    case 'n':
      s.eat();
      if (auto r = s.parse_ident("ull"); !r) return r.error();
      err = Error::invalid_type(Unexpected::null(), expecting);
      break;
    case 't':
      s.eat();
      if (auto r = s.parse_ident("rue"); !r) return r.error();
      err = Error::invalid_type(Unexpected::boolean(true), expecting);
      break;
    case 'f':
      s.eat();
      if (auto r = s.parse_ident("alse"); !r) return r.error();
      err = Error::invalid_type(Unexpected::boolean(false), expecting);
      break;
    case '"': {
      s.eat();
      auto str = s.parse_string(scratch_);
      if (!str) return str.error();
      err = Error::invalid_type(Unexpected::string(*str), expecting);
      break;
    }
    case '[': err = Error::invalid_type(Unexpected::sequence(), expecting); break;
    case '{': err = Error::invalid_type(Unexpected::map(), expecting); break;
    default:
      if (starts_number(c)) {
        auto n = scan_typed_number(s);
        if (!n) return n.error();
        err = Error::invalid_type(n->unexpected(), expecting);
        break;
      }
      if (c < 0) return s.peek_error(SyntaxCode::EofWhileParsingValue);
      return s.peek_error(SyntaxCode::ExpectedSomeValue);
  }
  return s.fix(std::move(err));
}

std::expected<Kind, Error> TextReader::peek_kind() {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  switch (c) {
    case -1: return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
    case 'n': return Kind::Null;
    case 't': case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (starts_number(c)) return Kind::Number;
      return std::unexpected(s.peek_error(SyntaxCode::ExpectedSomeValue));
  }
}

std::expected<bool, Error> TextReader::read_null() {
  Scanner& s = *scanner_;
  if (s.parse_whitespace() != 'n') return false;
  s.eat();
  if (auto r = s.parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

std::expected<std::string_view, Error> TextReader::read_string(std::string_view expecting) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  if (c != '"') return std::unexpected(invalid_type(expecting));
  s.eat();
  return s.parse_string(scratch_);
}

std::expected<bool, Error> TextReader::read_bool(std::string_view expecting) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  if (c == 't') {
    s.eat();
    if (auto r = s.parse_ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (c == 'f') {
    s.eat();
    if (auto r = s.parse_ident("alse"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type(expecting));
}

std::expected<NumberToken, Error> TextReader::read_number(std::string_view expecting) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  if (!starts_number(c)) return std::unexpected(invalid_type(expecting));
  return scan_typed_number(s);
}

Status TextReader::read_unit(std::string_view expecting) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  if (c != 'n') return std::unexpected(invalid_type(expecting));
  s.eat();
  return s.parse_ident("ull");
}

std::expected<Value, Error> TextReader::read_value() { return scanner_->parse_value(); }

std::expected<std::string, Error> TextReader::read_raw() {
  Scanner& s = *scanner_;
  s.parse_whitespace();
  std::size_t start = s.index();
  // The kept text must parse as a value later, so its strings are held to the parser's rules.
  if (auto r = s.ignore_value(true, true); !r) return std::unexpected(r.error());
  return std::string(s.text().substr(start, s.index() - start));
}

Status TextReader::skip() { return scanner_->ignore_value(limit_skipped_); }

std::expected<Buffered, Error> TextReader::buffer() {
  auto content = std::make_unique<Buffered::Content>();
  if (auto r = parse_content(*scanner_, *content, scratch_); !r) return std::unexpected(r.error());
  return Buffered(std::move(content));
}

Status TextReader::visit_seq(FunctionRef<Status(SeqAccess&)> on_seq) {
  Scanner& s = *scanner_;
  if (auto r = s.enter(); !r) return r;
  s.eat();
  Seq seq(*this);
  Status ret = on_seq(seq);
  s.leave();
  // The closing bracket is looked for even after a failure, which places the failure.
  Status end = s.end_seq();
  if (ret && !end) ret = std::unexpected(end.error());
  return ret;
}

Status TextReader::visit_map(FunctionRef<Status(MapAccess&)> on_map) {
  Scanner& s = *scanner_;
  if (auto r = s.enter(); !r) return r;
  s.eat();
  Map map(*this);
  Status ret = on_map(map);
  s.leave();
  Status end = s.end_map();
  if (ret && !end) ret = std::unexpected(end.error());
  return ret;
}

Status TextReader::read_struct(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map,
                               FunctionRef<Status(SeqAccess&)> on_seq) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  Status ret;
  if (c == '[') {
    ret = visit_seq(on_seq);
  } else if (c == '{') {
    ret = visit_map(on_map);
  } else {
    ret = std::unexpected(invalid_type(expecting));
  }
  if (!ret) return std::unexpected(s.fix(std::move(ret).error()));
  return ret;
}

Status TextReader::read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> on_seq) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  Status ret = c == '[' ? visit_seq(on_seq) : Status(std::unexpected(invalid_type(expecting)));
  if (!ret) return std::unexpected(s.fix(std::move(ret).error()));
  return ret;
}

Status TextReader::read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> on_map) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  Status ret = c == '{' ? visit_map(on_map) : Status(std::unexpected(invalid_type(expecting)));
  if (!ret) return std::unexpected(s.fix(std::move(ret).error()));
  return ret;
}

Status TextReader::read_enum(std::span<const std::string_view> variants,
                             FunctionRef<Status(std::size_t, Reader*)> on_variant) {
  Scanner& s = *scanner_;
  int c = s.parse_whitespace();
  if (c == '"') {
    auto index = read_variant_name(variants);
    if (!index) return std::unexpected(index.error());
    return on_variant(*index, nullptr);
  }
  if (c == '{') {
    if (auto r = s.enter(); !r) return r;
    s.eat();
    auto index = read_variant_name(variants);
    if (!index) return std::unexpected(index.error());
    if (auto r = s.parse_object_colon(); !r) return r;
    Status ret = on_variant(*index, this);
    s.leave();
    if (!ret) return ret;
    int p = s.parse_whitespace();
    if (p == '}') {
      s.eat();
      return {};
    }
    return std::unexpected(s.error(p < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedSomeValue));
  }
  if (c < 0) return std::unexpected(s.peek_error(SyntaxCode::EofWhileParsingValue));
  return std::unexpected(s.peek_error(SyntaxCode::ExpectedSomeValue));
}

}  // namespace dadur_base::json
