// Signed requests made by pyca/cryptography against the self-login route: verification with its
// refusals, the admission itself, and the ROOT certificate of admin keys.
#include <gtest/gtest.h>

#include <fstream>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "node/auth/self_login.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;

struct Signed {
  std::string ed_pub, ml_pub, ed_sig, ml_sig;
};

std::string quote(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

std::string seed_hex(char c) { return std::string(64, c); }

Signed py_sign(const std::string& ed_seed, const std::string& ml_seed, const std::string& body,
               std::optional<std::string> ml_body = std::nullopt) {
  json::Object req{{"ed_seed", ed_seed}, {"ml_seed", ml_seed}, {"body", body}};
  if (ml_body) req.set("ml_body", *ml_body);
  std::ifstream script(dadur_testing::source_dir() / "node/auth/tests/python/hybrid_sign.py");
  const std::string code((std::istreambuf_iterator<char>(script)), {});
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), code, json::to_text(json::Value(req)));
  auto v = json::parse(out);
  EXPECT_TRUE(v) << out;
  if (!v) return {};
  auto get = [&](const char* k) { return std::string(*v->as_object()->find(k)->as_string()); };
  return {get("ed_pub"), get("ml_pub"), get("ed_sig"), get("ml_sig")};
}

class SelfLogin : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    const auto seed = dir_ / "node.seed";
    const auto pqc_seed = dir_ / "node.pqc.seed";
    std::ofstream(seed, std::ios::binary) << std::string(32, '\x07');
    std::ofstream(pqc_seed, std::ios::binary) << std::string(32, '\x08');
    auto signer = dadur_persist::signing::LocalSigner::from_config({"node", seed, "node-pqc", pqc_seed});
    ASSERT_TRUE(signer) << signer.error().to_string();
    local_ = std::make_shared<const dadur_persist::signing::LocalSigner>(std::move(*signer));
    using dadur_persist::engine::BackendDispatch;
    engine_ = std::make_shared<const dadur_persist::engine::Engine>(dadur_persist::engine::Engine::with_signer(
        BackendDispatch{BackendDispatch::Sqlite{backend_}}, nullptr, local_));
    register_key(local_->derived_key_id(), local_->public_key_b64(), *local_->pqc_public_key_b64().value(), "node");
    auto id = py_sign(seed_hex('1'), seed_hex('2'), "");
    register_key("id-key", id.ed_pub, id.ml_pub, "user");
    for (const char* occ : {"app-key", "agent-key", "app-2", "agent-2"}) {
      auto k = py_sign(seed_hex('5'), seed_hex('6'), "");
      register_key(occ, k.ed_pub, k.ml_pub, "agent");
    }
  }

  void register_key(const std::string& key_id, const std::string& ed_pub, std::optional<std::string> ml_pub,
                    const std::string& type, std::optional<dadur_base::rfc3339::Instant> valid_until = std::nullopt) {
    register_test_key(backend_, key_id, ed_pub, std::move(ml_pub), type, valid_until);
  }

  void serve_self_login(std::vector<std::string> admins = {}) {
    serve(dadur_server::auth::self_login::router(engine_, dadur_persist::verify::hybrid::HybridPolicy::strict(),
                                                 std::move(admins)));
  }

  static std::vector<std::string> headers(const std::string& key_id, const Signed& s, bool with_ml = true) {
    std::vector<std::string> h{"-H", "X-Dadur-Signing-Key-Id: " + key_id, "-H", "x-dadur-signature-ed25519: " + s.ed_sig};
    if (with_ml) {
      h.push_back("-H");
      h.push_back("X-DADUR-SIGNATURE-ML-DSA-65: " + s.ml_sig);
    }
    return h;
  }

  Reply post(const std::string& body, const std::vector<std::string>& h) { return call("POST", "/v1/self/login", h, body); }

  std::shared_ptr<const dadur_persist::signing::LocalSigner> local_;
};

