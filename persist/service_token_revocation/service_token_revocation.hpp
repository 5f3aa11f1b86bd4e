// Revoked service tokens: each the digest of a revoked token (opaque text, never the token) with
// when, by whom and why it was revoked. The first revocation of a digest wins; a later one is
// accepted and ignored. Nothing updates or deletes a row.
#pragma once

#include <string>
#include <string_view>

namespace dadur_persist::service_token_revocation {

// The store's failure: a kind and a detail, shown as the kind's prefix and the detail
// ("invalid argument: reason required").
struct Error {
  enum class Kind { InvalidArgument, NotFound, Conflict, Backend, Internal };
  Kind kind;
  std::string detail;

  std::string to_string() const;
  // "service_token_revocation_invalid_argument", "..._not_found", "..._conflict",
  // "..._backend", "..._internal".
  std::string_view kind_string() const;
  bool operator==(const Error&) const = default;
};

}  // namespace dadur_persist::service_token_revocation
