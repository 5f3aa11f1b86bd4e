// First run: whether the node still has no ROOT owner, and the one-time claim PIN that proves
// operator presence at the first claim. The PIN is shown only on the console (one WARN banner)
// and in `<home>/claim_pin` (0600); it never travels in an HTTP answer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/record.hpp"
#include "http/src/router.hpp"
#include "node/auth/ownership.hpp"
#include "node/auth/store.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_base::async {
class AsyncMutex;
}
namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::auth::bootstrap {

inline constexpr std::string_view LOG_TARGET = "dadur_server::auth::bootstrap";
inline constexpr std::string_view PIN_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

enum class BootstrapOutcome { AlreadyBootstrapped, NoSeedAvailable };
// "AlreadyBootstrapped", "NoSeedAvailable".
std::string_view to_string(BootstrapOutcome outcome);

struct BootstrapError {
  store::StoreError error;
  // "store: {}".
  std::string to_string() const { return "store: " + error.to_string(); }
};

// The PIN for eight random bytes: character i is PIN_ALPHABET[byte i & 0x1F], a dash after the
// fourth.
std::string claim_pin_from(const std::array<std::uint8_t, 8>& bytes);
// A fresh PIN from the operating system's random source. Without randomness the process stops:
// the node never runs with a predictable PIN.
std::string generate_claim_pin();

// The banner (one WARN event carrying the NodeCode and the PIN), then the PIN file when a path is
// given. Never fails: a file that cannot be written is logged and the console copy stands.
void announce_ownership_unclaimed(std::string_view node_code, std::string_view pin,
                                  const std::optional<std::filesystem::path>& pin_file);
// The banner's text (it begins with a line feed).
std::string banner(std::string_view node_code, std::string_view pin);

// The PIN held from start until the first successful claim, shared by every clone of the setup
// state. Readers copy it and compare outside the lock.
class ClaimPinSlot {
 public:
  explicit ClaimPinSlot(std::optional<std::string> pin = std::nullopt) : pin_(std::move(pin)) {}
  std::optional<std::string> current() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> pin_;
};

// The claim PIN checks, in order; the message of the 401 answer on failure. A wrong PIN does not
// consume the PIN.
std::expected<void, std::string> verify_claim_pin(const ClaimPinSlot& slot, const std::optional<std::string>& supplied);

// True exactly when the store answers and lists no active ROOT user; a store failure is logged
// and answers false (the node behaves as owned).
bool is_first_run(const store::UserStore& users);

// The start-up evaluation: AlreadyBootstrapped when an active ROOT user exists, NoSeedAvailable
// otherwise. Writes nothing.
std::expected<BootstrapOutcome, BootstrapError> bootstrap_if_needed(const store::UserStore& users);

// Makes sure an admin-eligible identity holds an active ROOT certificate "wa-root-<identity>".
// Not eligible: nothing is read or written. An existing certificate of another role, or an
// inactive one, is rewritten as an active ROOT certificate (its `created` stays). The store
// blocks: asynchronous callers run this on the blocking pool.
store::Result<void> auto_mint_root_if_needed(const store::UserStore& users, std::string_view identity, bool admin_eligible);

// ---- the setup routes ----

// The JSON error answer of the setup routes: the status with {"error": message}.
dadur_http::Response err(int status, std::string_view message);

// The shared state of the setup routes; copies share the engine, the PIN slot and the lock that
// serialises claims.
struct SetupState {
  std::string node_key_id;
  std::string node_pubkey_ed25519_b64;
  std::optional<std::filesystem::path> claim_pin_file;
  dadur_persist::verify::hybrid::HybridPolicy policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::shared_ptr<ClaimPinSlot> claim_pin;
  std::shared_ptr<dadur_base::async::AsyncMutex> claim_lock;
};

// The body of POST /v1/setup/root; every member optional for the reader.
struct SetupRootRequest {
  std::optional<std::string> node_code;
  std::optional<std::string> key_id;
  std::optional<std::string> pubkey_ed25519_base64;
  std::optional<std::string> cohort_scope;
  std::optional<ownership::SignedOwnerBinding> owner_binding;
  std::optional<std::string> claim_pin;
  std::optional<std::string> owner_password;
  std::optional<std::string> owner_username;
};
inline auto json_record(dadur_base::json::Tag<SetupRootRequest>) {
  using dadur_base::json::field;
  using R = SetupRootRequest;
  return dadur_base::json::record<R>("SetupRootRequest", field("node_code", &R::node_code), field("key_id", &R::key_id),
                                     field("pubkey_ed25519_base64", &R::pubkey_ed25519_base64),
                                     field("cohort_scope", &R::cohort_scope), field("owner_binding", &R::owner_binding),
                                     field("claim_pin", &R::claim_pin), field("owner_password", &R::owner_password),
                                     field("owner_username", &R::owner_username));
}

// The trimmed cohort scope ("self", "family" or "community"), or the 400 answer.
std::expected<std::string, dadur_http::Response> validate_cohort_scope(const SetupRootRequest& request);

// POST /v1/setup/root, GET /v1/setup/status and GET /v1/setup/owned-nodes. The composition
// wraps the whole router in the loopback guard.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                          dadur_persist::verify::hybrid::HybridPolicy policy, std::string node_key_id,
                          std::string node_pubkey_ed25519_b64, std::optional<std::string> claim_pin,
                          std::optional<std::filesystem::path> claim_pin_file);

// Whether the node has no active ROOT user, asked on the blocking pool.
boost::asio::awaitable<bool> is_first_run_async(std::shared_ptr<const dadur_persist::engine::Engine> engine);

}  // namespace dadur_server::auth::bootstrap
