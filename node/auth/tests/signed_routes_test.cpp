// The signed-request routes over real HTTP: bodies signed by pyca/cryptography, the frame's
// refusals in order, erasure over seeded holdings, attestations with and without promotion,
// consent replacing an earlier row, an occurrence signer before and after its revocation, and a
// PostgreSQL engine without a federation directory of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "node/auth/signed_routes.hpp"
#include "node/auth/tests/route_fixture.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

using namespace auth_routes_testing;
namespace json = dadur_base::json;
namespace fed = dadur_persist::federation;
using dadur_persist::signing::LocalSigner;

struct Keys {
  std::string ed_seed, ml_seed;
};
const Keys SUBJECT{std::string(64, '1'), std::string(64, '2')};
const Keys OCCURRENCE{std::string(64, '3'), std::string(64, '4')};
const Keys STRANGER{std::string(64, '5'), std::string(64, '6')};
const Keys CLASSICAL{std::string(64, '7'), std::string(64, '8')};

struct Signed {
  std::string ed_pub, ml_pub, ed_sig, ml_sig;
};

Signed py_sign(const Keys& keys, const std::string& body) {
  json::Object req{{"ed_seed", json::Value(keys.ed_seed)}, {"ml_seed", json::Value(keys.ml_seed)}, {"body", json::Value(body)}};
  std::ifstream script(dadur_testing::source_dir() / "node/auth/tests/python/hybrid_sign.py");
  const std::string code((std::istreambuf_iterator<char>(script)), {});
  auto v = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), code, json::to_text(json::Value(req))));
  EXPECT_TRUE(v);
  if (!v) return {};
  auto get = [&](const char* k) { return std::string(*v->find(k)->as_string()); };
  return {get("ed_pub"), get("ml_pub"), get("ed_sig"), get("ml_sig")};
}

std::string err_text(const std::string& body) {
  auto v = json::parse(body);
  if (!v || v->find("error") == nullptr) return "<" + body + ">";
  return std::string(*v->find("error")->as_string());
}

class SignedRoutes : public AuthRoutes {
 protected:
  void SetUp() override {
    AuthRoutes::SetUp();
    // The node's own hybrid signer, which signs withdraws and promotions.
    node_ = signer_from("node", '\x07', '\x08');
    using dadur_persist::engine::BackendDispatch;
    engine_ = std::make_shared<const dadur_persist::engine::Engine>(
        dadur_persist::engine::Engine::with_signer(BackendDispatch{BackendDispatch::Sqlite{backend_}}, nullptr, node_));
    register_key(node_->derived_key_id(), node_->public_key_b64(), *node_->pqc_public_key_b64().value(), "node");
    // The subject's keys: the same seeds as pyca's.
    subject_ = signer_from("subject", '\x11', '\x22');
    subject_id_ = subject_->derived_key_id();
    const auto probe = py_sign(SUBJECT, "");
    ASSERT_EQ(probe.ed_pub, subject_->public_key_b64());
    ASSERT_EQ(probe.ml_pub, *subject_->pqc_public_key_b64().value());
    register_key(subject_id_, probe.ed_pub, probe.ml_pub, "user");
    const auto occ = py_sign(OCCURRENCE, "");
    register_key("subject-phone", occ.ed_pub, occ.ml_pub, "user");
    const auto stranger = py_sign(STRANGER, "");
    register_key("stranger", stranger.ed_pub, stranger.ml_pub, "user");
    register_key("classical-only", py_sign(CLASSICAL, "").ed_pub, std::nullopt, "user");
    fed::types::IdentityOccurrence o{subject_id_, "subject-phone", "phone", std::nullopt,
                                     dadur_base::rfc3339::Instant{1767225600, 0}, std::nullopt, std::nullopt, ""};
    ASSERT_TRUE(directory().put_identity_occurrence(std::move(o)));
    dadur_http::Router r = dadur_server::auth::erasure::router(engine_, dadur_persist::verify::hybrid::HybridPolicy::strict());
    r.merge(dadur_server::auth::attestation::router(engine_, dadur_persist::verify::hybrid::HybridPolicy::strict()));
    r.merge(dadur_server::auth::consent::router(engine_, dadur_persist::verify::hybrid::HybridPolicy::strict()));
    serve(std::move(r));
  }

