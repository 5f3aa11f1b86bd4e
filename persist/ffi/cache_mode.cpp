#include "persist/ffi/cache_mode.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>


namespace dadur_persist::federation::replication {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr std::array<std::pair<std::string_view, double>, 11> UNITS{{
    {"b", 1.0},
    {"kb", 1e3},
    {"mb", 1e6},
    {"gb", 1e9},
    {"tb", 1e12},
    {"pb", 1e15},
    {"kib", 1024.0},
    {"mib", 1048576.0},
    {"gib", 1073741824.0},
    {"tib", 1099511627776.0},
    {"pib", 1125899906842624.0},
}};

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

std::string ByteParseError::to_string() const {
  switch (kind) {
    case Kind::Empty:
      return "empty byte size";
    case Kind::InvalidNumber:
      return "invalid number " + quoted(text);
    case Kind::UnknownUnit:
      return "unknown unit " + quoted(text);
  }
  return "invalid byte size";
}

std::expected<std::uint64_t, ByteParseError> parse_human_bytes(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(ByteParseError{ByteParseError::Kind::Empty, ""});
  std::size_t end = 0;
  while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.')) ++end;
  const std::string_view number = t.substr(0, end);
  const std::string unit = lower(trim(t.substr(end)));
  if (number.empty() || number.find('.') != number.rfind('.') || number == ".") {
    return std::unexpected(ByteParseError{ByteParseError::Kind::InvalidNumber, std::string(number.empty() ? t : number)});
  }
  std::uint64_t exact = 0;
  const bool integral = number.find('.') == std::string_view::npos;
  bool exact_ok = integral;
  if (integral) {
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    exact_ok = ec == std::errc{} && p == number.data() + number.size();
  }
  double value = 0;
  {
    std::string n(number);
    if (n.back() == '.') n.pop_back();
    if (n.front() == '.') n.insert(n.begin(), '0');
    value = std::strtod(n.c_str(), nullptr);
  }
  double factor = 0;
  std::uint64_t int_factor = 0;
  if (unit.empty()) {
    factor = 1;
    int_factor = 1;
  } else {
    for (const auto& [name, f] : UNITS) {
      if (unit == name) {
        factor = f;
        int_factor = static_cast<std::uint64_t>(f);
      }
    }
    if (factor == 0) return std::unexpected(ByteParseError{ByteParseError::Kind::UnknownUnit, unit});
  }
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (exact_ok) {
    if (exact != 0 && int_factor > MAX / exact) return MAX;
    return exact * int_factor;
  }
  const double product = value * factor;
  if (!(product < 18446744073709551616.0)) return MAX;
  return static_cast<std::uint64_t>(product);
}

std::optional<CacheMode> CacheMode::mode_from_label(std::string_view label) {
  const std::string l = lower(trim(label));
  if (l == "proxy") return CacheMode{Proxy{}};
  if (l == "cache") return CacheMode{Cache{}};
  if (l == "server") return CacheMode{Server{}};
  return std::nullopt;
}

std::optional<CacheMode> CacheMode::from_env() {
  const char* mode = env("DADUR_PERSIST_CACHE_MODE");
  const char* bytes = env("DADUR_PERSIST_CACHE_BYTES");
  const char* ttl = env("DADUR_PERSIST_CACHE_TTL_SECONDS");
  std::optional<CacheMode> out;
  if (mode != nullptr) {
    out = mode_from_label(mode);
  } else if (bytes != nullptr) {
    out = CacheMode{Cache{}};
  } else if (ttl != nullptr) {
    out = CacheMode{Server{}};
  }
  if (!out) return out;
  if (ttl != nullptr) {
    std::uint32_t seconds = 0;
    const std::string_view t(ttl);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (ec == std::errc{} && p == t.data() + t.size() && !t.empty()) {
      if (auto* proxy = std::get_if<Proxy>(&out->mode)) proxy->ttl_seconds = seconds;
    }
  }
  if (bytes != nullptr) {
    if (auto parsed = parse_human_bytes(bytes)) {
      if (auto* proxy = std::get_if<Proxy>(&out->mode)) proxy->budget_bytes = *parsed;
      if (auto* cache = std::get_if<Cache>(&out->mode)) cache->budget_bytes = *parsed;
    }
  }
  return out;
}

}  // namespace dadur_persist::federation::replication
