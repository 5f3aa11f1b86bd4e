// Claiming a remote node over loopback HTTP: node A holds the user's software identity and posts
// the signed setup request to node B's setup router, found through B's NodeCode (rebuilt in
// Python from its parts). Then the owner gates of the self-identity and claim-remote routes,
// the owner upgrade and the self-declared age, with pyca/cryptography checking the signatures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/src/json/parse.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/ownership.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/self_identity.hpp"
#include "node/auth/session.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "node/auth/user_identity.hpp"
#include "node/claim_remote.hpp"
#include "node/nodecode.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace identity = dadur_server::identity;
using dadur_persist::wa_cert::WaRole;

constexpr const char* NODE_A = "node-a-aaaaaaaaaa";
constexpr const char* NODE_B = "node-b-bbbbbbbbbb";
constexpr const char* NODE_PUB = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* LABEL = "dadur-server-user";
constexpr const char* PIN = "M4RT-7XQ2";

void register_key(const std::shared_ptr<dadur_persist::store::SqliteBackend>& backend, const std::string& key_id,
                  const std::string& type, const std::string& ed = NODE_PUB, std::optional<std::string> ml = std::nullopt) {
  register_test_key(backend, key_id, ed, std::move(ml), type);
}

// Node B: its own database and setup router with a PIN.
struct TargetNode {
  explicit TargetNode(dadur_http::testing::Runtime& rt, const std::filesystem::path& dir) {
    auto opened = dadur_persist::store::SqliteBackend::open((dir / "b.db").string());
    EXPECT_TRUE(opened);
    backend = *opened;
    EXPECT_TRUE(backend->run_migrations());
    using dadur_persist::engine::BackendDispatch;
    engine = std::make_shared<const dadur_persist::engine::Engine>(
        dadur_persist::engine::Engine::from_shared(BackendDispatch{BackendDispatch::Sqlite{backend}}, nullptr));
    register_key(backend, NODE_B, "node");
    dadur_http::Router r = dadur_server::auth::bootstrap::router(
        engine, dadur_persist::verify::hybrid::HybridPolicy::strict(), NODE_B, NODE_PUB, std::string(PIN), std::nullopt);
    r.layer(dadur_server::auth::loopback::require_loopback);
    server = std::make_unique<dadur_http::testing::RunningServer>(rt, std::move(r));
  }
  std::string sql(const std::filesystem::path& dir, const std::string& q) {
    return dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", (dir / "b.db").string(), q}).out;
  }
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend;
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::unique_ptr<dadur_http::testing::RunningServer> server;
};

