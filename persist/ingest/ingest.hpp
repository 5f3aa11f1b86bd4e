// The trace ingest pipeline: the one road by which an agent's signed trace batch becomes rows
// of `trace_events` and `trace_llm_calls`.
//
// One call of receive_and_persist_with, in this order:
//   1. parse the batch;
//   2. verify every trace (its signer's registered key, both halves of the hybrid signature,
//      the strict policy); the first failing trace ends the call. The body's SHA-256 is taken
//      here, for the log fields of refusals;
//   3. hash every component's data as it arrived ("sha256:" and 64 hex digits);
//   4. scrub the batch; the scrubber may rewrite component data only;
//   5. sign every component's scrubbed data with the node's signer (one scrub envelope each);
//   6. decompose every trace into rows, stamp each event row with its envelope and its
//      verification source, and admit the node as writer under the row's cohort scope;
//   7. write the event rows and the model-call rows of the whole batch in one transaction
//      (a model-call row only with its newly stored LLM_CALL event row);
//   8. extract every trace's features and store them on its rows (best effort, logged).
// Nothing is written before step 7, so a refused batch leaves the store as it was.
//
// Every operation here blocks (store statements, the signer, a scrubber that may enter Python,
// the signature checks): coroutines run a call on the blocking pool (persist/ingest/async.hpp).
//
//   ingest::IngestPipeline pipeline(*backend, verify::canonical::PYTHON_CANON, scrubber, signer,
//                                   signer.current_alias());
//   auto summary = pipeline.receive_and_persist_with(body);   // verifies every trace
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/ingest/admission.hpp"
#include "persist/ingest/error.hpp"
#include "persist/store/types.hpp"

namespace dadur_keyring {
class HardwareSigner;
}
namespace dadur_persist::verify::canonical {
class Canonicalizer;
}
namespace dadur_persist::scrub {
class Scrubber;
}
namespace dadur_persist::store::backend {
class Backend;
struct FeaturesUpdate;
}
namespace dadur_persist::schema::envelope {
struct BatchEnvelope;
}
namespace dadur_persist::schema::trace {
struct CompleteTrace;
}

namespace dadur_persist::ingest {

class WorkerPool;

// The structured-log target of every ingest event.
inline constexpr std::string_view LOG_TARGET = "dadur_persist::ingest";

// The largest batch body a call parses by default: 8 MiB, the edge's frame limit, so no body a
// peer can send is refused. A body is parsed whole before any signature is checked, and its
// value tree takes several times its size, so the bound comes before the parse.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 8 * 1024 * 1024;

// The result of a successful call.
struct BatchSummary {
  std::uint64_t envelopes_processed = 0;       // traces in the batch
  std::uint64_t trace_events_inserted = 0;     // event rows newly stored
  std::uint64_t trace_events_conflicted = 0;   // event rows already stored (or repeated in the batch)
  std::uint64_t trace_llm_calls_inserted = 0;  // model-call rows stored
  std::uint64_t scrubbed_fields = 0;           // the scrubber's count
  std::uint64_t signatures_verified = 0;       // traces this call verified (0 for a pre-verified batch)

  bool operator==(const BatchSummary&) const = default;
};

// What the node binds to one stored component: the hash of its data as it arrived, the node's
// signature over its data as stored, the signing key and the time signing began.
struct ScrubEnvelope {
  std::string original_content_hash;  // "sha256:" and 64 lowercase hex digits
  std::string scrub_signature;        // standard base64
  std::string scrub_key_id;
  dadur_base::rfc3339::Instant scrub_timestamp;

  bool operator==(const ScrubEnvelope&) const = default;
};

// A trusted in-process caller's word that every trace of a batch was verified before the batch
// reached it: the edge after its own verification (or a relay holding the edge's outcome), or
// the node's trace import. Such a batch is stored without any check and its rows read "edge".
// Input that arrives over a network never carries one: network routes call the verifying
// receive_and_persist_with(body).
class PreVerified {
 public:
  static PreVerified by_edge() { return PreVerified(); }
  static PreVerified by_trace_import() { return PreVerified(); }
  // A Python host that holds the edge's verification outcome for the batch.
  static PreVerified by_python_host() { return PreVerified(); }

 private:
  PreVerified() = default;
};

// The admission of the one writer a call has resolved, reused by its later group-scoped rows.
struct WriterAdmissionSlot {
  std::optional<std::pair<std::string, CallerAdmission>> held;
};

class IngestPipeline {
 public:
  using Result = std::expected<BatchSummary, IngestError>;

