// The device authorization grant and owner-approved delegation over real HTTP, with a software
// owner identity in the user directory and registered agent keys. pyca/cryptography checks the
// owner's signatures on the stored delegates_to and withdraws attestations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "base/src/json/parse.hpp"
#include "node/auth/device_grant.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "node/auth/user_identity.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace identity = dadur_server::identity;
using dadur_persist::wa_cert::WaRole;

constexpr const char* OWNER_LABEL = "node-user";

class DeviceGrant : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    // The ML-DSA-65 halves of user identities are sealed under the process's keys directory.
    ::setenv("DADUR_HOME", (dir_ / "dadur-home").c_str(), 1);
    user_dir_ = dir_ / "identity" / "user";
    serve_grants(true);
    add(user("wa-owner", "owner", WaRole::Root));
    add(user("wa-watcher", "watcher", WaRole::Observer));
    owner_token_ = *dadur_server::auth::session::issue_session_token("wa-owner", 3600);
    observer_token_ = *dadur_server::auth::session::issue_session_token("wa-watcher", 3600);
    register_key("agent-1", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  }

  // Mints the owner's software identity and registers its key as a user key.
  std::string mint_owner() {
    auto minted = identity::mint_user_identity(user_dir_, identity::UserIdentityBackend::Software, OWNER_LABEL);
    EXPECT_TRUE(minted) << minted.error();
    register_key(minted->key_id, minted->pubkey_ed25519_base64, minted->pubkey_ml_dsa_65_base64);
    return minted->key_id;
  }

  void register_key(const std::string& key_id, const std::string& ed_pub, std::optional<std::string> ml_pub = std::nullopt) {
    register_test_key(backend_, key_id, ed_pub, std::move(ml_pub), "user");
  }

  void serve_grants(bool with_owner_signer) {
    dadur_server::auth::OwnerSignerResolver resolver;
    if (with_owner_signer) {
      resolver = [dir = user_dir_]()
          -> boost::asio::awaitable<std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>, std::string>> {
        co_return identity::open_existing_user_signer(dir, OWNER_LABEL);
      };
    }
    dadur_http::Router r = dadur_server::auth::device_grant::router(engine_, OWNER_LABEL, user_dir_, {}, std::move(resolver));
    r.merge(dadur_server::auth::session::router(engine_));
    server_.reset();
    serve(std::move(r));
  }

  Reply post(const std::string& path, const std::string& body, const std::string& token = "") {
    return call("POST", path, token.empty() ? std::vector<std::string>{} : bearer(token), body);
  }
  std::pair<std::string, std::string> new_grant(const std::string& client = "agent-1", const std::string& extra = "") {
    auto r = post("/v1/auth/device/code", R"({"client_id":")" + client + "\"" + extra + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return {member(r.body, "device_code"), member(r.body, "user_code")};
  }
  Reply poll(const std::string& device_code, const std::string& client = "agent-1") {
    return post("/v1/auth/device/token", R"({"device_code":")" + device_code + R"(","client_id":")" + client + "\"}");
  }

  std::filesystem::path user_dir_;
  std::string owner_token_;
  std::string observer_token_;
};

TEST(DeviceGrantCodes, UserCodeAlphabetAndShape) {
  using dadur_server::auth::device_grant::user_code_from;
  EXPECT_EQ(user_code_from({0, 1, 2, 31, 32, 33, 255, 224}), "ABC9-AB9A");
  EXPECT_EQ(user_code_from({8, 14, 30, 24, 23, 22, 21, 20}), "JQ82-ZYXW");
}

