#include "edge/dispatch.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "edge/edge.hpp"

namespace dadur_edge {

namespace {

std::string_view enforcement_debug(config::CohortScopeEnforcement e) { return config::to_string(e); }

std::string_view agent_mode_debug(config::AgentMode m) {
  switch (m) {
    case config::AgentMode::Client: return "Client";
    case config::AgentMode::Proxy: return "Proxy";
    case config::AgentMode::Server: return "Server";
  }
  return "Proxy";
}

std::string optional_text_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", dadur_base::debug_quote(*v)) : std::string("None");
}

}  // namespace

std::shared_ptr<dadur_base::log::Span> dispatch_span(Edge& edge, const InboundFrame& frame) {
  using dadur_base::log::Level;
  const auto& c = edge.config();
  if (!dadur_base::log::enabled(Level::Info, "dadur_edge::edge")) {
    return dadur_base::log::Span::create(Level::Info, "dadur_edge::edge", "edge.dispatch_inbound", {});
  }
  return dadur_base::log::Span::create(
      Level::Info, "dadur_edge::edge", "edge.dispatch_inbound",
      {{"max_content_body_bytes", c.max_content_body_bytes},
       {"blob_chunk_fetch_pending", edge.blob_chunk_fetch_pending_debug()},
       {"cohort_enforcement", enforcement_debug(c.cohort_enforcement)},
       {"trust_threshold", display_f64(c.trust_threshold)},
       {"trust_short_circuit_enabled", c.trust_short_circuit_enabled},
       {"trust_recursion_depth", static_cast<unsigned>(c.trust_recursion_depth)},
       {"agent_mode", agent_mode_debug(c.agent_mode)},
       {"l1_cdn_edge_enabled", c.l1_cdn_edge_enabled},
       {"l1_cdn_edge_external_uri_base", optional_text_debug(c.l1_cdn_edge_external_uri_base)},
       {"delegation_authority_gate_enabled", c.delegation_authority_gate_enabled},
       {"delegation_graph_max_depth", c.delegation_graph_max_depth},
       {"transport_id", frame.transport_id},
       {"envelope_bytes", static_cast<std::uint64_t>(frame.bytes.size())}},
      {"signing_key_id", "message_type", "body_sha256_prefix", "verify_outcome", "multimedia_dispatch"});
}

}  // namespace dadur_edge
