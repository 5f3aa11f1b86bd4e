#include "edge/identity.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/local_seed.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_edge::identity {

namespace {

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  auto h = dadur_base::hex::encode(dadur_base::ByteView(b.data(), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// A ratchet id names a signing identity; it is no secret. When the random source fails the id
// is taken from the clock and the key id instead, so that making a signer never fails.
std::string make_ratchet_id(std::string_view key_id, const dadur_base::rfc3339::Instant& now) {
  if (auto t = random_uuid_text()) return *t;
  static std::uint64_t counter = 0;
  auto seed = fmt::format("{}|{}|{}|{}", key_id, now.unix_seconds, now.nanos, ++counter);
  auto d = dadur_crypto::sha256(dadur_base::as_bytes(seed));
  std::array<std::uint8_t, 16> b{};
  std::copy_n(d.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid_text(b);
}

}  // namespace

std::expected<Nonce, std::string> random_nonce() {
  Nonce n{};
  if (auto r = dadur_crypto::random::fill(n); !r) return std::unexpected(r.error().to_string());
  n[6] = static_cast<std::uint8_t>((n[6] & 0x0F) | 0x40);
  n[8] = static_cast<std::uint8_t>((n[8] & 0x3F) | 0x80);
  return n;
}

std::expected<std::string, std::string> random_uuid_text() {
  auto n = random_nonce();
  if (!n) return std::unexpected(n.error());
  return uuid_text(*n);
}

LocalSigner::LocalSigner(std::string key_id, std::shared_ptr<const dadur_keyring::HardwareSigner> classical,
                         std::shared_ptr<const dadur_keyring::PqcSigner> pqc)
    : key_id_(std::move(key_id)),
      classical_(std::move(classical)),
      pqc_(std::move(pqc)),
      last_rotation_at_(dadur_base::rfc3339::Instant::now()) {
  ratchet_id_ = make_ratchet_id(key_id_, last_rotation_at_);
}

std::expected<std::shared_ptr<LocalSigner>, EdgeError> LocalSigner::from_keyring_seed_dir(
    const std::filesystem::path& seed_dir, std::string_view key_id) {
  auto seed = dadur_keyring::load_local_seed(seed_dir, key_id);
  if (!seed) return std::unexpected(EdgeError::config("load_local_seed: " + seed.error().to_string()));
  auto classical = std::make_shared<const dadur_keyring::Ed25519SoftwareSigner>(std::move(seed->classical));
  std::shared_ptr<const dadur_keyring::PqcSigner> pqc;
  if (seed->pqc) pqc = std::make_shared<const dadur_keyring::MlDsa65SoftwareSigner>(std::move(*seed->pqc));
  return std::make_shared<LocalSigner>(std::string(key_id), std::move(classical), std::move(pqc));
}

std::expected<FederationPubkeys, EdgeError> LocalSigner::federation_pubkeys() const {
  auto ed = classical_->public_key();
  if (!ed) return std::unexpected(EdgeError::persist("classical public_key: " + ed.error().to_string()));
  FederationPubkeys out{std::move(*ed), std::nullopt};
  if (pqc_) {
    auto pq = pqc_->public_key();
    if (!pq) return std::unexpected(EdgeError::persist("pqc public_key: " + pq.error().to_string()));
    out.ml_dsa_65 = std::move(*pq);
  }
  return out;
}

std::expected<EdgeEnvelope, EdgeError> build_envelope_from_text(MessageType message_type, std::string_view signing_key_id,
                                                                std::string_view destination_key_id,
                                                                std::string body_text,
                                                                std::optional<Digest> in_reply_to) {
  EdgeEnvelope env;
  env.edge_schema_version = messages::SchemaVersion::V1_0_0;
  env.signing_key_id = std::string(signing_key_id);
  env.destination_key_id = std::string(destination_key_id);
  env.message_type = message_type;
  env.sent_at = dadur_base::rfc3339::Instant::now();
  auto nonce = random_nonce();
  if (!nonce) return std::unexpected(EdgeError::config("random nonce: " + nonce.error()));
  env.nonce = *nonce;
  env.body.text = std::move(body_text);
  env.in_reply_to = in_reply_to;
  return env;
}

std::expected<dadur_base::Bytes, EdgeError> envelope_signing_bytes(const EdgeEnvelope& envelope) {
  auto value = messages::envelope_to_value(envelope);
  if (!value) return std::unexpected(EdgeError::config("envelope to_value: " + value.error().to_string()));
  auto bytes = dadur_persist::verify::canonical::canonicalize_envelope_for_signing(*value);
  if (!bytes) return std::unexpected(EdgeError::config("canonicalize: " + bytes.error().to_string()));
  return std::move(*bytes);
}

std::expected<void, EdgeError> sign_envelope(const LocalSigner& signer, EdgeEnvelope& envelope) {
  auto canonical = envelope_signing_bytes(envelope);
  if (!canonical) return std::unexpected(canonical.error());
  auto classical = signer.classical()->sign(*canonical);
  if (!classical) return std::unexpected(EdgeError::persist("classical sign: " + classical.error().to_string()));
  envelope.signature = dadur_base::base64::encode(*classical);
  if (!signer.pqc()) return {};
  dadur_base::Bytes message = std::move(*canonical);
  message.insert(message.end(), classical->begin(), classical->end());
  auto pq = signer.pqc()->sign(message);
  if (!pq) return std::unexpected(EdgeError::persist("pqc sign: " + pq.error().to_string()));
  envelope.signature_pqc = dadur_base::base64::encode(*pq);
  return {};
}

std::array<std::uint8_t, 16> federation_identity_hash(dadur_base::ByteView first,
                                                      std::optional<dadur_base::ByteView> second) {
  dadur_crypto::Sha256 h;
  h.update(first);
  if (second) h.update(*second);
  auto d = h.finish();
  std::array<std::uint8_t, 16> out{};
  std::copy_n(d.begin(), 16, out.begin());
  return out;
}

}  // namespace dadur_edge::identity
