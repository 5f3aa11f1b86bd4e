#include "base/src/json/scanner.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/src/utf8.hpp"

namespace dadur_base::json::detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Scanner::error_at(SyntaxCode code, std::size_t i) const {
  std::size_t line = 1, column = 0;
  const char* p = text_.data();
  const char* end = p + i;
  while (true) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
  }
  column = static_cast<std::size_t>(end - p);
  return Error::syntax(code, line, column);
}

Error Scanner::error(SyntaxCode code) const { return error_at(code, index_); }

Error Scanner::peek_error(SyntaxCode code) const { return error_at(code, std::min(text_.size(), index_ + 1)); }

Error Scanner::fix(Error e) const {
  if (e.has_position()) return e;
  auto p = error_at(SyntaxCode::ExpectedSomeValue, index_);
  return std::move(e).at(p.line(), p.column());
}

std::expected<void, Error> Scanner::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return std::unexpected(error(SyntaxCode::EofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error(SyntaxCode::ExpectedSomeIdent));
  }
  return {};
}

std::expected<unsigned, Error> Scanner::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(SyntaxCode::EofWhileParsingString));
  }
  unsigned n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    if (v < 0) ok = false;
    n = (n << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
  }
  index_ += 4;
  if (!ok) return std::unexpected(error(SyntaxCode::InvalidEscape));
  return n;
}

std::expected<void, Error> Scanner::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case -1: return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(SyntaxCode::InvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(SyntaxCode::LoneLeadingSurrogateInHexEscape));
  if (*n < 0xD800 || *n > 0xDBFF) {
    utf8::append(out, static_cast<char32_t>(*n));
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (peek() < 0) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
  if (peek() != '\\') {
    eat();
    return std::unexpected(error(SyntaxCode::UnexpectedEndOfHexEscape));
  }
  eat();
  if (peek() < 0) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
  if (peek() != 'u') {
    eat();
    return std::unexpected(error(SyntaxCode::UnexpectedEndOfHexEscape));
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(SyntaxCode::LoneLeadingSurrogateInHexEscape));
  char32_t cp = 0x10000 + (((*n - 0xD800) << 10) | (*n2 - 0xDC00));
  utf8::append(out, cp);
  return {};
}

std::expected<std::string_view, Error> Scanner::parse_string(std::string& scratch) {
  std::size_t start = index_;
  bool copied = false;
  bool non_ascii = false;
  const std::size_t n = text_.size();
  while (true) {
    while (index_ < n) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++index_;
    }
    if (index_ == n) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = text_.substr(start, index_ - start);
      } else {
        scratch.append(text_.data() + start, index_ - start);
        result = scratch;
      }
      ++index_;
      if (non_ascii && !utf8::is_valid(result)) return std::unexpected(error(SyntaxCode::InvalidUnicodeCodePoint));
      return result;
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(text_.data() + start, index_ - start);
      ++index_;
      auto r = parse_escape(scratch);
      if (!r) return std::unexpected(r.error());
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(error(SyntaxCode::ControlCharacterWhileParsingString));
  }
}

std::expected<void, Error> Scanner::ignore_escape() {
  int c = next();
  switch (c) {
    case -1: return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    default: return std::unexpected(error(SyntaxCode::InvalidEscape));
  }
}

std::expected<void, Error> Scanner::ignore_string() {
  const std::size_t n = text_.size();
  while (true) {
    while (index_ < n) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == n) return std::unexpected(error(SyntaxCode::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      auto r = ignore_escape();
      if (!r) return r;
      continue;
    }
    return std::unexpected(error(SyntaxCode::ControlCharacterWhileParsingString));
  }
}

