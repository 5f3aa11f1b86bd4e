#include "persist/federation/replication/cache_mode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::federation::replication {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::pair<std::string_view, double>, 12> UNITS{{
    {"", 1.0},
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

// A whole number of the type's range: decimal digits with an optional leading "+".
template <typename T>
std::optional<T> read_unsigned(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string ByteParseError::to_string() const {
  return fmt::format("invalid byte size {}: {}", dadur_base::debug_quote(input), reason);
}

std::expected<std::uint64_t, ByteParseError> parse_human_bytes(std::string_view text) {
  auto fail = [&](std::string reason) { return std::unexpected(ByteParseError{std::string(text), std::move(reason)}); };
  const std::string_view t = trim(text);
  if (t.empty()) return fail("empty");
  std::size_t end = 0;
  while (end < t.size() && ((t[end] >= '0' && t[end] <= '9') || t[end] == '.')) ++end;
  const std::string_view number = trim(t.substr(0, end));
  const std::string unit = lower(trim(t.substr(end)));
  if (number.empty()) return fail("no numeric component");
  // A number of digits and at most one "." with a digit somewhere, as a float reader takes it.
  const auto dots = std::count(number.begin(), number.end(), '.');
  if (dots > 1 || number == ".") return fail("numeric component not a number");
  std::string normalised(number);
  if (normalised.front() == '.') normalised.insert(normalised.begin(), '0');
  char* parse_end = nullptr;
  const double value = std::strtod(normalised.c_str(), &parse_end);
  if (parse_end != normalised.c_str() + normalised.size()) return fail("numeric component not a number");
  if (!std::isfinite(value) || value < 0) return fail("must be a finite non-negative number");
  double factor = 0;
  for (const auto& [name, f] : UNITS) {
    if (unit == name) factor = f;
  }
  if (factor == 0) return fail(fmt::format("unknown unit {}", dadur_base::debug_quote(unit)));
  const double product = value * factor;
  if (!(product < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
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
  const auto mode = env("DADUR_PERSIST_CACHE_MODE");
  const auto bytes = env("DADUR_PERSIST_CACHE_BYTES");
  const auto ttl = env("DADUR_PERSIST_CACHE_TTL_SECONDS");
  if (!mode && !bytes && !ttl) return std::nullopt;
  std::optional<CacheMode> out = mode_from_label(mode ? *mode : bytes ? "cache" : "server");
  if (!out) return out;
  if (ttl) {
    if (auto seconds = read_unsigned<std::uint32_t>(*ttl)) {
      if (auto* proxy = std::get_if<Proxy>(&out->mode)) proxy->ttl_seconds = *seconds;
    }
  }
  if (bytes) {
    if (auto parsed = parse_human_bytes(*bytes)) {
      if (auto* proxy = std::get_if<Proxy>(&out->mode)) proxy->budget_bytes = *parsed;
      if (auto* cache = std::get_if<Cache>(&out->mode)) cache->budget_bytes = *parsed;
    }
  }
  return out;
}

}  // namespace dadur_persist::federation::replication
