#include "edge/config.hpp"

#include <fmt/format.h>

#include "edge/identity.hpp"

namespace dadur_edge::config {

std::string_view to_string(CohortScopeEnforcement e) {
  switch (e) {
    case CohortScopeEnforcement::Strict: return "Strict";
    case CohortScopeEnforcement::WarnOnly: return "WarnOnly";
    case CohortScopeEnforcement::Off: return "Off";
  }
  return "Strict";
}

std::string_view to_string(AgentMode mode) {
  switch (mode) {
    case AgentMode::Client: return "client";
    case AgentMode::Proxy: return "proxy";
    case AgentMode::Server: return "server";
  }
  return "proxy";
}

std::expected<AgentMode, std::string> parse_agent_mode(std::string_view text) {
  if (text == "client") return AgentMode::Client;
  if (text == "proxy") return AgentMode::Proxy;
  if (text == "server") return AgentMode::Server;
  return std::unexpected(fmt::format("agent_mode must be one of 'client'/'proxy'/'server', got {}", text));
}

void EdgeConfig::set_soft_freshness_window(std::optional<std::chrono::nanoseconds> window) {
  if (window) hybrid_policy = dadur_persist::verify::hybrid::HybridPolicy::soft_freshness(*window);
}

void EdgeConfig::set_agent_mode(AgentMode mode) {
  agent_mode = mode;
  switch (mode) {
    case AgentMode::Client:
      disk_budget_bytes = 0;
      trust_recursion_depth = 0;
      break;
    case AgentMode::Proxy:
      disk_budget_bytes = 256 * GIB;
      trust_recursion_depth = 0;
      break;
    case AgentMode::Server:
      disk_budget_bytes = 1024 * GIB;
      trust_recursion_depth = 1;
      break;
  }
}

std::string EdgeConfig::new_instance_name() {
  auto uuid = identity::random_uuid_text();
  // The random source failing leaves the name without its UUID rather than failing a default.
  return "edge-" + (uuid ? *uuid : std::string("unnamed"));
}

}  // namespace dadur_edge::config