class ClaimRemote : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    ::setenv("DADUR_HOME", (dir_ / "dadur-home").c_str(), 1);
    user_dir_ = dir_ / "identity" / "user";
    register_key(backend_, NODE_A, "node");
    target_ = std::make_unique<TargetNode>(rt_, dir_.path());
    dadur_http::Router r = dadur_server::claim_remote::router(engine_, NODE_A, LABEL, user_dir_, "http://127.0.0.1:9",
                                                              dadur_persist::verify::hybrid::HybridPolicy::strict());
    r.merge(identity::router(identity::SelfIdentityState{engine_, "dadur-server", user_dir_, std::nullopt}));
    r.merge(dadur_server::auth::session::router(engine_));
    r.layer(dadur_server::auth::loopback::require_loopback);
    serve(std::move(r));
  }

  // B's NodeCode with a transport hint, built by Python from its parts (base64, hashlib,
  // binascii.crc_hqx) and checked against the node's own encoder.
  std::string target_code(const std::string& hint) {
    const std::string script = R"PY(
import base64, binascii, hashlib, json, sys
req = json.load(sys.stdin)
key_id = req["key_id"].encode()
field = lambda b: bytes([len(b)]) + b
payload = bytes([1]) + hashlib.sha256(key_id).digest() + base64.b64decode(req["pub"]) + field(key_id)
payload += field(req["hint"].encode()) + bytes([0])
payload += binascii.crc_hqx(payload, 0xFFFF).to_bytes(2, "big")
body = base64.b32encode(payload).decode().rstrip("=")
print("DADUR-V1-" + "-".join(body[i:i + 4] for i in range(0, len(body), 4)), end="")
)PY";
    const std::string req = json::to_text(json::Value(json::Object{{"key_id", NODE_B}, {"pub", NODE_PUB}, {"hint", json::Value(hint)}}));
    const std::string code = dadur_testing::run_python(dadur_testing::system_python(), script, req);
    auto ours = dadur_server::nodecode::encode({NODE_B, NODE_PUB, hint, std::nullopt});
    EXPECT_TRUE(ours);
    EXPECT_EQ(code, ours ? *ours : "");
    return code;
  }

  Reply post(const std::string& path, const std::string& body, const std::vector<std::string>& extra = {}) {
    return call("POST", path, extra, body);
  }
  std::string claim_body(const std::string& code, const std::string& pin = PIN, const std::string& scope = "self") {
    return R"({"node_code":")" + code + R"(","claim_pin":")" + pin + R"(","cohort_scope":")" + scope + "\"}";
  }

  std::filesystem::path user_dir_;
  std::unique_ptr<TargetNode> target_;
};

TEST_F(ClaimRemote, ClaimsTheTargetThroughItsHint) {
  DADUR_REQUIRE_PYCA();
  // No identity yet: the claim cannot be signed.
  const std::string code = target_code(target_->server->url("") + "//");
  auto none = post("/v1/setup/claim-remote", claim_body(code));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(member(none.body, "error"),
            "no responsible-user identity yet — create your federation ID (POST /v1/self/identity) before claiming "
            "ownership");

  auto minted = post("/v1/self/identity", R"({"backend":"software","key_id":")" + std::string(LABEL) + "\"}");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string user = member(minted.body, "key_id");
  EXPECT_EQ(member(minted.body, "hardware_type"), "SoftwareOnly");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> refusals{
      {claim_body(code, "M4RT-7XQ3"), 401,
       R"(claim-remote failed: target rejected the claim (HTTP 401): {"error":"invalid one-time claim PIN"})"},
      {claim_body(code, PIN, "Family"), 400,
       "claim-remote failed: cohort_scope: invalid \"Family\" — must be one of self|family|community"},
      {claim_body("DADUR-V1-AAAA"), 400, "claim-remote failed: decode target NodeCode: …"},
      {R"({"node_code":"x","claim_pin":"y"})", 400, "bad request: missing field `cohort_scope`…"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto r = post("/v1/setup/claim-remote", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string text = member(r.body, "error");
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }

  auto claimed = post("/v1/setup/claim-remote", claim_body(code, PIN, " family "));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(member(claimed.body, "identity_key_id"), user);
  EXPECT_EQ(member(claimed.body, "cohort_scope"), "family");
  EXPECT_EQ(member(claimed.body, "wa_id"), "wa-root-" + user);
  EXPECT_EQ(target_->sql(dir_.path(), "SELECT wa_id, role FROM zuzadezuz_wa_cert"), "wa-root-" + user + "|root\n");
  auto owners = rt_.run(target_->engine->owner_bindings_of(NODE_B));
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, std::vector<std::string>{user});
  // The stored binding and the registered user key verify in pyca.
  const std::string rows = target_->sql(
      dir_.path(),
      "SELECT a.attestation_envelope, a.scrub_signature_classical, a.scrub_signature_pqc, k.pubkey_ed25519_base64, "
      "k.pubkey_ml_dsa_65_base64, k.registration_envelope, k.scrub_signature_classical, k.scrub_signature_pqc FROM "
      "federation_attestations a JOIN federation_keys k ON k.key_id = a.attesting_key_id");
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
env, ed_sig, ml_sig, ed_pub, ml_pub, reg, reg_ed, reg_ml = sys.stdin.read().strip().split("|")
canon = lambda v: json.dumps(json.loads(v), sort_keys=True, separators=(",", ":")).encode()
edk = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_pub))
mlk = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_pub))
for msg, e, m in ((canon(env), ed_sig, ml_sig), (canon(reg), reg_ed, reg_ml)):
    e = base64.b64decode(e)
    edk.verify(e, msg)
    mlk.verify(base64.b64decode(m), msg + e)
