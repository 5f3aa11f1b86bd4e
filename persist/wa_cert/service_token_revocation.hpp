// Revoked service tokens: rows of the SQLite table `zuzadezuz_revoked_service_tokens`, each the
// SHA-256 of a revoked token with who revoked it, why and when. The caller holds the connection.
#pragma once

#include <expected>
#include <string>

#include "base/src/rfc3339.hpp"
#include "persist/wa_cert/wa_cert.hpp"

namespace dadur_persist::service_token_revocation {

// The same five kinds and display prefixes as the user store's error.
using Error = wa_cert::Error;

struct RevokedServiceToken {
  std::string token_hash;
  std::string revoked_by;
  std::string reason;
  dadur_base::rfc3339::Instant revoked_at;
  bool operator==(const RevokedServiceToken&) const = default;
};

// In this order: token_hash, revoked_by, reason must be non-empty (invalid argument
// "token_hash required", ...).
std::expected<void, Error> validate_revocation(const RevokedServiceToken& row);

// Records the revocation; a token already recorded keeps its first row. Failures are mapped with
// the context "record_revocation".
std::expected<void, Error> record_revocation(store::sqlite::Connection& conn, const RevokedServiceToken& row);

}  // namespace dadur_persist::service_token_revocation
