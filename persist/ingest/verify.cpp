// Per-trace verification at admission: the signer's key from the node's key table, then both
// halves of the trace's hybrid signature under the strict policy. A refusal logs one WARN event
// with what an operator needs to find the cause, and ends the batch.
#include <map>
#include <memory>

#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "base/src/utf8.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/scrub_guard.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/schema/trace.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/public_key.hpp"
#include "persist/verify/ed25519.hpp"

namespace dadur_persist::ingest {

namespace {

namespace ed = verify::ed25519;
namespace hybrid = verify::hybrid;

// How many key ids the unknown-key event lists.
constexpr std::uint64_t KEY_SAMPLE_LIMIT = 5;
// How much of the Ed25519 signature text a hybrid failure logs.
constexpr std::size_t SIGNATURE_PREFIX_CHARS = 16;

// The first `n` characters of a text (the strings come from the JSON reader: valid UTF-8).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    auto c = dadur_base::utf8::decode_one(text, pos);
    pos += c ? c->length : 1;
  }
  return text.substr(0, pos);
}

// The debug form of an optional value: "Some(...)" or "None".
std::string some(const std::string& shown) { return "Some(" + shown + ")"; }
const std::string NONE = "None";

std::string sample_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += dadur_base::debug_quote(ids[i]);
  }
  return out + "]";
}

void log_unknown_key(std::string_view key_id, std::string_view wire_body_sha256,
                     const store::Result<store::backend::PublicKeySample>& sample) {
  dadur_base::log::warn(LOG_TARGET, "dadur-persist: verify_unknown_key \u2014 lookup miss",
                        {{"envelope_signer_id", key_id},
                         {"looked_up_id_bytes_hex", dadur_base::hex::encode(key_id)},
                         {"looked_up_id_byte_len", static_cast<std::uint64_t>(key_id.size())},
                         {"wire_body_sha256", wire_body_sha256},
                         {"roriri_public_keys_size", sample ? some(std::to_string(sample->size)) : NONE},
                         {"roriri_public_keys_sample", sample ? some(sample_ids(sample->sample)) : NONE}});
}

void log_hybrid_required(const schema::trace::CompleteTrace& trace, std::string_view wire_body_sha256) {
  dadur_base::log::warn(LOG_TARGET,
                        "dadur-persist: verify_hybrid_required \u2014 Full-mode classical-only trace REJECTED at "
                        "admission (#225 trace-tier hard cut)",
                        {{"envelope_signer_id", trace.signature_key_id},
                         {"wire_body_sha256", wire_body_sha256},
                         {"trace_id", trace.trace_id}});
}

void log_hybrid_failed(const schema::trace::CompleteTrace& trace, std::string_view wire_body_sha256,
                       std::string_view code, const std::expected<ed::PayloadDigests, verify::Error>& digests) {
  // The node's own payload bytes of the trace, to compare with what the agent signed.
  std::string nine_sha = NONE, legacy_sha = NONE, nine_len = NONE, legacy_len = NONE;
  if (digests) {
    nine_sha = some(dadur_base::debug_quote(digests->nine_field_sha256_hex));
    legacy_sha = some(dadur_base::debug_quote(digests->legacy_sha256_hex));
    nine_len = some(std::to_string(digests->nine_field_bytes.size()));
    legacy_len = some(std::to_string(digests->legacy_bytes.size()));
  }
  dadur_base::log::warn(
      LOG_TARGET, "dadur-persist: verify_hybrid_failed \u2014 hybrid (Ed25519 + ML-DSA-65) verify rejected the trace",
      {{"envelope_signer_id", trace.signature_key_id},
       {"wire_body_sha256", wire_body_sha256},
       {"hybrid_error", code},
       {"canonical_9field_sha256", nine_sha},
       {"canonical_2field_sha256", legacy_sha},
       {"canonical_9field_bytes_len", nine_len},
       {"canonical_2field_bytes_len", legacy_len},
       {"signature_b64_prefix", first_chars(trace.signature, SIGNATURE_PREFIX_CHARS)}});
}

// The signer's key as the checks take it: standard base64 of the Ed25519 key and of the
// ML-DSA-65 key the directory holds, if any.
struct SignerKey {
  std::string ed25519;
  std::optional<std::string> ml_dsa_65;
  bool operator==(const SignerKey&) const = default;
};

using Verdict = std::expected<hybrid::HybridOutcome, hybrid::VerifyError>;

