// The config entries in a real directory: the live-row rules, the write chain, typed reads, the
// resolved snapshot, and the owner API with its two gates over real sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/async/notify.hpp"
#include "base/src/json/parse.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "node/config_api.hpp"
#include "node/config_reconcile.hpp"
#include "node/graph_config_store.hpp"
#include "node/health.hpp"
#include "node/tests/owner_support.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_server {
namespace {

using namespace dadur_persist::engine::testing;
using dadur_persist::engine::Engine;
using dadur_persist::federation::types::Attestation;
using dadur_persist::federation::types::EmitAttestationInput;
namespace gc = graph_config;
namespace json = dadur_base::json;

gc::ConfigValue value_of(std::string_view text) { return *gc::ConfigValue::from_text(text); }

// An attestation as the listing returns it.
Attestation row(std::string id, std::string type, json::Value envelope, std::string attested = "x",
                std::vector<std::string> subjects = {}) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.attestation_envelope = std::move(envelope);
  a.attested_key_id = std::move(attested);
  a.subject_key_ids = std::move(subjects);
  return a;
}

json::Value entry_envelope(std::string key, std::uint64_t version) {
  gc::ConfigEntry e{std::move(key), value_of("1"), version, "u", gc::ConfigScope::Local, std::nullopt};
  return gc::config_envelope("node-k", e, "2026-01-01T00:00:00+00:00");
}

TEST(LiveRows, SelectionAndWithdrawals) {
  auto other_dimension = entry_envelope("b", 1);
  other_dimension.as_object()->set("dimension", "config:v2");
  auto no_updated_by = entry_envelope("c", 1);
  no_updated_by.as_object()->erase("updated_by");
  const std::vector<Attestation> listing = {
      row("w1", "withdraws", json::Object{}, "r-withdrawn"),
      row("w2", "recants", json::Object{}, "other", {"r-subject"}),
      row("r-live", "scores", entry_envelope("a", 2)),
      row("r-withdrawn", "scores", entry_envelope("a", 3)),
      row("r-subject", "scores", entry_envelope("a", 4)),
      row("r-revoked", "scores", entry_envelope("a", 5)),
      row("r-lookup-fails", "scores", entry_envelope("z", 1)),
      row("r-other-dim", "scores", other_dimension),
      row("r-other-type", "attests", entry_envelope("a", 9)),
      row("r-bad", "scores", no_updated_by),
  };
  auto rows = gc::live_rows_of(listing, [](std::string_view id) -> std::optional<bool> {
    if (id == "r-revoked") return true;
    if (id == "r-lookup-fails") return std::nullopt;  // a failed lookup keeps the row
    return false;
  });
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.attestation_id);
  EXPECT_THAT(ids, testing::ElementsAre("r-live", "r-lookup-fails"));
}

class StoredConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir_.path() / "e.db").string(), dir_.path()));
    key_id_ = register_self(*engine_);
  }
  gc::ConfigEntry set(std::string key, std::string_view value) {
    auto r = run(gc::set_config(*engine_, key_id_, std::move(key), value_of(value), "wa-owner", gc::ConfigScope::Local));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(gc::ConfigEntry{});
  }
  dadur_testing::TempDir dir_;
  std::shared_ptr<const Engine> engine_;
  std::string key_id_;
};

TEST_F(StoredConfig, WriteChainListingAndTypedReads) {
  EXPECT_TRUE(run(gc::live_config_rows(*engine_, key_id_))->empty());
  EXPECT_FALSE(run(gc::get_config(*engine_, key_id_, "scorer.window"))->has_value());
  const auto v1 = set("scorer.window", "10");
  EXPECT_EQ(v1.version, 1u);
  EXPECT_FALSE(v1.previous_version.has_value());
  const auto v2 = set("scorer.window", "20");
  EXPECT_EQ(v2.version, 2u);
  set("scorer.cadence_secs", "60");
  set("net.listen_addr", "\"127.0.0.1:1\"");

  auto rows = *run(gc::live_config_rows(*engine_, key_id_));
  ASSERT_EQ(rows.size(), 4u);
  const auto first = std::find_if(rows.begin(), rows.end(), [](const gc::StoredRow& r) {
    return r.entry.key == "scorer.window" && r.entry.version == 1;
  });
  EXPECT_EQ(v2.previous_version, first->attestation_id);

  auto scorer = *run(gc::list_config(*engine_, key_id_, std::string("scorer.")));
  EXPECT_THAT(scorer, testing::SizeIs(2));
  EXPECT_EQ(scorer.begin()->first, "scorer.cadence_secs");
  EXPECT_EQ(scorer.at("scorer.window").version, 2u);
  EXPECT_TRUE(run(gc::list_config(*engine_, key_id_, std::string("Scorer.")))->empty());
  EXPECT_EQ(run(gc::list_config(*engine_, key_id_, std::nullopt))->size(), 3u);

  // A third write links to the current version 2.
  const auto v3 = set("scorer.window", "30");
  EXPECT_EQ(v3.version, 3u);
  const auto v2_row = std::find_if(rows.begin(), rows.end(), [](const gc::StoredRow& r) { return r.entry.version == 2; });
  EXPECT_EQ(v3.previous_version, v2_row->attestation_id);

  // Typed reads.
  EXPECT_FALSE(run(gc::get_str(*engine_, key_id_, "scorer.window"))->has_value());
  EXPECT_EQ(run(gc::get_f64(*engine_, key_id_, "scorer.window"))->value_or(0), 30.0);
  EXPECT_EQ(run(gc::get_str(*engine_, key_id_, "net.listen_addr"))->value_or(""), "127.0.0.1:1");
}

