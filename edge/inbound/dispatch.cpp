#include "edge/inbound/dispatch.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "edge/edge.hpp"
#include "edge/inbound/delegation.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/async.hpp"

namespace dadur_edge::inbound {

namespace {

constexpr std::string_view kTarget = "dadur_edge::edge";
constexpr std::string_view kMultimediaTarget = "dadur_edge::multimedia";

using boost::asio::awaitable;
using dadur_base::log::Level;
using messages::EdgeEnvelope;
using messages::MessageType;
using verify::VerifiedEnvelope;

void log_in(const std::shared_ptr<dadur_base::log::Span>& span, Level level, std::string_view message,
            dadur_base::log::Fields fields = {}, std::string_view target = kTarget) {
  dadur_base::log::write_in(span.get(), level, target, message, std::move(fields));
}

void record(const std::shared_ptr<dadur_base::log::Span>& span, std::string_view key, std::string_view value) {
  if (span) span->record(dadur_base::log::Field(key, value));
}

std::string digest_debug(const std::array<std::uint8_t, 32>& d) {
  std::vector<std::string> parts;
  parts.reserve(d.size());
  for (auto b : d) parts.push_back(std::to_string(b));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string prefix_hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string scope_debug(const std::optional<cohort_scope::CohortScope>& scope) { return cohort_scope::debug_string(scope); }

std::string_view miss_reason_name(messages::MissReason reason) {
  switch (reason) {
    case messages::MissReason::NotHeld: return "NotHeld";
    case messages::MissReason::Withdrawn: return "Withdrawn";
    case messages::MissReason::Revoked: return "Revoked";
    case messages::MissReason::PolicyDenied: return "PolicyDenied";
    case messages::MissReason::DiskPressure: return "DiskPressure";
  }
  return "NotHeld";
}

replies::ReplyContext reply_context(Edge& edge, InboundState& state) {
  return replies::ReplyContext{edge.signer(), edge.queue(), &state.pool()};
}

// ---- gates ------------------------------------------------------------------------------------

// True when the envelope goes on.
awaitable<bool> cohort_scope_gate(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                  const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto& claimed = v.envelope.cohort_scope;
  if (!claimed || !cohort_scope::is_locality(*claimed)) co_return true;
  const std::string sender = v.envelope.signing_key_id;
  std::optional<cohort_scope::CohortScope> recorded;
  auto directory = edge.federation_directory();
  if (directory) {
    auto row = co_await dadur_persist::store::run_blocking(state.pool(), [&] { return directory->peer_metadata_for(sender); });
    if (!row) {
      log_in(span, Level::Warn, "consumer-side peer_metadata_for failed; treating sender as Public",
             {{"event", "edge.cohort_scope.persist_lookup_failed"}, {"sender_key_id", sender},
              {"error", row.error().to_string()}});
    } else if (*row) {
      auto read = cohort_scope::recorded_scope_from_policy_blob((*row)->policy_blob);
      if (read) recorded = std::move(*read);
    }
  }
  if (recorded && *recorded == *claimed) co_return true;
  switch (edge.config().cohort_enforcement) {
    case config::CohortScopeEnforcement::Strict: {
      record(span, "verify_outcome", "cohort_scope_violation");
      log_in(span, Level::Warn, "consumer-side cohort_scope violation REJECTED (DADUREdge#48-A)",
             {{"event", "edge.cohort_scope.violation"}, {"sender_key_id", sender},
              {"claimed_scope", scope_debug(claimed)}, {"directory_scope", scope_debug(recorded)}});
      edge.events()->emit_resource(events::NetworkEvent::resource(
          "cohort_scope_violation", "count", events::Severity::Warning, 1.0, "cohort_scope violation (DADUREdge#48-A)"));
      co_return false;
    }
    case config::CohortScopeEnforcement::WarnOnly:
      log_in(span, Level::Warn, "consumer-side cohort_scope violation bypassed (WarnOnly mode); DADUREdge#48-A",
             {{"event", "edge.cohort_scope.violation.warn_only"}, {"enforcement", "warn_only"}, {"sender_key_id", sender},
              {"claimed_scope", scope_debug(claimed)}, {"directory_scope", scope_debug(recorded)}});
      co_return true;
    case config::CohortScopeEnforcement::Off: co_return true;
  }
  co_return true;
}

awaitable<bool> trust_gate(Edge& edge, const VerifiedEnvelope& v, const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto& cfg = edge.config();
  auto scorer = edge.trust_scoring();
  if (!cfg.trust_short_circuit_enabled || !(cfg.trust_threshold > 0.0) || !scorer) co_return true;
  const std::string sender = v.envelope.signing_key_id;
  auto scored = co_await scorer->trust_score(sender, cfg.trust_recursion_depth);
  double score = 0.0;
  if (scored) {
    score = *scored;
  } else if (scored.error().kind == TrustScoringError::Kind::Backend) {
    log_in(span, Level::Warn, "trust_score resolver failed; treating as 0.0 (drop if threshold > 0)",
           {{"event", "edge.trust_short_circuit.scoring_error"}, {"sender_key_id", sender},
            {"error", scored.error().to_string()}});
  }
  if (!(cfg.trust_threshold > score)) co_return true;
  record(span, "verify_outcome", "trust_short_circuit");
  log_in(span, Level::Warn, "inbound envelope dropped — sender trust below threshold (DADUREdge#48-B)",
         {{"event", "edge.trust_short_circuit"}, {"sender_key_id", sender}, {"score", display_f64(score)},
          {"threshold", display_f64(cfg.trust_threshold)}});
  edge.metrics()->dropped_low_trust.fetch_add(1);
  edge.events()->emit_resource(events::NetworkEvent::trust_short_circuited(sender, score, cfg.trust_threshold));
  co_return false;
}

// ---- content and chunk replies ----------------------------------------------------------------

awaitable<bool> content_and_chunk_step(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                       const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto& env = v.envelope;
  const std::uint64_t ceiling = edge.config().max_content_body_bytes;
  switch (env.message_type) {
    case MessageType::ContentBody: {
      auto valid = replies::validate_content_body(env, ceiling);
      if (!valid) {
        log_in(span, Level::Warn, "ContentBody rejected at dispatch gate (AV-13 / integrity)",
               {{"transport", v.transport_id}, {"error", valid.error().to_string()},
                {"body_sha256", digest_debug(v.body_sha256)}});
        co_return false;
      }
      replies::complete_content_body(state.content_fetches(), env);
      co_return true;
    }
    case MessageType::ContentMiss:
      // The Withdraws answer follows later in the dispatch.
      replies::complete_content_miss(state.content_fetches(), env);
      co_return true;
    case MessageType::BlobChunkBody:
      if (env.body.text.size() > ceiling) {
        log_in(span, Level::Warn, "BlobChunkBody rejected at dispatch gate (AV-13 size cap)",
               {{"transport", v.transport_id}, {"body_bytes", static_cast<std::uint64_t>(env.body.text.size())},
                {"max_content_body_bytes", ceiling}});
        co_return false;
      }
      replies::complete_chunk_body(state.chunk_fetches(), env, v.transport_id, ceiling);
      co_return true;
    case MessageType::BlobChunkMiss:
      replies::complete_chunk_miss(state.chunk_fetches(), env);
      co_return true;
    case MessageType::BlobChunkFetch: {
      auto source = edge.blob_chunk_source();
      if (!source) {
        log_in(span, Level::Debug, "BlobChunkFetch received but no BlobChunkSource wired; dropping (DADUREdge#55)",
               {{"transport", v.transport_id}, {"signing_key_id", env.signing_key_id}});
        co_return true;
      }
      std::shared_ptr<const replies::BlobChunkSource> src = source;
      auto ctx = reply_context(edge, state);
      // A reply that cannot be built is logged by the responder with its kind; a failed enqueue
      // ends the reply quietly (the requester's fetch times out).
      auto replied = co_await replies::emit_chunk_reply(ctx, env, src, v.transport_id, ceiling);
      (void)replied;
      co_return true;
    }
    default: co_return true;
  }
}

// ---- roriri-carrier gate ----------------------------------------------------------------------

awaitable<bool> roriri_carrier_gate(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                    const std::shared_ptr<dadur_base::log::Span>& span) {
  if (v.envelope.message_type != MessageType::FederationAnnouncement) co_return true;
  auto announcement = messages::federation_announcement_from_text(v.envelope.body.text);
  if (!announcement) {
    log_in(span, Level::Debug, "FederationAnnouncement body parse failed at RoririCarrier gate; downstream paths handle",
           {{"error", announcement.error().to_string()}});
    co_return true;
  }
  if (announcement->priority != messages::AnnouncementPriority::RoririCarrier) co_return true;
  auto directory = edge.verify_pipeline()->directory();
  // The holders are read on the blocking pool; the signatures are checked over them here.
  auto holders = co_await dadur_persist::store::run_blocking(state.pool(), [&] { return directory->list_roriri_holders(); });
  replies::RoririHolderLister lister = [&]() -> std::expected<std::vector<replies::RoririHolder>, std::string> {
    if (!holders) return std::unexpected(holders.error().to_string());
    std::vector<replies::RoririHolder> out;
    out.reserve(holders->size());
    for (const auto& h : *holders) out.push_back(replies::RoririHolder{h.key_id, h.pubkey_ed25519});
    return out;
  };
  auto reason = replies::verify_roriri_carrier(*announcement, lister);
  if (!reason) co_return true;
  log_in(span, Level::Warn, "RoririCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate (DADUREdge#19)",
         {{"announcement_id", messages::derive_announcement_id_from_body_hash(v.body_sha256)},
          {"reason", messages::refusal_reason_text(*reason)}});
  edge.events()->emit_path(events::NetworkEvent::path(
      events::NetworkEventKind::PathLost, std::vector<std::uint8_t>(v.body_sha256.begin(), v.body_sha256.end()), 0,
      v.transport_id, v.envelope.signing_key_id, events::Severity::Warning, "RoririCarrier refused at wire-layer gate"));
  auto ctx = reply_context(edge, state);
  auto emitted = co_await replies::emit_delivery_refusal_attestation(ctx, v.envelope, v.transport_id, *reason, v.body_sha256);
  if (!emitted) {
    log_in(span, Level::Warn, "DeliveryRefusalAttestation emission failed (DADUREdge#19)",
           {{"error", emitted.error().to_string()}});
  }
  co_return false;
}

// ---- acknowledgements and attestations --------------------------------------------------------

awaitable<void> attestation_steps(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                  const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto& env = v.envelope;
  if (env.message_type == MessageType::DeliveryAttestation) {
    replies::handle_delivery_attestation(env, edge.reachability(), edge.events().get());
  }
  if (env.message_type == MessageType::ContentMiss) {
    auto miss = messages::content_miss_from_text(env.body.text);
    if (miss) {
      auto ctx = reply_context(edge, state);
      const messages::MissReason reason = miss->reason;
      auto emitted = co_await replies::emit_withdraws(ctx, env, *miss);
      if (!emitted) {
        log_in(span, Level::Warn, "Withdraws emission failed (DADUREdge#42, VUV §10.1.2)",
               {{"holder_key_id", env.signing_key_id}, {"reason", miss_reason_name(reason)},
                {"error", emitted.error().to_string()}});
      }
    }
  }
  if (env.message_type == MessageType::FederationAnnouncement || env.message_type == MessageType::StewardDirective) {
    auto ctx = reply_context(edge, state);
    auto emitted = co_await replies::emit_delivery_attestation(ctx, env, v.transport_id);
    if (!emitted) {
      log_in(span, Level::Warn, "DeliveryAttestation emission failed",
             {{"message_type", messages::message_type_str(env.message_type)}, {"error", emitted.error().to_string()}});
    }
  }
}

// Consumes an acknowledgement: only the acknowledged destination's own row is closed.
awaitable<void> acknowledgement_step(Edge& edge, const VerifiedEnvelope& v, dadur_base::Bytes frame_bytes,
                                     const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto digest = *v.envelope.in_reply_to;
  auto queue = edge.queue();
  std::optional<std::string> destination = v.envelope.signing_key_id;
  auto matched = co_await queue->match_ack_to_outbound(digest, destination);
  if (!matched) {
    log_in(span, Level::Error, "match_ack_to_outbound failed", {{"error", matched.error().to_string()}});
    co_return;
  }
  if (!*matched) {
    log_in(span, Level::Debug, "in_reply_to set but no matching outbound row; dropping",
           {{"in_reply_to", digest_debug(digest)}});
    co_return;
  }
  std::string queue_id = (*matched)->queue_id;
  auto marked = co_await queue->mark_ack_received(std::move(queue_id), std::move(frame_bytes));
  if (!marked) log_in(span, Level::Error, "mark_ack_received failed", {{"error", marked.error().to_string()}});
}

// ---- delegation authority gate ----------------------------------------------------------------

awaitable<bool> delegation_gate(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                const std::shared_ptr<dadur_base::log::Span>& span) {
  const auto& cfg = edge.config();
  if (!cfg.delegation_authority_gate_enabled || v.envelope.message_type != MessageType::InlineText) co_return true;
  std::optional<messages::DelegationRefusalSubReason> refusal;
  if (!edge.federation_directory()) {
    refusal = messages::sub_reason::SubstrateUnavailable{};
  } else {
    const std::vector<std::string> roots = edge.canonical_peer_snapshot();
    auto lister = state.attestation_lister();
    if (!lister) lister = attestation_lister_for(edge.federation_directory());
    const std::string signer = v.envelope.signing_key_id;
    const std::uint64_t depth = cfg.delegation_graph_max_depth;
    std::vector<std::string> faulted;
    refusal = co_await dadur_persist::store::run_blocking(state.pool(), [&] {
      return delegation_decision(lister, roots, signer, depth, [&](const std::string& root) { faulted.push_back(root); },
                                 key_in_force_for(edge.federation_directory()));
    });
    for (const auto& root : faulted) {
      log_in(span, Level::Warn, "reachable_under_scope_with_reasons returned SubstrateUnavailable verdict",
             {{"event", "edge.delegation_gate.substrate_fault"}, {"root", root}});
    }
  }
  if (!refusal) co_return true;
  log_in(span, Level::Warn, "envelope REFUSED at delegation authority gate (DADUREdge#108 part 2)",
         {{"event", "edge.delegation_gate.refused"}, {"sender_key_id", v.envelope.signing_key_id},
          {"message_type", messages::message_type_str(v.envelope.message_type)}, {"required_scope", "message_io"},
          {"sub_reason", sub_reason_name(*refusal)}});
  messages::RefusalReason reason = messages::refusal::DelegationNotAuthorized{"message_io", *refusal};
  auto ctx = reply_context(edge, state);
  auto emitted = co_await replies::emit_delivery_refusal_attestation(ctx, v.envelope, v.transport_id, reason, v.body_sha256);
  if (!emitted) {
    log_in(span, Level::Warn, "DeliveryRefusalAttestation emission failed (DADUREdge#108 part 2)",
           {{"error", emitted.error().to_string()}});
  }
  co_return false;
}

// ---- holding claims, inline text, contributions -----------------------------------------------

awaitable<void> holding_claim_step(Edge& edge, const VerifiedEnvelope& v, const std::shared_ptr<dadur_base::log::Span>& span) {
  if (v.envelope.message_type != MessageType::FountainHoldingClaim) co_return;
  auto runtime = edge.swarm_runtime();
  if (!runtime) co_return;
  auto claim = dadur_base::json::from_text<replication::FountainHoldingClaim>(v.envelope.body.text);
  if (!claim) {
    log_in(span, Level::Warn, "FountainHoldingClaim body parse failed at dispatch (DADUREdge#184)",
           {{"error", claim.error().to_string()}, {"transport", v.transport_id},
            {"sender_key_id", v.envelope.signing_key_id}});
    co_return;
  }
  co_await runtime->register_observed_claim(std::move(*claim));
}

awaitable<void> inline_text_step(Edge& edge, InboundState& state, const VerifiedEnvelope& v,
                                 const std::shared_ptr<dadur_base::log::Span>& span) {
  if (v.envelope.message_type != MessageType::InlineText) co_return;
  auto body = messages::inline_text_from_text(v.envelope.body.text);
  if (!body) {
    log_in(span, Level::Warn, "InlineText body parse failed at dispatch fan-out",
           {{"error", body.error().to_string()}, {"transport", v.transport_id}});
    co_return;
  }
  edge.fan_out_inline_text(v.envelope.signing_key_id, body->text);
  // The sender's durable row waits for this answer: it names the text's body digest.
  auto ctx = reply_context(edge, state);
  std::optional<messages::Digest> answers = v.body_sha256;
  auto emitted = co_await replies::emit_delivery_attestation(ctx, v.envelope, v.transport_id, answers);
  if (!emitted) {
    log_in(span, Level::Warn, "DeliveryAttestation emission failed",
           {{"message_type", messages::message_type_str(v.envelope.message_type)}, {"error", emitted.error().to_string()}});
  }
}

awaitable<void> cdn_edge_prefetch_stub(std::string external_uri, std::string sha, std::string base) {
  dadur_base::log::info(kMultimediaTarget, "L1-as-CDN-edge prefetch stub fired (full impl deferred post-v1.0); DADUREdge#52",
                        {{"event", "edge.l1_cdn_edge.prefetch_stub"}, {"external_uri", external_uri},
                         {"external_sha256_hex", sha}, {"operator_base", base}});
  co_return;
}

awaitable<void> contribution_step(Edge& edge, const VerifiedEnvelope& v, const std::shared_ptr<dadur_base::log::Span>& span) {
  if (v.envelope.message_type != MessageType::ContributionSubmit) co_return;
  const auto probe = ContributionDispatchProbe::from_body_bytes(v.envelope.body.text);
  const std::string& sender = v.envelope.signing_key_id;
  switch (probe.typed_subject_kind()) {
    case ContributionDispatchProbe::SubjectKind::TakedownNotice: {
      if (auto basis = probe.fast_path_basis()) {
        log_in(span, Level::Info, "takedown_notice fast-path triggered (DADUREdge#52)",
               {{"event", "edge.dispatch.takedown_fast_path"}, {"sender_key_id", sender}, {"legal_basis", *basis},
                {"content_sha256_hex", probe.content_sha256_hex.value_or("")}});
        record(span, "multimedia_dispatch", "takedown_fast_path");
        edge.events()->emit_resource(events::NetworkEvent::resource("takedown_fast_path", "count",
                                                                    events::Severity::Warning, 1.0, std::string(*basis)));
      } else {
        log_in(span, Level::Debug, "takedown_notice standard-dispatch (non-fast-path legal_basis)",
               {{"event", "edge.dispatch.takedown_standard"}, {"sender_key_id", sender},
                {"legal_basis", probe.legal_basis.value_or("")}});
      }
      break;
    }
    case ContributionDispatchProbe::SubjectKind::KeyGrant:
      log_in(span, Level::Info, "key_grant addressed-delivery (point-to-point; not gossiped)",
             {{"event", "edge.dispatch.key_grant"}, {"sender_key_id", sender},
              {"recipient_key_id", probe.recipient_key_id.value_or("")},
              {"destination_key_id", v.envelope.destination_key_id}});
      record(span, "multimedia_dispatch", "key_grant");
      break;
    case ContributionDispatchProbe::SubjectKind::Other: break;
  }
  const auto& cfg = edge.config();
  if (cfg.agent_mode != config::AgentMode::Server || !cfg.l1_cdn_edge_enabled || probe.blob_body_kind != "external") {
    co_return;
  }
  if (!probe.external_uri || !probe.content_sha256_hex || !cfg.l1_cdn_edge_external_uri_base) {
    log_in(span, Level::Debug, "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution",
           {{"event", "edge.l1_cdn_edge.prefetch_skipped_missing_fields"}});
    co_return;
  }
  std::string uri = *probe.external_uri, sha = *probe.content_sha256_hex, base = *cfg.l1_cdn_edge_external_uri_base;
  log_in(span, Level::Info, "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)",
         {{"event", "edge.l1_cdn_edge.prefetch_hook_fired"}, {"external_uri", uri}, {"external_sha256_hex", sha},
          {"operator_base", base}});
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, cdn_edge_prefetch_stub(std::move(uri), std::move(sha), std::move(base)), boost::asio::detached);
}

// ---- typed delivery ---------------------------------------------------------------------------

awaitable<void> typed_delivery(Edge& edge, const VerifiedEnvelope& v, std::chrono::system_clock::time_point received_at,
                               const std::shared_ptr<dadur_base::log::Span>& span) {
  std::shared_ptr<handler::HandlerInvoker> invoker;
  {
    auto guard = co_await edge.handlers_lock().lock();
    auto it = edge.handlers().find(v.envelope.message_type);
    if (it != edge.handlers().end()) invoker = it->second;
  }
  const std::string type_name(messages::message_type_str(v.envelope.message_type));
  if (!invoker) {
    if (v.envelope.message_type != MessageType::InlineText) {
      log_in(span, Level::Warn, "no handler registered; dropping", {{"message_type", type_name}});
    }
    co_return;
  }
  handler::HandlerContext ctx{v.envelope.signing_key_id, v.outcome, v.transport_id, v.body_sha256, received_at};
  std::optional<handler::HandlerError> failure;
  try {
    auto result = co_await invoker->invoke(v.envelope.body.text, std::move(ctx));
    if (!result) failure = std::move(result.error());
  } catch (const std::exception& e) {
    // A handler that throws ends only its own dispatch.
    failure = handler::HandlerError::panicked(e.what());
  } catch (...) {
    failure = handler::HandlerError::panicked("unknown exception");
  }
  if (failure) {
    log_in(span, Level::Error, "handler error", {{"message_type", type_name}, {"error", failure->to_string()}});
  }
}

}  // namespace

// ---- InboundState -----------------------------------------------------------------------------

InboundState::InboundState(std::size_t blocking_threads)
    : pool_(std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, blocking_threads))) {}

