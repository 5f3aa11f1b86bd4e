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

struct ByteParseError {
  enum class Kind : std::uint8_t { Empty, InvalidNumber, UnknownUnit };
  Kind kind;
  std::string text;  // the offending part
  // "empty byte size", "invalid number {:?}", "unknown unit {:?}".
  std::string to_string() const;
};

// A decimal number (digits and one "."), optional blanks, an optional unit (b, kb, mb, gb, tb,
// pb, kib, mib, gib, tib, pib; any case). The product is truncated and saturates at 2^64-1.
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
  // when DADUR_PERSIST_CACHE_TTL_SECONDS is set; then the TTL (proxy) and byte budget (proxy or
  // cache) variables replace the defaults. Values that do not parse are ignored.
  static std::optional<CacheMode> from_env();
  // Trimmed, case-insensitive "proxy", "cache" or "server" with their defaults; none otherwise.
  static std::optional<CacheMode> mode_from_label(std::string_view label);
};

}  // namespace dadur_persist::federation::replication
