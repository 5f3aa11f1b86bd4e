// The verification pipeline of inbound frames, its replay window, and the decoded reads of the
// verify directory.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "edge/verify.hpp"
#include "persist/store/async.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_edge::verify {

namespace hybrid = dadur_persist::verify::hybrid;

std::string outcome_debug(const HybridOutcome& outcome) {
  switch (outcome.kind) {
    case HybridOutcome::Kind::HybridVerified: return "HybridVerified";
    case HybridOutcome::Kind::Ed25519VerifiedHybridPending:
      return outcome.row_age ? fmt::format("Ed25519VerifiedHybridPending {{ row_age: Some({}) }}",
                                           hybrid::format_duration(*outcome.row_age))
                             : std::string("Ed25519VerifiedHybridPending { row_age: None }");
    case HybridOutcome::Kind::Ed25519VerifiedFallback: return "Ed25519VerifiedFallback";
  }
  return "HybridVerified";
}

// ---- VerifyDirectory ----------------------------------------------------------------------------

std::expected<std::vector<RoririHolderKey>, VerifyError> VerifyDirectory::list_roriri_holders() const {
  return std::vector<RoririHolderKey>{};
}

std::expected<std::optional<std::array<std::uint8_t, 32>>, VerifyError> VerifyDirectory::lookup_ed25519_key(
    std::string_view key_id) const {
  auto record = lookup_public_key(key_id);
  if (!record) return std::unexpected(VerifyError::substrate_unavailable("lookup_public_key: " + record.error().to_string()));
  if (!*record) return std::optional<std::array<std::uint8_t, 32>>{};
  auto decoded = dadur_base::base64::decode((*record)->pubkey_ed25519_base64);
  if (!decoded) {
    return std::unexpected(VerifyError::substrate_unavailable(fmt::format(
        "federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}", key_id, decoded.error().to_string())));
  }
  if (decoded->size() != 32) {
    return std::unexpected(VerifyError::substrate_unavailable(
        fmt::format("federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})", key_id, decoded->size())));
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

std::expected<HybridOutcome, hybrid::VerifyError> VerifyDirectory::verify_hybrid_via_directory(
    dadur_base::ByteView canonical_bytes, std::string_view signature_key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<hybrid::Duration> row_age) const {
  return hybrid::verify_hybrid_via_directory(*this, canonical_bytes, signature_key_id, ed25519_sig_b64,
                                             ml_dsa_65_sig_b64, policy, row_age);
}

// ---- ReplayWindow -----------------------------------------------------------------------------

void ReplayWindow::prune(Clock::time_point now) {
  const auto cutoff = now - window_;
  while (!entries_.empty() && entries_.front().recorded_at < cutoff) {
    seen_.erase({entries_.front().signing_key_id, entries_.front().nonce});
    entries_.pop_front();
  }
}

bool ReplayWindow::contains(std::string_view signing_key_id, const messages::Nonce& nonce, Clock::time_point now) {
  prune(now);
  return seen_.contains({std::string(signing_key_id), nonce});
}

void ReplayWindow::record(std::string signing_key_id, const messages::Nonce& nonce, Clock::time_point now) {
  if (!entries_.empty() && entries_.size() >= capacity_) {
    seen_.erase({entries_.front().signing_key_id, entries_.front().nonce});
    entries_.pop_front();
  }
  seen_.insert({signing_key_id, nonce});
  entries_.push_back(Entry{std::move(signing_key_id), nonce, now});
}

bool ReplayWindow::check_and_record(std::string_view signing_key_id, const messages::Nonce& nonce,
                                    Clock::time_point now) {
  if (contains(signing_key_id, nonce, now)) return true;
  record(std::string(signing_key_id), nonce, Clock::now() > now ? Clock::now() : now);
  return false;
}

// ---- VerifyPipeline ---------------------------------------------------------------------------

VerifyError VerifyPipeline::classify_hybrid_failure(const std::string& text, const std::string& signing_key_id) {
  if (text.find("verify_unknown_key") != std::string::npos) return VerifyError::unknown_signing_key(signing_key_id);
  if (text.find("HybridPendingRejected") != std::string::npos || text.find("hybrid-pending") != std::string::npos ||
      text.find("strict") != std::string::npos) {
    return VerifyError::hybrid_pending_strict();
  }
  if (text.find("federation directory") != std::string::npos || text.find("substrate") != std::string::npos) {
    return VerifyError::substrate_unavailable(text);
  }
  return VerifyError::signature_failed(text);
}

std::expected<std::pair<messages::EdgeEnvelope, dadur_base::Bytes>, VerifyError> VerifyPipeline::precheck(
    dadur_base::ByteView bytes) {
  if (bytes.size() > settings_.max_body_bytes) {
    return std::unexpected(VerifyError::body_too_large(bytes.size(), settings_.max_body_bytes));
  }
  auto envelope = messages::envelope_from_bytes(bytes);
  if (!envelope) return std::unexpected(VerifyError::schema_invalid("envelope parse: " + envelope.error().to_string()));
  if (envelope->destination_key_id != settings_.local_key_id) return std::unexpected(VerifyError::misrouted());
  {
    // A pair already remembered is refused before any cryptography.
    std::lock_guard lock(replay_lock_);
    if (replay_.contains(envelope->signing_key_id, envelope->nonce, ReplayWindow::Clock::now())) {
      return std::unexpected(VerifyError::replay());
    }
  }
  auto value = messages::envelope_to_value(*envelope);
  if (!value) return std::unexpected(VerifyError::schema_invalid("envelope to_value: " + value.error().to_string()));
  auto signing = dadur_persist::verify::canonical::canonicalize_envelope_for_signing(*value);
  if (!signing) return std::unexpected(VerifyError::canonicalization_failed(signing.error().to_string()));
  return std::pair{std::move(*envelope), std::move(*signing)};
}

boost::asio::awaitable<std::expected<VerifiedEnvelope, VerifyError>> VerifyPipeline::verify(
    dadur_base::Bytes bytes, std::string transport_id, boost::asio::thread_pool& pool) {
  auto pre = precheck(bytes);
  if (!pre) co_return std::unexpected(std::move(pre.error()));
  auto& [envelope, signing_bytes] = *pre;
  std::optional<std::string_view> pqc;
  if (envelope.signature_pqc) pqc = *envelope.signature_pqc;
  auto directory = directory_;
  const auto policy = settings_.policy;
  auto checked = co_await dadur_persist::store::run_blocking(pool, [&] {
    return directory->verify_hybrid_via_directory(signing_bytes, envelope.signing_key_id, envelope.signature, pqc,
                                                  policy, std::nullopt);
  });
  if (!checked) co_return std::unexpected(classify_hybrid_failure(checked.error().to_string(), envelope.signing_key_id));
  {
    // Only a verified pair is remembered; of two concurrent verified copies one wins here.
    std::lock_guard lock(replay_lock_);
    if (replay_.check_and_record(envelope.signing_key_id, envelope.nonce)) {
      co_return std::unexpected(VerifyError::replay());
    }
  }
  VerifiedEnvelope verified;
  verified.body_sha256 = messages::envelope_body_sha256(envelope);
  verified.envelope = std::move(envelope);
  verified.outcome = *checked;
  verified.transport_id = std::move(transport_id);
  co_return verified;
}

}  // namespace dadur_edge::verify