InboundState::~InboundState() {
  pool_->join();
}

void InboundState::set_attestation_lister(AttestationLister lister) {
  std::lock_guard lock(lister_lock_);
  lister_ = std::move(lister);
}

AttestationLister InboundState::attestation_lister() const {
  std::lock_guard lock(lister_lock_);
  return lister_;
}

// ---- ContributionDispatchProbe ----------------------------------------------------------------

ContributionDispatchProbe ContributionDispatchProbe::from_body_bytes(std::string_view body) {
  auto parsed = dadur_base::json::parse(body);
  if (!parsed || !parsed->as_object()) return {};
  ContributionDispatchProbe probe;
  const std::pair<std::string_view, std::optional<std::string>*> fields[] = {
      {"subject_kind", &probe.subject_kind},         {"legal_basis", &probe.legal_basis},
      {"recipient_key_id", &probe.recipient_key_id}, {"content_sha256_hex", &probe.content_sha256_hex},
      {"blob_body_kind", &probe.blob_body_kind},     {"external_uri", &probe.external_uri}};
  for (const auto& [key, slot] : fields) {
    const auto* value = parsed->find(key);
    if (value == nullptr || value->is_null()) continue;
    auto text = value->as_string();
    if (!text) return {};
    *slot = std::string(*text);
  }
  return probe;
}

