#include "node/config_reconcile.hpp"

#include <cmath>
#include <limits>

#include "base/src/debug_quote.hpp"
#include "base/src/json/number_text.hpp"

namespace dadur_server::config_reconcile {

namespace gc = graph_config;

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += dadur_base::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string ResolvedConfig::debug_string() const {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "ResolvedConfig { ";
  out += "transport_node: " + std::string(b(transport_node));
  out += ", store_and_forward: " + std::string(b(store_and_forward));
  out += ", scorer_cadence_secs: " + std::to_string(scorer_cadence_secs);
  out += ", scorer_window: " + std::to_string(scorer_window);
  out += ", scorer_sample_gate: " + std::to_string(scorer_sample_gate);
  out += ", scorer_target_n_eff: " + dadur_base::json::format_f64_shortest(scorer_target_n_eff);
  out += ", replication_reconcile_secs: " + std::to_string(replication_reconcile_secs);
  out += ", mode: " + dadur_base::debug_quote(mode);
  out += ", listen_addr: " + dadur_base::debug_quote(listen_addr);
  out += ", bootstrap_peers: " + debug_list(bootstrap_peers);
  out += ", node_alias: " + dadur_base::debug_quote(node_alias);
  out += ", admin_key_ids: " + debug_list(admin_key_ids);
  out += ", oauth_callback_base_url: " + dadur_base::debug_quote(oauth_callback_base_url);
  out += " }";
  return out;
}

ResolvedConfig resolve_with(const CurrentValue& current) {
  ResolvedConfig c;
  const auto read = [&](std::string_view key) -> std::optional<gc::ConfigValue> {
    auto value = current(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  const auto as_bool = [&](std::string_view key) { return read(key).and_then(gc::value_as_bool); };
  const auto as_i64 = [&](std::string_view key) { return read(key).and_then(gc::value_as_i64); };
  const auto as_str = [&](std::string_view key) { return read(key).and_then(gc::value_as_str); };
  const auto as_list = [&](std::string_view key) { return read(key).and_then(gc::value_as_str_list); };

  if (auto v = as_bool("transport.node")) c.transport_node = *v;
  if (auto v = as_bool("transport.store_and_forward")) c.store_and_forward = *v;
  if (auto v = as_i64("scorer.cadence_secs"); v && *v > 0) c.scorer_cadence_secs = static_cast<std::uint64_t>(*v);
  if (auto v = as_i64("scorer.window"); v && *v >= 1 && *v <= 10000) c.scorer_window = *v;
  if (auto v = as_i64("scorer.sample_gate"); v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max()) {
    c.scorer_sample_gate = static_cast<std::uint32_t>(*v);
  }
  if (auto v = read("scorer.target_n_eff").and_then(gc::value_as_f64); v && std::isfinite(*v) && *v > 0) {
    c.scorer_target_n_eff = *v;
  }
  if (auto v = as_i64("replication.reconcile_secs"); v && *v > 0) {
    c.replication_reconcile_secs = static_cast<std::uint64_t>(*v);
  }
  if (auto v = as_str("mode"); v && !blank(*v)) c.mode = *v;
  if (auto v = as_str("net.listen_addr"); v && !blank(*v)) c.listen_addr = *v;
  if (auto v = as_list("net.bootstrap_peers")) c.bootstrap_peers = *v;
  if (auto v = as_str("node.alias")) c.node_alias = *v;
  if (auto v = as_list("auth.admin_key_ids")) c.admin_key_ids = *v;
  if (auto v = as_str("auth.oauth_callback_base_url")) c.oauth_callback_base_url = *v;
  if (auto v = as_str("node.transport_hint")) c.transport_hint = *v;
  return c;
}

}  // namespace dadur_server::config_reconcile
