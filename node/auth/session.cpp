#include "node/auth/session.hpp"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "base/src/secret.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_server::auth::session {

namespace {

constexpr std::uint32_t PBKDF2_ROUNDS = 100000;
constexpr std::size_t SALT_BYTES = 32;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SECRET_BYTES = 24;
constexpr std::uint32_t DELEGATION_MAX_DEPTH = 4;

struct Session {
  std::string wa_id;
  std::uint64_t expires_at;
};

struct SessionTable {
  std::mutex mutex;
  std::map<dadur_crypto::Sha256Digest, Session> sessions;
};

struct GrantTable {
  std::mutex mutex;
  std::unordered_map<std::string, DelegatedGrant> grants;
};

SessionTable& session_table() {
  static auto* table = new SessionTable;
  return *table;
}

GrantTable& grant_table() {
  static auto* table = new GrantTable;
  return *table;
}

dadur_base::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 24 fresh random bytes as 32 characters of URL-safe base64 without padding.
std::expected<std::string, RandomUnavailable> fresh_secret() {
  std::array<std::uint8_t, SECRET_BYTES> raw{};
  if (auto filled = dadur_crypto::random::fill(raw); !filled) {
    dadur_base::wipe(raw);
    return std::unexpected(RandomUnavailable{filled.error().to_string()});
  }
  std::string secret = dadur_base::base64::encode(dadur_base::ByteView(raw), dadur_base::base64::Variant::UrlSafeNoPad);
  dadur_base::wipe(raw);
  return secret;
}

store::Result<std::optional<SessionCaller>> resolve_session(std::string_view rest, const BearerSource& source) {
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view wa_id = rest.substr(0, colon);
  const auto digest = dadur_crypto::sha256(bytes_of(rest.substr(colon + 1)));
  {
    auto& table = session_table();
    std::lock_guard lock(table.mutex);
    auto it = table.sessions.find(digest);
    if (it == table.sessions.end() || it->second.wa_id != wa_id) return std::nullopt;
    if (it->second.expires_at <= now_unix()) {
      table.sessions.erase(it);
      return std::nullopt;
    }
  }
  auto cert = DADUR_TRY(source.get_user(wa_id));
  if (!cert || !cert->active) return std::nullopt;
  const roles::ApiRole role = roles::api_role_for(cert->role);
  return SessionCaller{cert->wa_id, cert->name, role, roles::permissions_for(role), std::nullopt};
}

std::optional<SessionCaller> resolve_delegated(std::string_view token, const BearerSource& source) {
  auto grant = lookup_delegated_grant(token);
  if (!grant) return std::nullopt;
  auto reachable = source.reachable_under_scope(grant->owner_key_id, grant->actor, grant->scope, DELEGATION_MAX_DEPTH);
  if (!reachable) {
    dadur_base::log::warn(LOG_TARGET, "delegation reachability re-check failed — rejecting bearer (fail-closed)",
                          {{"error", reachable.error()}});
    return std::nullopt;
  }
  if (!*reachable) {
    dadur_base::log::info(LOG_TARGET,
                          "delegated device-grant edge no longer reachable (revoked/expired) — rejecting bearer",
                          {{"actor", grant->actor}, {"on_behalf_of", grant->on_behalf_of}});
    return std::nullopt;
  }
  dadur_base::log::info(LOG_TARGET, "delegated device-grant caller",
                        {{"actor", grant->actor}, {"on_behalf_of", grant->on_behalf_of}});
  return SessionCaller{grant->on_behalf_of, grant->actor, grant->role, roles::permissions_for(grant->role),
                       grant->actor};
}

}  // namespace

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<std::string, RandomUnavailable> hash_password(std::string_view password) {
  std::array<std::uint8_t, SALT_BYTES + KEY_BYTES> stored{};
  auto salt = std::span(stored).first<SALT_BYTES>();
  if (auto filled = dadur_crypto::random::fill(salt); !filled) {
    return std::unexpected(RandomUnavailable{filled.error().to_string()});
  }
  if (auto derived = dadur_crypto::kdf::pbkdf2_hmac_sha256_into(bytes_of(password), salt, PBKDF2_ROUNDS,
                                                                std::span(stored).last<KEY_BYTES>());
      !derived) {
    dadur_base::wipe(stored);
    return std::unexpected(RandomUnavailable{derived.error().to_string()});
  }
  std::string text = dadur_base::base64::encode(dadur_base::ByteView(stored));
  dadur_base::wipe(stored);
  return text;
}

