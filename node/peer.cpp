#include "node/peer.hpp"

#include <algorithm>

#include "base/src/hex.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/async.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/backend.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_server::peer {

namespace {

constexpr std::string_view kTarget = "dadur_server::peer";
namespace json = dadur_base::json;
namespace ft = dadur_persist::federation::types;
using boost::asio::awaitable;

awaitable<dadur_persist::federation::Result<std::vector<ft::Attestation>>> attestations_by(EngineHandle engine,
                                                                                        std::string key_id) {
  const dadur_persist::engine::BackendDispatch backend = engine->backend();
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
    return dadur_persist::engine::pqc::directory_of(backend)->list_attestations_by(key_id);
  });
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

bool is_consent_record(const ft::Attestation& record) {
  if (record.attestation_type != "scores") return false;
  const auto* envelope = record.attestation_envelope.as_object();
  if (envelope == nullptr) return false;
  const auto* dimension = envelope->find("dimension");
  return dimension != nullptr && dimension->as_string() == std::optional<std::string_view>(CONSENT_DIMENSION);
}

}  // namespace

bool is_consent_to(const ft::Attestation& record, std::string_view peer) {
  return is_consent_record(record) &&
         std::find(record.subject_key_ids.begin(), record.subject_key_ids.end(), peer) != record.subject_key_ids.end();
}

awaitable<std::expected<void, std::string>> register_peer_key(EngineHandle engine, config::PeerB peer) {
  if (peer.record.identity_type == "roriri_holder") {
    co_return std::unexpected(std::string(
        "refusing to register an roriri_holder key via the peering route \u2014 roriri holders must be admitted "
        "through the custody-gated POST /v1/roriri/holder"));
  }
  const std::string identity_type = peer.record.identity_type;
  auto registered = co_await engine->register_federation_key(std::move(peer.record));
  if (registered) {
    dadur_base::log::info(kTarget,
                          "registered Node B's self-signed key via register_federation_key (fail-secure admission "
                          "gate; directed-consent replication admission)",
                          {{"peer_key_id", peer.key_id}, {"identity_type", identity_type}});
    co_return std::expected<void, std::string>{};
  }
  if (std::holds_alternative<dadur_persist::federation::Error::Conflict>(registered.error().value())) {
    dadur_base::log::debug(kTarget, "peer-key registration is a benign conflict (key already present) \u2014 continuing",
                           {{"peer_key_id", peer.key_id}, {"conflict", registered.error().to_string()}});
    co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected("register Node B federation key (fail-secure verify): " + registered.error().to_string());
}

awaitable<std::expected<ConsentGrant, std::string>> emit_replication_consent(EngineHandle engine,
                                                                              std::string node_key_id,
                                                                              std::string peer_key_id,
                                                                              std::vector<std::string> attestation_prefixes) {
  auto listed = co_await attestations_by(engine, node_key_id);
  if (!listed) co_return std::unexpected("list attestations by " + node_key_id + ": " + listed.error().to_string());
  for (const auto& record : *listed) {
    if (!is_consent_to(record, peer_key_id)) continue;
    dadur_base::log::debug(kTarget, "replication-consent grant already present \u2014 skipping re-emit (idempotent)",
                           {{"peer_key_id", peer_key_id}});
    co_return ConsentGrant{record.attestation_id, record.original_content_hash, false};
  }
  json::Array prefixes;
  for (auto& p : sorted_unique(std::move(attestation_prefixes))) prefixes.push_back(json::Value(std::move(p)));
  json::Object payload;
  payload.set("grants", json::Value("replication"));
  payload.set("attestation_prefixes", json::Value(std::move(prefixes)));
  json::Object envelope;
  envelope.set("dimension", json::Value(CONSENT_DIMENSION));
  envelope.set("attesting_key_id", json::Value(node_key_id));
  envelope.set("subject_key_ids", json::Value(json::Array{json::Value(peer_key_id)}));
  envelope.set("score", json::Value(*json::Number::from_text("1.0")));
  envelope.set("cohort_scope", json::Value("federation"));
  envelope.set("witness_relation", json::Value("self"));
  envelope.set("topical_relation", json::Value("bilateral_pair"));
  envelope.set("asserted_at", json::Value(dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::now(),
                                                                      dadur_base::rfc3339::Fraction::Auto,
                                                                      dadur_base::rfc3339::Zone::PlusZero)));
  envelope.set("subject_kind", json::Value("consent_replication"));
  envelope.set("payload", json::Value(std::move(payload)));
  json::Value envelope_value(std::move(envelope));
  // The stored envelope names the row it is about; the hash is taken over that form.
  if (auto bound = dadur_persist::federation::admission::bind_envelope_to_row(envelope_value, peer_key_id, "scores");
      !bound) {
    co_return std::unexpected("bind replication-consent envelope: " + bound.error().to_string());
  }
  auto canonical = dadur_persist::verify::canonical::vuv_produce_canonicalize(envelope_value);
  if (!canonical) {
    co_return std::unexpected("vuv_produce_canonicalize replication-consent envelope: " + canonical.error().to_string());
  }
  const auto digest = dadur_crypto::sha256(*canonical);
  const std::string content_hash = dadur_base::hex::encode(dadur_base::ByteView(digest.data(), digest.size()));
  auto input = ft::EmitAttestationInput::with_envelope("scores", std::move(envelope_value));
  input.attested_key_id = peer_key_id;
  input.subject_key_ids = {peer_key_id};
  input.weight = 1.0;
  auto emitted = co_await engine->emit_attestation_self(std::move(input));
  if (!emitted) co_return std::unexpected("emit_attestation_self(consent:replication:v1): " + emitted.error().to_string());
  dadur_base::log::info(kTarget, "emitted directed replication-consent grant (this node consents to replicate to peer)",
                        {{"peer_key_id", peer_key_id}, {"dimension", CONSENT_DIMENSION}, {"attestation_id", *emitted}});
  co_return ConsentGrant{*emitted, content_hash, true};
}