TEST_F(DeviceGrant, DeviceCodeRequests) {
  auto issued = post("/v1/auth/device/code", R"({"client_id":"  agent-1 ","scope":null})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string user_code = member(issued.body, "user_code");
  EXPECT_EQ(user_code.size(), 9u);
  EXPECT_EQ(user_code[4], '-');
  EXPECT_EQ(member(issued.body, "device_code").size(), 43u);
  EXPECT_EQ(member(issued.body, "verification_uri_complete"), "/v1/auth/device?user_code=" + user_code);
  EXPECT_EQ(member(issued.body, "expires_in"), "600");
  EXPECT_EQ(member(issued.body, "interval"), "5");
  EXPECT_TRUE(issued.body.starts_with(R"({"device_code":)"));
  // Stored trimmed: a poll with the untrimmed client id is another client.
  EXPECT_EQ(poll(member(issued.body, "device_code"), "  agent-1 ").body, R"({"error":"invalid_client"})");
  EXPECT_EQ(poll(member(issued.body, "device_code")).status, 428);
  EXPECT_EQ(poll("nope").body, R"({"error":"invalid_grant"})");

  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  } cases[] = {
      {R"({"scope":"x"})", 400, "bad request: "},
      {R"({"client_id":" \u00a0 "})", 400, "client_id is required"},
      {R"({"client_id":"unknown"})", 400,
       "invalid_client: the actor (client_id) must be a registered federation identity — register the agent's fed-ID "
       "before requesting a device code"},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/auth/device/code", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(member(r.body, "error").starts_with(c.error_prefix)) << r.body;
  }
}

TEST_F(DeviceGrant, OwnerGate) {
  auto [device, code] = new_grant();
  const std::string body = R"({"user_code":")" + code + "\"}";
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string error;
  } cases[] = {
      {{}, 401, "missing bearer session token"},
      {{"-H", "Authorization: bearer " + owner_token_}, 401, "missing bearer session token"},
      // Trailing white space of a header value never reaches the route: "Bearer " arrives as "Bearer".
      {{"-H", "Authorization: Bearer "}, 401, "missing bearer session token"},
      {{"-H", "Authorization: Bearer  \u00a0"}, 401, "missing bearer session token"},
      {{"-H", "Authorization: Bearer sess:wa-owner:nothing"}, 401, "invalid or expired session"},
      {bearer(observer_token_), 403, "device-grant approval requires the owner (SYSTEM_ADMIN) role"},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/v1/auth/device/deny", "/v1/auth/device/approve"}) {
      auto r = call("POST", path, c.headers, body);
      EXPECT_EQ(r.status, c.status) << path;
      EXPECT_EQ(member(r.body, "error"), c.error) << path;
    }
    EXPECT_EQ(call("GET", "/v1/auth/device/grants", c.headers).status, c.status);
  }
}

TEST_F(DeviceGrant, NoOwnerIdentityAnswers409AndWritesNothing) {
  auto [device, code] = new_grant();
  const std::string conflict =
      "owner federation identity is not available on this node — the responsible owner must hold a fed-ID here to "
      "sign a delegation";
  auto approved = post("/v1/auth/device/approve", R"({"user_code":")" + code + "\"}", owner_token_);
  EXPECT_EQ(approved.status, 409);
  EXPECT_EQ(member(approved.body, "error"), conflict);
  EXPECT_EQ(post("/v1/auth/device/revoke", R"({"client_id":"agent-1"})", owner_token_).status, 409);
  EXPECT_EQ(call("GET", "/v1/auth/device/grants", bearer(owner_token_)).status, 409);
  auto delegated = post("/v1/auth/device/delegate", R"({"mode":"existing","existing_key_id":"agent-1"})", owner_token_);
  EXPECT_EQ(delegated.status, 409);
  EXPECT_FALSE(std::filesystem::exists(user_dir_));
  EXPECT_EQ(sql("SELECT count(*) FROM federation_attestations"), "0\n");
  // A seed whose sealed ML-DSA-65 half cannot be opened: 503.
  std::filesystem::create_directories(user_dir_);
  std::ofstream(user_dir_ / "node-user.ed25519.seed", std::ios::binary) << std::string(32, 'k');
  std::ofstream(dir_ / "dadur-home", std::ios::binary) << "a file where the keys directory's parent belongs";
  auto broken = call("GET", "/v1/auth/device/grants", bearer(owner_token_));
  EXPECT_EQ(broken.status, 503);
  EXPECT_TRUE(member(broken.body, "error").starts_with("resolve owner signer: ")) << broken.body;
}