std::expected<std::string_view, Error> Scanner::scan_number(bool skipping) {
  const std::size_t start = index_;
  const SyntaxCode at_eof = skipping ? SyntaxCode::InvalidNumber : SyntaxCode::EofWhileParsingValue;
  if (peek() == '-') eat();
  int c = next();
  if (c < 0) return std::unexpected(error(at_eof));
  if (c == '0') {
    if (is_digit(peek())) return std::unexpected(peek_error(SyntaxCode::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return std::unexpected(error(SyntaxCode::InvalidNumber));
  }
  if (peek() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    if (!digits) return std::unexpected(peek_error(peek() < 0 ? at_eof : SyntaxCode::InvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    c = next();
    if (c < 0) return std::unexpected(error(at_eof));
    if (!is_digit(c)) return std::unexpected(error(SyntaxCode::InvalidNumber));
    while (is_digit(peek())) eat();
  }
  return text_.substr(start, index_ - start);
}

std::expected<void, Error> Scanner::ignore_value(bool count_depth, bool check_strings) {
  auto pass_string = [&]() -> std::expected<void, Error> {
    if (!check_strings) return ignore_string();
    auto s = parse_string(scratch_);
    if (!s) return std::unexpected(s.error());
    return {};
  };
  // Open containers, innermost last.
  std::vector<char> stack;
  while (true) {
    int c = parse_whitespace();
    bool opened = false;
    switch (c) {
      case -1: return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
      case '"': eat(); if (auto r = pass_string(); !r) return r; break;
      case '[':
      case '{':
        if (count_depth) {
          if (auto r = enter(); !r) return r;
        }
        eat();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto r = scan_number(true); !r) return std::unexpected(r.error());
          break;
        }
        return std::unexpected(peek_error(SyntaxCode::ExpectedSomeValue));
    }
    if (stack.empty()) return {};
    // After an opening bracket no comma is accepted; after a value one is.
    bool accept_comma = !opened;
    while (true) {
      char frame = stack.back();
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (count_depth) leave();
        if (stack.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (p < 0)
        return std::unexpected(peek_error(frame == '[' ? SyntaxCode::EofWhileParsingList : SyntaxCode::EofWhileParsingObject));
      if (accept_comma)
        return std::unexpected(
            peek_error(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd : SyntaxCode::ExpectedObjectCommaOrEnd));
      break;
    }
    if (stack.back() == '{') {
      int p = parse_whitespace();
      if (p == '"') {
        eat();
      } else if (p < 0) {
        return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
      } else {
        return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
      }
      if (auto r = pass_string(); !r) return r;
      p = parse_whitespace();
      if (p == ':') {
        eat();
      } else if (p < 0) {
        return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
      } else {
        return std::unexpected(peek_error(SyntaxCode::ExpectedColon));
      }
    }
  }
}

std::expected<void, Error> Scanner::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
    return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
  }
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingList));
  return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
}

std::expected<void, Error> Scanner::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
  return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
}

std::expected<void, Error> Scanner::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
  return std::unexpected(peek_error(SyntaxCode::ExpectedColon));
}

std::expected<void, Error> Scanner::end() {
  if (parse_whitespace() >= 0) return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
  return {};
}

std::expected<Value, Error> Scanner::parse_value(std::string_view raw_key, std::size_t* raw_begin, std::size_t* raw_end) {
  int c = parse_whitespace();
  switch (c) {
    case -1: return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      return Value();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      return Value(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      return Value(false);
    case '"': {
      eat();
      auto s = parse_string(scratch_);
      if (!s) return std::unexpected(s.error());
      return Value(*s);
    }
    case '[': return parse_array();
    case '{': return parse_object(raw_key, raw_begin, raw_end);
    default:
      if (c == '-' || is_digit(c)) {
        auto t = scan_number(false);
        if (!t) return std::unexpected(t.error());
        return Value(Number(std::string(*t)));
      }
      return std::unexpected(peek_error(SyntaxCode::ExpectedSomeValue));
  }
}

void Scanner::count_items() {
  counted_ = true;
  counts_.clear();
  next_count_ = 0;
  // Per open container: its slot in counts_ and whether a first item was seen.
  struct Open {
    std::size_t slot;
    bool any;
  };
  std::vector<Open> open;
  const std::string_view t = text_;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == ']' || c == '}') {
      if (open.empty()) break;
      const Open o = open.back();
      open.pop_back();
      // An empty container takes no slot; it was the last one opened.
      if (!o.any) counts_.pop_back();
      continue;
    }
    if (!open.empty()) {
      if (c == ',') {
        ++counts_[open.back().slot];
        continue;
      }
      if (!open.back().any) {
        open.back().any = true;
        counts_[open.back().slot] = 1;
      }
    }
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      // Text nested deeper than the parser reads is refused by the parse; stop counting there.
      if (limit_ && open.size() + 1 >= remaining_depth_) break;
      counts_.push_back(0);
      open.push_back(Open{counts_.size() - 1, false});
    }
  }
  counts_.shrink_to_fit();
}

