// The signed-request frame (verify the body's signature, read the request, check that the signer
// acts for the subject) and the erasure, attestation and consent routes over it.
#include "node/auth/signed_routes.hpp"

#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/verify.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/engine/engine.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_server::auth {

namespace {

namespace json = dadur_base::json;
namespace fed = dadur_persist::federation;
using dadur_http::Request;
using dadur_http::Response;
using dadur_persist::verify::hybrid::HybridPolicy;
using support::EngineHandle;
using support::err;
using support::json_string;
using support::Task;

struct SignedState {
  EngineHandle engine;
  HybridPolicy policy;
};

std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> sqlite_of(const EngineHandle& engine) {
  if (const auto* s = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine->backend().value)) {
    return s->backend;
  }
  return nullptr;
}

// Steps 1 to 4 of every signed route: the verified signer and the request, or the answer.
template <typename R>
Task<std::expected<R, Response>> signed_request(const SignedState& state, const Request& request,
                                                std::string R::*subject, std::string_view forbidden) {
  auto directory = sqlite_of(state.engine);
  auto signer = co_await verify::verify_request(state.policy, directory, request.headers, request.body);
  if (!signer) co_return std::unexpected(verify::error_response(signer.error()));
  auto body = json::from_text<R>(request.body);
  if (!body) co_return std::unexpected(err(400, "bad request: " + body.error().to_string()));
  std::string subject_key = (*body).*subject;
  const bool acts = co_await verify::signer_acts_for(directory, std::move(*signer), std::move(subject_key));
  if (!acts) co_return std::unexpected(err(403, forbidden));
  co_return std::move(*body);
}

// ---- erasure ----

struct ErasureRequest {
  std::string attesting_key_id;
};
inline auto json_record(json::Tag<ErasureRequest>) {
  return json::record<ErasureRequest>("ErasureRequest", json::field("attesting_key_id", &ErasureRequest::attesting_key_id));
}

using fed::blobs::EvictActorReport;

// Drops the blobs the actor's holding attestations point to, each after a withdraws attestation
// signed by the node (the store's eviction, on the blocking pool).
Task<std::expected<EvictActorReport, fed::blobs::BlobError>> evict_actor(EngineHandle engine, std::string actor) {
  using fed::blobs::BlobError;
  if (!engine->local_signer()) {
    co_return std::unexpected(BlobError::backend(
        "evict_actor requires a LocalSigner to hybrid-sign federation-tier withdraws (CC 5.3.2.4.3.1); this Engine has "
        "none (constructed via from_shared)"));
  }
  auto directory = engine->directory();
  const auto now = dadur_base::rfc3339::Instant::now();
  co_return co_await support::blocking([&] {
    return dadur_persist::engine::blob_store::evict_actor(engine->backend(), *directory, *engine->local_signer(), actor, now);
  });
}

Task<Response> erasure_handler(SignedState state, Request request) {
  auto body = co_await signed_request<ErasureRequest>(
      state, request, &ErasureRequest::attesting_key_id,
      "erasure must be authorized by the data subject or an admitted occurrence of it");
  if (!body) co_return std::move(body.error());
  auto report = co_await evict_actor(state.engine, body->attesting_key_id);
  if (!report) co_return err(500, "evict_actor: " + report.error().to_string());
  co_return Response::json(200, fmt::format("{{\"blobs_evicted\":{},\"withdraws_emitted\":{},\"withdraws_failed\":{},"
                                            "\"incomplete\":{}}}",
                                            report->blobs_evicted, report->withdraws_emitted, report->withdraws_failed,
                                            report->blobs_evicted > 0 ? "true" : "false"));
}

// ---- attestation and consent ----

struct AttestationRequest {
  std::string attesting_key_id;
  std::optional<std::string> attested_key_id;
  std::string attestation_type;
  json::Value attestation_envelope;
  std::vector<std::string> subject_key_ids;
  bool promote = false;
};
inline auto json_record(json::Tag<AttestationRequest>) {
  using json::field;
  using R = AttestationRequest;
  return json::record<R>("AttestationRequest", field("attesting_key_id", &R::attesting_key_id),
                         field("attested_key_id", &R::attested_key_id), field("attestation_type", &R::attestation_type),
                         field("attestation_envelope", &R::attestation_envelope),
                         field("subject_key_ids", &R::subject_key_ids).or_default(),
                         field("promote", &R::promote).or_default());
}