TEST_F(DeviceGrant, ApprovePollRevoke) {
  const std::string owner = mint_owner();
  auto [device, code] = new_grant();
  EXPECT_EQ(poll(device).status, 428);
  EXPECT_EQ(post("/v1/auth/device/approve", R"({"user_code":")" + std::string(code) + " \"}", owner_token_).status, 404);
  auto approved = post("/v1/auth/device/approve", R"({"user_code":")" + code + "\"}", owner_token_);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string attestation = member(approved.body, "delegation_attestation_id");
  EXPECT_EQ(approved.body, R"({"approved_by":"wa-owner","client_id":"agent-1","delegation_attestation_id":")" +
                               attestation + R"(","status":"approved","user_code":")" + code + "\"}");
  EXPECT_EQ(post("/v1/auth/device/approve", R"({"user_code":")" + code + "\"}", owner_token_).body,
            R"({"error":"already approved"})");

  auto redeemed = poll(device);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  const std::string token = member(redeemed.body, "access_token");
  EXPECT_TRUE(token.starts_with("dgrant:"));
  EXPECT_EQ(member(redeemed.body, "expires_in"), "3600");
  EXPECT_EQ(poll(device).body, R"({"error":"invalid_grant"})");
  auto me = call("GET", "/v1/auth/me", bearer(token));
  EXPECT_EQ(me.status, 200) << me.body;
  // The delegate is no owner: the owner gate refuses it.
  EXPECT_EQ(call("GET", "/v1/auth/device/grants", bearer(token)).status, 403);

  auto listed = call("GET", "/v1/auth/device/grants", bearer(owner_token_));
  EXPECT_EQ(listed.body, R"({"grants":[{"client_id":"agent-1","scope":"owner:act-on-behalf","attestation_id":")" +
                             attestation + "\"}]}");

  auto revoked = post("/v1/auth/device/revoke", R"({"client_id":" agent-1 "})", owner_token_);
  EXPECT_EQ(revoked.body, R"({"client_id":"agent-1","revoked":1})");
  EXPECT_EQ(call("GET", "/v1/auth/me", bearer(token)).status, 401);
  EXPECT_EQ(call("GET", "/v1/auth/device/grants", bearer(owner_token_)).body, R"({"grants":[]})");
  EXPECT_EQ(post("/v1/auth/device/revoke", R"({"client_id":"agent-1"})", owner_token_).body,
            R"({"client_id":"agent-1","revoked":0})");

  // pyca checks both stored attestations against the owner's registered keys.
  const std::string rows = sql(
      "SELECT a.attestation_type, a.attestation_envelope, a.scrub_signature_classical, a.scrub_signature_pqc, "
      "k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64, a.attesting_key_id, a.attested_key_id, a.subject_key_ids "
      "FROM federation_attestations a JOIN federation_keys k ON k.key_id = a.attesting_key_id ORDER BY a.asserted_at");
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
out = []
for line in sys.stdin.read().strip().split("\n"):
    kind, env, ed_sig, ml_sig, ed_pub, ml_pub, attesting, attested, subjects = line.split("|")
    msg = json.dumps(json.loads(env), sort_keys=True, separators=(",", ":")).encode()
    ed_sig = base64.b64decode(ed_sig)
    ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_pub)).verify(ed_sig, msg)
    mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_pub)).verify(base64.b64decode(ml_sig), msg + ed_sig)
    out.append([kind, json.loads(env), attesting, attested, json.loads(subjects)])
print(json.dumps(out))
)PY";
  auto checked = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, rows));
  ASSERT_TRUE(checked);
  const std::string want =
      R"([["delegates_to",{"kind":"delegates_to","attestation_type":"delegates_to","attested_key_id":"agent-1",)"
      R"("dimension":"self:delegates_to:v1","delegate_key_id":"agent-1",)"
      R"("scope":["owner:act-on-behalf"],"sub_delegation":false},")" + owner + R"(","agent-1",["agent-1"]],)"
      R"(["withdraws",{"kind":"withdraws","references_attestation_id":")" + attestation +
      R"(","references_attestation_type":"delegates_to"},")" + owner + R"(","agent-1",["agent-1"]]])";
  EXPECT_EQ(json::to_text(*checked), json::to_text(*json::parse(want)));
}

