// Bearer tokens and who they stand for.
//
// Session tokens: "sess:" + wa_id + ":" + secret, the secret 32 characters of URL-safe base64
// (no padding) of 24 random bytes, so the token splits at its last ':'. Only the SHA-256 of the
// secret is kept, in a process-wide table, with the owner and the expiry.
// Delegated-grant tokens: "dgrant:" + 32 such characters; the whole token keys its grant in a
// second process-wide table. Every use re-checks in the federation directory that the owner's
// delegation still reaches the agent.
// Neither table is persisted: after a restart no token is admitted. Each table has its own
// mutex, held only for its map work.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/auth/roles.hpp"
#include "node/auth/store.hpp"

namespace dadur_server::auth::session {

inline constexpr std::string_view LOG_TARGET = "dadur_server::auth::session";

// The operating system's random source failed: no token, salt or hash was made.
struct RandomUnavailable {
  std::string detail;
  std::string to_string() const { return "random source: " + detail; }
};

// Seconds since the Unix epoch from the system clock; 0 before the epoch.
std::uint64_t now_unix();

// ---- passwords ----

// Standard padded base64 of a fresh 32-byte salt followed by PBKDF2-HMAC-SHA256 (100000 rounds,
// 32 bytes) of the password: always 88 characters ending "==".
std::expected<std::string, RandomUnavailable> hash_password(std::string_view password);
// True when `stored` is such a hash (exactly 64 bytes once decoded) of `password`; the derived
// key is compared in constant time.
bool verify_password(std::string_view stored, std::string_view password);
// A stored hash of the same form and cost that no account holds (the password "unknown user"
// under a fixed salt). A login for a name that matches no account is checked against it, so that
// the refusal takes as long as a wrong password does.
inline constexpr std::string_view UNKNOWN_USER_PASSWORD_HASH =
    "R0iIi2otA6EOeIN1a+5J61t3q77r3hhplUM3ar6Y7uMeghup0AvLpMSxLKOFnlo6CUrnqlX434dYHQsKejJwbQ==";
// How many key derivations verify_password has run in this process.
std::uint64_t password_derivations();

// ---- sessions ----

std::expected<std::string, RandomUnavailable> issue_session_token(std::string_view wa_id, std::uint64_t expires_in);
// Removes the session of exactly this token ("sess:" + wa_id + ":" + secret); whether it was live.
bool end_session(std::string_view token);
// Removes every session of the user; the number removed.
std::size_t end_sessions_for(std::string_view wa_id);

// ---- delegated grants ----

struct DelegatedGrant {
  std::string on_behalf_of;  // the approving owner's wa_id
  std::string owner_key_id;  // the federation key that issued the delegation edge
  std::string actor;         // the agent's federation key id
  std::string scope;         // the scope the delegation must carry
  std::uint64_t expires_at = 0;
  roles::ApiRole role = roles::ApiRole::OBSERVER;
};

std::expected<std::string, RandomUnavailable> register_delegated_grant(DelegatedGrant grant);
// A copy of the live grant under exactly this token; an expired one is removed and not returned.
std::optional<DelegatedGrant> lookup_delegated_grant(std::string_view token);
// Removes every grant of the actor; the number removed.
std::size_t revoke_delegated_grants_for(std::string_view actor);

// ---- bearer resolution ----

struct SessionCaller {
  std::string wa_id;
  std::string name;
  roles::ApiRole role = roles::ApiRole::OBSERVER;
  std::vector<roles::Permission> permissions;
  // Set for an agent acting on behalf of an owner: gates reserved to the owner refuse it.
  std::optional<std::string> delegated_actor;
};

// What bearer resolution reads: the user store and the delegation reachability of the
// federation directory.
class BearerSource {
 public:
  virtual ~BearerSource() = default;
  virtual store::Result<std::optional<store::WaCert>> get_user(std::string_view wa_id) const = 0;
  // Whether a live delegation path carrying `scope` leads from issuer to target within
  // `max_depth` edges; the error's text on failure.
  virtual std::expected<bool, std::string> reachable_under_scope(std::string_view issuer, std::string_view target,
                                                                 std::string_view scope, std::uint32_t max_depth) const = 0;
};

// The caller a bearer stands for; none for any token that is malformed, unknown, expired, of an
// inactive user or no longer reachable. Only a user-store failure is passed up.
store::Result<std::optional<SessionCaller>> resolve_bearer(std::string_view token, const BearerSource& source);

}  // namespace dadur_server::auth::session