  std::shared_ptr<const LocalSigner> signer_from(const std::string& name, char ed, char ml) {
    const auto seed = dir_ / (name + ".seed");
    const auto pqc_seed = dir_ / (name + ".pqc.seed");
    std::ofstream(seed, std::ios::binary) << std::string(32, ed);
    std::ofstream(pqc_seed, std::ios::binary) << std::string(32, ml);
    auto signer = LocalSigner::from_config({name, seed, name + "-pqc", pqc_seed});
    EXPECT_TRUE(signer) << signer.error().to_string();
    return std::make_shared<const LocalSigner>(std::move(*signer));
  }

  dadur_persist::store::sqlite::SqliteFederationDirectory directory() const {
    return dadur_persist::store::sqlite::SqliteFederationDirectory(backend_);
  }

  void register_key(const std::string& key_id, const std::string& ed, std::optional<std::string> ml, const std::string& type) {
    register_test_key(backend_, key_id, ed, std::move(ml), type);
  }

  // POST signed by `keys` under `key_id`; `ml` false leaves the ML-DSA-65 header out.
  Reply signed_post(const std::string& path, const std::string& body, const Keys& keys, const std::string& key_id,
                    bool ml = true) {
    const auto s = py_sign(keys, body);
    std::vector<std::string> headers{"-H", "x-dadur-signing-key-id: " + key_id, "-H", "x-dadur-signature-ed25519: " + s.ed_sig};
    if (ml) headers.insert(headers.end(), {"-H", "x-dadur-signature-ml-dsa-65: " + s.ml_sig});
    return call("POST", path, headers, body);
  }

  // A holding attestation of the subject for a stored blob (or, with `refs`, the given refs).
  void hold(std::uint8_t fill, std::optional<json::Value> refs = std::nullopt) {
    fed::blobs::Sha256 sha{};
    sha.fill(fill);
    ASSERT_TRUE(dadur_persist::engine::blob_store::put_inline_blob(engine_->backend(), sha, dadur_base::Bytes{1, 2, 3}));
    json::Value evidence = refs ? *refs : json::Value(json::Array{json::Value(dadur_base::hex::encode(sha))});
    auto input = fed::types::EmitAttestationInput::with_envelope(
        fed::blobs::holds_bytes_attestation_type(sha), json::Value(json::Object{{"kind", "holds_bytes"}, {"evidence_refs", evidence}}));
    auto id = rt_.run(engine_->emit_attestation(*subject_, std::move(input)));
    ASSERT_TRUE(id) << id.error().to_string();
  }

  std::shared_ptr<const LocalSigner> node_, subject_;
  std::string subject_id_;
};