// The key lookup of one trace, with the miss event and the refusal of an unusable key.
std::expected<SignerKey, IngestError> signer_key(const store::Backend& backend, const schema::trace::CompleteTrace& trace,
                                                 std::string_view wire_body_sha256) {
  auto key = backend.lookup_public_key(trace.signature_key_id);
  if (!key) return std::unexpected(IngestError::Store{std::move(key.error())});
  if (!*key) {
    log_unknown_key(trace.signature_key_id, wire_body_sha256, backend.sample_public_keys(KEY_SAMPLE_LIMIT));
    return std::unexpected(IngestError::Verify{verify::Error::unknown_key_id(trace.signature_key_id)});
  }
  // Whatever back end answered: a small-order key would verify forged signatures.
  if (auto usable = store::check_ed25519_key((*key)->ed25519); !usable)
    return std::unexpected(IngestError::Store{std::move(usable.error())});
  SignerKey out{dadur_base::base64::encode((*key)->ed25519.bytes), std::nullopt};
  // The post-quantum half is checked against the key the directory holds for the signer; only
  // a signer without one is checked against the key the trace carries.
  if ((*key)->ml_dsa_65) out.ml_dsa_65 = dadur_base::base64::encode(*(*key)->ml_dsa_65);
  return out;
}

// Both halves of the trace's signature under the strict policy: pure, safe on any thread.
Verdict check_signatures(const schema::trace::CompleteTrace& trace, const SignerKey& key) {
  const auto& canonicalizer = ed::canonicalizer_for(ed::canon_version_for_trace_schema(trace.trace_schema_version.text()));
  return ed::verify_trace_hybrid(trace, canonicalizer, key.ed25519, hybrid::HybridPolicy::strict(),
                                 key.ml_dsa_65 ? std::optional<std::string_view>(*key.ml_dsa_65) : std::nullopt);
}

// The verdict's refusal, with its event.
std::expected<void, IngestError> judge(const schema::trace::CompleteTrace& trace, const Verdict& verdict,
                                       std::string_view wire_body_sha256,
                                       const verify::canonical::Canonicalizer& canonicalizer) {
  if (verdict) return {};
  if (verdict.error().kind() == hybrid::VerifyError::Kind::PendingRejected) {
    log_hybrid_required(trace, wire_body_sha256);
    return std::unexpected(IngestError::Verify{verify::Error::hybrid_required()});
  }
  const std::string code(verdict.error().kind_code());
  log_hybrid_failed(trace, wire_body_sha256, code, ed::canonical_payload_sha256s(trace, canonicalizer));
  return std::unexpected(IngestError::Verify{verify::Error::hybrid_verify_failed(code)});
}

}  // namespace

std::expected<void, IngestError> IngestPipeline::verify_complete_trace(const schema::trace::CompleteTrace& trace,
                                                                       std::string_view wire_body_sha256) const {
  const auto key = DADUR_TRY(signer_key(backend_, trace, wire_body_sha256));
  return judge(trace, check_signatures(trace, key), wire_body_sha256, canonicalizer_);
}

// The traces are looked up and judged one by one in batch order, exactly as
// verify_complete_trace does for each: the same lookups, log events and first failure. Only the
// signature checks move to the pool: once a signer's key has been looked up, the checks of all
// later traces of that signer start under that key while this call goes on. A later lookup that
// returns another key (the directory changed meanwhile) has its trace checked again under the
// key it returned. The checks are pure, so a result taken from the pool is the one the call
// would have computed itself.
std::expected<std::uint64_t, IngestError> IngestPipeline::verify_traces(const schema::envelope::BatchEnvelope& batch,
                                                                       std::string_view wire_body_sha256) const {
  const std::size_t n = batch.events.size();
  OrderedJobs<Verdict> checks(pool_, n);
  std::vector<std::shared_ptr<const SignerKey>> checked_under(n);
  // Per signer: its traces' positions, and the key its checks were last started under.
  std::map<std::string_view, std::vector<std::size_t>> positions;
  std::map<std::string_view, std::shared_ptr<const SignerKey>> started;
  if (pool_ != nullptr) {
    for (std::size_t i = 0; i < n; ++i) positions[trace_of(batch.events[i]).signature_key_id].push_back(i);
  }

  std::uint64_t verified = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& trace = trace_of(batch.events[i]);
    auto looked_up = signer_key(backend_, trace, wire_body_sha256);
    if (!looked_up) return std::unexpected(std::move(looked_up.error()));
    auto key = std::make_shared<const SignerKey>(std::move(*looked_up));
    if (pool_ != nullptr) {
      auto& last = started[trace.signature_key_id];
      if (!last || !(*last == *key)) {
        last = key;
        for (const std::size_t j : positions[trace.signature_key_id]) {
          if (j < i || checks.given(j)) continue;
          checked_under[j] = key;
          checks.give(j, [&batch, j, key] { return check_signatures(trace_of(batch.events[j]), *key); });
        }
      }
    }
    if (checks.given(i) && *checked_under[i] == *key) {
      DADUR_TRY_VOID(judge(trace, checks.get(i), wire_body_sha256, canonicalizer_));
    } else {
      DADUR_TRY_VOID(judge(trace, check_signatures(trace, *key), wire_body_sha256, canonicalizer_));
    }
    ++verified;
  }
  return verified;
}

}  // namespace dadur_persist::ingest
