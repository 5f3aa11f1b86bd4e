#include "base/src/json/write.hpp"

#include <charconv>
#include <cmath>

#include "base/src/json/number_text.hpp"
#include "base/src/utf8.hpp"

namespace dadur_base::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Appends a run of text that needs no escaping, replacing invalid UTF-8 bytes by U+FFFD.
void append_utf8_run(std::string& out, std::string_view run) {
  std::size_t i = 0;
  while (i < run.size()) {
    auto c = static_cast<unsigned char>(run[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto d = utf8::decode_one(run, i);
    if (!d) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(run.data() + i, d->length);
    i += d->length;
  }
}

}  // namespace

void write_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: write_u_escape(out, c);
  }
}

void write_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  bool non_ascii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      non_ascii = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (non_ascii) {
      append_utf8_run(out, text.substr(start, i - start));
    } else {
      out.append(text.data() + start, i - start);
    }
    non_ascii = false;
    start = i + 1;
    write_ascii_escape(out, c);
  }
  if (non_ascii) {
    append_utf8_run(out, text.substr(start));
  } else {
    out.append(text.data() + start, text.size() - start);
  }
  out += '"';
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += format_f64_python(d);
}

namespace {

using WriteStr = void (*)(std::string&, std::string_view);

void write_number(std::string& out, const Number& number, const WriteOptions& options) {
  if (options.plain_integers && number.is_integer()) {
    if (auto i = number.as_i64()) return write_i64(out, *i);
    if (auto u = number.as_u64()) return write_u64(out, *u);
  }
  out += number.text();
}

void write_tree(std::string& out, const Value& value, WriteStr write_str, const WriteOptions& options);

void write_members(std::string& out, const Object& object, WriteStr write_str, const WriteOptions& options) {
  out += '{';
  bool first = true;
  for (const auto& m : object) {
    if (!first) out += ',';
    first = false;
    write_str(out, m.key);
    out += ':';
    write_tree(out, m.value, write_str, options);
  }
  out += '}';
}

void write_tree(std::string& out, const Value& value, WriteStr write_str, const WriteOptions& options) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += *value.as_bool() ? "true" : "false"; return;
    case Kind::Number: write_number(out, *value.as_number(), options); return;
    case Kind::String: write_str(out, *value.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_tree(out, item, write_str, options);
      }
      out += ']';
      return;
    }
    case Kind::Object: write_members(out, *value.as_object(), write_str, options); return;
  }
}

}  // namespace

void write_value(std::string& out, const Value& value, void (*write_str)(std::string&, std::string_view)) {
  write_tree(out, value, write_str, WriteOptions{});
}

void write_value(std::string& out, const Value& value) { write_tree(out, value, write_string, WriteOptions{}); }

void write_value(std::string& out, const Value& value, const WriteOptions& options) {
  write_tree(out, value, write_string, options);
}

void write_object(std::string& out, const Object& object) { write_members(out, object, write_string, WriteOptions{}); }

std::string to_text(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string to_text(const Value& value, const WriteOptions& options) {
  std::string out;
  write_value(out, value, options);
  return out;
}

}  // namespace dadur_base::json