  // Borrows everything; each part must outlive the calls. `local_key_id` is the key identifier
  // of `signer`: the scrub key of every row and the writer key of cohort-scope admission.
  IngestPipeline(const store::backend::Backend& backend, const verify::canonical::Canonicalizer& canonicalizer,
                 const scrub::Scrubber& scrubber, const dadur_keyring::HardwareSigner& signer,
                 std::string_view local_key_id)
      : backend_(backend), canonicalizer_(canonicalizer), scrubber_(scrubber), signer_(signer),
        local_key_id_(local_key_id) {}

  // The body size above which a call refuses the body before parsing it (a schema error,
  // "malformed JSON: body of {} bytes is larger than the limit of {} bytes").
  void set_max_body_bytes(std::size_t limit) { max_body_bytes_ = limit; }
  std::size_t max_body_bytes() const { return max_body_bytes_; }

  // The threads that run the call's signature checks, scrub signatures, canonical forms and
  // features, shared with other calls (WorkerPool::machine() serves the whole process). Without
  // one, the default, the call does all of it on its own thread. Either way the results, their
  // order and every refusal, log event and lookup are the same.
  void set_worker_pool(WorkerPool* pool) { pool_ = pool; }
  WorkerPool* worker_pool() const { return pool_; }

  // Verifies every trace of the batch before anything else; rows read "persist".
  Result receive_and_persist_with(dadur_base::ByteView body) const;
  // Stores a batch that a trusted in-process caller has verified; rows read "edge".
  Result receive_and_persist_with(dadur_base::ByteView body, PreVerified voucher) const;

  // ---- the stages, as the call runs them ----

  // The signer's registered key and the trace's hybrid signature under the strict policy:
  // verify_unknown_key, verify_hybrid_required or verify_hybrid_failed (with the verifier's
  // kind code), or the store's error from the key lookup.
  std::expected<void, IngestError> verify_complete_trace(const schema::trace::CompleteTrace& trace,
                                                         std::string_view wire_body_sha256) const;
  // Every trace of the batch, in order, as verify_complete_trace checks each: the first refusal
  // ends the walk. The number verified.
  std::expected<std::uint64_t, IngestError> verify_traces(const schema::envelope::BatchEnvelope& batch,
                                                          std::string_view wire_body_sha256) const;
  // One hash per component, traces in order and components in order.
  std::expected<std::vector<std::string>, IngestError> compute_pre_scrub_hashes(
      const schema::envelope::BatchEnvelope& batch) const;
  // One envelope per component, in the same order as the hashes, all with one timestamp.
  std::expected<std::vector<ScrubEnvelope>, IngestError> sign_scrub_envelopes(
      const schema::envelope::BatchEnvelope& batch, std::span<const std::string> pre_scrub_hashes) const;
  // The cohort-scope rules for one stamped event row: "self" takes the writer's identity as its
  // target; "family" and "community" need the writer's membership of the target group; the
  // other known scopes pass; any other text is refused (InvalidCohortScope).
  std::expected<void, IngestError> admit_row(store::TraceEventRow& row, WriterAdmissionSlot& slot) const;
  // The writer's admission: held in the slot when it is for the same key, else resolved (its
  // identity, then its families and communities) and put in the slot.
  std::expected<std::reference_wrapper<const CallerAdmission>, IngestError> writer_admission(
      std::string_view writer_key, WriterAdmissionSlot& slot) const;
  // The features of every trace, one entry per trace in batch order, for the write that stores
  // them on the trace's rows.
  std::vector<store::backend::FeaturesUpdate> feature_updates(const schema::envelope::BatchEnvelope& batch) const;
  // The features of one trace: one entry of feature_updates.
  static store::backend::FeaturesUpdate trace_features(const schema::trace::CompleteTrace& trace);
  // The warning of a feature write that failed (the rows are stored all the same).
  static void log_features_failure(const store::Error& error, std::size_t count);

 private:
  Result run(dadur_base::ByteView body, store::VerificationSource source) const;

  const store::backend::Backend& backend_;
  const verify::canonical::Canonicalizer& canonicalizer_;
  const scrub::Scrubber& scrubber_;
  const dadur_keyring::HardwareSigner& signer_;
  std::string_view local_key_id_;
  std::size_t max_body_bytes_ = DEFAULT_MAX_BODY_BYTES;
  WorkerPool* pool_ = nullptr;
};

}  // namespace dadur_persist::ingest
