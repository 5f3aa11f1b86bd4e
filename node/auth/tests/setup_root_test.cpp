// The first-run root claim over real HTTP with owner bindings made by pyca/cryptography, the
// setup status and owned-nodes routes, and the owner-binding record itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/src/json/parse.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/ownership.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "node/auth/user_identity.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace bootstrap = dadur_server::auth::bootstrap;
namespace ownership = dadur_server::auth::ownership;
using dadur_persist::wa_cert::WaRole;

constexpr const char* NODE = "node-abcdefghij";
constexpr const char* NODE_PUB = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* OTHER_NODE = "node-zzzzzzzzzz";
constexpr const char* PIN = "K7QW-3M9Z";
constexpr const char* USER = "alice-aaaaaaaaaa";

std::string seed(char c) { return std::string(64, c); }

json::Value envelope(const std::string& user = USER, const std::string& node = NODE) {
  return json::Value(json::Object{{"kind", "delegates_to"},
                                  {"dimension", "ownership:responsible_party:node:v1"},
                                  {"attesting_key_id", json::Value(user)},
                                  {"node_key_id", json::Value(node)},
                                  {"delegation_purpose", "responsible_for"},
                                  {"scope", json::Value(json::Array{json::Value("infra:membership"), json::Value("infra:serve")})},
                                  {"asserted_at", "2026-12-17T19:00:00+00:00"},
                                  {"attested_key_id", json::Value(node)},
                                  {"attestation_type", "delegates_to"}});
}

// A binding made by pyca: `reg` "both", "ed_only" or "none"; `spoil` "env" or "reg".
std::string py_binding(const json::Value& env, const std::string& reg = "both", const std::string& spoil = "",
                       const std::string& key_id = USER, char ed = '1', char ml = '2',
                       std::optional<std::pair<char, char>> sign_with = std::nullopt) {
  json::Object req{{"ed_seed", seed(ed)}, {"ml_seed", seed(ml)}, {"key_id", json::Value(key_id)}, {"envelope", env},
                   {"reg", json::Value(reg)}};
  if (!spoil.empty()) req.set("break", json::Value(spoil));
  if (sign_with) {
    req.set("sign_key", json::Value(json::Object{{"ed_seed", seed(sign_with->first)}, {"ml_seed", seed(sign_with->second)}}));
  }
  std::ifstream script(dadur_testing::source_dir() / "node/auth/tests/python/owner_binding.py");
  const std::string code((std::istreambuf_iterator<char>(script)), {});
  return dadur_testing::run_python(dadur_testing::pyca_python(), code, json::to_text(json::Value(req)));
}

std::string node_code(const std::string& key_id = NODE) {
  dadur_verify_core::fedcode::FedCode code{key_id, NODE_PUB, std::nullopt, std::nullopt, std::nullopt, 2};
  return *dadur_verify_core::fedcode::encode(code);
}

std::string claim_body(const std::string& binding, const std::string& pin = PIN, const std::string& scope = "\"self\"",
                       const std::string& extra = "") {
  return R"({"node_code":")" + node_code() + R"(","cohort_scope":)" + scope + R"(,"claim_pin":")" + pin +
         R"(","owner_binding":)" + binding + extra + "}";
}

class SetupRoot : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    ::setenv("DADUR_HOME", (dir_ / "dadur-home").c_str(), 1);
    register_key(NODE, NODE_PUB, "node");
    register_key(OTHER_NODE, NODE_PUB, "node");
    pin_file_ = dir_ / "claim_pin";
    std::ofstream(pin_file_) << PIN << "\n";
    dadur_http::Router r = bootstrap::router(engine_, dadur_persist::verify::hybrid::HybridPolicy::strict(), NODE,
                                             NODE_PUB, std::string(PIN), pin_file_);
    r.layer(dadur_server::auth::loopback::require_loopback);
    serve(std::move(r));
  }

  void register_key(const std::string& key_id, const std::string& ed_pub, const std::string& type) {
    register_test_key(backend_, key_id, ed_pub, std::nullopt, type);
  }

  Reply claim(const std::string& body) { return call("POST", "/v1/setup/root", {}, body); }
  std::string count(const std::string& table) { return sql("SELECT count(*) FROM " + table); }

  std::filesystem::path pin_file_;
};