TEST_F(StoredConfig, ResolveAppliesAcceptanceRules) {
  EXPECT_EQ(run(config_reconcile::resolve(engine_, key_id_)), config_reconcile::ResolvedConfig{});
  set("scorer.window", "10001");
  set("scorer.cadence_secs", "7");
  set("transport.node", "\"false\"");
  set("node.alias", "\"north\"");
  const auto resolved = run(config_reconcile::resolve(engine_, key_id_));
  EXPECT_EQ(resolved.scorer_window, 500);
  EXPECT_EQ(resolved.scorer_cadence_secs, 7u);
  EXPECT_TRUE(resolved.transport_node);
  EXPECT_EQ(resolved.node_alias, "north");
}

TEST_F(StoredConfig, EmissionFailureWritesNothing) {
  // An engine whose signing key is not registered: the directory refuses the row.
  auto unregistered = std::make_shared<const Engine>(
      node_engine("sqlite:///" + (dir_.path() / "u.db").string(), dir_.path(), "node-two", 21));
  auto key = *run(unregistered->signing_key_id());
  auto r = run(gc::set_config(*unregistered, key, "a", value_of("1"), "u", gc::ConfigScope::Local));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), testing::StartsWith("emit_attestation_self(config:v1): "));
  EXPECT_TRUE(run(gc::live_config_rows(*unregistered, key))->empty());
}

// ---- the HTTP API ----

class ConfigApi : public StoredConfig {
 protected:
  void SetUp() override {
    StoredConfig::SetUp();
    nudge_ = std::make_shared<dadur_base::async::Notify>();
    router_ = config_api::router(engine_, key_id_, nudge_);
  }
  // Seeds the owner: a user key bound to the node, and a root user with a session.
  void own() {
    owner_ = owner_testing::bind_owner(*engine_, key_id_);
    root_token_ = session_for("wa-root", dadur_persist::wa_cert::WaRole::Root);
  }
  std::string session_for(std::string wa_id, dadur_persist::wa_cert::WaRole role) {
    return owner_testing::session_for(*engine_, std::move(wa_id), role);
  }
  dadur_http::Response call(std::string method, std::string target, std::optional<std::string> bearer,
                            std::string body = "") {
    dadur_http::Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    if (bearer) req.headers.add("Authorization", *bearer);
    req.body = std::move(body);
    auto match = router_.match(req.method, req.path);
    EXPECT_NE(match.route, nullptr) << target;
    req.path_params = match.params;
    return run(match.route->handler(std::move(req)));
  }
  static std::string error_of(const dadur_http::Response& r) {
    auto v = json::parse(r.body);
    return v && v->find("error") ? std::string(*(*v)["error"].as_string()) : "<" + r.body + ">";
  }
  std::shared_ptr<dadur_base::async::Notify> nudge_;
  dadur_http::Router router_;
  std::shared_ptr<const dadur_persist::signing::LocalSigner> owner_;
  std::string root_token_;
};

TEST_F(ConfigApi, UnownedNodeRefusesBeforeCredentials) {
  auto r = call("GET", "/v1/config", std::nullopt);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), config_api::OWNER_BINDING_REFUSAL);
  EXPECT_EQ(std::string(config_api::OWNER_BINDING_REFUSAL).size(), 201u);
}

