// The resolved snapshot: defaults, each acceptance rule at its edges, failing reads, the read
// order and the debug rendering.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "node/config_reconcile.hpp"

namespace {

using namespace dadur_server::config_reconcile;
using dadur_server::graph_config::ConfigValue;

// Entries by key as JSON text; keys listed in `failing` fail to read.
ResolvedConfig resolve(const std::map<std::string, std::string>& entries, const std::vector<std::string>& failing = {},
                       std::vector<std::string>* order = nullptr) {
  return resolve_with([&](std::string_view key) -> std::expected<std::optional<ConfigValue>, std::string> {
    if (order) order->emplace_back(key);
    for (const auto& f : failing) {
      if (f == key) return std::unexpected(std::string("directory down"));
    }
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    return *ConfigValue::from_text(it->second);
  });
}

TEST(ResolvedSnapshot, DefaultsAndReadOrder) {
  std::vector<std::string> order;
  EXPECT_EQ(resolve({}, {}, &order), ResolvedConfig{});
  EXPECT_EQ(order, (std::vector<std::string>{"transport.node", "transport.store_and_forward", "scorer.cadence_secs",
                                             "scorer.window", "scorer.sample_gate", "scorer.target_n_eff",
                                             "replication.reconcile_secs", "mode", "net.listen_addr",
                                             "net.bootstrap_peers", "node.alias", "auth.admin_key_ids",
                                             "auth.oauth_callback_base_url", "node.transport_hint"}));
  EXPECT_EQ(ResolvedConfig{}.debug_string(),
            "ResolvedConfig { transport_node: true, store_and_forward: true, scorer_cadence_secs: 3600, "
            "scorer_window: 500, scorer_sample_gate: 20, scorer_target_n_eff: 8.0, replication_reconcile_secs: 30, "
            "mode: \"server\", listen_addr: \"0.0.0.0:4242\", bootstrap_peers: [], node_alias: \"\", "
            "admin_key_ids: [], oauth_callback_base_url: \"\" }");
}

TEST(ResolvedSnapshot, AcceptanceRulesAtTheirEdges) {
  const auto window = [](const char* v) { return resolve({{"scorer.window", v}}).scorer_window; };
  EXPECT_EQ(window("0"), 500);
  EXPECT_EQ(window("1"), 1);
  EXPECT_EQ(window("10000"), 10000);
  EXPECT_EQ(window("10001"), 500);
  const auto gate = [](const char* v) { return resolve({{"scorer.sample_gate", v}}).scorer_sample_gate; };
  EXPECT_EQ(gate("-1"), 20u);
  EXPECT_EQ(gate("0"), 0u);
  EXPECT_EQ(gate("4294967295"), 4294967295u);
  EXPECT_EQ(gate("4294967296"), 20u);
  EXPECT_EQ(resolve({{"scorer.cadence_secs", "0"}}).scorer_cadence_secs, 3600u);
  EXPECT_EQ(resolve({{"scorer.cadence_secs", "1"}}).scorer_cadence_secs, 1u);
  EXPECT_EQ(resolve({{"replication.reconcile_secs", "-5"}}).replication_reconcile_secs, 30u);
  const auto n_eff = [](const char* v) { return resolve({{"scorer.target_n_eff", v}}).scorer_target_n_eff; };
  EXPECT_EQ(n_eff("3"), 3.0);
  EXPECT_EQ(n_eff("0.5"), 0.5);
  EXPECT_EQ(n_eff("0"), 8.0);
  EXPECT_EQ(n_eff("-1.0"), 8.0);
  EXPECT_EQ(n_eff("\"8\""), 8.0);
  EXPECT_TRUE(resolve({{"transport.node", "\"false\""}}).transport_node);
  EXPECT_FALSE(resolve({{"transport.node", "false"}}).transport_node);
  EXPECT_EQ(resolve({{"mode", "\"   \""}}).mode, "server");
  EXPECT_EQ(resolve({{"mode", "\" relay \""}}).mode, " relay ");
  EXPECT_EQ(resolve({{"net.listen_addr", "\"not an address\""}}).listen_addr, "not an address");
  EXPECT_EQ(resolve({{"net.bootstrap_peers", "[]"}}).bootstrap_peers, std::vector<std::string>{});
  EXPECT_EQ(resolve({{"net.bootstrap_peers", "[\"192.0.2.1:4242\"]"}}).bootstrap_peers,
            std::vector<std::string>{"192.0.2.1:4242"});
  EXPECT_EQ(resolve({{"node.alias", "\"\""}}).node_alias, "");
  EXPECT_EQ(resolve({{"auth.admin_key_ids", "[\"k1\", \"k2\"]"}}).admin_key_ids, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(resolve({}).transport_hint, std::nullopt);
  EXPECT_EQ(resolve({{"node.transport_hint", "\"http://192.0.2.7:4243/\""}}).transport_hint,
            std::optional<std::string>("http://192.0.2.7:4243/"));
  EXPECT_EQ(resolve({{"node.transport_hint", "7"}}).transport_hint, std::nullopt);
}

TEST(ResolvedSnapshot, AFailingReadKeepsOnlyThatDefault) {
  const auto c = resolve({{"scorer.window", "7"}, {"mode", "\"relay\""}}, {"scorer.window"});
  EXPECT_EQ(c.scorer_window, 500);
  EXPECT_EQ(c.mode, "relay");
}

}  // namespace
