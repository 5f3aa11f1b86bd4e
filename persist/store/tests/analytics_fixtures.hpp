// Test support of the analytics suites: instants from RFC 3339 text and SQL literals for rows
// written by the databases' own clients.
#pragma once

#include <optional>
#include <string>

#include "base/src/rfc3339.hpp"

namespace dadur_persist::store::store_testing {

inline dadur_base::rfc3339::Instant at(const std::string& text) {
  return dadur_base::rfc3339::parse_strict(text)->instant;
}

// A quoted SQL text literal ('' for a quote), or NULL.
inline std::string lit(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string out = "'";
  for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace dadur_persist::store::store_testing