TEST_F(ConfigApi, GatesInOrder) {
  own();
  const std::string authority = session_for("wa-auth", dadur_persist::wa_cert::WaRole::Authority);
  // A delegated device grant of the owner's role: the agent is not the owner.
  auto agent = dadur_persist::signing::LocalSigner::from_hardware_parts(
      "agent", std::string("agent-pqc"), ed25519_signer("agent", 71), ml_dsa_signer("agent-pqc", 72));
  register_raw(*engine_, agent->derived_key_id(), agent->public_key_b64(), **agent->pqc_public_key_b64(), "agent");
  ASSERT_TRUE(run(engine_->grant_delegation(*owner_, agent->derived_key_id(), {"device:config"}, false)).has_value());
  const std::string grant = *auth::session::register_delegated_grant(auth::session::DelegatedGrant{
      "wa-root", owner_->derived_key_id(), agent->derived_key_id(), "device:config",
      auth::session::now_unix() + 600, auth::roles::ApiRole::SYSTEM_ADMIN});

  struct Case {
    std::optional<std::string> header;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 401, "missing bearer session token"},
      {"bearer " + root_token_, 401, "missing bearer session token"},
      {"Basic abc", 401, "missing bearer session token"},
      {"Bearer \xc3\xa9", 401, "missing bearer session token"},
      {"Bearer    ", 401, "invalid or expired session"},
      {"Bearer sess:wa-root:nottherealsecret", 401, "invalid or expired session"},
      {"Bearer " + authority, 403, "config management requires the owner (SYSTEM_ADMIN) role"},
      {"Bearer " + grant, 403, "config management requires the owner (SYSTEM_ADMIN) role"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/config", c.header);
    EXPECT_EQ(r.status, c.status) << c.header.value_or("<none>");
    EXPECT_EQ(error_of(r), c.error) << c.header.value_or("<none>");
  }
  EXPECT_EQ(call("GET", "/v1/config", "Bearer " + root_token_).status, 200);
  // A malformed body without a token is refused by the gate, not the reader.
  EXPECT_EQ(call("POST", "/v1/config", std::nullopt, "{").status, 401);
}

TEST_F(ConfigApi, WriteReadAndRefusals) {
  own();
  const std::string bearer = "Bearer " + root_token_;
  auto w1 = call("POST", "/v1/config", bearer, R"({"key":"node.alias","value":"north"})");
  ASSERT_EQ(w1.status, 200) << w1.body;
  EXPECT_EQ(w1.body, R"({"key":"node.alias","value":"north","version":1,"updated_by":"wa-root","scope":"local","previous_version":null})");
  auto w2 = call("POST", "/v1/config", bearer, R"(["node.alias","south","identity"])");
  ASSERT_EQ(w2.status, 200) << w2.body;
  EXPECT_THAT(w2.body, testing::HasSubstr(R"("version":2)"));
  EXPECT_EQ(call("GET", "/v1/config/node.alias", bearer).body, w2.body);
  EXPECT_EQ(call("GET", "/v1/config/node%2Ealias", bearer).body, w2.body);
  EXPECT_EQ(call("POST", "/v1/config", bearer, R"({"key":" a ","value":1,"comment":"x"})").status, 200);

  auto listed = call("GET", "/v1/config?prefix=", bearer);
  EXPECT_EQ(listed.status, 200);
  EXPECT_THAT(listed.body, testing::StartsWith(R"({" a ":{)"));
  EXPECT_EQ(call("GET", "/v1/config?prefix=node.&prefix=x", bearer).status, 400);

  auto missing = call("GET", "/v1/config/scorer.window", bearer);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "no config for key \"scorer.window\"");

  struct Bad {
    std::string body;
    std::string error_prefix;
  };
  const std::vector<Bad> bad = {
      {R"({"key":"   ","value":1})", "config key must not be empty"},
      {R"({"key":"a","value":null})", "bad request: data did not match any variant of untagged enum ConfigValue"},
      {R"({"key":"a"})", "bad request: missing field `value`"},
      {R"({"key":"a","value":1,"scope":"global"})", "bad request: unknown variant `global`, expected `local` or `identity`"},
      {R"({"key":"a","key":"b","value":1})", "bad request: duplicate field `key`"},
      {R"(["a"])", "bad request: invalid length 1, expected struct SetConfigRequest with 3 elements"},
      {"7", "bad request: invalid type: integer `7`, expected struct SetConfigRequest"},
      {"not json", "bad request: "},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/v1/config", bearer, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_THAT(error_of(r), testing::StartsWith(b.error_prefix)) << b.body;
  }
}

TEST(Health, Documents) {
  EXPECT_EQ(health::plain_health_text(), R"({"status":"ok","version":"0.5.36"})");
  EXPECT_EQ(health::server_health_text(),
            R"({"data":{"role":"fabric-node","services":{},"status":"ok","version":"0.5.36"}})");
}

}  // namespace
}  // namespace dadur_server