TEST_F(DeviceGrant, DenyClaimAndRaces) {
  mint_owner();
  auto [device, code] = new_grant();
  EXPECT_EQ(post("/v1/auth/device/deny", R"({"user_code":" )" + code + "\"}", owner_token_).status, 404);
  auto denied = post("/v1/auth/device/deny", R"({"user_code":")" + code + "\"}", owner_token_);
  EXPECT_EQ(denied.body, R"({"status":"denied","user_code":")" + code + "\"}");
  EXPECT_EQ(poll(device).status, 403);
  // A denied live grant can be approved after all; then the PIN (with spaces) claims it.
  EXPECT_EQ(post("/v1/auth/device/approve", R"({"user_code":")" + code + "\"}", owner_token_).status, 200);
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(post("/v1/auth/device/claim", R"({"pin":")" + lower + "\"}").status, 404);
  auto claimed = post("/v1/auth/device/claim", R"({"pin":"  )" + code + "  \"}");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_TRUE(claimed.body.starts_with(R"({"access_token":"dgrant:)"));
  EXPECT_NE(claimed.body.find(R"("client_id":"agent-1","expires_in":3600,"scope":"owner:act-on-behalf","token_type":"Bearer"})"),
            std::string::npos);
  EXPECT_EQ(post("/v1/auth/device/claim", R"({"pin":")" + code + "\"}").body, R"({"error":"unknown pin"})");

  // A poll and a claim at once: exactly one gets the token.
  for (int round = 0; round < 3; ++round) {
    auto [d, c] = new_grant();
    ASSERT_EQ(post("/v1/auth/device/approve", R"({"user_code":")" + c + "\"}", owner_token_).status, 200);
    auto polled = std::async(std::launch::async, [&, d = d] { return poll(d); });
    auto by_pin = std::async(std::launch::async, [&, c = c] { return post("/v1/auth/device/claim", R"({"pin":")" + c + "\"}"); });
    const auto a = polled.get();
    const auto b = by_pin.get();
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
    if (a.status != 200) {
      EXPECT_EQ(a.body, R"({"error":"invalid_grant"})");
    }
    if (b.status != 200) {
      EXPECT_EQ(b.body, R"({"error":"unknown pin"})");
    }
  }

  // A delegation withdrawn between approval and redemption: 403 and the grant is gone.
  auto [d2, c2] = new_grant();
  ASSERT_EQ(post("/v1/auth/device/approve", R"({"user_code":")" + c2 + "\"}", owner_token_).status, 200);
  ASSERT_EQ(member(post("/v1/auth/device/revoke", R"({"client_id":"agent-1"})", owner_token_).body, "revoked"), "5");
  EXPECT_EQ(poll(d2).body, R"({"error":"access_denied"})");
  EXPECT_EQ(poll(d2).body, R"({"error":"invalid_grant"})");
}

