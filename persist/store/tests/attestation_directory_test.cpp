// The directory's signed attestations and revocations on both back ends, against real databases,
// with every signature made by pyca/cryptography over the sorted-key JSON bytes Python's json
// module writes, and every stored row hash recomputed by Python.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/replication/admission.hpp"
#include "persist/federation/operational.hpp"
#include "persist/federation/schema_resolver.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/pool.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/store/tests/pyca_attestations.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace fed = dadur_persist::federation;
using fed::types::Attestation;
using fed::types::Revocation;
using Instant = rfc3339::Instant;

// The row hash as Python computes it from a record's JSON form.
constexpr const char* kRowHash = R"PY(
import hashlib, json, sys
for line in sys.stdin.read().splitlines():
    v = json.loads(line)
    v.pop("persist_row_hash", None)
    got = json.loads(line)["persist_row_hash"]
    want = hashlib.sha256(json.dumps(v, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    print("ok" if got == want else "MISMATCH %s %s" % (got, want))
)PY";

class TrustTable final : public fed::replication::admission::TrustScoring {
 public:
  std::expected<double, fed::replication::trust_scoring::TrustScoringError> trust_score(
      std::string_view key_id, std::uint8_t) const override {
    if (key_id == "lowtrust") return 0.1;
    if (key_id == "stranger") return std::unexpected(fed::replication::trust_scoring::TrustScoringError{
          fed::replication::trust_scoring::TrustScoringError::Kind::KeyIdNotFound, "stranger"});
    return 1.0;
  }
};

// A schema for the "rated" axis: a "score" member that is a number is required.
class RatedSchema final : public fed::schema_resolver::SchemaResolver {
 public:
  std::expected<std::optional<json::Value>, fed::schema_resolver::SchemaResolverError> resolve(
      std::string_view dimension) const override {
    if (!dimension.starts_with("rated:")) return std::optional<json::Value>{};
    return std::optional(*json::parse(R"({"type":"object","required":["score"],"properties":{"score":{"type":"number"}}})"));
  }
};

class AttestationDirectoryTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    DADUR_REQUIRE_PYCA();
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
  }

  ComponentHolder& holder() const {
    if (d_->is_sqlite()) return *d_->sqlite();
    return *d_->postgres();
  }

  // Registers every key pyca made; names in `classical` get no ML-DSA-65 key.
  void register_keys(const Pyca& pyca, const std::map<std::string, std::string>& identity_types,
                     const std::set<std::string>& classical = {}) {
    for (const auto& [name, type] : identity_types) {
      fed::KeyRecord k = pyca_key_record(pyca, name, type, !classical.contains(name));
      auto put = dir_->put_public_key(std::move(k));
      ASSERT_TRUE(put) << put.error().to_string();
    }
  }

  // The rows' row hashes, recomputed by Python from their JSON forms.
  template <class Row>
  void expect_row_hashes(const std::vector<Row>& rows) {
    std::string lines;
    for (const auto& r : rows) lines += json::to_text(json::to_value(r)) + "\n";
    const std::string out = dadur_testing::run_python(dadur_testing::system_python(), kRowHash, lines);
    EXPECT_EQ(out, [&] {
      std::string want;
      for (std::size_t i = 0; i < rows.size(); ++i) want += "ok\n";
      return want;
    }());
  }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, AttestationDirectoryTest,
                         ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres), dialect_name);

// One attestation case: the record, its signing key (when pyca signs it) and what the write does.
struct Case {
  std::string name;
  Attestation record;
  std::string signer;          // empty: left unsigned
  bool drop_pqc = false;       // send only the Ed25519 half
  std::string expect;          // empty: stored; else the error's kind
  std::string text = {};       // a part of the error text
  std::optional<std::uint8_t> rule = {};  // the stored withdrawal rule
  bool stored = true;          // for a success: whether a row with its id exists after
  std::function<void(Attestation&)> after_signing = {};  // a change made after signing (replays)
};

json::Object withdraws_of(int target) { return json::Object{{"references_attestation_id", uuid(target)}}; }

