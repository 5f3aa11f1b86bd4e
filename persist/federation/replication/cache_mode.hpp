// The replication cache mode of an engine and the human byte sizes its settings are written in.
//
//   parse_human_bytes("1.5 GiB") == 1610612736      parse_human_bytes("10mb") == 10000000
//   CacheMode::mode_from_label(" Proxy ")  -> proxy, 60 s lifetime, 100 MiB budget
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dadur_persist::federation::replication {

// A byte size that does not read: the text as received and the reason.
struct ByteParseError {
  std::string input;
  std::string reason;
  // "invalid byte size {input:?}: {reason}" (the input quoted and escaped).
  std::string to_string() const;
};

// Trimmed text: a number of digits and "." (read as a floating-point number), optional blanks,
// an optional unit (b, kb, mb, gb, tb, pb, kib, mib, gib, tib, pib; any case). The product is
// truncated toward zero and saturates at 2^64 - 1. Reasons: "empty", "no numeric component",
// "numeric component not a number", "must be a finite non-negative number", "unknown unit {:?}".
std::expected<std::uint64_t, ByteParseError> parse_human_bytes(std::string_view text);

struct CacheMode {
  struct Proxy {
    std::uint32_t ttl_seconds = 60;
    std::uint64_t budget_bytes = 104857600;
  };
  struct Cache {
    std::uint64_t budget_bytes = 10737418240ULL;
  };
  struct Server {};
  std::variant<Proxy, Cache, Server> mode;

  // DADUR_PERSIST_CACHE_MODE, else "cache" when DADUR_PERSIST_CACHE_BYTES is set, else "server"
  // when DADUR_PERSIST_CACHE_TTL_SECONDS is set; then the TTL (proxy; trimmed, decimal digits
  // with an optional "+", within 32 bits) and byte budget (proxy or cache) replace the defaults.
  // Values that do not read are ignored; none when no variable is set or the label is unknown.
  static std::optional<CacheMode> from_env();
  // Trimmed, ASCII-case-insensitive "proxy", "cache" or "server" with their defaults; none
  // otherwise.
  static std::optional<CacheMode> mode_from_label(std::string_view label);
};

}  // namespace dadur_persist::federation::replication