TEST_F(DeviceGrant, DelegateInBothModes) {
  mint_owner();
  struct Case {
    std::string body, error;
  } refusals[] = {
      {R"({"mode":"Create","label":"x"})", R"(invalid mode "Create" (expected "create" or "existing"))"},
      {R"({"mode":"create ","label":"x"})", R"(invalid mode "create " (expected "create" or "existing"))"},
      {R"({"mode":"a\"b\\"})", R"(invalid mode "a\"b\\" (expected "create" or "existing"))"},
      {R"({"mode":"existing","existing_key_id":"  "})", "existing_key_id is required when mode=existing"},
      {R"({"mode":"existing","existing_key_id":"nobody"})", "invalid_client: existing_key_id is not a registered federation identity"},
      {R"({"mode":"create","label":" "})", "label is required when mode=create"},
  };
  for (const auto& c : refusals) {
    auto r = post("/v1/auth/device/delegate", c.body, owner_token_);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(member(r.body, "error"), c.error) << c.body;
  }
  for (const char* label : {"..", "a/b", "."}) {
    auto r = post("/v1/auth/device/delegate", std::string(R"({"mode":"create","label":")") + label + "\"}", owner_token_);
    EXPECT_EQ(r.status, 400) << label;
  }
  EXPECT_FALSE(std::filesystem::exists(user_dir_ / "b"));

  auto existing = post("/v1/auth/device/delegate", R"({"mode":"existing","existing_key_id":" agent-1 ","scope":["a","b"]})",
                       owner_token_);
  ASSERT_EQ(existing.status, 200) << existing.body;
  EXPECT_EQ(member(existing.body, "scope"), R"(["a","b"])");
  EXPECT_EQ(member(existing.body, "claim_url"), "/v1/auth/device/claim");
  EXPECT_LE(std::stoi(member(existing.body, "expires_in")), 600);
  auto claimed = post("/v1/auth/device/claim", R"({"pin":")" + member(existing.body, "pin") + "\"}");
  EXPECT_EQ(member(claimed.body, "scope"), "a");
  EXPECT_EQ(sql("SELECT json_extract(attestation_envelope,'$.scope') FROM federation_attestations"), "[\"a\"]\n");

  auto created = post("/v1/auth/device/delegate", R"({"mode":"create","label":" helper "})", owner_token_);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string agent = member(created.body, "client_id");
  EXPECT_TRUE(agent.starts_with("helper-")) << agent;
  EXPECT_EQ(member(created.body, "scope"), R"(["owner:act-on-behalf"])");
  EXPECT_TRUE(std::filesystem::exists(user_dir_ / "delegates" / "helper.ed25519.seed"));
  EXPECT_EQ(sql("SELECT identity_type, algorithm, pubkey_ml_dsa_65_base64 IS NOT NULL FROM federation_keys WHERE key_id='" +
                agent + "'"),
            "user|hybrid|1\n");
  auto again = post("/v1/auth/device/delegate", R"({"mode":"create","label":"helper"})", owner_token_);
  EXPECT_EQ(member(again.body, "client_id"), agent);
  EXPECT_NE(member(again.body, "pin"), member(created.body, "pin"));
  EXPECT_EQ(sql("SELECT count(*) FROM federation_attestations WHERE attested_key_id='" + agent + "'"), "2\n");
  auto token = post("/v1/auth/device/claim", R"({"pin":")" + member(again.body, "pin") + "\"}");
  EXPECT_EQ(token.status, 200) << token.body;
}

}  // namespace

namespace {

// Device code requests need no credentials, so the table is bounded: expired grants are purged
// (after answering "expired_token" for a while) on every new grant and by a timer, and a full
// table refuses new device codes. Python plays the device.
TEST_F(DeviceGrant, GrantTableIsPurgedAndCapped) {
  dadur_server::auth::DeviceGrantLimits limits;
  limits.max_pending = 20;
  limits.ttl_secs = 2;
  limits.expired_answer_secs = 2;
  limits.sweep_interval = std::chrono::seconds(1);
  server_.reset();
  serve(dadur_server::auth::device_grant::router(engine_, OWNER_LABEL, user_dir_, {}, {}, limits));
  const std::string script = R"(
import http.client, json, sys, time
port = int(sys.argv[1])
def post(path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", path, body=json.dumps(body))
    r = c.getresponse()
    out = (r.status, json.loads(r.read()))
    c.close()
    return out
def code():
    return post("/v1/auth/device/code", {"client_id": "agent-1"})
def poll(device_code):
    status, body = post("/v1/auth/device/token", {"device_code": device_code, "client_id": "agent-1"})
    return status, body.get("error")
issued = [code() for _ in range(20)]
print(sorted({s for s, _ in issued}), code())
second = issued[1][1]["device_code"]
# Nobody polls: only the purge of grants whose answer time is over makes room again, and a purged
# code is unknown.
deadline = time.monotonic() + 60
fresh = code()
while time.monotonic() < deadline and fresh[0] != 200:
    time.sleep(0.2)
    fresh = code()
print(poll(second))
# A grant polled until it expires gets the specified 410, then it is gone.
answers = []
while time.monotonic() < deadline:
    answer = poll(fresh[1]["device_code"])
    if not answers or answers[-1] != answer:
        answers.append(answer)
    if answer[0] != 428:
        break
    time.sleep(0.2)
print(answers, poll(fresh[1]["device_code"]))
print(sorted({code()[0] for _ in range(20)}), code()[0])
)";
  auto py = dadur_testing::run_process({dadur_testing::system_python(), "-c", script, std::to_string(server_->port())});
  EXPECT_EQ(py.out,
            "[200] (503, {'error': 'store: too many pending device grants'})\n"
            "(400, 'invalid_grant')\n"
            "[(428, 'authorization_pending'), (410, 'expired_token')] (400, 'invalid_grant')\n"
            "[200] 503\n")
      << py.err;
}

}  // namespace