TEST_P(AttestationDirectoryTest, PutAttestationRunsItsGatesInOrder) {
  holder().components().admission_gate.replace(std::make_shared<const fed::replication::admission::AdmissionGate>(
      std::make_shared<const TrustTable>(), 0.5));
  holder().components().schema_resolver.replace(std::make_shared<const RatedSchema>());
  // A community whose founder "mod" is owner-bound through "owner" (a user key).
  const bool sqlite = d_->is_sqlite();
  ASSERT_FALSE(d_->exec(fmt::format(
      "INSERT INTO {} (community_key_id, community_name, members, founded_at, consensus_protocol, persist_row_hash) "
      "VALUES ('comm1', 'c', '[{{\"key_id\":\"mod\",\"joined_at\":\"2025-01-01T00:00:00Z\",\"role\":\"founder\"}},"
      "{{\"key_id\":\"bob\",\"joined_at\":\"2025-01-01T00:00:00Z\",\"role\":\"member\"}}]', '2025-01-01T00:00:00+00:00', "
      "'founder_only', 'x')",
      d_->t("zuzadezuz.federation_communities"))));
  (void)sqlite;

  const std::map<std::string, std::string> keys = {
      {"alice", "agent"}, {"bob", "agent"}, {"carol", "agent"}, {"dave", "agent"}, {"erin", "agent"},
      {"frank", "agent"}, {"greg", "agent"}, {"lowtrust", "agent"}, {"stranger", "agent"}, {"node1", "node"},
      {"mixed", "node,agent"}, {"rev", "agent"}, {"owner", "user"}, {"mod", "agent"}, {"bob2", "agent"}};
  const auto T = [](int id, std::string type, std::string attester, std::string attested, json::Object env,
                    std::vector<std::string> subjects = {}, std::string asserted = "2025-08-01T00:00:00Z") {
    return make(id, std::move(type), std::move(attester), std::move(attested), std::move(env), std::move(subjects),
                std::move(asserted));
  };
  const json::Object plain{{"note", "vouch"}};
  const json::Object delegate_cr{{"scope", json::Array{json::Value("consent_revocation")}}};
  std::vector<Case> cases = {
      // 1. the trust gate, before anything else (even an unknown key is asked)
      {"low trust", T(1, "vouches_for", "lowtrust", "bob", plain), "lowtrust", false,
       "federation_trust_below_threshold", "trust score 0.1 for key_id=lowtrust"},
      {"scorer does not know the key", T(2, "vouches_for", "stranger", "bob", plain), "stranger", false,
       "federation_trust_below_threshold", "trust score 0 for key_id=stranger"},
      // 2. the attester's key row; revocations in force at asserted_at
      {"unknown attester", T(3, "vouches_for", "ghost", "bob", plain), "alice", false, "federation_invalid_argument",
       "attesting_key_id ghost does not exist in federation_keys"},
      {"revoked attester, later record", T(4, "vouches_for", "rev", "bob", plain, {}, "2025-07-01T00:00:00Z"), "rev",
       false, "federation_federation_tier_unverified", "is revoked (effective 2025-06-01T00:00:00Z)"},
      {"revoked attester, older record lands", T(5, "vouches_for", "rev", "bob", plain, {}, "2025-05-31T23:59:59Z"),
       "rev", false, ""},
      // 3-5. dimension policy and cohort scope
      {"dimension without a version", T(6, "scores", "alice", "bob", json::Object{{"dimension", "rated"}}), "alice",
       false, "federation_dimension_rejected"},
      {"scope global", [&] { auto a = T(7, "vouches_for", "alice", "bob", plain); a.cohort_scope = "global"; return a; }(),
       "alice", false, "federation_cohort_scope_rejected"},
      {"scope empty", [&] { auto a = T(8, "vouches_for", "alice", "bob", plain); a.cohort_scope = ""; return a; }(),
       "alice", false, "federation_cohort_scope_rejected"},
      // binding of the envelope to the row (replays)
      {"replayed under another attested key", T(9, "vouches_for", "alice", "bob", plain), "alice", false,
       "federation_invalid_argument", "attestation_envelope does not bind the row",
       {}, true, [](Attestation& a) { a.attested_key_id = "carol"; }},
      {"replayed as another type", T(10, "vouches_for", "alice", "bob", plain), "alice", false,
       "federation_invalid_argument", "attestation_type",
       {}, true, [](Attestation& a) { a.attestation_type = "delegates_to"; }},
      {"replayed with other subjects", T(11, "vouches_for", "alice", "bob", [] {
         json::Object e{{"note", "x"}, {"subject_key_ids", json::Array{json::Value("bob")}}};
         return e;
       }(), {"bob"}), "alice", false, "federation_invalid_argument", "subject_key_ids",
       {}, true, [](Attestation& a) { a.subject_key_ids = {"carol"}; }},
      // 7. duplicate structural composers
      {"supersedes", T(12, "supersedes", "alice", "bob", json::Object{{"references_attestation_id", uuid(99)}}), "alice",
       false, ""},
      {"supersedes again, new id", T(13, "supersedes", "alice", "bob", json::Object{{"references_attestation_id", uuid(99)}}),
       "alice", false, "", {}, {}, /*stored=*/false},
      // 8. envelope schema
      {"schema violated", T(14, "scores", "alice", "bob", json::Object{{"dimension", "rated:v1"}, {"score", "high"}}),
       "alice", false, "federation_envelope_schema_violation", "(axis=\"rated\"): 1 violation(s)"},
      {"schema satisfied", T(15, "scores", "alice", "bob", json::Object{{"dimension", "rated:v1"}, {"score", 3}}),
       "alice", false, ""},
      // 9. withdrawal rules over real chains: targets, bindings and delegations first
      {"target with subjects", T(20, "vouches_for", "alice", "bob", plain, {"bob", "h123"}), "alice", false, ""},
      {"target without subjects", T(21, "vouches_for", "alice", "carol", plain), "alice", false, ""},
      {"dave's canonical binding", T(22, "scores", "dave", "dave", json::Object{{"dimension", "identity:canonical_binding:h123"}}),
       "dave", false, ""},
      {"erin delegates consent revocation to bob", T(23, "delegates_to", "erin", "bob", delegate_cr), "erin", false, ""},
      {"frank delegates consent revocation to alice", T(24, "delegates_to", "frank", "alice", delegate_cr), "frank",
       false, ""},
      {"rule 1: the producer", T(25, "withdraws", "alice", "bob", withdraws_of(20)), "alice", false, "", {}, 1},
      {"rule 2: a subject", T(26, "withdraws", "bob", "bob", withdraws_of(20)), "bob", false, "", {}, 2},
      {"rule 2: a binding hash", T(27, "withdraws", "dave", "bob", withdraws_of(20)), "dave", false, "", {}, 2},
      {"rule 3: delegated to a subject", T(28, "withdraws", "erin", "bob", withdraws_of(20)), "erin", false, "", {}, 3},
      {"rule 4: delegated to the producer", T(29, "withdraws", "frank", "carol", withdraws_of(21)), "frank", false, "",
       {}, 4},
      {"no rule", T(30, "withdraws", "greg", "bob", withdraws_of(20)), "greg", false, "federation_withdraws_not_admitted"},
      {"missing target: a claimed rule is not kept", [&] {
         auto a = T(31, "withdraws", "greg", "bob", withdraws_of(98));
         a.withdraws_admission_rule = 2;
         return a;
       }(), "greg", false, "", {}, std::nullopt},
      {"a claimed rule on another type is not kept", [&] {
         auto a = T(32, "vouches_for", "greg", "bob", plain);
         a.withdraws_admission_rule = 3;
         return a;
       }(), "greg", false, "", {}, std::nullopt},
      // fixed withdrawal form: bound to the target's type and attested key
      {"fixed withdraws of a delegation", [&] {
         auto a = T(33, "withdraws", "erin", "bob", {});
         a.attestation_envelope = json::Object{{"kind", "withdraws"}, {"references_attestation_id", uuid(23)},
                                               {"references_attestation_type", "delegates_to"}};
         return a;
       }(), "erin", false, "", {}, 1},
      {"fixed withdraws replayed about another key", [&] {
         auto a = T(34, "withdraws", "frank", "carol", {});
         a.attestation_envelope = json::Object{{"kind", "withdraws"}, {"references_attestation_id", uuid(24)},
                                               {"references_attestation_type", "delegates_to"}};
         return a;
       }(), "frank", false, "federation_invalid_argument", "target's attested key"},
      // fixed holding form: the type names the digest, the row is about its holder
      {"holding", [&] {
         auto a = T(35, "holds_bytes:sha256:abcdef01", "alice", "alice", {});
         a.attestation_envelope = json::Object{{"evidence_refs", json::Array{json::Value(std::string("abcdef01") + std::string(56, '0'))}},
                                               {"kind", "holds_bytes"}};
         return a;
       }(), "alice", false, ""},
      {"holding replayed under another digest", [&] {
         auto a = T(36, "holds_bytes:sha256:00000000", "alice", "alice", {});
         a.attestation_envelope = json::Object{{"evidence_refs", json::Array{json::Value(std::string("abcdef01") + std::string(56, '0'))}},
                                               {"kind", "holds_bytes"}};
         return a;
       }(), "alice", false, "federation_invalid_argument", "digest"},
      // 10. moderation: the community's owner-bound founder, as self
      {"owner binds mod", T(40, "delegates_to", "owner", "mod", json::Object{{"scope", json::Array{json::Value("infra:ops")}}}),
       "owner", false, ""},
      {"moderation by the community's holder", T(41, "scores", "mod", "bob",
                                                  json::Object{{"dimension", "moderation:spam:v1"}, {"community_id", "comm1"}}),
       "mod", false, ""},
      {"moderation by a plain member", T(42, "scores", "bob2", "bob",
                                         json::Object{{"dimension", "moderation:spam:v1"}, {"community_id", "comm1"}}),
       "bob2", false, "federation_delegated_scope_unauthorized"},
      // 11. node agency
      {"node delegate, non-infra scope", T(43, "delegates_to", "alice", "node1",
                                           json::Object{{"scope", json::Array{json::Value("ops")}}}),
       "alice", false, "federation_node_agency_forbidden"},
      {"node delegate, no scope", T(44, "delegates_to", "alice", "node1", plain), "alice", false,
       "federation_node_agency_forbidden"},
      {"node delegate, infra scope", T(45, "delegates_to", "alice", "node1",
                                       json::Object{{"scope", json::Array{json::Value("infra:sync")}}}),
       "alice", false, ""},
      {"node-and-agent delegate, any scope", T(46, "delegates_to", "alice", "mixed",
                                               json::Object{{"scope", json::Array{json::Value("ops")}}}),
       "alice", false, ""},
      // 12. federation-tier verification
      {"Ed25519 only, hybrid key", T(47, "vouches_for", "alice", "bob", plain), "alice", true,
       "federation_federation_tier_unverified", "verify_hybrid_pqc_fields_mismatch"},
      {"Ed25519 only, classical key", T(48, "vouches_for", "carol", "bob", plain), "carol", true,
       "federation_federation_tier_unverified", "verify_hybrid_pending_rejected"},
      {"upper-case content hash", T(49, "vouches_for", "alice", "bob", plain), "alice", false,
       "federation_federation_tier_unverified", "original_content_hash mismatch",
       {}, true, [](Attestation& a) {
         for (auto& c : a.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"signed by another key", T(50, "vouches_for", "alice", "bob", plain), "bob", false,
       "federation_federation_tier_unverified", "verify_hybrid_crypto"},
      // 15. foreign keys
      {"unregistered attested key", T(51, "vouches_for", "alice", "nobody", plain), "alice", false,
       "federation_invalid_argument", "FK constraint violated on attestation insert"},
  };

  // The revocation of "rev" (effective 2025-06-01), signed by alice.
  Pyca pyca;
  Revocation revocation;
  revocation.revocation_id = uuid(500);
  revocation.revoked_key_id = "rev";
  revocation.revoking_key_id = "alice";
  revocation.revoked_at = at("2025-06-01T00:00:00Z");
  revocation.effective_at = at("2025-06-01T00:00:00Z");
  revocation.scrub_key_id = "alice";
  revocation.scrub_timestamp = at("2025-06-01T00:00:00Z");
  revocation.revocation_envelope = json::Object{{"revoked_key_id", "rev"}, {"revoking_key_id", "alice"},
                                                {"effective_at", "2025-06-01T00:00:00Z"}};
  const std::size_t revocation_sig = pyca.sign("alice", revocation.revocation_envelope);
  std::vector<std::size_t> sig_index;
  for (const auto& c : cases) sig_index.push_back(pyca.sign(c.signer, c.record.attestation_envelope));
  std::vector<std::string> names;
  for (const auto& [n, _] : keys) names.push_back(n);
  pyca.run(names);
  register_keys(pyca, keys, {"carol"});
  revocation.original_content_hash = pyca.at(revocation_sig).hash;
  revocation.scrub_signature_classical = pyca.at(revocation_sig).ed;
  revocation.scrub_signature_pqc = pyca.at(revocation_sig).ml;
  auto revoked = dir_->put_revocation(revocation);
  ASSERT_TRUE(revoked) << revoked.error().to_string();

  std::vector<Attestation> stored_rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Attestation a = c.record;
    const Signed& s = pyca.at(sig_index[i]);
    a.original_content_hash = s.hash;
    a.scrub_signature_classical = s.ed;
    if (!c.drop_pqc) {
      a.scrub_signature_pqc = s.ml;
    } else {
      a.pqc_completed_at.reset();
    }
    a.persist_row_hash = "not the caller's to choose";
    if (c.after_signing) c.after_signing(a);
    auto put = dir_->put_attestation(a);
    if (!c.expect.empty()) {
      ASSERT_FALSE(put) << "stored";
      EXPECT_EQ(put.error().kind(), c.expect) << put.error().to_string();
      EXPECT_NE(put.error().to_string().find(c.text), std::string::npos) << put.error().to_string();
      auto row = dir_->get_attestation(a.attestation_id);
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->has_value());
      continue;
    }
    ASSERT_TRUE(put) << put.error().to_string();
    auto row = dir_->get_attestation(a.attestation_id);
    ASSERT_TRUE(row) << row.error().to_string();
    ASSERT_EQ(row->has_value(), c.stored);
    if (!c.stored) continue;
    EXPECT_EQ((*row)->tier, "federation");
    EXPECT_EQ((*row)->withdraws_admission_rule, c.rule);
    EXPECT_EQ((*row)->attestation_envelope, a.attestation_envelope);
    stored_rows.push_back(**row);
  }
  EXPECT_EQ(d_->query("SELECT COUNT(*) FROM " + d_->t("zuzadezuz.federation_attestations") +
                      " WHERE attestation_type = 'supersedes'")[0][0],
            "1");
  expect_row_hashes(stored_rows);

  // The consent listing holds the withdrawals admitted by rules 2 to 4 only.
  auto consent = dir_->list_consent_revocations(std::nullopt);
  ASSERT_TRUE(consent) << consent.error().to_string();
  std::set<std::string> ids;
  for (const auto& a : *consent) ids.insert(a.attestation_id);
  EXPECT_EQ(ids, (std::set<std::string>{uuid(26), uuid(27), uuid(28), uuid(29)}));
  // Stored content hashes are found through evidence_refs only.
  auto bound = dir_->attestations_binding_content("h123");
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->empty());
}

