#include "edge/transport/dadezaver/rooting.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "edge/transport/dadezaver/attestation.hpp"
#include "persist/store/async.hpp"

namespace dadur_edge::transport::dadezaver {

namespace {

constexpr std::string_view TARGET = "dadur_edge::transport::dadezaver";
constexpr std::string_view MEDIUM = "dadezaver-native";

using attestation::AnnounceAttestation;
using attestation::AV_TAG;

std::vector<std::uint8_t> to_vec(dadur_base::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

std::string dest_display(const std::array<std::uint8_t, 16>& hash) {
  dadezaver_core::destination::DestinationHash d{hash};
  return d.to_string();
}

boost::asio::awaitable<verify::RootingVerdict> ask_directory(const RootingContext& ctx, std::string key_id,
                                                             std::string claimed) {
  const verify::RootingDirectory& dir = *ctx.directory;
  if (ctx.blocking_pool == nullptr) co_return dir.root_binding(key_id, claimed);
  auto verdict = co_await dadur_persist::store::run_blocking(*ctx.blocking_pool,
                                                             [&] { return dir.root_binding(key_id, claimed); });
  co_return verdict;
}

}  // namespace

std::string HybridPolicy::debug() const {
  switch (kind) {
    case Kind::Strict: return "Strict";
    case Kind::SoftFreshness: return fmt::format("SoftFreshness {{ window: {}s }}", window.count());
    case Kind::Ed25519Fallback: return "Ed25519Fallback";
  }
  return "Strict";
}

std::string_view to_string(RootingOutcome outcome) {
  switch (outcome) {
    case RootingOutcome::NoDirectory: return "no_directory";
    case RootingOutcome::NotAttestation: return "not_attestation";
    case RootingOutcome::Deferred: return "deferred";
    case RootingOutcome::Rejected: return "rejected";
    case RootingOutcome::SignatureRejected: return "signature_rejected";
    case RootingOutcome::HybridPending: return "hybrid_pending";
    case RootingOutcome::KeyMalformed: return "key_malformed";
    case RootingOutcome::KeyMismatch: return "key_mismatch";
    case RootingOutcome::Stale: return "stale";
    case RootingOutcome::Rooted: return "rooted";
  }
  return "rooted";
}

bool chain_is_hybrid_pending(const verify::ProvenanceChain& chain) {
  return std::any_of(chain.chain.begin(), chain.chain.end(), [](const verify::ProvenanceLink& link) {
    return !link.pubkey_ml_dsa_65_base64.has_value() || !link.scrub_signature_pqc.has_value();
  });
}

boost::asio::awaitable<RootingOutcome> root_announce(const RootingContext& ctx,
                                                     const dadezaver_core::announce::ReceivedAnnounce& announce) {
  // 1. Without a directory nobody is rooted.
  if (!ctx.directory) {
    dadur_base::log::debug(TARGET, "announce dropped: no rooting directory configured");
    co_return RootingOutcome::NoDirectory;
  }

  // 2. The app-data must be an attestation.
  auto parsed = AnnounceAttestation::from_app_data(announce.app_data);
  if (!parsed) {
    const std::string error = parsed.error().to_string();
    dadur_base::log::debug(TARGET, "announce dropped: app-data is not a valid attestation", {{"error", error}});
    if (ctx.event_bus) {
      ctx.event_bus->emit_announce(events::NetworkEvent::announce(
          std::nullopt, to_vec(announce.destination_hash), to_vec(announce.app_data), events::Severity::Warning,
          fmt::format("announce dropped: app-data is not a valid attestation: {}", error)));
    }
    co_return RootingOutcome::NotAttestation;
  }
  const AnnounceAttestation& att = *parsed;
  const std::string& key_id = att.federation_key_id;

  // 3. The directory must root the attested federation key.
  auto verdict = co_await ask_directory(ctx, key_id, att.federation_pubkey_ed25519_base64);
  if (const auto* rejection = std::get_if<verify::RootingRejection>(&verdict)) {
    const std::string kind = rejection->code();
    if (rejection->reason == "directory_error") {
      dadur_base::log::warn(TARGET, "announce rooting deferred: directory error (retryable, peer not blacklisted)",
                            {{"key_id", key_id}, {"kind", kind}});
      co_return RootingOutcome::Deferred;
    }
    dadur_base::log::warn(
        TARGET, "announce rejected: federation key did not root (spoofed transport-identity ↔ federation-key binding)",
        {{"av", AV_TAG}, {"key_id", key_id}, {"kind", kind}});
    co_return RootingOutcome::Rejected;
  }
  auto& chain = std::get<verify::ProvenanceChain>(verdict);

  // 4. The attestation must verify against the key the directory holds.
  if (!attestation::attestation_verifies_against_chain(att, chain, key_id)) co_return RootingOutcome::SignatureRejected;

  // 5. Strict refuses a chain still waiting for its post-quantum half.
  if (ctx.policy.kind == HybridPolicy::Kind::Strict && chain_is_hybrid_pending(chain)) {
    dadur_base::log::warn(TARGET, "announce rejected: rooted provenance chain is hybrid-pending under Strict policy",
                          {{"key_id", key_id}, {"policy", ctx.policy.debug()}});
    co_return RootingOutcome::HybridPending;
  }

  // 6. The attested transport key must decode ...
  auto transport_key = att.transport_identity_pubkey_bytes();
  if (!transport_key) {
    dadur_base::log::warn(TARGET, "announce rejected: transport-identity pubkey malformed",
                          {{"av", AV_TAG}, {"key_id", key_id}, {"error", transport_key.error().to_string()}});
    co_return RootingOutcome::KeyMalformed;
  }
  // 7. ... and be the announcing identity's own Ed25519 key: an attestation replayed in another
  // identity's announce binds nothing.
  if (!std::equal(transport_key->begin(), transport_key->end(), announce.public_key.begin() + 32)) {
    dadur_base::log::warn(TARGET,
                          "announce rejected: attested transport-identity pubkey is not the announcing identity's key",
                          {{"av", AV_TAG}, {"key_id", key_id}});
    co_return RootingOutcome::KeyMismatch;
  }

  // 8-12 under the peer table's lock: the epoch check and the replacement are one step.
  auto guard = co_await ctx.peers->mutex.lock();
  auto& map = ctx.peers->map;
  if (auto it = map.find(key_id); it != map.end()) {
    const RootedPeer& cached = it->second;
    // A later epoch replaces the record. At the same epoch a new transport key also replaces it:
    // the node behind the key was restarted with a new transport identity, and its attestation
    // carries no time, so the later announce wins.
    const bool newer = att.epoch > cached.epoch;
    const bool rekeyed = att.epoch == cached.epoch && cached.transport_signing_key != *transport_key;
    if (!newer && !rekeyed) {
      dadur_base::log::trace(TARGET, "stale re-announce ignored (epoch not newer)",
                             {{"key_id", key_id}, {"cached_epoch", cached.epoch}, {"announce_epoch", att.epoch}});
      co_return RootingOutcome::Stale;
    }
  }

  const std::array<std::uint8_t, 16> dest = announce.destination_hash;
  dadur_base::log::info(TARGET, "peer ROOTED via authenticated cold-start path",
                        {{"key_id", key_id}, {"dest", dest_display(dest)}, {"epoch", att.epoch}});
  if (ctx.reachability) ctx.reachability->record_attempt(key_id, MEDIUM, reachability::AttemptOutcome::observed());
  if (ctx.event_bus) {
    ctx.event_bus->emit_announce(events::NetworkEvent::announce(
        key_id, to_vec(announce.destination_hash), to_vec(announce.app_data), events::Severity::Info,
        fmt::format("peer rooted via authenticated cold-start path (epoch {})", att.epoch)));
  }
  RootedPeer peer;
  peer.provenance = std::move(chain);
  peer.transport_signing_key = *transport_key;
  peer.destination_hash = dest;
  peer.epoch = att.epoch;
  map.insert_or_assign(key_id, std::move(peer));
  co_return RootingOutcome::Rooted;
}

}  // namespace dadur_edge::transport::dadezaver
