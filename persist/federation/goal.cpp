#include "persist/federation/goal.hpp"

#include <array>

#include <fmt/format.h>

namespace dadur_persist::federation::goal {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of a hyphenated UUID text (8-4-4-4-12), or the parser's message.
std::expected<Uuid, std::string> parse_digits(std::string_view text, bool hyphenated, std::size_t offset) {
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}` at {}", c, i + 1 + offset));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return std::unexpected(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                                         "[0-9a-fA-F-], found `{}` at {}",
                                         c, i + 1 + offset));
    }
    out.data[digit / 2] = static_cast<std::uint8_t>(out.data[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 36: return parse_digits(text, true, 0);
    case 32: return parse_digits(text, false, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string("invalid character: expected a braced UUID `{...}`"));
      }
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) {
        return std::unexpected(std::string("invalid character: expected the prefix `urn:uuid:`"));
      }
      return parse_digits(text.substr(9), true, 9);
    default:
      return std::unexpected(
          fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
  }
}

std::expected<Uuid, json::Error> UuidCodec::read(json::Reader& r) {
  auto s = r.read_string("a formatted UUID string");
  if (!s) return std::unexpected(s.error());
  auto id = parse_uuid(*s);
  if (!id) return std::unexpected(r.fix(json::Error::custom(id.error())));
  return *id;
}

void UuidCodec::write(std::string& out, const Uuid& v) { json::write_string(out, to_value(v).as_string().value()); }

json::Value UuidCodec::to_value(const Uuid& v) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += DIGITS[v.data[i] >> 4];
    s += DIGITS[v.data[i] & 0x0f];
  }
  return json::Value(std::move(s));
}

namespace {
constexpr std::array<std::string_view, 7> DIMENSION_NAMES = {"sustainability", "adaptivity", "coherence", "plurality",
                                                             "flourishing",    "justice",    "wonder"};
bool is_goal_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<M1Dimension> from_wire_str(std::string_view text) {
  for (std::size_t i = 0; i < DIMENSION_NAMES.size(); ++i) {
    if (DIMENSION_NAMES[i] == text) return static_cast<M1Dimension>(i);
  }
  return std::nullopt;
}

std::string_view wire_str(M1Dimension dimension) { return DIMENSION_NAMES[static_cast<std::size_t>(dimension)]; }

std::string canonicalize_goal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char c : text) {
    if (is_goal_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace dadur_persist::federation::goal
