// The edge's settings with their defaults. Every part of the edge reads its settings from the
// `EdgeConfig` the builder was given; it is fixed for the edge's lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "persist/verify/hybrid.hpp"

namespace dadur_edge::config {

// How cohort-scope mismatches are treated, on the sending side (recipient check) and the
// receiving side (sender check).
enum class CohortScopeEnforcement : std::uint8_t { Strict, WarnOnly, Off };
std::string_view to_string(CohortScopeEnforcement e);

// The node's role.
enum class AgentMode : std::uint8_t { Client, Proxy, Server };
// "client", "proxy", "server".
std::string_view to_string(AgentMode mode);
// Reads "client", "proxy" or "server"; otherwise the error
// "agent_mode must be one of 'client'/'proxy'/'server', got {}".
std::expected<AgentMode, std::string> parse_agent_mode(std::string_view text);

inline constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;
inline constexpr std::uint64_t MIB = 1024ULL * 1024;

struct ProbeCohortBaseline {
  double mean_rate = 0.0;
  double stddev_rate = 0.0;
  bool operator==(const ProbeCohortBaseline&) const = default;
};

struct ProbePatternSettings {
  std::map<std::string, ProbeCohortBaseline> cohort_baselines;
  std::uint64_t window_seconds = 60;
  double entropy_threshold = 0.3;
  double rate_zscore_threshold = 3.0;
  double ks_pvalue_threshold = 0.01;
  std::uint32_t min_samples = 10;
  bool enabled = false;
  bool operator==(const ProbePatternSettings&) const = default;
};

struct CanonicalBootstrapPeer {
  std::string key_id;
  std::string alias;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> transport_hint;
  std::optional<std::string> description;
};

struct EdgeConfig {
  // "edge-" and a fresh random version-4 UUID.
  std::string instance_name = new_instance_name();
  std::chrono::milliseconds dispatch_poll_interval{500};
  std::chrono::milliseconds retry_base_delay{1000};
  std::chrono::milliseconds retry_max_delay{3'600'000};
  std::uint64_t claim_batch_size = 32;
  std::uint64_t claim_duration_seconds = 30;
  std::optional<std::filesystem::path> text_file_path;
  std::optional<std::string> l1_cdn_edge_external_uri_base;
  // The verification policy of inbound envelopes: Strict, SoftFreshness with its window, or
  // Ed25519Fallback.
  dadur_persist::verify::hybrid::HybridPolicy hybrid_policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  ProbePatternSettings probe_pattern;
  std::uint64_t replay_window_seconds = 300;
  std::uint64_t replay_window_capacity = 100'000;
  std::uint64_t max_body_bytes = 8 * MIB;
  std::uint64_t max_content_body_bytes = 16 * MIB;
  std::uint64_t event_bus_capacity = 1024;
  std::uint64_t reachability_window_seconds = 300;
  std::uint64_t blackhole_prune_interval_seconds = 3600;
  double trust_threshold = 0.0;
  std::uint64_t disk_budget_bytes = 256 * GIB;
  std::uint64_t delegation_graph_max_depth = 4;
  bool probe_pattern_detector_enabled = false;
  bool trust_short_circuit_enabled = true;
  bool l1_cdn_edge_enabled = false;
  bool delegation_authority_gate_enabled = false;
  AgentMode agent_mode = AgentMode::Proxy;
  CohortScopeEnforcement cohort_enforcement = CohortScopeEnforcement::Strict;
  std::uint8_t trust_recursion_depth = 0;

  // Bounds on what the inbound side holds: dispatch tasks in flight, bytes of frames queued in
  // the inbound channel or being dispatched, and the frames the channel queues.
  std::uint64_t max_inbound_dispatches = 64;
  std::uint64_t inbound_byte_budget = 256 * MIB;
  std::uint64_t inbound_channel_capacity = 1024;
  // How long a graceful shutdown waits for queued and in-flight dispatches.
  std::chrono::milliseconds shutdown_deadline{10'000};

  // A soft-freshness window, as the older setting: absent keeps the policy, present selects
  // SoftFreshness with that window.
  void set_soft_freshness_window(std::optional<std::chrono::nanoseconds> window);

  // Sets the mode and the mode's defaults (disk budget and trust recursion depth).
  void set_agent_mode(AgentMode mode);

  static std::string new_instance_name();
};

}  // namespace dadur_edge::config