awaitable<std::expected<std::vector<std::string>, std::string>> replication_peers_from_consent(EngineHandle engine,
                                                                                             std::string node_key_id) {
  auto listed = co_await attestations_by(engine, node_key_id);
  if (!listed) co_return std::unexpected("list attestations by " + node_key_id + ": " + listed.error().to_string());
  std::vector<std::string> peers;
  for (const auto& record : *listed) {
    if (!is_consent_record(record)) continue;
    peers.insert(peers.end(), record.subject_key_ids.begin(), record.subject_key_ids.end());
  }
  co_return sorted_unique(std::move(peers));
}

ConsentRootingDirectory::ConsentRootingDirectory(
    std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory,
    std::shared_ptr<const dadur_persist::store::backend::Backend> store, std::string node_key_id)
    : directory_(directory), store_(store), node_key_id_(std::move(node_key_id)),
      steward_rooting_(std::move(directory), std::move(store)) {}

dadur_edge::verify::RootingVerdict ConsentRootingDirectory::root_binding(
    std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const {
  namespace rooting = dadur_persist::engine::rooting;
  auto verdict = steward_rooting_.root_binding(key_id, claimed_pubkey_ed25519_base64);
  const auto* rejection = std::get_if<rooting::RootingRejection>(&verdict);
  // Only a verified-so-far key whose chain ends at a root other than a steward is looked at
  // again; the key text was already compared with the stored one.
  if (rejection == nullptr || rejection->reason != "not_rooted_at_steward") return verdict;
  auto directory_error = [](const dadur_persist::federation::Error& e) {
    rooting::RootingRejection r;
    r.reason = "directory_error";
    r.detail = e.to_string();
    return r;
  };
  const dadur_persist::federation::admission::DirectoryGraph graph(*directory_);
  auto owned = dadur_persist::federation::admission::is_owner_bound(graph, node_key_id_);
  if (!owned) return directory_error(owned.error());
  if (!*owned) return verdict;
  auto by_node = directory_->list_attestations_by(node_key_id_);
  if (!by_node) return directory_error(by_node.error());
  const bool consented = std::any_of(by_node->begin(), by_node->end(),
                                     [&](const ft::Attestation& record) { return is_consent_to(record, key_id); });
  if (!consented) return verdict;
  auto chain = rooting::provenance_chain(*directory_, key_id);
  if (!chain) return std::move(chain.error());
  if (auto ok = rooting::verify_chain_signatures(*directory_, *store_, *chain); !ok) return std::move(ok.error());
  dadur_base::log::debug(kTarget, "peer key rooted by this node's replication consent", {{"key_id", std::string(key_id)}});
  return std::move(*chain);
}

std::expected<dadur_edge::verify::ProvenanceChain, dadur_edge::verify::RootingRejection>
ConsentRootingDirectory::provenance_chain(std::string_view key_id) const {
  return steward_rooting_.provenance_chain(key_id);
}

}  // namespace dadur_server::peer