// Revocations: a table of signed records and what the directory does with each, in order.
TEST_P(AttestationDirectoryTest, PutRevocationHonoursOnlyTheRevokersSignature) {
  const std::map<std::string, std::string> keys = {{"alice", "agent"}, {"bob", "agent"}, {"carol", "agent"},
                                                   {"node1", "node"},  {"eve", "agent"}, {"victim", "agent"}};
  struct RevCase {
    std::string name;
    std::string revoked, revoker, signer;
    std::string scrub_at;
    bool drop_pqc = false;
    std::string expect;
    std::string text = {};
    std::function<void(Revocation&)> after_signing = {};
    json::Object extra = {};
  };
  const std::vector<RevCase> cases = {
      {"signed by the revoker", "victim", "alice", "alice", "2025-06-01T00:00:00.000001Z", false, ""},
      {"equal timestamp", "victim", "alice", "alice", "2025-06-01T00:00:00.000001Z", false,
       "federation_revocation_rollback"},
      {"earlier timestamp", "victim", "alice", "alice", "2025-06-01T00:00:00Z", false, "federation_revocation_rollback"},
      {"one microsecond later", "victim", "alice", "alice", "2025-06-01T00:00:00.000002Z", false, ""},
      {"Ed25519 only from an agent stays pending", "carol", "bob", "bob", "2025-06-02T00:00:00Z", true, ""},
      {"node key without ML-DSA-65", "bob", "node1", "node1", "2025-06-02T00:00:00Z", true,
       "federation_signature_invalid", "must carry its ML-DSA-65 half"},
      {"forged: signed by someone else", "bob", "alice", "eve", "2025-06-03T00:00:00Z", false,
       "federation_signature_invalid", "verify_hybrid_crypto"},
      {"scrub key is not the revoker", "bob", "alice", "eve", "2025-06-03T00:00:00Z", false,
       "federation_signature_invalid", "is not the revoking key",
       [](Revocation& r) { r.scrub_key_id = "eve"; }},
      {"replayed onto another key", "eve", "alice", "alice", "2025-06-04T00:00:00Z", false,
       "federation_invalid_argument", "revoked_key_id", [](Revocation& r) { r.revoked_key_id = "bob"; }},
      {"envelope time differs from the row", "eve", "alice", "alice", "2025-06-04T00:00:00Z", false,
       "federation_invalid_argument", "effective_at", [](Revocation& r) { r.effective_at.unix_seconds += 1; }},
      {"non-revoker's envelope relabelled", "eve", "alice", "alice", "2025-06-04T00:00:00Z", false,
       "federation_invalid_argument", "revoking_key_id", [](Revocation& r) {
         r.revoking_key_id = "bob";
         r.scrub_key_id = "bob";
       }},
      {"region outside the set", "eve", "alice", "alice", "2025-06-05T00:00:00Z", false, "federation_region_rejected",
       "", [](Revocation& r) { r.observed_region = "US"; }},
      {"upper-case hash is the same digest", "eve", "alice", "alice", "2025-06-05T00:00:00Z", false, "", "",
       [](Revocation& r) {
         for (auto& c : r.original_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      // carol is revoked from 2025-06-02: her later revocations are refused, her earlier ones land.
      {"revoked revoker", "eve", "carol", "carol", "2025-06-06T00:00:00Z", false, "federation_signature_invalid",
       "is revoked"},
      {"revoked revoker, older record", "alice", "carol", "carol", "2025-06-01T12:00:00Z", false, ""},
  };
  Pyca pyca;
  std::vector<std::size_t> sigs;
  std::vector<Revocation> records;
  int n = 600;
  for (const auto& c : cases) {
    Revocation r;
    r.revocation_id = uuid(++n);
    r.revoked_key_id = c.revoked;
    r.revoking_key_id = c.revoker;
    r.scrub_key_id = c.revoker;
    r.revoked_at = at(c.scrub_at);
    r.effective_at = r.revoked_at;
    r.scrub_timestamp = r.revoked_at;
    r.reason = "compromised";
    r.revocation_envelope = json::Object{{"revoked_key_id", c.revoked}, {"revoking_key_id", c.revoker},
                                         {"revoked_at", c.scrub_at}, {"effective_at", c.scrub_at}};
    sigs.push_back(pyca.sign(c.signer, r.revocation_envelope));
    records.push_back(std::move(r));
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : keys) names.push_back(name);
  pyca.run(names);
  register_keys(pyca, keys);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Revocation r = records[i];
    const Signed& s = pyca.at(sigs[i]);
    r.original_content_hash = s.hash;
    r.scrub_signature_classical = s.ed;
    if (!c.drop_pqc) {
      r.scrub_signature_pqc = s.ml;
      r.pqc_completed_at = r.scrub_timestamp;
    }
    if (c.after_signing) c.after_signing(r);
    auto put = dir_->put_revocation(r);
    if (c.expect.empty()) {
      ASSERT_TRUE(put) << put.error().to_string();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().kind(), c.expect) << put.error().to_string();
      EXPECT_NE(put.error().to_string().find(c.text), std::string::npos) << put.error().to_string();
    }
  }
  std::vector<Revocation> all;
  for (const auto* key : {"victim", "carol", "eve", "alice", "bob"}) {
    auto listed = dir_->revocations_for(key);
    ASSERT_TRUE(listed) << listed.error().to_string();
    all.insert(all.end(), listed->begin(), listed->end());
  }
  ASSERT_EQ(all.size(), 5u);
  expect_row_hashes(all);
  // The Ed25519-only row is pending; a completion must be an ML-DSA-65 signature's shape.
  auto pending = dir_->list_hybrid_pending_revocations(10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  auto bad = dir_->attach_revocation_pqc_signature(pending->front().row_id, "c2lnbmF0dXJl");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "federation_invalid_argument");
}

// Two writers race to revoke one key with the same signed timestamp: exactly one is stored.
TEST_P(AttestationDirectoryTest, RacingRevocationsOfOneKeyKeepTheRule) {
  Pyca pyca;
  std::vector<std::size_t> sigs;
  std::vector<Revocation> records;
  for (int i = 0; i < 8; ++i) {
    Revocation r;
    r.revocation_id = uuid(700 + i);
    r.revoked_key_id = "victim";
    r.revoking_key_id = "alice";
    r.scrub_key_id = "alice";
    r.revoked_at = at("2025-06-01T00:00:00Z");
    r.effective_at = r.revoked_at;
    r.scrub_timestamp = r.revoked_at;
    r.revocation_envelope = json::Object{{"revoked_key_id", "victim"}, {"nonce", i}};
    sigs.push_back(pyca.sign("alice", r.revocation_envelope));
    records.push_back(std::move(r));
  }
  pyca.run({"alice", "victim"});
  register_keys(pyca, {{"alice", "agent"}, {"victim", "agent"}});
  // Each writer has its own connection (SQLite: another back end over the same file).
  std::vector<std::shared_ptr<fed::FederationDirectory>> writers;
  for (int i = 0; i < 8; ++i) {
    if (d_->is_sqlite()) {
      auto b = SqliteBackend::open(d_->sqlite_path());
      ASSERT_TRUE(b);
      writers.push_back(std::make_shared<sqlite::SqliteFederationDirectory>(*b));
    } else {
      writers.push_back(dir_);
    }
  }
  std::vector<std::thread> threads;
  std::vector<std::string> outcome(8);
  for (int i = 0; i < 8; ++i) {
    Revocation r = records[i];
    r.original_content_hash = pyca.at(sigs[i]).hash;
    r.scrub_signature_classical = pyca.at(sigs[i]).ed;
    r.scrub_signature_pqc = pyca.at(sigs[i]).ml;
    threads.emplace_back([&, i, r] {
      auto put = writers[i]->put_revocation(r);
      outcome[i] = put ? "ok" : std::string(put.error().kind());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), "federation_revocation_rollback"), 7);
  EXPECT_EQ(d_->query("SELECT COUNT(*) FROM " + d_->t("zuzadezuz.federation_revocations"))[0][0], "1");
}

// More concurrent writes than the pool has connections: every write finishes, since no step holds
// a connection while the admission reads take theirs.
TEST_P(AttestationDirectoryTest, ConcurrentPutsOutnumberingThePoolAllFinish) {
  const std::size_t writers = d_->is_sqlite() ? 8 : 2 * postgres::default_pool_size() + 2;
  Pyca pyca;
  std::vector<Attestation> records;
  std::vector<std::size_t> sigs;
  for (std::size_t i = 0; i < writers; ++i) {
    // Withdrawals of one target: each runs the duplicate test and the rule's directory reads.
    records.push_back(make(900 + static_cast<int>(i), "withdraws", "alice", "bob",
                           json::Object{{"references_attestation_id", uuid(800 + static_cast<int>(i))}}));
    sigs.push_back(pyca.sign("alice", records.back().attestation_envelope));
  }
  pyca.run({"alice", "bob"});
  register_keys(pyca, {{"alice", "agent"}, {"bob", "agent"}});
  std::vector<std::thread> threads;
  std::vector<std::string> outcome(writers);
  for (std::size_t i = 0; i < writers; ++i) {
    Attestation a = records[i];
    a.original_content_hash = pyca.at(sigs[i]).hash;
    a.scrub_signature_classical = pyca.at(sigs[i]).ed;
    a.scrub_signature_pqc = pyca.at(sigs[i]).ml;
    threads.emplace_back([&, i, a] {
      auto put = dir_->put_attestation(a);
      outcome[i] = put ? "ok" : put.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcome, std::vector<std::string>(writers, "ok"));
}

// ---- organisations, memberships and partner records ----------------------------------------

using fed::ThresholdMember;
using Org = fed::Organization;
using fed::types::OrgMembership;
using fed::types::PartnerRecord;
using fed::types::SignedPartnerRecord;

std::vector<ThresholdMember> key_directory(const Pyca& pyca, const std::vector<std::string>& names,
                                           const std::set<std::string>& classical = {}) {
  std::vector<ThresholdMember> out;
  for (const auto& n : names) {
    ThresholdMember m;
    m.member_id = n;
    m.ed25519_public_key_base64 = pyca.key(n).first;
    if (!classical.contains(n)) m.mldsa65_public_key_base64 = pyca.key(n).second;
    out.push_back(std::move(m));
  }
  return out;
}

OrgMembership membership(std::string id, std::string user, std::string org, std::string role, std::string by,
                         std::string asserted = "2025-03-01T00:00:00Z") {
  OrgMembership m;
  m.attestation_id = id;
  m.user_id = user;
  m.org_id = org;
  m.role = role;
  m.status = "active";
  m.asserted_at = at(asserted);
  m.attesting_key_id = by;
  m.signed_envelope = json::Object{{"attestation_id", id}, {"user_id", user},       {"org_id", org},
                                   {"role", role},         {"status", "active"},    {"attesting_key_id", by},
                                   {"asserted_at", asserted}};
  return m;
}

Org organization(std::string id, std::string org, std::string by, std::string asserted = "2025-03-01T00:00:00Z") {
  Org o;
  o.attestation_id = id;
  o.org_id = org;
  o.name = "Org " + org;
  o.org_type = "partner";
  o.status = "active";
  o.asserted_at = at(asserted);
  o.attesting_key_id = by;
  o.signed_envelope = json::Object{{"attestation_id", id}, {"org_id", org}, {"name", o.name}, {"status", "active"},
                                   {"asserted_at", asserted}};
  return o;
}

TEST_P(AttestationDirectoryTest, OrganisationWritesNeedRoleAuthority) {
  struct OrgCase {
    std::string name;
    std::variant<Org, OrgMembership> record;
    std::string signer;
    std::string expect;
    std::string text = {};
    std::function<void(std::variant<Org, OrgMembership>&)> after_signing = {};
    bool drop_pqc = false;
  };
  const auto M = [](auto&&... a) { return std::variant<Org, OrgMembership>(membership(a...)); };
  const auto O = [](auto&&... a) { return std::variant<Org, OrgMembership>(organization(a...)); };
  std::vector<OrgCase> cases = {
      {"root steward founds the organisation", O("o-1", "org1", "root"), "root", ""},
      {"a stranger may not", O("o-2", "org1", "stranger"), "stranger", "federation_operational_authority",
       "actor \"stranger\" lacks OrgAdmin in org \"org1\" (reason: NoQualifyingGrant)"},
      {"root makes admin1 an admin", M("m-1", "admin1", "org1", "org_admin", "root"), "root", ""},
      {"admin1 makes admin2 an admin", M("m-2", "admin2", "org1", "org_admin", "admin1"), "admin1", ""},
      {"admin2 (chain to the root) writes", O("o-3", "org1", "admin2", "2025-03-02T00:00:00Z"), "admin2", ""},
      {"admin1 makes orphan an admin, signed by a key the directory lacks later",
       M("m-3", "orphan", "org1", "org_admin", "admin1"), "admin1", ""},
      {"signer absent from the key directory", O("o-4", "org1", "ghost"), "ghost", "federation_signature_invalid",
       "not in the key directory"},
      {"bad signature", O("o-5", "org1", "admin1"), "admin2", "federation_signature_invalid"},
      {"Ed25519 only", O("o-6", "org1", "admin1"), "admin1", "federation_signature_invalid", "", {}, true},
      {"forged projection: status", O("o-7", "org1", "admin1"), "admin1", "federation_invalid_argument", "status",
       [](auto& r) { std::get<Org>(r).status = "deactivated"; }},
      {"forged projection: withdrawn_at (signed as null)", [] {
         auto o = organization("o-8", "org1", "admin1");
         (*o.signed_envelope.as_object())["withdrawn_at"] = nullptr;
         return std::variant<Org, OrgMembership>(std::move(o));
       }(), "admin1", "federation_invalid_argument", "withdrawn_at",
       [](auto& r) { std::get<Org>(r).withdrawn_at = at("2025-01-01T00:00:00Z"); }},
      {"a field the envelope leaves out is not compared", O("o-12", "org1", "admin1"), "admin1", "", "",
       [](auto& r) { std::get<Org>(r).org_type = "licensee"; }},
      {"forged projection: role", M("m-4", "stranger", "org1", "viewer", "admin1"), "admin1",
       "federation_invalid_argument", "role", [](auto& r) { std::get<OrgMembership>(r).role = "org_admin"; }},
      {"envelope without org_id", O("o-9", "org1", "root"), "root", "federation_invalid_argument", "org_id",
       [](auto& r) { std::get<Org>(r).signed_envelope.as_object()->erase("org_id"); }},
      {"payment identifier", O("o-10", "org1", "root"), "root", "federation_payment_processor_identifier", "\"cus_\"",
       [](auto& r) { (*std::get<Org>(r).signed_envelope.as_object())["billing"] = json::Value("cus_1"); }},
      {"asserted too far ahead", O("o-11", "org1", "root", "2999-01-01T00:00:00Z"), "root",
       "federation_clock_skew_violation"},
      {"the same attestation_id again changes nothing", O("o-1", "org1", "admin1"), "admin1", ""},
  };
  Pyca pyca;
  std::vector<std::size_t> sigs;
  for (auto& c : cases) {
    const auto& envelope = std::visit([](auto& r) -> const json::Value& { return r.signed_envelope; }, c.record);
    sigs.push_back(pyca.sign(c.signer == "ghost" ? "stranger" : c.signer, envelope));
  }
  const std::vector<std::string> names = {"root", "admin1", "admin2", "stranger", "orphan"};
  pyca.run(names);
  const auto directory = key_directory(pyca, names);
  const std::vector<std::string> roots = {"root"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Signed& sig = pyca.at(sigs[i]);
    std::visit([&](auto& r) {
      r.ed25519_signature_base64 = sig.ed;
      if (!c.drop_pqc) r.mldsa65_signature_base64 = sig.ml;
      r.persist_row_hash = "ignored";
    }, c.record);
    if (c.after_signing) c.after_signing(c.record);
    auto put = std::visit(
        [&](auto& r) -> fed::Result<void> {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Org>) {
            return dir_->put_organization(r, directory, roots);
          } else {
            return dir_->put_org_membership(r, directory, roots);
          }
        },
        c.record);
    if (c.expect.empty()) {
      ASSERT_TRUE(put) << put.error().to_string();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().kind(), c.expect) << put.error().to_string();
      EXPECT_NE(put.error().to_string().find(c.text), std::string::npos) << put.error().to_string();
    }
  }
  // A grant whose issuer the key directory no longer lists anchors nothing.
  const auto without_admin1 = key_directory(pyca, {"root", "admin2", "stranger", "orphan"});
  auto memberships = dir_->list_org_memberships_for("org1");
  ASSERT_TRUE(memberships) << memberships.error().to_string();
  ASSERT_EQ(memberships->size(), 3u);
  auto orphaned = fed::operational::check_role_authority("orphan", "org1", *memberships, without_admin1, roots);
  ASSERT_FALSE(orphaned);
  EXPECT_NE(orphaned.error().to_string().find("ChainNotAnchored"), std::string::npos);
  // Two grants issued to each other, neither reaching a root: a cycle anchors nothing.
  std::vector<OrgMembership> cycle = {membership("c-1", "admin1", "org2", "org_admin", "admin2"),
                                      membership("c-2", "admin2", "org2", "org_admin", "admin1")};
  Pyca cyc;
  const auto s1 = cyc.sign("admin2", cycle[0].signed_envelope);
  const auto s2 = cyc.sign("admin1", cycle[1].signed_envelope);
  cyc.run(names);
  cycle[0].ed25519_signature_base64 = cyc.at(s1).ed;
  cycle[0].mldsa65_signature_base64 = cyc.at(s1).ml;
  cycle[1].ed25519_signature_base64 = cyc.at(s2).ed;
  cycle[1].mldsa65_signature_base64 = cyc.at(s2).ml;
  auto cyclic = fed::operational::check_role_authority("admin1", "org2", cycle, key_directory(cyc, names), roots);
  ASSERT_FALSE(cyclic);
  EXPECT_NE(cyclic.error().to_string().find("ChainNotAnchored"), std::string::npos);

  auto orgs = dir_->list_organizations_for("org1");
  ASSERT_TRUE(orgs) << orgs.error().to_string();
  ASSERT_EQ(orgs->size(), 3u);
  EXPECT_EQ((*orgs)[0].attesting_key_id, "root");  // o-1 kept as first stored
  expect_row_hashes(*orgs);
  expect_row_hashes(*memberships);
}

TEST_P(AttestationDirectoryTest, PartnerRecordsNeedAQuorumAndRisingRevisions) {
  struct PartnerCase {
    std::string name;
    std::uint64_t revision;
    std::vector<std::string> signers;
    std::uint32_t threshold;
    std::string expect;
    std::string text = {};
    std::function<void(SignedPartnerRecord&)> change = {};  // before signing
    std::function<void(SignedPartnerRecord&)> after_signing = {};
  };
  const std::vector<PartnerCase> cases = {
      {"first version, revision 0", 0, {"s1", "s2"}, 2, ""},
      {"equal revision", 0, {"s1", "s2"}, 2, "federation_partner_record_rollback",
       "submitted revision 0 does not exceed existing 0"},
      {"revision 2^63", std::uint64_t{1} << 63, {"s2", "s3"}, 2, ""},
      {"5 after 2^63 (unsigned)", 5, {"s1", "s2"}, 2, "federation_partner_record_rollback"},
      {"a duplicate signer counts once", 9'223'372'036'854'775'809ull, {"s1", "s1"}, 2, "federation_operational_authority",
       "insufficient distinct valid signatures: 1 < threshold 2"},
      {"threshold 0", 9'223'372'036'854'775'809ull, {"s1", "s2"}, 0, "federation_operational_authority",
       "threshold of 0 is never accepted"},
      {"unsorted set", 9'223'372'036'854'775'809ull, {"s1", "s2"}, 2, "federation_set_semantics_unsorted",
       "`capabilities_granted`", [](SignedPartnerRecord& r) {
         (*r.partner_record.signed_envelope.as_object())["capabilities_granted"] = json::Array{json::Value("b"), json::Value("a")};
       }},
      {"forged projection: revision", 9'223'372'036'854'775'809ull, {"s1", "s2"}, 2, "federation_invalid_argument",
       "revision", {}, [](SignedPartnerRecord& r) { r.partner_record.revision = ~std::uint64_t{0}; }},
      {"next version", 9'223'372'036'854'775'809ull, {"s3", "s1"}, 2, ""},
  };
  Pyca pyca;
  std::vector<SignedPartnerRecord> records;
  std::vector<std::vector<std::size_t>> sigs;
  int n = 0;
  for (const auto& c : cases) {
    SignedPartnerRecord r;
    PartnerRecord& p = r.partner_record;
    p.attestation_id = fmt::format("p-{}", ++n);
    p.license_id = "lic-1";
    p.partner_id = "partner-1";
    p.org_id = "org1";
    p.license_type = "standard";
    p.max_autonomy_tier = "A2";
    p.requires_supervisor = true;
    p.deployment_limit = 10;
    p.offline_grace_hours = 72;
    p.status = "active";
    p.revision = c.revision;
    p.issued_at = at("2025-01-01T00:00:00Z");
    p.expires_at = at("2026-01-01T00:00:00Z");
    p.asserted_at = at("2025-02-01T00:00:00Z");
    p.signed_envelope = json::Object{{"license_id", "lic-1"}, {"revision", json::Value(c.revision)},
                                     {"partner_id", "partner-1"}, {"requires_supervisor", true},
                                     {"deployment_limit", 10}, {"issued_at", "2025-01-01T00:00:00Z"},
                                     {"capabilities_granted", json::Array{json::Value("a"), json::Value("b")}}};
    r.threshold = c.threshold;
    if (c.change) c.change(r);
    std::vector<std::size_t> mine;
    for (const auto& s : c.signers) mine.push_back(pyca.sign(s, p.signed_envelope));
    sigs.push_back(std::move(mine));
    records.push_back(std::move(r));
  }
  const std::vector<std::string> names = {"s1", "s2", "s3"};
  pyca.run(names);
  const auto roster = key_directory(pyca, names);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    SignedPartnerRecord r = records[i];
    json::Array signatures;
    for (std::size_t k = 0; k < c.signers.size(); ++k) {
      signatures.push_back(json::Object{{"member_id", c.signers[k]},
                                        {"ed25519_signature_base64", pyca.at(sigs[i][k]).ed},
                                        {"mldsa65_signature_base64", pyca.at(sigs[i][k]).ml}});
    }
    r.steward_signatures = json::Value(std::move(signatures));
    if (c.after_signing) c.after_signing(r);
    auto put = dir_->put_partner_record(r, roster);
    if (c.expect.empty()) {
      ASSERT_TRUE(put) << put.error().to_string();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().kind(), c.expect) << put.error().to_string();
      EXPECT_NE(put.error().to_string().find(c.text), std::string::npos) << put.error().to_string();
    }
  }
  auto stored = dir_->list_partner_records_for("lic-1");
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1].revision, std::uint64_t{1} << 63);
  EXPECT_TRUE((*stored)[0].requires_supervisor);
  expect_row_hashes(*stored);
  auto signed_rows = dir_->list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_TRUE(signed_rows) << signed_rows.error().to_string();
  ASSERT_EQ(signed_rows->size(), 3u);
  EXPECT_EQ((*signed_rows)[0].threshold, 2u);
  EXPECT_EQ((*signed_rows)[0].steward_signatures.as_array()->size(), 2u);
}