ContributionDispatchProbe::SubjectKind ContributionDispatchProbe::typed_subject_kind() const {
  if (subject_kind == "takedown_notice") return SubjectKind::TakedownNotice;
  if (subject_kind == "key_grant") return SubjectKind::KeyGrant;
  return SubjectKind::Other;
}

std::optional<std::string_view> ContributionDispatchProbe::fast_path_basis() const {
  if (typed_subject_kind() != SubjectKind::TakedownNotice || !legal_basis) return std::nullopt;
  for (std::string_view basis : {"tvec", "gifct_cip", "ncmec"}) {
    if (*legal_basis == basis) return basis;
  }
  return std::nullopt;
}

// ---- the dispatch -----------------------------------------------------------------------------

awaitable<void> dispatch_inbound(std::shared_ptr<Edge> edge, InboundFrame frame,
                                 std::shared_ptr<dadur_base::log::Span> span) {
  auto state = edge->inbound_state();
  edge->metrics()->add_bytes_in(frame.transport_id, frame.bytes.size());

  dadur_base::Bytes frame_bytes = frame.bytes;
  auto verified = co_await edge->verify_pipeline()->verify(std::move(frame.bytes), frame.transport_id, state->pool());
  if (!verified) {
    const auto cls = static_cast<observability::VerifyErrorClass>(verified.error().kind());
    const std::string label(observability::as_str(cls));
    edge->metrics()->inc_verify_failure(cls);
    record(span, "verify_outcome", label);
    log_in(span, Level::Error, "verify rejected",
           {{"event", "edge.dispatch_inbound.verify_rejected"}, {"transport_id", frame.transport_id},
            {"verify_error_class", label}, {"error", verified.error().to_string()}});
    co_return;
  }
  const VerifiedEnvelope& v = *verified;
  record(span, "signing_key_id", v.envelope.signing_key_id);
  record(span, "message_type", messages::message_type_str(v.envelope.message_type));
  record(span, "body_sha256_prefix", prefix_hex(v.body_sha256));
  record(span, "verify_outcome", verify::outcome_debug(v.outcome));
  edge->metrics()->inc_received(v.envelope.message_type);

  verify::VerifiedEnvelopeSnapshot snapshot{v.envelope.signing_key_id, v.envelope.message_type, v.body_sha256,
                                            v.transport_id, frame.received_at,
                                            std::make_shared<const EdgeEnvelope>(v.envelope)};
  edge->verified_feed().send(std::move(snapshot));

  const bool in_scope = co_await cohort_scope_gate(*edge, *state, v, span);
  if (!in_scope) co_return;
  const bool trusted = co_await trust_gate(*edge, v, span);
  if (!trusted) co_return;

  if (auto observer = edge->probe_observer()) {
    co_await observer->observe_inbound(v.envelope, v.transport_id, state->pool());
    auto verdict = co_await observer->check_for_detection(v.envelope.signing_key_id, state->pool());
    if (verdict) co_await observer->emit_verdict(std::move(*verdict), state->pool());
  }

  const bool content_ok = co_await content_and_chunk_step(*edge, *state, v, span);
  if (!content_ok) co_return;
  const bool carrier_ok = co_await roriri_carrier_gate(*edge, *state, v, span);
  if (!carrier_ok) co_return;
  co_await attestation_steps(*edge, *state, v, span);
  if (v.envelope.in_reply_to) {
    co_await acknowledgement_step(*edge, v, std::move(frame_bytes), span);
    co_return;
  }
  const bool authorised = co_await delegation_gate(*edge, *state, v, span);
  if (!authorised) co_return;
  co_await holding_claim_step(*edge, v, span);
  co_await inline_text_step(*edge, *state, v, span);
  co_await contribution_step(*edge, v, span);
  co_await typed_delivery(*edge, v, frame.received_at, span);
}

}  // namespace dadur_edge::inbound

// ---- the edge's inbound members -----------------------------------------------------------------

namespace dadur_edge {

std::shared_ptr<inbound::InboundState> Edge::inbound_state() {
  std::call_once(inbound_state_once_, [this] { inbound_state_ = std::make_shared<inbound::InboundState>(); });
  return inbound_state_;
}

void Edge::fan_out_inline_text(const std::string& sender_key_id, const std::string& text) {
  std::lock_guard lock(inline_text_subscribers_lock_);
  if (inline_text_subscribers_.empty()) return;
  const InlineTextReceived received{sender_key_id, text};
  std::vector<std::uint64_t> dead;
  for (auto& [id, sink] : inline_text_subscribers_) {
    if (!sink || !sink(received)) dead.push_back(id);
  }
  for (auto id : dead) inline_text_subscribers_.erase(id);
}

std::size_t Edge::inline_text_subscriber_count() {
  std::lock_guard lock(inline_text_subscribers_lock_);
  return inline_text_subscribers_.size();
}

std::vector<std::string> Edge::canonical_peer_snapshot() const {
  std::shared_lock lock(canonical_peers_lock_);
  return std::vector<std::string>(canonical_peers_.begin(), canonical_peers_.end());
}

}  // namespace dadur_edge