namespace {
std::atomic<std::uint64_t> derivations_run{0};
}  // namespace

std::uint64_t password_derivations() { return derivations_run.load(std::memory_order_relaxed); }

bool verify_password(std::string_view stored, std::string_view password) {
  auto decoded = dadur_base::base64::decode(stored);
  if (!decoded || decoded->size() != SALT_BYTES + KEY_BYTES) return false;
  derivations_run.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, KEY_BYTES> derived{};
  const dadur_base::ByteView salt(decoded->data(), SALT_BYTES);
  if (!dadur_crypto::kdf::pbkdf2_hmac_sha256_into(bytes_of(password), salt, PBKDF2_ROUNDS, derived)) return false;
  const bool same = CRYPTO_memcmp(derived.data(), decoded->data() + SALT_BYTES, KEY_BYTES) == 0;
  dadur_base::wipe(derived);
  return same;
}

std::expected<std::string, RandomUnavailable> issue_session_token(std::string_view wa_id, std::uint64_t expires_in) {
  auto secret = fresh_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  std::string token = "sess:";
  token += wa_id;
  token += ':';
  token += *secret;
  const auto digest = dadur_crypto::sha256(bytes_of(*secret));
  dadur_base::wipe(secret->data(), secret->size());
  const std::uint64_t now = now_unix();
  auto& table = session_table();
  std::lock_guard lock(table.mutex);
  // Expired sessions go whenever one is added, so the table stays bounded by the live ones.
  std::erase_if(table.sessions, [&](const auto& entry) { return entry.second.expires_at <= now; });
  table.sessions.insert_or_assign(digest, Session{std::string(wa_id), now + expires_in});
  return token;
}

bool end_session(std::string_view token) {
  if (!token.starts_with("sess:")) return false;
  const auto rest = token.substr(5);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto digest = dadur_crypto::sha256(bytes_of(rest.substr(colon + 1)));
  auto& table = session_table();
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(digest);
  if (it == table.sessions.end() || it->second.wa_id != rest.substr(0, colon)) return false;
  const bool live = it->second.expires_at > now_unix();
  table.sessions.erase(it);
  return live;
}

std::size_t end_sessions_for(std::string_view wa_id) {
  auto& table = session_table();
  std::lock_guard lock(table.mutex);
  return std::erase_if(table.sessions, [&](const auto& entry) { return entry.second.wa_id == wa_id; });
}

std::expected<std::string, RandomUnavailable> register_delegated_grant(DelegatedGrant grant) {
  auto secret = fresh_secret();
  if (!secret) return std::unexpected(std::move(secret.error()));
  std::string token = "dgrant:" + *secret;
  const std::uint64_t now = now_unix();
  auto& table = grant_table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.grants, [&](const auto& entry) { return entry.second.expires_at <= now; });
  table.grants.insert_or_assign(token, std::move(grant));
  return token;
}

std::optional<DelegatedGrant> lookup_delegated_grant(std::string_view token) {
  auto& table = grant_table();
  std::lock_guard lock(table.mutex);
  auto it = table.grants.find(std::string(token));
  if (it == table.grants.end()) return std::nullopt;
  if (now_unix() < it->second.expires_at) return it->second;
  table.grants.erase(it);
  return std::nullopt;
}

std::size_t revoke_delegated_grants_for(std::string_view actor) {
  auto& table = grant_table();
  std::lock_guard lock(table.mutex);
  return std::erase_if(table.grants, [&](const auto& entry) { return entry.second.actor == actor; });
}

store::Result<std::optional<SessionCaller>> resolve_bearer(std::string_view token, const BearerSource& source) {
  if (token.starts_with("dgrant:")) return resolve_delegated(token, source);
  if (token.starts_with("sess:")) return resolve_session(token.substr(5), source);
  return std::nullopt;
}

}  // namespace dadur_server::auth::session
