#include "node/auth/verify.hpp"

#include <set>

#include "base/src/overloaded.hpp"
#include "base/src/rfc3339.hpp"
#include "node/auth/route_support.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_server::auth::verify {

namespace hybrid = dadur_persist::verify::hybrid;
using dadur_persist::store::sqlite::SqliteBackend;

std::expected<std::string, SignedRequestError> header(const dadur_http::Headers& headers, std::string_view name) {
  auto value = support::header_text(headers, name);
  if (!value) return std::unexpected(SignedRequestError{SignedRequestError::MissingHeader{std::string(name)}});
  return std::string(*value);
}

boost::asio::awaitable<std::expected<std::string, SignedRequestError>> verify_request(
    hybrid::HybridPolicy policy, std::shared_ptr<const SqliteBackend> directory, const dadur_http::Headers& headers,
    std::string_view body) {
  auto key_id = header(headers, "x-dadur-signing-key-id");
  if (!key_id) co_return std::unexpected(key_id.error());
  auto ed25519 = header(headers, "x-dadur-signature-ed25519");
  if (!ed25519) co_return std::unexpected(ed25519.error());
  auto ml_dsa = header(headers, "x-dadur-signature-ml-dsa-65");
  std::optional<std::string> ml_dsa_sig;
  if (ml_dsa) ml_dsa_sig = std::move(*ml_dsa);
  if (!directory) co_return std::unexpected(SignedRequestError{SignedRequestError::NoDirectory{}});

  const std::string id = *key_id;
  // The current-key read: a key past its validity window or under a revocation in force is no
  // key that may sign.
  auto record = co_await support::blocking([&] { return directory->lookup_current_federation_key(id); });
  auto reject = [](std::string text) {
    return std::unexpected(SignedRequestError{SignedRequestError::Rejected{hybrid::VerifyError::crypto(std::move(text)).to_string()}});
  };
  if (!record) co_return reject("federation directory lookup: " + record.error().to_string());
  if (!*record) co_return reject("verify_unknown_key");
  const auto& key = **record;
  std::optional<std::string_view> ml_dsa_pub;
  if (key.pubkey_ml_dsa_65_base64) ml_dsa_pub = *key.pubkey_ml_dsa_65_base64;
  std::optional<std::string_view> ml_dsa_view;
  if (ml_dsa_sig) ml_dsa_view = *ml_dsa_sig;
  auto verified = hybrid::verify_hybrid(dadur_base::as_bytes(body), *ed25519, ml_dsa_view, key.pubkey_ed25519_base64,
                                        ml_dsa_pub, policy, std::nullopt);
  if (!verified) co_return std::unexpected(SignedRequestError{SignedRequestError::Rejected{verified.error().to_string()}});
  co_return id;
}

boost::asio::awaitable<bool> signer_acts_for(std::shared_ptr<const SqliteBackend> directory, std::string signer_key_id,
                                             std::string subject_key_id) {
  if (signer_key_id == subject_key_id) co_return true;
  if (!directory) co_return false;
  co_return co_await support::blocking([&]() -> bool {
    dadur_persist::store::sqlite::SqliteFederationDirectory dir(directory);
    auto revocations = dir.list_identity_occurrence_revocations_for(subject_key_id);
    if (!revocations) return false;
    const auto now = dadur_base::rfc3339::Instant::now();
    std::set<std::string> revoked;
    for (const auto& r : *revocations) {
      if (!(r.effective_at > now)) revoked.insert(r.occurrence_key_id);
    }
    auto occurrences = dir.list_identity_occurrences_for(subject_key_id);
    if (!occurrences) return false;
    for (const auto& o : *occurrences) {
      if (!revoked.contains(o.occurrence_key_id) && o.occurrence_key_id == signer_key_id) return true;
    }
    return false;
  });
}

dadur_http::Response error_response(const SignedRequestError& error) {
  return std::visit(dadur_base::Overloaded{
                        [](const SignedRequestError::MissingHeader& m) { return support::err(401, "missing " + m.name); },
                        [](const SignedRequestError::NoDirectory&) { return support::err(503, "no federation directory"); },
                        [](const SignedRequestError::Rejected& r) {
                          return support::err(401, "signature verification failed: " + r.text);
                        },
                    },
                    error.value);
}

}  // namespace dadur_server::auth::verify