std::string request_body(const std::string& app = "app-key", const std::string& agent = "agent-key",
                         const std::string& extra = "") {
  return R"({"identity_key_id":"id-key","bilateral_pair_id":"pair-1","app":{"occurrence_key_id":")" + app +
         R"(","device_class":"laptop","transport_destinations":[["quic","10.0.0.1:4433"],["tcp","10.0.0.1:80"]]},)" +
         R"("agent":{"occurrence_key_id":")" + agent +
         R"(","device_class":"agent","transport_destinations":[["quic","10.0.0.2:4433"]],"unknown":1})" + extra + "}";
}

TEST_F(SelfLogin, AdmitsOccurrencesAndMintsRootForAnAdminKey) {
  serve_self_login({"  id-key \t"});
  const std::string body = request_body();
  auto s = py_sign(seed_hex('1'), seed_hex('2'), body);
  auto r = post(body, headers("id-key", s));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v->as_object()->find("delegation_promoted")), "true");
  EXPECT_EQ(json::to_text(*v->as_object()->find("transport_destinations_registered")), "3");
  // The re-key cascade ran: the new occurrences have no registered content keys, so both are
  // excluded and nothing is granted.
  EXPECT_EQ(json::to_text(*v->as_object()->find("self_dek_excluded")), R"(["agent-key","app-key"])");
  EXPECT_EQ(json::to_text(*v->as_object()->find("self_dek_granted")), "0");
  EXPECT_TRUE(r.body.starts_with("{\"partnership_grant_id\":")) << r.body;
  EXPECT_EQ(sql("SELECT occurrence_key_id, device_class FROM federation_identity_occurrences WHERE identity_key_id='id-key' ORDER BY 1"),
            "agent-key|agent\napp-key|laptop\n");
  EXPECT_EQ(sql("SELECT attestation_type, tier FROM federation_attestations ORDER BY attestation_type, tier"),
            "delegates_to|federation\nscores|local\nscores|local\n");
  EXPECT_NE(sql("SELECT attestation_envelope FROM federation_attestations WHERE attestation_type='delegates_to'")
                .find(R"(["act_on_behalf","message_io","network_presence","sub_delegation"])"),
            std::string::npos);
  EXPECT_EQ(sql("SELECT role, name, pubkey, jwt_kid, scopes, token_type, auto_minted, active FROM zuzadezuz_wa_cert"),
            "root|root:id-key|id-key|wa-root-id-key-jwt|[\"*\"]|standard|1|1\n");

  // The promoted delegation carries a delegated-grant token: the agent is seen as acting for the
  // owner, and the gate of user management refuses it although it carries the owner's role.
  add(user("wa-owner", "Owner", dadur_persist::wa_cert::WaRole::Root));
  {
    dadur_http::Router all;
    dadur_server::auth::AuthContext ctx;
    ctx.engine = engine_;
    ASSERT_TRUE(dadur_server::auth::add_routes(all, ctx));
    dadur_http::testing::RunningServer node(rt_, std::move(all));
    const std::string dgrant = *dadur_server::auth::session::register_delegated_grant(
        {"wa-owner", "id-key", "agent-key", "message_io", 0, dadur_server::auth::roles::ApiRole::SYSTEM_ADMIN});
    EXPECT_EQ(curl("GET", node.url("/v1/auth/me"), bearer(dgrant)).status, 401);  // already expired
    const std::string live = *dadur_server::auth::session::register_delegated_grant(
        {"wa-owner", "id-key", "agent-key", "message_io", dadur_server::auth::session::now_unix() + 3600,
         dadur_server::auth::roles::ApiRole::SYSTEM_ADMIN});
    auto me = curl("GET", node.url("/v1/auth/me"), bearer(live));
    EXPECT_EQ(me.status, 200) << me.body;
    EXPECT_TRUE(me.body.starts_with(R"({"user_id":"wa-owner","username":"agent-key","role":"SYSTEM_ADMIN")")) << me.body;
    auto keys = curl("GET", node.url("/v1/auth/api-keys"), bearer(live));
    EXPECT_EQ(keys.status, 403);
    EXPECT_EQ(keys.body, R"({"error":"requires manage_user_permissions"})");
    // A scope the delegation does not carry is not reachable: the token no longer resolves.
    const std::string other_scope = *dadur_server::auth::session::register_delegated_grant(
        {"wa-owner", "id-key", "agent-key", "infra:admin", dadur_server::auth::session::now_unix() + 3600,
         dadur_server::auth::roles::ApiRole::SYSTEM_ADMIN});
    EXPECT_EQ(curl("GET", node.url("/v1/auth/me"), bearer(other_scope)).status, 401);
  }

  // The same admission again fails at its first write and writes nothing more.
  const std::string before = sql("SELECT (SELECT count(*) FROM federation_attestations), (SELECT count(*) FROM "
                                 "federation_identity_occurrences), (SELECT count(*) FROM zuzadezuz_wa_cert)");
  auto again = post(body, headers("id-key", s));
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(again.body.starts_with(R"({"error":"self_at_login: )")) << again.body;
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM federation_attestations), (SELECT count(*) FROM "
                "federation_identity_occurrences), (SELECT count(*) FROM zuzadezuz_wa_cert)"),
            before);
}