TEST_F(SignedRoutes, FrameRefusalsInOrder) {
  DADUR_REQUIRE_PYCA();
  const std::string body = R"({"attesting_key_id":")" + subject_id_ + "\"}";
  auto unsigned_request = call("POST", "/v1/auth/erasure", {}, "not json");
  EXPECT_EQ(unsigned_request.status, 401);
  EXPECT_EQ(err_text(unsigned_request.body), "missing x-dadur-signing-key-id");
  auto unreadable = call("POST", "/v1/auth/erasure", {"-H", "x-dadur-signing-key-id: k\xc3\xa9", "-H", "x-dadur-signature-ed25519: x"}, body);
  EXPECT_EQ(err_text(unreadable.body), "missing x-dadur-signing-key-id");
  auto no_ed = call("POST", "/v1/auth/erasure", {"-H", "x-dadur-signing-key-id: " + subject_id_}, body);
  EXPECT_EQ(err_text(no_ed.body), "missing x-dadur-signature-ed25519");

  struct Case {
    std::string body;
    const Keys* keys;
    std::string key_id;
    bool ml;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {body, &SUBJECT, "nobody", true, 401, "signature verification failed: crypto: verify_unknown_key"},
      {body, &SUBJECT, subject_id_, false, 401,
       "signature verification failed: PQC signature without pubkey (or vice versa) — both required"},
      {body, &CLASSICAL, "classical-only", false, 401,
       "signature verification failed: hybrid-pending row rejected by Strict policy"},
      {body, &STRANGER, subject_id_, true, 401, "signature verification failed: …"},
      {"{}", &SUBJECT, subject_id_, true, 400, "bad request: missing field `attesting_key_id`…"},
      {body, &STRANGER, "stranger", true, 403,
       "erasure must be authorized by the data subject or an admitted occurrence of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = signed_post("/v1/auth/erasure", c.body, *c.keys, c.key_id, c.ml);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string text = err_text(r.body);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

TEST_F(SignedRoutes, ErasureOverSeededHoldings) {
  DADUR_REQUIRE_PYCA();
  hold(0xa1);
  hold(0xa2);
  // (A holding whose reference does not name its digest is refused by the directory, so none
  // can be seeded; one with no reference at all is stored and skipped by the erasure.)
  hold(0xa4, json::Value(json::Array{}));
  const std::string body = R"({"attesting_key_id":")" + subject_id_ + "\"}";
  auto first = signed_post("/v1/auth/erasure", body, SUBJECT, subject_id_);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"blobs_evicted":2,"withdraws_emitted":2,"withdraws_failed":0,"incomplete":true})");
  EXPECT_EQ(sql("SELECT count(*) FROM federation_blobs"), "1\n");
  // A repeat deletes nothing but withdraws again; the subject's occurrence may ask too.
  auto again = signed_post("/v1/auth/erasure", body, OCCURRENCE, "subject-phone");
  EXPECT_EQ(again.body, R"({"blobs_evicted":0,"withdraws_emitted":2,"withdraws_failed":0,"incomplete":false})");

  // The withdraws are the node's, and pyca accepts their signatures.
  const std::string rows = sql(
      "SELECT a.attestation_envelope, a.scrub_signature_classical, a.scrub_signature_pqc, k.pubkey_ed25519_base64, "
      "k.pubkey_ml_dsa_65_base64 FROM federation_attestations a JOIN federation_keys k ON k.key_id = "
      "a.attesting_key_id WHERE a.attestation_type = 'withdraws'");
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
n = 0
for line in sys.stdin.read().strip().split("\n"):
    env, ed_sig, ml_sig, ed_pub, ml_pub = line.split("|")
    msg = json.dumps(json.loads(env), sort_keys=True, separators=(",", ":")).encode()
    e = base64.b64decode(ed_sig)
    ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_pub)).verify(e, msg)
    mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_pub)).verify(base64.b64decode(ml_sig), msg + e)
    assert json.loads(env)["kind"] == "withdraws"
    n += 1
print(n)
)PY";
  // The directory keeps one withdraws per holding and attester: the repeat stores no second one.
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script, rows), "2\n");
  EXPECT_EQ(sql("SELECT DISTINCT attesting_key_id FROM federation_attestations WHERE attestation_type = 'withdraws'"),
            node_->derived_key_id() + "\n");

  // Once the occurrence is revoked it no longer acts for the subject.
  const auto now = dadur_base::rfc3339::Instant::now();
  fed::types::IdentityOccurrenceRevocation revocation{subject_id_, "subject-phone", now, now, "lost", {}, ""};
  ASSERT_TRUE(directory().put_identity_occurrence_revocation(std::move(revocation)));
  auto revoked = signed_post("/v1/auth/erasure", body, OCCURRENCE, "subject-phone");
  EXPECT_EQ(revoked.status, 403);
}

TEST_F(SignedRoutes, AttestationsAndConsent) {
  DADUR_REQUIRE_PYCA();
  const std::string local = R"({"attesting_key_id":")" + subject_id_ +
                            R"(","attestation_type":"scores","attestation_envelope":{"dimension":"age_self_declared:adult:v1","band":"adult","level":"self"}})";
  auto stored = signed_post("/v1/auth/attestation", local, SUBJECT, subject_id_);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(stored.body.ends_with(R"(","promoted":false})")) << stored.body;
  EXPECT_EQ(sql("SELECT tier, attesting_key_id = attested_key_id FROM federation_attestations WHERE attestation_type = 'scores'"),
            "local|1\n");

  // Promoted at once: the node signs the envelope, which now names the row's key and type.
  const std::string promoted = R"({"attesting_key_id":")" + subject_id_ +
                               R"(","attested_key_id":"subject-phone","attestation_type":"scores","attestation_envelope":{"dimension":"age_self_declared:minor:v1","band":"minor","level":"self"},"promote":true})";
  auto moved = signed_post("/v1/auth/attestation", promoted, OCCURRENCE, "subject-phone");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(moved.body.ends_with(R"(","promoted":true})")) << moved.body;
  const std::string row = sql(
      "SELECT a.attestation_envelope, a.scrub_signature_classical, a.scrub_signature_pqc, k.pubkey_ed25519_base64, "
      "k.pubkey_ml_dsa_65_base64, lower(hex(a.original_content_hash)) FROM federation_attestations a JOIN "
      "federation_keys k ON k.key_id = a.scrub_key_id WHERE a.tier = 'federation' AND a.attestation_type = 'scores'");
  const std::string script = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
