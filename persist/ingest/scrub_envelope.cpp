// Pre-scrub hashes and scrub envelopes: what a component's data was when it arrived, and the
// node's signature over what it is when stored.
#include <algorithm>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/value.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/scrub_guard.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::ingest {

namespace {

// The canonical bytes of a component's data as one JSON object (the empty object for no data).
std::expected<dadur_base::Bytes, IngestError> data_bytes(const verify::canonical::Canonicalizer& canonicalizer,
                                                        const schema::TraceComponent& component) {
  auto bytes = canonicalizer.canonicalize_value(dadur_base::json::Value(component.data));
  if (!bytes) return std::unexpected(IngestError::Verify{std::move(bytes.error())});
  return std::move(*bytes);
}

// The batch's components in position order (traces in order, components in order).
std::vector<const schema::TraceComponent*> components_in_order(const schema::envelope::BatchEnvelope& batch) {
  std::vector<const schema::TraceComponent*> out;
  for (const auto& event : batch.events) {
    for (const auto& component : trace_of(event).components) out.push_back(&component);
  }
  return out;
}

}  // namespace

std::string pre_scrub_hash(dadur_base::ByteView canonical_bytes) {
  return "sha256:" + dadur_base::hex::encode(dadur_crypto::sha256(canonical_bytes));
}

std::expected<std::vector<std::string>, IngestError> IngestPipeline::compute_pre_scrub_hashes(
    const schema::envelope::BatchEnvelope& batch) const {
  const auto components = components_in_order(batch);
  OrderedJobs<std::expected<std::string, IngestError>> jobs(pool_, components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    const schema::TraceComponent* component = components[k];
    jobs.give(k, [this, component]() -> std::expected<std::string, IngestError> {
      return pre_scrub_hash(DADUR_TRY(data_bytes(canonicalizer_, *component)));
    });
  }
  std::vector<std::string> hashes;
  hashes.reserve(components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    auto& hash = jobs.get(k);
    if (!hash) return std::unexpected(std::move(hash.error()));
    hashes.push_back(std::move(*hash));
  }
  return hashes;
}

// Each component is canonicalised and signed on its own (on the pool when there is one); the
// envelopes are taken in position order and the first failure in that order ends the stage.
// Components after it that no thread has begun are never signed.
std::expected<std::vector<ScrubEnvelope>, IngestError> IngestPipeline::sign_scrub_envelopes(
    const schema::envelope::BatchEnvelope& batch, std::span<const std::string> pre_scrub_hashes) const {
  const auto signed_at = dadur_base::rfc3339::Instant::now();
  const std::string key_id(local_key_id_);
  const auto components = components_in_order(batch);
  // Positions past the hashes are refused before anything is signed.
  const std::size_t signable = std::min(components.size(), pre_scrub_hashes.size());
  OrderedJobs<std::expected<std::string, IngestError>> jobs(pool_, signable);
  for (std::size_t k = 0; k < signable; ++k) {
    const schema::TraceComponent* component = components[k];
    jobs.give(k, [this, component]() -> std::expected<std::string, IngestError> {
      const auto bytes = DADUR_TRY(data_bytes(canonicalizer_, *component));
      auto signature = signer_.sign(bytes);
      if (!signature) return std::unexpected(IngestError::Sign{signature.error().to_string()});
      return dadur_base::base64::encode(*signature);
    });
  }
  std::vector<ScrubEnvelope> envelopes;
  envelopes.reserve(pre_scrub_hashes.size());
  for (std::size_t position = 0; position < components.size(); ++position) {
    if (position >= pre_scrub_hashes.size()) {
      return std::unexpected(IngestError::PipelineInvariant{
          std::string(INVARIANT_POSITIONS),
          fmt::format("more components to sign than the {} pre-scrub hashes", pre_scrub_hashes.size())});
    }
    auto& signature = jobs.get(position);
    if (!signature) {
      jobs.cancel_rest();
      return std::unexpected(std::move(signature.error()));
    }
    envelopes.push_back(ScrubEnvelope{pre_scrub_hashes[position], std::move(*signature), key_id, signed_at});
  }
  return envelopes;
}

}  // namespace dadur_persist::ingest