std::string err_body(const std::string& text) {
  std::string out = "{\"error\":";
  json::write_string(out, text);
  return out + "}";
}

TEST_F(SetupRoot, RefusalsStoreNothingAndKeepThePin) {
  DADUR_REQUIRE_PYCA();
  const std::string good = py_binding(envelope());
  auto with = [](std::function<void(json::Object&)> change) {
    json::Value env = envelope();
    change(*env.as_object());
    return env;
  };
  const std::string wrong_node = "supplied NodeCode does not match this node's identity — you may have reached the wrong node";
  const std::string no_pin_ident =
      "first-run ROOT claim must pin this node's identity: supply `node_code` (DADUR-V1-...) or `key_id` + "
      "`pubkey_ed25519_base64`";
  const std::string bad_pin = "invalid one-time claim PIN";
  const std::string rejected = "owner-binding rejected: ";
  auto other_code = node_code(OTHER_NODE);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // exact text, or a prefix when it ends with "…"
  };
  const std::vector<Case> cases{
      {"empty body", "", 400, no_pin_ident},
      {"not JSON", "{", 400, "setup/root body is not valid JSON: …"},
      {"key id only", R"({"key_id":")" + std::string(NODE) + "\"}", 400, no_pin_ident},
      {"key id with a trailing space",
       R"({"key_id":")" + std::string(NODE) + R"( ","pubkey_ed25519_base64":")" + NODE_PUB + "\"}", 400, wrong_node},
      {"another node's code wins over right keys",
       R"({"node_code":")" + other_code + R"(","key_id":")" + NODE + R"(","pubkey_ed25519_base64":")" + NODE_PUB + "\"}",
       400, wrong_node},
      {"undecodable code", R"({"node_code":"DADUR-V1-!!"})", 400, "supplied NodeCode is undecodable: …"},
      {"no PIN", R"({"node_code":")" + node_code() + "\"}", 401,
       "first-run ROOT claim must carry `claim_pin` (the one-time PIN printed on this node's console at boot)"},
      {"PIN in lower case", claim_body(good, "k7qw-3m9z"), 401, bad_pin},
      {"PIN without the dash", claim_body(good, "K7QW3M9Z"), 401, bad_pin},
      {"PIN with a line feed", claim_body(good, "K7QW-3M9Z\\n"), 401, bad_pin},
      {"PIN prefix", claim_body(good, "K7QW-3M9"), 401, bad_pin},
      {"PIN plus extra", claim_body(good, "K7QW-3M9ZZ"), 401, bad_pin},
      {"no cohort scope", R"({"node_code":")" + node_code() + R"(","claim_pin":")" + PIN + "\"}", 400,
       "first-run ROOT claim must carry `cohort_scope` (one of self|family|community)"},
      {"cohort scope in capitals", claim_body(good, PIN, "\"Family\""), 400,
       "invalid cohort_scope \"Family\" — must be one of self|family|community"},
      {"no binding", R"({"node_code":")" + node_code() + R"(","claim_pin":")" + PIN + R"(","cohort_scope":"self"})", 400,
       "first-run ROOT claim must carry a complete `owner_binding` (the user-signed delegates_to: envelope + "
       "signatures + key_id + pubkeys)"},
      {"agency scope",
       claim_body(py_binding(with([](json::Object& o) {
         o.set("scope", json::Value(json::Array{json::Value("infra:serve"), json::Value("agency:act")}));
       }))),
       400, rejected + ownership::OwnershipError::not_infra_only().to_string()},
      {"another node in the envelope", claim_body(py_binding(envelope(USER, OTHER_NODE))), 400,
       rejected + "owner-binding validation: owner-binding does not attest THIS node (node_key_id mismatch)"},
      {"purpose with a trailing space",
       claim_body(py_binding(with([](json::Object& o) { o.set("delegation_purpose", "responsible_for "); }))), 400,
       rejected + "owner-binding validation: owner-binding delegation_purpose must be \"responsible_for\""},
      {"mismatched attester", claim_body(py_binding(envelope("mallory-bbbbbbbbbb"))), 400,
       rejected + "owner-binding validation: owner-binding envelope attesting_key_id is empty or does not match the "
                  "claiming user (binding.attesting_key_id)"},
      {"bad signature", claim_body(py_binding(envelope(), "both", "env")), 401,
       rejected + "owner-binding signature verify: …"},
      {"no registration signatures", claim_body(py_binding(envelope(), "none")), 400,
       rejected + "owner-binding validation: owner-binding for user key " + USER + ", which is not registered yet, …"},
      {"one registration signature", claim_body(py_binding(envelope(), "ed_only")), 400,
       rejected + "owner-binding validation: owner-binding for user key " + USER + ", which is not registered yet, …"},
      {"a spoilt registration signature", claim_body(py_binding(envelope(), "both", "reg")), 500,
       rejected + "persist owner-binding: scrub-signature verification failed: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = claim(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(r.body.starts_with(err_body(prefix).substr(0, err_body(prefix).size() - 2))) << r.body;
    } else {
      EXPECT_EQ(r.body, err_body(c.error));
    }
    EXPECT_EQ(count("federation_attestations"), "0\n");
    EXPECT_EQ(count("zuzadezuz_wa_cert"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM federation_keys WHERE identity_type = 'user'"), "0\n");
    EXPECT_TRUE(std::filesystem::exists(pin_file_));
  }

  // A registered user key announced with other public keys: its signature checks out, the
  // directory refuses the attestation against the registered keys.
  register_key("bob-cccccccccc", NODE_PUB, "user");
  auto bob = claim(claim_body(py_binding(envelope("bob-cccccccccc"), "both", "", "bob-cccccccccc", '5', '6')));
  EXPECT_EQ(bob.status, 500) << bob.body;
  EXPECT_TRUE(bob.body.starts_with(R"({"error":"owner-binding rejected: persist owner-binding: )")) << bob.body;
  EXPECT_EQ(count("federation_attestations"), "0\n");

  // The PIN survived every refusal: the right claim succeeds, trimming the scope and the name.
  auto ok = claim(claim_body(good, PIN, "\" family \"", R"(,"owner_username":"  Alice  ","owner_password":"")"));
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto answer = json::parse(ok.body);
  ASSERT_TRUE(answer);
  const std::string attestation = std::string(*answer->find("owner_binding_attestation_id")->as_string());
  EXPECT_EQ(ok.body, std::string(R"({"wa_id":"wa-root-)") + USER + R"(","identity_key_id":")" + USER +
                         R"(","cohort_scope":"family","role":"SYSTEM_ADMIN","owner_binding_attestation_id":")" +
                         attestation + "\"}");
  EXPECT_EQ(sql("SELECT wa_id, name, role, pubkey, jwt_kid, password_hash IS NULL, auto_minted, active, scopes FROM "
                "zuzadezuz_wa_cert"),
            std::string("wa-root-") + USER + "|Alice|root|" + USER + "|wa-root-" + USER + "-jwt|1|0|1|[\"*\"]\n");
  EXPECT_EQ(sql("SELECT attesting_key_id, attested_key_id, attestation_type, tier, subject_key_ids FROM "
                "federation_attestations"),
            std::string(USER) + "|" + NODE + "|delegates_to|federation|[\"" + NODE + "\"]\n");
  EXPECT_EQ(sql("SELECT identity_type, json_extract(registration_envelope, '$.valid_from') FROM federation_keys WHERE "
                "key_id = '" + std::string(USER) + "'"),
            "user|2026-12-17T19:00:00+00:00\n");
  EXPECT_FALSE(std::filesystem::exists(pin_file_));

  // Closed for good: the ownership check comes before everything else.
  for (const std::string& body : {claim_body(good), std::string("{"), std::string()}) {
    auto again = claim(body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, err_body("root already claimed; first-run setup is closed"));
  }

  auto status = call("GET", "/v1/setup/status");
  EXPECT_EQ(status.body, R"({"data":{"is_first_run":false,"setup_required":false,"config_exists":true}})");
  auto owned = call("GET", "/v1/setup/owned-nodes");
  EXPECT_EQ(owned.body, std::string(R"({"owner":")") + USER + R"(","nodes":[{"key_id":")" + NODE + R"(","is_self":true}]})");
}

TEST_F(SetupRoot, StatusAndOwnedNodesOfAnUnownedNode) {
  EXPECT_EQ(call("GET", "/v1/setup/status").body,
            R"({"data":{"is_first_run":true,"setup_required":true,"config_exists":false}})");
  EXPECT_EQ(call("GET", "/v1/setup/owned-nodes").body, R"({"owner":null,"nodes":[]})");
}

TEST_F(SetupRoot, TwoConcurrentClaimsGiveOneOwner) {
  DADUR_REQUIRE_PYCA();
  const std::string first = claim_body(py_binding(envelope()));
  const std::string second = claim_body(py_binding(envelope("carol-dddddddddd"), "both", "", "carol-dddddddddd", '3', '4'));
  auto a = std::async(std::launch::async, [&] { return claim(first); });
  auto b = std::async(std::launch::async, [&] { return claim(second); });
  std::vector<int> statuses{a.get().status, b.get().status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409}));
  EXPECT_EQ(count("zuzadezuz_wa_cert"), "1\n");
}