std::optional<std::size_t> Scanner::next_count() {
  if (!counted_ || next_count_ >= counts_.size()) return std::nullopt;
  return counts_[next_count_++];
}

std::expected<Value, Error> Scanner::parse_array() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  eat();
  // With counts taken, items go straight into an array of the counted size.
  Array direct;
  const bool use_direct = counted_ && parse_whitespace() != ']';
  if (use_direct) {
    if (auto n = next_count()) direct.reserve(std::min(*n, text_.size()));
  }
  auto& items_out = use_direct ? direct : item_stack_;
  const std::size_t base = items_out.size();
  bool first = true;
  while (true) {
    int c = parse_whitespace();
    if (c == ']') break;
    if (c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (c < 0) {
      return std::unexpected(peek_error(SyntaxCode::EofWhileParsingList));
    } else if (!first) {
      return std::unexpected(peek_error(SyntaxCode::ExpectedListCommaOrEnd));
    }
    first = false;
    if (c == ']') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
    if (c < 0) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
    auto v = parse_value();
    if (!v) return v;
    items_out.push_back(std::move(*v));
  }
  leave();
  if (auto r = end_seq(); !r) return std::unexpected(r.error());
  if (use_direct) return Value(std::move(direct));
  Array items(std::make_move_iterator(item_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
              std::make_move_iterator(item_stack_.end()));
  item_stack_.resize(base);
  return Value(std::move(items));
}

std::expected<Value, Error> Scanner::parse_object(std::string_view raw_key, std::size_t* raw_begin, std::size_t* raw_end) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  eat();
  // With counts taken, members go straight into a vector of the counted size.
  std::vector<Member> direct;
  const bool use_direct = counted_ && parse_whitespace() != '}';
  if (use_direct) {
    if (auto n = next_count()) direct.reserve(std::min(*n, text_.size()));
  }
  auto& members_out = use_direct ? direct : member_stack_;
  const std::size_t base = members_out.size();
  bool first = true;
  while (true) {
    int c = parse_whitespace();
    if (c == '}') break;
    if (c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (c < 0) {
      return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
    } else if (!first) {
      return std::unexpected(peek_error(SyntaxCode::ExpectedObjectCommaOrEnd));
    }
    first = false;
    if (c == '}') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
    if (c < 0) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
    if (c != '"') return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
    eat();
    auto key = parse_string(scratch_);
    if (!key) return std::unexpected(key.error());
    std::string k(*key);
    if (auto r = parse_object_colon(); !r) return std::unexpected(r.error());
    bool capture = raw_begin != nullptr && k == raw_key;
    if (capture) {
      parse_whitespace();
      *raw_begin = index_;
    }
    auto v = parse_value();
    if (!v) return v;
    if (capture) *raw_end = index_;
    members_out.push_back(Member{std::move(k), std::move(*v)});
  }
  leave();
  if (auto r = end_map(); !r) return std::unexpected(r.error());
  if (use_direct) return Value(Object::from_unsorted(std::move(direct)));
  std::vector<Member> members(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                              std::make_move_iterator(member_stack_.end()));
  member_stack_.resize(base);
  return Value(Object::from_unsorted(std::move(members)));
}

}  // namespace dadur_base::json::detail