struct ConsentRequest {
  std::string consenting_key_id;
  std::string dimension;
  bool granted = false;
  std::vector<std::string> subject_key_ids;
  bool promote = false;
};
inline auto json_record(json::Tag<ConsentRequest>) {
  using json::field;
  using R = ConsentRequest;
  return json::record<R>("ConsentRequest", field("consenting_key_id", &R::consenting_key_id),
                         field("dimension", &R::dimension), field("granted", &R::granted),
                         field("subject_key_ids", &R::subject_key_ids).or_default(),
                         field("promote", &R::promote).or_default());
}

// Steps 5 to 8 of the attestation and consent routes: the local-tier upsert and the optional
// promotion. (attestation id, promoted) or the answer.
Task<std::expected<std::pair<std::string, bool>, Response>> upsert_and_promote(const SignedState& state,
                                                                                fed::types::LocalAttestationInput input,
                                                                                bool promote) {
  if (sqlite_of(state.engine) == nullptr) co_return std::unexpected(err(503, "no SQLite federation directory"));
  auto id = co_await support::blocking(
      [&] { return state.engine->directory()->attestation_upsert_local(std::move(input)); });
  if (!id) co_return std::unexpected(err(500, "upsert_local: " + id.error().to_string()));
  bool promoted = false;
  if (promote) {
    auto moved = co_await state.engine->attestation_promote(*id);
    if (!moved) co_return std::unexpected(err(500, "promote: " + moved.error().to_string()));
    promoted = *moved;
  }
  co_return std::pair{std::move(*id), promoted};
}

Task<Response> attestation_handler(SignedState state, Request request) {
  auto body = co_await signed_request<AttestationRequest>(
      state, request, &AttestationRequest::attesting_key_id,
      "signer is neither the attesting key nor an admitted occurrence of it");
  if (!body) co_return std::move(body.error());
  fed::types::LocalAttestationInput input;
  input.attesting_key_id = body->attesting_key_id;
  input.attested_key_id = body->attested_key_id;
  input.attestation_type = body->attestation_type;
  input.attestation_envelope = std::move(body->attestation_envelope);
  input.subject_key_ids = std::move(body->subject_key_ids);
  input.cohort_scope = "self";
  auto stored = co_await upsert_and_promote(state, std::move(input), body->promote);
  if (!stored) co_return std::move(stored.error());
  co_return Response::json(200, "{\"attestation_id\":" + json_string(stored->first) +
                                    ",\"promoted\":" + (stored->second ? "true" : "false") + "}");
}

Task<Response> consent_handler(SignedState state, Request request) {
  auto body = co_await signed_request<ConsentRequest>(
      state, request, &ConsentRequest::consenting_key_id,
      "consent must be signed by the consenting identity or an admitted occurrence of it");
  if (!body) co_return std::move(body.error());
  fed::types::LocalAttestationInput input;
  input.attesting_key_id = body->consenting_key_id;
  input.attestation_type = "consent";
  input.attestation_envelope =
      json::Value(json::Object{{"dimension", json::Value(body->dimension)}, {"granted", json::Value(body->granted)}});
  input.subject_key_ids = std::move(body->subject_key_ids);
  input.cohort_scope = "self";
  auto stored = co_await upsert_and_promote(state, std::move(input), body->promote);
  if (!stored) co_return std::move(stored.error());
  co_return Response::json(200, "{\"attestation_id\":" + json_string(stored->first) +
                                    ",\"granted\":" + (body->granted ? "true" : "false") +
                                    ",\"promoted\":" + (stored->second ? "true" : "false") + "}");
}

dadur_http::Router one_route(std::string path, SignedState state, Task<Response> (*handler)(SignedState, Request)) {
  dadur_http::Router r;
  r.post(std::move(path), [state, handler](Request request) { return handler(state, std::move(request)); });
  return r;
}

}  // namespace

dadur_http::Router erasure::router(EngineHandle engine, HybridPolicy policy) {
  return one_route("/v1/auth/erasure", SignedState{std::move(engine), policy}, &erasure_handler);
}

dadur_http::Router attestation::router(EngineHandle engine, HybridPolicy policy) {
  return one_route("/v1/auth/attestation", SignedState{std::move(engine), policy}, &attestation_handler);
}

dadur_http::Router consent::router(EngineHandle engine, HybridPolicy policy) {
  return one_route("/v1/auth/consent", SignedState{std::move(engine), policy}, &consent_handler);
}

}  // namespace dadur_server::auth