TEST_F(SetupRoot, AnAutoMintedFounderClosesTheClaim) {
  DADUR_REQUIRE_PYCA();
  ASSERT_TRUE(bootstrap::auto_mint_root_if_needed(users(), "founder", true));
  auto r = claim(claim_body(py_binding(envelope())));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(count("federation_attestations"), "0\n");
}

// ---- the record and its rules ----

TEST(OwnerBinding, ScopeRules) {
  struct Case {
    std::string scope_json;
    std::vector<std::string> set;
    bool infra_only;
  };
  const std::vector<Case> cases{
      {R"("infra:serve")", {"infra:serve"}, true},
      {R"([1,"infra:serve",null])", {"infra:serve"}, true},
      {R"({"a":"infra:serve"})", {}, false},
      {R"([" infra:serve "])", {" infra:serve "}, true},
      {R"(["infra:serve","agency:act"])", {"infra:serve", "agency:act"}, false},
      {R"(["INFRA:SERVE"])", {"INFRA:SERVE"}, false},
      {R"([])", {}, false},
      {R"(["infra:"])", {"infra:"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope_json);
    auto env = json::parse(R"({"scope":)" + c.scope_json + "}");
    ASSERT_TRUE(env);
    EXPECT_EQ(ownership::scope_set_of(*env), c.set);
    EXPECT_EQ(ownership::scopes_are_infra_only(c.set), c.infra_only);
  }
  EXPECT_TRUE(ownership::scope_set_of(*json::parse("{}")).empty());
}

TEST(OwnerBinding, JsonReaderAndWriter) {
  const std::string base =
      R"({"envelope":{"a":1},"attesting_key_id":"u","ed25519_pubkey_b64":"e","ml_dsa_65_pubkey_b64":"m",)"
      R"("ed25519_sig_b64":"s","ml_dsa_65_sig_b64":"t")";
  auto plain = json::from_text<ownership::SignedOwnerBinding>(base + "}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->reg_envelope_ed25519_sig_b64);
  EXPECT_EQ(json::to_text(*plain), base + "}");
  auto nulls = json::from_text<ownership::SignedOwnerBinding>(
      base + R"(,"reg_envelope_ed25519_sig_b64":null,"reg_envelope_ml_dsa_65_sig_b64":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(json::to_text(*nulls), base + "}");
  auto missing = json::from_text<ownership::SignedOwnerBinding>(
      R"({"envelope":{},"attesting_key_id":"u","ed25519_pubkey_b64":"e","ml_dsa_65_pubkey_b64":"m","ed25519_sig_b64":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `ml_dsa_65_sig_b64`"), std::string::npos);
  auto twice = json::from_text<ownership::SignedOwnerBinding>(R"({"envelope":{},"envelope":{}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `envelope`"), std::string::npos);
  auto array = json::from_text<ownership::SignedOwnerBinding>(R"([null,"u","e","m","s","t"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->ml_dsa_65_sig_b64, "t");
  auto short_array = json::from_text<ownership::SignedOwnerBinding>(R"([null,"u","e","m","s"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().to_string().find("struct SignedOwnerBinding with 8 elements"), std::string::npos);
}

// A binding built with the node's own signer code checks out on the receiving side, and the
// emission routine signs what it stores.
class BuiltBinding : public SetupRoot {};

TEST_F(BuiltBinding, BuildApplyAndEmit) {
  namespace identity = dadur_server::identity;
  const auto user_dir = dir_ / "identity" / "user";
  auto minted = identity::mint_user_identity(user_dir, identity::UserIdentityBackend::Software, "owner");
  ASSERT_TRUE(minted) << minted.error();
  auto signer = identity::open_existing_user_signer(user_dir, "owner");
  ASSERT_TRUE(signer && *signer);
  auto run = [&](auto task) { return rt_.run(std::move(task)); };
  const std::string node = NODE;
  const auto strict = dadur_persist::verify::hybrid::HybridPolicy::strict();
  const std::vector<std::string> subjects{minted->key_id};
  const std::string scores = "scores";
  std::vector<std::string> bad{"infra:serve", "agency:x"};
  auto refused = run(ownership::build_signed_owner_binding(**signer, node, bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ownership::OwnershipError::Kind::NotInfraOnly);

  std::vector<std::string> scopes{"infra:serve", "infra:membership", "infra:serve"};
  auto built = run(ownership::build_signed_owner_binding(**signer, node, scopes));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(json::to_text(*built->envelope.find("scope")), R"(["infra:membership","infra:serve"])");
  EXPECT_EQ(built->attesting_key_id, minted->key_id);
  ASSERT_TRUE(built->reg_envelope_ed25519_sig_b64 && built->reg_envelope_ml_dsa_65_sig_b64);
  auto applied = run(ownership::apply_signed_owner_binding(strict, engine_, node, *built));
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->first, minted->key_id);
  // Again: the key is registered now; only a second attestation is stored.
  auto again = run(ownership::apply_signed_owner_binding(strict, engine_, node, *built));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(count("federation_attestations"), "2\n");

  // The emitted envelope names its row's attested key and type, and the signer's key attests.
  json::Value statement(json::Object{{"dimension", "age_self_declared:adult:v1"}, {"band", "adult"}, {"level", "self"}});
  auto emitted = run(ownership::emit_signed_attestation(subjects, statement, engine_, **signer, scores, minted->key_id));
  ASSERT_TRUE(emitted) << emitted.error().to_string();
  EXPECT_EQ(sql("SELECT attesting_key_id = scrub_key_id, json_extract(attestation_envelope, '$.attested_key_id'), "
                "json_extract(attestation_envelope, '$.attestation_type') FROM federation_attestations WHERE "
                "attestation_id = '" + *emitted + "'"),
            "1|" + minted->key_id + "|scores\n");
  json::Value lying(json::Object{{"dimension", "age_self_declared:adult:v1"}, {"attestation_type", "delegates_to"}});
  auto refused_emit = run(ownership::emit_signed_attestation(subjects, lying, engine_, **signer, scores, minted->key_id));
  ASSERT_FALSE(refused_emit);
  EXPECT_EQ(refused_emit.error().kind, ownership::OwnershipError::Kind::Validation);
}

}  // namespace
