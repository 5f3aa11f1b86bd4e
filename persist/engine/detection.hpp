// Detection events as the engine lists them: the filter, the signed event record and the
// derived-records error, and the listing over either back end (newest first, at most 1000).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::derived {

class Error {
 public:
  struct Backend {
    std::string text;
  };
  static Error backend(std::string text) { return Error{Backend{std::move(text)}}; }
  const std::string& text() const { return backend_.text; }
  // "backend: {}".
  std::string to_string() const { return "backend: " + backend_.text; }
  bool operator==(const Error& o) const { return backend_.text == o.backend_.text; }

 private:
  explicit Error(Backend b) : backend_(std::move(b)) {}
  Backend backend_;
};

namespace types {

struct EventFilter {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<dadur_base::rfc3339::Instant> since;  // inclusive lower bound on ts
};

enum class Severity : std::uint8_t { Info, Warning, Critical };
enum class ConformityVariant : std::uint8_t { Numeric, Indeterminate, Unavailable };

struct DetectionEvent {
  std::array<std::uint8_t, 16> detection_id{};
  std::string trace_id;
  dadur_base::Bytes body_sha256;
  std::string detector;
  Severity severity = Severity::Info;
  dadur_base::json::Value cohort_cell;
  ConformityVariant conformity_variant = ConformityVariant::Numeric;
  dadur_base::json::Value conformity_payload;
  std::string duzi_core_version;
  std::int64_t ratchet_calibration_version = 0;
  dadur_base::Bytes canonical_bytes;
  dadur_base::Bytes ed25519_sig;
  dadur_base::Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  dadur_base::rfc3339::Instant ts;
};

// The canonical 36-character form, and its reader (any case of hex digits).
std::string uuid_text(const std::array<std::uint8_t, 16>& id);
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

}  // namespace types
}  // namespace dadur_persist::derived
