// Pre-scrub hashes and scrub envelopes: what a component's data was when it arrived, and the
// node's signature over what it is when stored.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/value.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/scrub_guard.hpp"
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

}  // namespace

std::string pre_scrub_hash(dadur_base::ByteView canonical_bytes) {
  return "sha256:" + dadur_base::hex::encode(dadur_crypto::sha256(canonical_bytes));
}

std::expected<std::vector<std::string>, IngestError> IngestPipeline::compute_pre_scrub_hashes(
    const schema::envelope::BatchEnvelope& batch) const {
  std::vector<std::string> hashes;
  for (const auto& event : batch.events) {
    for (const auto& component : trace_of(event).components) {
      hashes.push_back(pre_scrub_hash(DADUR_TRY(data_bytes(canonicalizer_, component))));
    }
  }
  return hashes;
}

std::expected<std::vector<ScrubEnvelope>, IngestError> IngestPipeline::sign_scrub_envelopes(
    const schema::envelope::BatchEnvelope& batch, std::span<const std::string> pre_scrub_hashes) const {
  const auto signed_at = dadur_base::rfc3339::Instant::now();
  const std::string key_id(local_key_id_);
  std::vector<ScrubEnvelope> envelopes;
  envelopes.reserve(pre_scrub_hashes.size());
  for (const auto& event : batch.events) {
    for (const auto& component : trace_of(event).components) {
      const std::size_t position = envelopes.size();
      if (position >= pre_scrub_hashes.size()) {
        return std::unexpected(IngestError::PipelineInvariant{
            std::string(INVARIANT_POSITIONS),
            fmt::format("more components to sign than the {} pre-scrub hashes", pre_scrub_hashes.size())});
      }
      const auto bytes = DADUR_TRY(data_bytes(canonicalizer_, component));
      auto signature = signer_.sign(bytes);
      if (!signature) return std::unexpected(IngestError::Sign{signature.error().to_string()});
      envelopes.push_back(
          ScrubEnvelope{pre_scrub_hashes[position], dadur_base::base64::encode(*signature), key_id, signed_at});
    }
  }
  return envelopes;
}

}  // namespace dadur_persist::ingest