// Rows sharing one asserted_at are never split across replication pages.
TEST_P(AttestationDirectoryTest, SincePagesNeverSplitAnInstant) {
  Pyca pyca;
  // asserted_at: t1 (1 row), t2 (3 rows), t3 (2 rows)
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "2025-03-01T00:00:01Z"}, {"b", "2025-03-01T00:00:02Z"}, {"c", "2025-03-01T00:00:02Z"},
      {"d", "2025-03-01T00:00:02Z"}, {"e", "2025-03-01T00:00:03Z"}, {"f", "2025-03-01T00:00:03Z"}};
  std::vector<Org> orgs;
  std::vector<std::size_t> sigs;
  for (const auto& [id, asserted] : rows) {
    orgs.push_back(organization(id, "org1", "root", asserted));
    sigs.push_back(pyca.sign("root", orgs.back().signed_envelope));
  }
  pyca.run({"root"});
  const auto directory = key_directory(pyca, {"root"});
  for (std::size_t i = 0; i < orgs.size(); ++i) {
    orgs[i].ed25519_signature_base64 = pyca.at(sigs[i]).ed;
    orgs[i].mldsa65_signature_base64 = pyca.at(sigs[i]).ml;
    auto put = dir_->put_organization(orgs[i], directory, {"root"});
    ASSERT_TRUE(put) << put.error().to_string();
  }
  for (const std::uint32_t limit : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::optional<Instant> since;
    for (int page = 0; page < 10; ++page) {
      auto listed = dir_->list_organizations_since(since, limit);
      ASSERT_TRUE(listed) << listed.error().to_string();
      if (listed->empty()) break;
      // A page holds more than `limit` rows only when they all share one instant.
      if (listed->size() > limit) {
        for (const auto& o : *listed) EXPECT_EQ(o.asserted_at, listed->front().asserted_at);
      }
      for (const auto& o : *listed) seen.push_back(o.attestation_id);
      since = listed->back().asserted_at;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  }
  auto none = dir_->list_organizations_since(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace dadur_persist::store::store_testing