env, ed_sig, ml_sig, ed_pub, ml_pub, digest = sys.stdin.read().strip().split("|")
msg = json.dumps(json.loads(env), sort_keys=True, separators=(",", ":")).encode()
e = base64.b64decode(ed_sig)
ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(ed_pub)).verify(e, msg)
mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(ml_pub)).verify(base64.b64decode(ml_sig), msg + e)
v = json.loads(env)
print(v["attested_key_id"], v["attestation_type"], hashlib.sha256(msg).hexdigest() == digest)
)PY";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script, row), "subject-phone scores True\n");

  // A signer that is neither the attester nor its occurrence.
  auto foreign = signed_post("/v1/auth/attestation", local, STRANGER, "stranger");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(err_text(foreign.body), "signer is neither the attesting key nor an admitted occurrence of it");

  // Consent: granted, then withheld; one local row remains, the latest. The consent also
  // replaces the local attestation of the same dimension filed above.
  auto consent = [&](const std::string& dimension, bool granted, bool promote = false) {
    const std::string b = R"({"consenting_key_id":")" + subject_id_ + R"(","dimension":")" + dimension +
                          R"(","granted":)" + (granted ? "true" : "false") + (promote ? R"(,"promote":true)" : "") + "}";
    return signed_post("/v1/auth/consent", b, SUBJECT, subject_id_);
  };
  auto given = consent("age_self_declared:adult:v1", true);
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_TRUE(given.body.ends_with(R"(","granted":true,"promoted":false})")) << given.body;
  auto withheld = consent("age_self_declared:adult:v1", false);
  ASSERT_EQ(withheld.status, 200) << withheld.body;
  EXPECT_EQ(sql("SELECT attestation_type, attestation_envelope FROM federation_attestations WHERE tier = 'local'"),
            "consent|{\"dimension\":\"age_self_declared:adult:v1\",\"granted\":false}\n");
  auto other = consent("share:traces:v1", true, true);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.body.ends_with(R"(","granted":true,"promoted":true})")) << other.body;
  auto not_a_string = signed_post("/v1/auth/consent",
                                  R"({"consenting_key_id":")" + subject_id_ + R"(","dimension":7,"granted":true})",
                                  SUBJECT, subject_id_);
  EXPECT_EQ(not_a_string.status, 400);
  EXPECT_TRUE(err_text(not_a_string.body).starts_with("bad request: "));
}

TEST(SignedRoutesPostgres, NoFederationDirectory) {
  DADUR_REQUIRE_PG();
  DADUR_REQUIRE_PYCA();
  dadur_testing::PgDatabase db;
  dadur_http::testing::Runtime rt(2);
  auto backend = rt.run(dadur_persist::engine::build_backend(db.url()));
  ASSERT_TRUE(backend) << backend.error().to_string();
  auto engine = std::make_shared<const dadur_persist::engine::Engine>(
      dadur_persist::engine::Engine::from_shared(std::move(*backend), nullptr));
  dadur_http::Router r = dadur_server::auth::consent::router(engine, dadur_persist::verify::hybrid::HybridPolicy::strict());
  dadur_http::testing::RunningServer server(rt, std::move(r));
  const std::string body = R"({"consenting_key_id":"x","dimension":"d","granted":true})";
  const auto s = py_sign(SUBJECT, body);
  auto reply = curl("POST", server.url("/v1/auth/consent"),
                    {"-H", "x-dadur-signing-key-id: x", "-H", "x-dadur-signature-ed25519: " + s.ed_sig}, body);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(err_text(reply.body), "no federation directory");
}

}  // namespace