// The local records are written in their replacing form (a JSON-path match on the envelope's
// dimension, run on SQLite): a second admission of the identity replaces the identity's local
// partnership grant, while each agent keeps its own acceptance and each delegation is promoted.
TEST_F(SelfLogin, ASecondAdmissionReplacesTheIdentitysLocalRecords) {
  serve_self_login();
  const std::string first = request_body();
  ASSERT_EQ(post(first, headers("id-key", py_sign(seed_hex('1'), seed_hex('2'), first))).status, 200);
  const std::string first_grant =
      sql("SELECT attestation_id FROM federation_attestations WHERE tier='local' AND attesting_key_id='id-key'");
  const std::string second = request_body("app-2", "agent-2");
  auto r = post(second, headers("id-key", py_sign(seed_hex('1'), seed_hex('2'), second)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sql("SELECT attesting_key_id, json_extract(attestation_envelope, '$.dimension'), tier FROM "
                "federation_attestations ORDER BY tier, attesting_key_id"),
            "id-key|self:delegates_to:agent_occurrence:v1|federation\n"
            "id-key|self:delegates_to:agent_occurrence:v1|federation\n"
            "agent-2|consent:partnership_accept:v1|local\n"
            "agent-key|consent:partnership_accept:v1|local\n"
            "id-key|consent:partnership_grant:v1|local\n");
  EXPECT_NE(sql("SELECT attestation_id FROM federation_attestations WHERE tier='local' AND attesting_key_id='id-key'"),
            first_grant);
}

TEST_F(SelfLogin, NoCertificateForOtherKeysAndScopesAsSent) {
  serve_self_login({"some-other-key"});
  const std::string body = request_body("app-key", "agent-key", R"(,"delegation_scope":["message_io"])");
  auto s = py_sign(seed_hex('1'), seed_hex('2'), body);
  auto r = post(body, headers("id-key", s));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert"), "0\n");
  EXPECT_NE(sql("SELECT attestation_envelope FROM federation_attestations WHERE attestation_type='delegates_to'")
                .find(R"("scope":["message_io"])"),
            std::string::npos);
}

TEST_F(SelfLogin, VerificationRefusals) {
  serve_self_login({"id-key"});
  const std::string body = request_body("app-2", "agent-2");
  const auto good = py_sign(seed_hex('1'), seed_hex('2'), body);
  const auto other_key = py_sign(seed_hex('3'), seed_hex('4'), body);
  const auto other_body = py_sign(seed_hex('1'), seed_hex('2'), body + " ");
  // The ML-DSA-65 half over another body with the right Ed25519 signature.
  const auto swapped = py_sign(seed_hex('1'), seed_hex('2'), body, body + "x");

  auto classical = py_sign(seed_hex('9'), seed_hex('9'), body);
  register_key("classical-key", classical.ed_pub, std::nullopt, "user");
  auto expired = py_sign(seed_hex('a'), seed_hex('b'), body);
  register_key("expired-key", expired.ed_pub, expired.ml_pub, "user",
               dadur_base::rfc3339::Instant::from_sys(std::chrono::system_clock::now() - std::chrono::minutes(1)));
  auto revoked = py_sign(seed_hex('c'), seed_hex('d'), body);
  register_key("revoked-key", revoked.ed_pub, revoked.ml_pub, "user");
  EXPECT_EQ(sql("INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
                "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                "scrub_timestamp, persist_row_hash) VALUES ('rev-1','revoked-key','id-key','2020-01-01T00:00:00Z',"
                "'2020-01-01T00:00:00Z','{}',X'00','c2ln','id-key','2020-01-01T00:00:00Z','h'); "
                "SELECT count(*) FROM federation_revocations"),
            "1\n");

  const std::string prefix = "signature verification failed: ";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no headers", "not json", {}, 401, "missing x-dadur-signing-key-id"},
      {"no ed25519", body, {"-H", "x-dadur-signing-key-id: id-key", "-H", "x-dadur-signature-ml-dsa-65: " + good.ml_sig}, 401,
       "missing x-dadur-signature-ed25519"},
      {"key id not ascii", body, {"-H", "x-dadur-signing-key-id: id-k\xc3\xa9y", "-H", "x-dadur-signature-ed25519: x"}, 401,
       "missing x-dadur-signing-key-id"},
      {"unknown key", body, headers("nobody", good), 401, prefix + "crypto: verify_unknown_key"},
      {"altered body", body + " ", headers("id-key", good), 401,
       prefix + "crypto: Classical signature verification failed: Ed25519"},
      {"other key", body, headers("id-key", other_key), 401, prefix + "crypto: Classical signature verification failed: Ed25519"},
      {"signature of another body", body, headers("id-key", other_body), 401,
       prefix + "crypto: Classical signature verification failed: Ed25519"},
      {"swapped ML-DSA-65 half", body, headers("id-key", swapped), 401,
       prefix + "crypto: PQC signature verification failed: MlDsa65"},
      {"no ML-DSA-65 for a hybrid key", body, headers("id-key", good, false), 401,
       prefix + "PQC signature without pubkey (or vice versa) \xe2\x80\x94 both required"},
      {"classical-only under Strict", body, headers("classical-key", classical, false), 401,
       prefix + "hybrid-pending row rejected by Strict policy"},
      {"expired key", body, headers("expired-key", expired), 401, prefix + "crypto: verify_unknown_key"},
      {"revoked key", body, headers("revoked-key", revoked), 401, prefix + "crypto: verify_unknown_key"},
      {"signer not acting for the identity", body, headers("agent-2", py_sign(seed_hex('5'), seed_hex('6'), body)), 403,
       "signer is neither the identity key nor an admitted occurrence of it"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":" + quote(c.error) + "}") << c.name;
  }
  // A signed body that is no request is refused after verification.
  const std::string partial = R"({"identity_key_id":"id-key","app":{"occurrence_key_id":"a","device_class":"x"},"bilateral_pair_id":"p"})";
  auto r = post(partial, headers("id-key", py_sign(seed_hex('1'), seed_hex('2'), partial)));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("bad request body: missing field `agent`"), std::string::npos) << r.body;
  // Nothing was written by any refused request, and no certificate was minted.
  EXPECT_EQ(sql("SELECT count(*) FROM federation_identity_occurrences"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM zuzadezuz_wa_cert"), "0\n");
}

TEST_F(SelfLogin, AnAdmittedOccurrenceSignsForItsIdentity) {
  serve_self_login({"app-key"});
  const std::string first = request_body();
  ASSERT_EQ(post(first, headers("id-key", py_sign(seed_hex('1'), seed_hex('2'), first))).status, 200);
  // app-key is now an occurrence of id-key: it may admit further occurrences, and being an admin
  // key its own ROOT certificate is minted.
  const std::string second = request_body("app-2", "agent-2");
  auto r = post(second, headers("app-key", py_sign(seed_hex('5'), seed_hex('6'), second)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sql("SELECT wa_id FROM zuzadezuz_wa_cert"), "wa-root-app-key\n");
}

}  // namespace