r = json.loads(reg)
print(json.dumps([json.loads(env)["node_key_id"], json.loads(env)["attested_key_id"], r["identity_type"], r["key_id"]]))
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script, rows),
            std::string(R"(["node-b-bbbbbbbbbb", "node-b-bbbbbbbbbb", "user", ")") + user + "\"]\n");

  // B is owned now: its 409 passes through.
  auto again = post("/v1/setup/claim-remote", claim_body(code));
  EXPECT_EQ(again.status, 409);
  // B stopped: the claim cannot reach it.
  target_->server.reset();
  const auto start = std::chrono::steady_clock::now();
  auto unreachable = post("/v1/setup/claim-remote", claim_body(code));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(16));
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_TRUE(member(unreachable.body, "error").starts_with("claim-remote failed: reach target node: ")) << unreachable.body;
}

// The owner gates of POST /v1/self/identity, /v1/setup/claim-remote, /v1/self/upgrade-owner and
// /v1/self/age once the node is owned; then the owner's upgrade and age declaration.
TEST_F(ClaimRemote, OwnerGatesUpgradeAndAge) {
  DADUR_REQUIRE_PYCA();
  auto minted = post("/v1/self/identity", R"({"backend":"software","key_id":")" + std::string(LABEL) + "\"}");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string user = member(minted.body, "key_id");
  add(auth_routes_testing::user("wa-owner", "owner", WaRole::Root));
  add(auth_routes_testing::user("wa-authority", "authority", WaRole::Authority));
  const std::string owner = *dadur_server::auth::session::issue_session_token("wa-owner", 3600);
  const std::string authority = *dadur_server::auth::session::issue_session_token("wa-authority", 3600);

  // A delegated agent carrying the owner's role: the owner's key delegates to the agent.
  register_key(backend_, "agent-1", "agent");
  auto signer = identity::open_existing_user_signer(user_dir_, LABEL);
  ASSERT_TRUE(signer && *signer);
  register_key(backend_, user, "user", member(minted.body, "pubkey_ed25519_base64"),
               member(minted.body, "pubkey_ml_dsa_65_base64"));
  json::Value delegation(json::Object{{"kind", "delegates_to"},
                                      {"dimension", "self:delegates_to:v1"},
                                      {"delegate_key_id", "agent-1"},
                                      {"scope", json::Value(json::Array{json::Value("owner:act-on-behalf")})},
                                      {"sub_delegation", false}});
  const std::vector<std::string> subjects{"agent-1"};
  const std::string delegates_to = "delegates_to", agent = "agent-1";
  auto edge = rt_.run(dadur_server::auth::ownership::emit_signed_attestation(subjects, delegation, engine_, **signer,
                                                                             delegates_to, agent));
  ASSERT_TRUE(edge) << edge.error().to_string();
  auto dgrant = dadur_server::auth::session::register_delegated_grant(
      {"wa-owner", user, "agent-1", "owner:act-on-behalf",
       static_cast<std::uint64_t>(std::time(nullptr)) + 600, dadur_server::auth::roles::ApiRole::SYSTEM_ADMIN});
  ASSERT_TRUE(dgrant);
  ASSERT_EQ(call("GET", "/v1/auth/me", bearer(*dgrant)).status, 200);

  struct Route {
    std::string path;
    std::string body;
    std::string forbidden;
  };
  const std::vector<Route> routes{
      {"/v1/self/identity", "{}", "provisioning the user identity requires the owner (SYSTEM_ADMIN) role"},
      {"/v1/setup/claim-remote", "{}", "claim-remote requires the owner (SYSTEM_ADMIN) role"},
      {"/v1/self/upgrade-owner", "", "claim-remote requires the owner (SYSTEM_ADMIN) role"},
      {"/v1/self/age", R"({"band":"adult"})", "claim-remote requires the owner (SYSTEM_ADMIN) role"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const std::vector<std::pair<std::vector<std::string>, std::pair<int, std::string>>> gates{
        {{}, {401, "missing bearer session token"}},
        {{"-H", "Authorization: bearer " + owner}, {401, "missing bearer session token"}},
        {bearer("sess:nobody:x"), {401, "invalid or expired session"}},
        {bearer(authority), {403, route.forbidden}},
        {bearer(*dgrant), {403, route.forbidden}},
    };
    for (const auto& [headers, want] : gates) {
      auto r = post(route.path, route.body, headers);
      EXPECT_EQ(r.status, want.first) << r.body;
      EXPECT_EQ(member(r.body, "error"), want.second);
    }
  }

  // The owner: age bands, then the upgrade onto the user's identity.
  auto bad_band = post("/v1/self/age", R"({"band":"Adult"})", bearer(owner));
  EXPECT_EQ(bad_band.status, 400);
  EXPECT_EQ(member(bad_band.body, "error"), "band must be \"minor\" or \"adult\"");
  EXPECT_TRUE(member(post("/v1/self/age", "{}", bearer(owner)).body, "error").starts_with("bad request: missing field `band`"));
  auto age = post("/v1/self/age", R"({"band":" adult "})", bearer(owner));
  ASSERT_EQ(age.status, 200) << age.body;
  EXPECT_EQ(member(age.body, "subject_key_id"), user);
  EXPECT_EQ(member(age.body, "band"), "adult");

  register_key(backend_, NODE_A + std::string("x"), "node");  // an unrelated key: not a target
  auto upgraded = post("/v1/self/upgrade-owner", "ignored", bearer(owner));
  ASSERT_EQ(upgraded.status, 200) << upgraded.body;
  EXPECT_EQ(member(upgraded.body, "owner"), user);
  EXPECT_EQ(member(upgraded.body, "node_key_id"), NODE_A);
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(owner)).status, 200);

  // pyca checks the age and binding rows against the user's registered keys.
  const std::string rows = sql(
      "SELECT a.attestation_type, a.attestation_envelope, a.scrub_signature_classical, a.scrub_signature_pqc, "
      "k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64, a.attested_key_id, a.subject_key_ids FROM "
      "federation_attestations a JOIN federation_keys k ON k.key_id = a.attesting_key_id WHERE a.attestation_type <> "
      "'delegates_to' OR a.attested_key_id = '" + std::string(NODE_A) + "' ORDER BY a.attestation_type");
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
out = []
for line in sys.stdin.read().strip().split("\n"):
    kind, env, ed_sig, ml_sig, ed_pub, ml_pub, attested, subjects = line.split("|")
    msg = json.dumps(json.loads(env), sort_keys=True, separators=(",", ":")).encode()
    ed_sig = base64.b64decode(ed_sig)
    ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_pub)).verify(ed_sig, msg)
    mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_pub)).verify(base64.b64decode(ml_sig), msg + ed_sig)
    e = json.loads(env)
    out.append([kind, e.get("dimension"), attested, json.loads(subjects)])
print(json.dumps(out))
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script, rows),
            R"([["delegates_to", "ownership:responsible_party:node:v1", ")" + std::string(NODE_A) + R"(", [")" +
                NODE_A + R"("]], ["scores", "age_self_declared:adult:v1", ")" + user + R"(", [")" + user + "\"]]]\n");
}

}  // namespace
