#include "base/src/json/canonical.hpp"

#include <algorithm>
#include <vector>

#include "base/src/json/number_text.hpp"
#include "base/src/json/write.hpp"
#include "base/src/utf8.hpp"

namespace dadur_base::json {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The UTF-16 code units of a key, for the RFC 8785 member order.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = utf8::decode_one(text, i);
    char32_t c = d ? d->code_point : REPLACEMENT;
    i += d ? d->length : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool write_rfc8785(std::string& out, const Value& value, Error& error) {
  switch (value.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += *value.as_bool() ? "true" : "false"; return true;
    case Kind::String: write_string(out, *value.as_string()); return true;
    case Kind::Number: {
      const std::string& text = value.as_number()->text();
      if (!is_number_text(text)) {
        error = Error::custom("invalid number text");
        return false;
      }
      auto f = read_f64(text);
      if (f.status == F64Status::Overflow) {
        error = Error::custom("invalid float value");
        return false;
      }
      out += format_f64_ecmascript(f.value);
      return true;
    }
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!write_rfc8785(out, item, error)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Object: {
      const Object& o = *value.as_object();
      std::vector<std::pair<std::u16string, const Member*>> members;
      members.reserve(o.size());
      for (const auto& m : o) members.emplace_back(utf16_units(m.key), &m);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [units, m] : members) {
        if (!first) out += ',';
        first = false;
        write_string(out, m->key);
        out += ':';
        if (!write_rfc8785(out, m->value, error)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, Error> canonical_rfc8785(const Value& value) {
  std::string out;
  out.reserve(128);
  Error error;
  if (!write_rfc8785(out, value, error)) return std::unexpected(std::move(error));
  return out;
}

void write_python_dump_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      write_ascii_escape(out, c);
      ++i;
      continue;
    }
    auto d = utf8::decode_one(text, i);
    char32_t cp = d ? d->code_point : REPLACEMENT;
    i += d ? d->length : 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      write_u_escape(out, 0xD800 + (cp >> 10));
      write_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      write_u_escape(out, cp);
    }
  }
  out += '"';
}

void write_python_dump(std::string& out, const Value& value) { write_value(out, value, write_python_dump_string); }

std::string canonical_python_dump(const Value& value) {
  std::string out;
  out.reserve(256);
  write_python_dump(out, value);
  return out;
}

}  // namespace dadur_base::json
