// The federation directory on both back ends, against real databases: keys and their
// post-quantum completion, the current-key read, trust, identity occurrences and their
// revocations, peers, transport destinations and leases, with the schema doing its part.
#include <cstdlib>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "persist/federation/key_directory.hpp"
#include "persist/federation/types.hpp"
#include "persist/verify/hybrid.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::store::store_testing {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace fed = dadur_persist::federation;
using fed::Error;
using fed::KeyRecord;

rfc3339::Instant at(std::string_view text) { return rfc3339::parse_strict(text)->instant; }
rfc3339::Instant in_seconds(std::int64_t s) {
  auto now = rfc3339::Instant::now();
  now.unix_seconds += s;
  return now;
}
std::string b64_of(std::size_t n, std::uint8_t fill = 7) { return dadur_base::base64::encode(dadur_base::Bytes(n, fill)); }

KeyRecord key(std::string id, std::string signer = {}) {
  KeyRecord k;
  k.key_id = id;
  k.pubkey_ed25519_base64 = b64_of(32);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = "ref-" + id;
  k.valid_from = at("2025-01-01T00:00:00Z");
  k.registration_envelope = *json::parse(R"({"kind":"register","n":[1,{"a":null}]})");
  k.original_content_hash = "00ab";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = signer.empty() ? id : signer;
  k.scrub_timestamp = at("2025-01-01T00:00:00.5Z");
  return k;
}

class FederationDirectoryTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
    if (d_->is_sqlite()) {
      dir_ = std::make_shared<sqlite::SqliteFederationDirectory>(d_->sqlite());
    } else {
      dir_ = std::make_shared<postgres::PostgresFederationDirectory>(d_->postgres());
    }
  }
  const fed::FederationDirectory& dir() const { return *dir_; }
  void put(KeyRecord k) {
    auto r = dir_->put_public_key(std::move(k));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::string t(const std::string& table) const { return d_->t(table); }

  std::unique_ptr<Dialect> d_;
  std::shared_ptr<fed::FederationDirectory> dir_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, FederationDirectoryTest,
                         ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres), dialect_name);

TEST_P(FederationDirectoryTest, KeyRegistrationIsIdempotentByContent) {
  KeyRecord root = key("root");
  root.original_content_hash = "00AB";
  root.persist_row_hash = "whatever the caller says";
  put(root);
  put(root);  // the same content again
  EXPECT_EQ(d_->query("SELECT COUNT(*) FROM " + t("zuzadezuz.federation_keys"))[0][0], "1");

  auto stored = dir().lookup_public_key("root");
  ASSERT_TRUE(stored && *stored) << (stored ? "absent" : stored.error().to_string());
  EXPECT_EQ((*stored)->original_content_hash, "00ab");
  EXPECT_EQ((*stored)->registration_envelope, root.registration_envelope);
  EXPECT_TRUE((*stored)->roles.empty());
  EXPECT_EQ(d_->query("SELECT roles FROM " + t("zuzadezuz.federation_keys"))[0][0], std::nullopt);
  root.persist_row_hash.clear();
  EXPECT_EQ((*stored)->persist_row_hash, *fed::types::compute_persist_row_hash(root));

  KeyRecord changed = root;
  changed.roles = {"node"};
  auto conflict = dir().put_public_key(changed);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "conflicts with existing row: key_id root already exists with different content");

  // Signed by a stored key: stored; by an unknown key: refused by the deferred foreign key.
  put(key("child", "root"));
  auto orphan = dir().put_public_key(key("orphan", "nobody"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().to_string().starts_with("backend: insert federation_keys: ")) << orphan.error().to_string();
  EXPECT_FALSE(*dir().lookup_public_key("orphan"));

  const std::pair<KeyRecord, std::string> refused[] = {
      {[] { auto k = key("odd"); k.original_content_hash = "abc"; return k; }(),
       "invalid argument: original_content_hash hex decode: Odd number of digits"},
      {[] { auto k = key("cap"); k.algorithm = "Hybrid"; return k; }(),
       "invalid argument: algorithm must be 'hybrid' (got 'Hybrid')"},
      {[] {
         auto k = key("small");
         dadur_base::Bytes identity(32, 0);
         identity[0] = 1;  // the neutral point
         k.pubkey_ed25519_base64 = dadur_base::base64::encode(identity);
         return k;
       }(),
       "invalid argument: pubkey_ed25519_base64 of key_id small is an Ed25519 key of small order"},
      {[] { auto k = key("rh"); k.identity_type = "roriri_holder"; k.algorithm = "bad"; return k; }(),
       "roriri_holder row requires non-null attestation_evidence (key_id=rh): missing"},
  };
  for (const auto& [record, text] : refused) {
    auto r = dir().put_public_key(record);
    ASSERT_FALSE(r) << record.key_id;
    EXPECT_EQ(r.error().to_string(), text);
  }
  // Behind the policy, the schema itself refuses a roriri-holder row without evidence.
  const auto raw = d_->exec(fmt::format(
      "INSERT INTO {} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
      "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('rh2', 'x', 'hybrid', 'roriri_holder', 'r', '2025-01-01T00:00:00Z', '{{}}', {}, 's', "
      "'rh2', '2025-01-01T00:00:00Z', 'h')",
      t("zuzadezuz.federation_keys"), d_->bytes("00")));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("federation_keys_roriri_holder_requires_attestation"), std::string::npos) << *raw;

  put(key("b-agent"));
  auto other = key("a-tool");
  other.identity_type = "primitive";
  other.identity_ref = "ref-b-agent";
  put(other);
  auto by_type = dir().list_keys_by_identity_type("agent");
  ASSERT_TRUE(by_type);
  std::vector<std::string> ids;
  for (const auto& k : *by_type) ids.push_back(k.key_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-agent", "child", "root"}));
  auto by_ref = dir().lookup_keys_for_identity("ref-b-agent");
  ASSERT_TRUE(by_ref);
  EXPECT_EQ(by_ref->size(), 2u);
}

TEST_P(FederationDirectoryTest, ConcurrentRegistrationsOfTheSameContentAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!dir().put_public_key(key("same"))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(FederationDirectoryTest, CurrentKeyReadOverRowsWrittenByTheDatabaseClient) {
  for (const char* id : {"live", "expired", "revoked-past", "revoked-ahead"}) put(key(id));
  const std::string past = rfc3339::format(in_seconds(-1)), ahead = rfc3339::format(in_seconds(3600));
  auto revocation = [&](int n, const std::string& id, const std::string& effective) {
    return fmt::format(
        "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
        "('00000000-0000-4000-8000-00000000000{}', '{}', '{}', '{}', '{}', '{{}}', {}, 's', '{}', '{}', 'h');",
        t("zuzadezuz.federation_revocations"), n, id, id, past, effective, d_->bytes("00"), id, past);
  };
  const auto seeded = d_->exec_with_cli(
      fmt::format("UPDATE {} SET valid_until = '{}' WHERE key_id = 'expired';", t("zuzadezuz.federation_keys"), past) +
      revocation(1, "revoked-past", past) + revocation(2, "revoked-ahead", ahead));
  ASSERT_FALSE(seeded) << *seeded;
  const std::pair<const char*, bool> cases[] = {
      {"live", true}, {"expired", false}, {"revoked-past", false}, {"revoked-ahead", true}, {"absent", false}};
  for (const auto& [id, current] : cases) {
    auto r = d_->backend()->lookup_current_federation_key(id);
    ASSERT_TRUE(r) << id << ": " << r.error().to_string();
    EXPECT_EQ(r->has_value(), current) << id;
    // The directory's own lookup is unfiltered.
    if (std::string_view(id) != "absent") {
      EXPECT_TRUE(*dir().lookup_public_key(id)) << id;
    }
  }
}

TEST_P(FederationDirectoryTest, PostQuantumCompletion) {
  put(key("node"));
  put(key("other", "node"));
  auto mine = dir().list_hybrid_pending_keys(10, "node");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].row_id, "node");
  EXPECT_EQ((*mine)[0].envelope, key("node").registration_envelope);
  EXPECT_EQ(dir().list_hybrid_pending_keys(10)->size(), 2u);
  EXPECT_TRUE(dir().list_hybrid_pending_keys(0)->empty());

  const std::string pk = b64_of(1952), sig = b64_of(3309);
  const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
      {{"", sig}, "invalid argument: pubkey_ml_dsa_65_base64 must be 1952 raw bytes, got 0"},
      {{b64_of(1951), sig}, "invalid argument: pubkey_ml_dsa_65_base64 must be 1952 raw bytes, got 1951"},
      {{pk, b64_of(3308)}, "invalid argument: scrub_signature_pqc must be 3309 raw bytes, got 3308"},
      {{"!!!!", sig}, "invalid argument: pubkey_ml_dsa_65_base64 not valid base64: Invalid symbol 33, offset 0."},
  };
  for (const auto& [half, text] : refused) {
    auto r = dir().attach_key_pqc_signature("node", half.first, half.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), text);
  }
  EXPECT_EQ(dir().attach_key_pqc_signature("nobody", pk, sig).error().to_string(),
            "invalid argument: federation_keys row nobody does not exist");

  auto before = **dir().lookup_public_key("node");
  ASSERT_TRUE(dir().attach_key_pqc_signature("node", pk, sig));
  auto after = **dir().lookup_public_key("node");
  EXPECT_EQ(after.pubkey_ml_dsa_65_base64, pk);
  ASSERT_TRUE(after.pqc_completed_at);
  EXPECT_NE(after.persist_row_hash, before.persist_row_hash);
  KeyRecord rehash = after;
  rehash.persist_row_hash.clear();
  EXPECT_EQ(after.persist_row_hash, *fed::types::compute_persist_row_hash(rehash));
  EXPECT_EQ(dir().attach_key_pqc_signature("node", pk, sig).error().to_string(),
            "conflicts with existing row: federation_keys row node is already PQC-complete");
  // Re-registering the pending record now conflicts: completion changed the content.
  EXPECT_TRUE(dir().put_public_key(key("node")).error().is<Error::Conflict>());

  // A pending row that already holds an ML-DSA-65 key accepts only that key.
  auto held = key("held");
  held.pubkey_ml_dsa_65_base64 = pk;
  put(held);
  EXPECT_EQ(dir().attach_key_pqc_signature("held", b64_of(1952, 9), sig).error().to_string(),
            "conflicts with existing row: federation_keys row held already holds a different ML-DSA-65 public key");
  EXPECT_TRUE(dir().attach_key_pqc_signature("held", pk, sig));
}

TEST_P(FederationDirectoryTest, TrustGrants) {
  for (const char* id : {"granter", "a", "b", "c"}) put(key(id));
  using fed::TrustGrant;
  using fed::types::TrustRelationship;
  using fed::types::TrustType;
  const std::pair<TrustGrant, std::string> refused[] = {
      {TrustGrant{"", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "g", std::nullopt},
       "invalid argument: grant.key must be non-empty"},
      {TrustGrant{"a", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "a", std::nullopt},
       "invalid argument: grant.trusted_by must differ from grant.key (no self-trust); got a"},
      {TrustGrant{"a", TrustType::Temporary, TrustRelationship::Registry, std::vector<std::string>{}, "g", std::nullopt},
       "invalid argument: Registry-relationship grants require a non-empty trust_domains list"},
      {TrustGrant{"a", TrustType::Temporary, TrustRelationship::Direct, std::vector<std::string>{}, "g", std::nullopt},
       "invalid argument: Direct-relationship grants must have trust_domains=None"},
      {TrustGrant{"zz", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "g", std::nullopt},
       "invalid argument: federation_keys row zz does not exist \u2014 call put_public_key first"},
  };
  for (const auto& [grant, text] : refused) EXPECT_EQ(dir().grant_trust(grant).error().to_string(), text);

  const auto hash_before = (**dir().lookup_public_key("a")).persist_row_hash;
  ASSERT_TRUE(dir().grant_trust({"a", TrustType::Partnered, TrustRelationship::Registry,
                                 std::vector<std::string>{"x.org", "Y.org"}, "granter", std::nullopt}));
  ASSERT_TRUE(dir().grant_trust({"b", TrustType::Anonymous, TrustRelationship::Direct, std::nullopt, "granter",
                                 in_seconds(-10)}));
  ASSERT_TRUE(dir().grant_trust({"c", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "granter",
                                 std::nullopt}));
  EXPECT_EQ((**dir().lookup_public_key("a")).persist_row_hash, hash_before);

  auto listed = [&](fed::TrustFilter f) {
    std::vector<std::string> keys;
    auto rows = dir().list_trusted_keys(f);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (const auto& r : *rows) keys.push_back(r.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(listed({}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(listed({.include_expired = true}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listed({.domain = "x.org"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(listed({.domain = "y.org"}), (std::vector<std::string>{}));
  EXPECT_EQ(listed({.trust_type = TrustType::Temporary, .include_expired = true}), (std::vector<std::string>{"c"}));

  ASSERT_TRUE(dir().revoke_trust("c", "granter"));
  auto revoked = **dir().lookup_trust("c");
  ASSERT_TRUE(revoked.expires_at);
  EXPECT_EQ(revoked.trusted_by, "granter");
  ASSERT_TRUE(dir().revoke_trust("c", "granter"));
  EXPECT_EQ((**dir().lookup_trust("c")).expires_at, revoked.expires_at);
  EXPECT_TRUE(dir().revoke_trust("never-granted", "granter"));
  EXPECT_EQ(dir().revoke_trust("c", "").error().to_string(), "invalid argument: revoked_by must be non-empty");
  EXPECT_FALSE(*dir().lookup_trust("granter"));
  EXPECT_EQ(listed({}), (std::vector<std::string>{"a"}));

  if (!d_->is_sqlite()) {
    // Behind validate_trust_grant, the PostgreSQL CHECKs refuse self-trust and empty registry domains.
    for (const char* sql : {"UPDATE zuzadezuz.federation_keys SET trusted_by = key_id WHERE key_id = 'a'",
                            "UPDATE zuzadezuz.federation_keys SET trust_domains = '{}' WHERE key_id = 'a'"}) {
      auto r = d_->exec(sql);
      ASSERT_TRUE(r) << sql;
      EXPECT_NE(r->find("violates check constraint"), std::string::npos) << *r;
    }
  } else {
    ASSERT_FALSE(d_->exec("UPDATE federation_keys SET trust_domains = '' WHERE key_id = 'a'"));
    EXPECT_FALSE((**dir().lookup_trust("a")).trust_domains);
    ASSERT_FALSE(d_->exec("UPDATE federation_keys SET trust_domains = 'nope' WHERE key_id = 'a'"));
    EXPECT_TRUE(dir().lookup_trust("a").error().to_string().starts_with("backend: lookup_trust: "));
  }
}

fed::IdentityOccurrence occurrence(std::string identity, std::string occ, std::string device = "phone") {
  fed::IdentityOccurrence o;
  o.identity_key_id = std::move(identity);
  o.occurrence_key_id = std::move(occ);
  o.device_class = std::move(device);
  o.asserted_at = at("2025-01-01T00:00:00.25Z");
  o.persist_row_hash = "caller";
  return o;
}

TEST_P(FederationDirectoryTest, OccurrencesAndTheirRevocations) {
  for (const char* id : {"id-1", "id-2", "occ-a", "occ-b"}) put(key(id));
  EXPECT_EQ(dir().put_identity_occurrence(occurrence("id-1", "occ-a", "Phone")).error(),
            Error(Error::DeviceClassRejected{"Phone"}));
  auto bad_key = occurrence("id-1", "occ-a");
  bad_key.encryption_pubkeys = fed::types::EncryptionPubkeys{b64_of(31), b64_of(3)};
  EXPECT_EQ(dir().put_identity_occurrence(bad_key).error().to_string(),
            "invalid argument: encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31");

  auto with_keys = occurrence("id-1", "occ-b", "service");
  with_keys.encryption_pubkeys = fed::types::EncryptionPubkeys{b64_of(32), b64_of(1184)};
  ASSERT_TRUE(dir().put_identity_occurrence(with_keys));
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("id-1", "occ-a")));
  ASSERT_TRUE(dir().put_identity_occurrence(occurrence("id-2", "occ-a", "embedded")));
  auto again = dir().put_identity_occurrence(occurrence("id-1", "occ-a"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().to_string().starts_with("backend: insert identity_occurrence: "));
  auto unknown = dir().put_identity_occurrence(occurrence("id-1", "occ-nobody"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with(
      "invalid argument: FK constraint violated on identity_occurrence insert: "))
      << unknown.error().to_string();

  auto listed = dir().list_identity_occurrences_for("id-1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].occurrence_key_id, "occ-a");
  EXPECT_EQ((*listed)[1].encryption_pubkeys, with_keys.encryption_pubkeys);
  auto expected = with_keys;
  expected.persist_row_hash.clear();
  EXPECT_EQ((*listed)[1].persist_row_hash, *fed::types::compute_persist_row_hash(expected));
  EXPECT_EQ((**dir().lookup_identity_for_occurrence("occ-a")).identity_key_id, "id-1");
  EXPECT_FALSE(*dir().lookup_identity_for_occurrence("occ-none"));

  // Revocations: append-only, one per pair; a pair need not be bound.
  fed::IdentityOccurrenceRevocation rev{"id-1", "occ-a", in_seconds(-60), in_seconds(-30), "lost", {}, "caller"};
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(rev));
  auto twice = dir().put_identity_occurrence_revocation(rev);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().to_string().starts_with("backend: insert identity_occurrence_revocation: "));
  fed::IdentityOccurrenceRevocation ahead{"id-2", "occ-a", in_seconds(0), in_seconds(86400), std::nullopt, {"w1", "w2"}, ""};
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(ahead));
  auto dangling = dir().put_identity_occurrence_revocation({"id-1", "nobody", in_seconds(0), in_seconds(0), std::nullopt, {}, ""});
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().to_string().starts_with(
      "invalid argument: FK constraint violated on identity_occurrence_revocation insert: "))
      << dangling.error().to_string();
  EXPECT_EQ(d_->query("SELECT witness_set FROM " + t("zuzadezuz.federation_identity_occurrence_revocations") +
                      " WHERE identity_key_id = 'id-1'")[0][0],
            "[]");
  auto revs = dir().list_identity_occurrence_revocations_for("id-2");
  ASSERT_TRUE(revs);
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ((*revs)[0].witness_set, (std::vector<std::string>{"w1", "w2"}));

  // Ingest's identity read goes through these tables: id-1's binding is revoked, id-2's
  // revocation is still ahead, so occ-a resolves to id-2.
  auto resolved = d_->backend()->resolve_identity_for_occurrence("occ-a");
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(*resolved, "id-2");
}

TEST_P(FederationDirectoryTest, PeersFromRegistrationToRemoval) {
  EXPECT_EQ(dir().add_peer_record("", "k", "node", std::nullopt).error().to_string(),
            "invalid argument: key_id must be non-empty");
  ASSERT_TRUE(dir().add_peer_record("peer", "cHVi", "node", "dest-1"));
  ASSERT_TRUE(dir().add_peer_record("peer", "cHVi", "node", "dest-1"));
  auto first = **dir().peer_metadata_for("peer");
  EXPECT_EQ(first.trust, fed::TrustClass::Untrusted);
  EXPECT_EQ(first.inserted_at, first.updated_at);
  auto hashed = first;
  hashed.persist_row_hash.clear();
  EXPECT_EQ(first.persist_row_hash, *fed::types::compute_persist_row_hash(hashed));
  EXPECT_EQ(dir().add_peer_record("peer", "cHVi", "node", std::nullopt).error().to_string(),
            "conflicts with existing row: peer_metadata row for key_id peer already exists with different transport_identity");
  EXPECT_EQ(dir().add_peer_record("peer", "b3RoZXI=", "node", "dest-1").error().to_string(),
            "conflicts with existing row: key_id peer already exists with different pubkey");
  // The key row it made is a self-signed hybrid-pending row.
  auto peer_key = **dir().lookup_public_key("peer");
  EXPECT_EQ(peer_key.scrub_key_id, "peer");
  EXPECT_EQ(peer_key.original_content_hash, std::string(64, '0'));
  EXPECT_EQ(dir().list_hybrid_pending_keys(10)->size(), 1u);

  ASSERT_TRUE(dir().update_peer_alias("peer", "Alias"));
  ASSERT_TRUE(dir().update_peer_trust("peer", fed::TrustClass::Restricted));
  ASSERT_TRUE(dir().update_peer_notes("peer", std::nullopt));
  ASSERT_TRUE(dir().update_peer_policy("peer", json::Value()));
  auto updated = **dir().peer_metadata_for("peer");
  EXPECT_EQ(updated.alias, "Alias");
  EXPECT_EQ(updated.trust, fed::TrustClass::Restricted);
  ASSERT_TRUE(updated.policy_blob);
  EXPECT_TRUE(updated.policy_blob->is_null());
  EXPECT_EQ(updated.inserted_at, first.inserted_at);
  hashed = updated;
  hashed.persist_row_hash.clear();
  EXPECT_EQ(updated.persist_row_hash, *fed::types::compute_persist_row_hash(hashed));
  EXPECT_EQ(d_->query("SELECT policy_blob IS NULL FROM " + t("zuzadezuz.federation_peer_metadata"))[0][0],
            d_->is_sqlite() ? "0" : "f");
  EXPECT_EQ(dir().update_peer_alias("nobody", "x").error(), Error(Error::PeerNotFound{"nobody"}));

  ASSERT_TRUE(dir().remove_peer_record("peer", false));
  EXPECT_FALSE(*dir().peer_metadata_for("peer"));
  EXPECT_EQ(dir().remove_peer_record("peer", false).error(), Error(Error::PeerNotFound{"peer"}));
  EXPECT_EQ(dir().remove_peer_record("peer", true).error(), Error(Error::PeerNotFound{"peer"}));
  EXPECT_EQ(dir().update_peer_trust("peer", fed::TrustClass::Trusted).error(), Error(Error::PeerNotFound{"peer"}));
  // Re-adding a soft-removed peer starts it afresh.
  ASSERT_TRUE(dir().add_peer_record("peer", "cHVi", "node", "dest-2"));
  auto readded = **dir().peer_metadata_for("peer");
  EXPECT_FALSE(readded.alias);
  EXPECT_EQ(readded.trust, fed::TrustClass::Untrusted);
  EXPECT_EQ(readded.transport_identity, "dest-2");

  // A destination row refuses the hard removal; without it the key, the peer row and its
  // canonical bindings go together.
  ASSERT_TRUE(dir().put_transport_destination({"peer", "dadezaver", "abcd", in_seconds(0), std::nullopt}));
  auto refused = dir().remove_peer_record("peer", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(d_->is_sqlite() ? "backend: remove_peer_record sqlite: "
                                                                      : "backend: remove_peer_record federation_keys delete: "))
      << refused.error().to_string();
  EXPECT_TRUE(*dir().lookup_public_key("peer"));
  EXPECT_EQ(*dir().remove_transport_destination("peer", "dadezaver", "abcd"), true);
  ASSERT_FALSE(d_->exec(fmt::format("INSERT INTO {} (canonical_hash, federation_key_id, bound_at) VALUES ('c1', 'peer', "
                                    "'2025-01-01T00:00:00Z')",
                                    t("zuzadezuz.identity_canonical_binding"))));
  ASSERT_TRUE(dir().remove_peer_record("peer", true));
  EXPECT_FALSE(*dir().lookup_public_key("peer"));
  for (const char* table : {"zuzadezuz.federation_peer_metadata", "zuzadezuz.identity_canonical_binding"}) {
    EXPECT_EQ(d_->query("SELECT COUNT(*) FROM " + t(table))[0][0], "0") << table;
  }
}

TEST_P(FederationDirectoryTest, TransportDestinations) {
  put(key("occ"));
  ASSERT_TRUE(dir().put_transport_destination({"occ", "websocket", "wss://b", at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:01Z")}));
  ASSERT_TRUE(dir().put_transport_destination({"occ", "dadezaver", "ff", at("2025-01-01T00:00:00Z"), std::nullopt}));
  ASSERT_TRUE(dir().put_transport_destination({"occ", "websocket", "wss://a", at("2025-01-01T00:00:00Z"), std::nullopt}));
  ASSERT_TRUE(dir().put_transport_destination({"occ", "websocket", "wss://b", at("2024-01-01T00:00:00Z"), std::nullopt}));
  auto listed = dir().list_transport_destinations_for("occ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].transport_kind, "dadezaver");
  EXPECT_EQ((*listed)[1].destination, "wss://a");
  EXPECT_EQ((*listed)[2].asserted_at, at("2024-01-01T00:00:00Z"));
  EXPECT_FALSE((*listed)[2].last_seen_at);
  auto unknown = dir().put_transport_destination({"nobody", "k", "d", at("2025-01-01T00:00:00Z"), std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("backend: put_transport_destination: "));
  EXPECT_EQ(*dir().remove_transport_destination("occ", "websocket", "wss://a"), true);
  EXPECT_EQ(*dir().remove_transport_destination("occ", "websocket", "wss://a"), false);
  EXPECT_TRUE(dir().list_transport_destinations_for("nobody")->empty());
}

TEST_P(FederationDirectoryTest, LeasesInOneProcess) {
  auto first = dir().try_acquire_shared_instance("inst", 100, "host-a");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->lease_version, 1);
  EXPECT_EQ((*first)->acquired_at, (*first)->last_heartbeat_at);
  EXPECT_FALSE(*dir().try_acquire_shared_instance("inst", 200, "host-b"));
  EXPECT_FALSE(*dir().try_acquire_shared_instance("inst", 100, "host-a"));
  auto beat = dir().heartbeat_shared_instance(**first);
  ASSERT_TRUE(beat && *beat);
  auto other_host = **first;
  other_host.owner_hostname = "elsewhere";
  EXPECT_TRUE(*dir().heartbeat_shared_instance(other_host));

  // Takeover once the heartbeat is older than the window; the dead lease can do nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto taken = dir().try_acquire_shared_instance("inst", 200, "host-b", std::chrono::milliseconds(5));
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->lease_version, 2);
  EXPECT_EQ((*taken)->owner_pid, 200);
  EXPECT_FALSE(*dir().heartbeat_shared_instance(**first));
  ASSERT_TRUE(dir().release_shared_instance_lease(**first));
  EXPECT_EQ((**dir().lookup_shared_instance_lease("inst")).owner_pid, 200);
  ASSERT_TRUE(dir().release_shared_instance_lease(**taken));
  EXPECT_FALSE(*dir().lookup_shared_instance_lease("inst"));
  EXPECT_FALSE(*dir().heartbeat_shared_instance(**taken));
  if (d_->is_sqlite()) {
    ASSERT_TRUE(dir().try_acquire_shared_instance("fmt", 1, "h"));
    const auto text = *d_->query("SELECT acquired_at FROM shared_instance_leases")[0][0];
    EXPECT_EQ(text.size(), 27u) << text;
    EXPECT_EQ(text.back(), 'Z');
  }
}

// The child side of LeasesRacedByTwoProcesses, in a fresh process image: a forked copy of this
// process would inherit any lock another thread (the SQLite checkpointer, for one) held at the
// fork. It waits for the start byte on its pipe and exits 1 when it took the lease, 0 when another
// process holds it, 2 on an error.
TEST(LeaseRaceChild, Run) {
  const char* backend = std::getenv("DADUR_LEASE_BACKEND");
  const char* target = std::getenv("DADUR_LEASE_TARGET");
  const char* round = std::getenv("DADUR_LEASE_ROUND");
  const char* go_fd = std::getenv("DADUR_LEASE_GO_FD");
  if (!backend || !target || !round || !go_fd) GTEST_SKIP() << "runs only as the lease race's child process";
  std::shared_ptr<fed::FederationDirectory> mine;
  if (std::string_view(backend) == "sqlite") {
    auto b = SqliteBackend::open(target);
    if (!b) _exit(3);
    mine = std::make_shared<sqlite::SqliteFederationDirectory>(*b);
  } else {
    auto b = PostgresBackend::connect(target);
    if (!b) _exit(3);
    mine = std::make_shared<postgres::PostgresFederationDirectory>(*b);
  }
  char byte;
  if (read(std::atoi(go_fd), &byte, 1) != 1) _exit(4);
  auto r = mine->try_acquire_shared_instance(fmt::format("round-{}", round), getpid(), "h");
  _exit(!r ? 2 : (*r ? 1 : 0));
}

// Two OS processes race for each round's instance; exactly one wins every time.
TEST_P(FederationDirectoryTest, LeasesRacedByTwoProcesses) {
  constexpr int ROUNDS = 12;
  int winners[ROUNDS] = {};
  for (int round = 0; round < ROUNDS; ++round) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Everything the child needs is prepared before the fork: after it only exec is called.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(fmt::format("DADUR_LEASE_BACKEND={}", d_->is_sqlite() ? "sqlite" : "postgres"));
    env_text.push_back(fmt::format("DADUR_LEASE_TARGET={}", d_->is_sqlite() ? d_->sqlite_path() : d_->pg_url()));
    env_text.push_back(fmt::format("DADUR_LEASE_ROUND={}", round));
    env_text.push_back(fmt::format("DADUR_LEASE_GO_FD={}", go[0]));
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string arg0 = "lease-child";
    std::string filter = "--gtest_filter=LeaseRaceChild.Run";
    char* argv[] = {arg0.data(), filter.data(), nullptr};
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      children[c] = fork();
      ASSERT_GE(children[c], 0);
      if (children[c] == 0) {
        close(go[1]);
        execve("/proc/self/exe", argv, envp.data());
        _exit(5);
      }
    }
    close(go[0]);
    const char bytes[2] = {'g', 'g'};
    ASSERT_EQ(write(go[1], bytes, 2), 2);
    close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_LE(WEXITSTATUS(status), 1) << "child failed with " << WEXITSTATUS(status);
      winners[round] += WEXITSTATUS(status);
    }
  }
  for (int round = 0; round < ROUNDS; ++round) EXPECT_EQ(winners[round], 1) << "round " << round;
}

// SQLite: Python's own sqlite3, json and hashlib recompute the row hash of every written row.
TEST_P(FederationDirectoryTest, RowHashesRecomputedByPython) {
  if (!d_->is_sqlite()) GTEST_SKIP() << "the stored rows are read by Python's sqlite3";
  put(key("id-1"));
  put(key("occ-1"));
  auto o = occurrence("id-1", "occ-1");
  o.valid_until = at("2030-01-01T00:00:00.123456789Z");
  o.hardware_attestation = "q\u00fcote";
  ASSERT_TRUE(dir().put_identity_occurrence(o));
  ASSERT_TRUE(dir().put_identity_occurrence_revocation(
      {"id-1", "occ-1", at("2025-01-01T00:00:00Z"), at("2025-02-01T00:00:00.5Z"), "r", {"w"}, ""}));
  ASSERT_TRUE(dir().add_peer_record("p", "cHVi", "node", std::nullopt));
  ASSERT_TRUE(dir().update_peer_policy("p", *json::parse(R"({"cohort_scope":"family","n":[1,2]})")));
  ASSERT_TRUE(dir().update_peer_alias("p", "\u00e9"));
  ASSERT_TRUE(dir().remove_peer_record("p", false));
  const auto out = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import hashlib, json, re, sqlite3, sys
db = sqlite3.connect(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip())
def t(text):
    if text is None: return None
    m = re.fullmatch(r'(.{19})(?:\.(\d+))?(?:\+00:00|Z)', text)
    frac = (m.group(2) or '').rstrip('0')
    if frac: frac = '.' + frac.ljust(3 if len(frac) <= 3 else 6 if len(frac) <= 6 else 9, '0')
    return m.group(1) + frac + 'Z'
def h(d):
    d = {k: v for k, v in d.items() if v is not None}
    return hashlib.sha256(json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=True).encode()).hexdigest()
bad = 0
for r in db.execute('SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, hex(original_content_hash), scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, roles, attestation_evidence, persist_row_hash FROM federation_keys'):
    d = dict(key_id=r[0], pubkey_ed25519_base64=r[1], pubkey_ml_dsa_65_base64=r[2], algorithm=r[3], identity_type=r[4], identity_ref=r[5], valid_from=t(r[6]), valid_until=t(r[7]), registration_envelope=json.loads(r[8]), original_content_hash=r[9].lower(), scrub_signature_classical=r[10], scrub_signature_pqc=r[11], scrub_key_id=r[12], scrub_timestamp=t(r[13]), pqc_completed_at=t(r[14]), roles=json.loads(r[15]) if r[15] else [], attestation_evidence=json.loads(r[16]) if r[16] else None)
    bad += h(d) != r[17]
for r in db.execute('SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, pubkey_x25519_base64, pubkey_ml_kem_768_base64, persist_row_hash FROM federation_identity_occurrences'):
    keys = dict(x25519_base64=r[6], ml_kem_768_base64=r[7]) if r[6] and r[7] else None
    d = dict(identity_key_id=r[0], occurrence_key_id=r[1], device_class=r[2], hardware_attestation=r[3], asserted_at=t(r[4]), valid_until=t(r[5]), encryption_pubkeys=keys)
    bad += h(d) != r[8]
for r in db.execute('SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash FROM federation_identity_occurrence_revocations'):
    d = dict(identity_key_id=r[0], occurrence_key_id=r[1], revoked_at=t(r[2]), effective_at=t(r[3]), reason=r[4], witness_set=json.loads(r[5]))
    bad += h(d) != r[6]
n = 0
for r in db.execute('SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, persist_row_hash FROM federation_peer_metadata'):
    d = dict(key_id=r[0], alias=r[1], trust=r[2], notes=r[3], policy_blob=json.loads(r[4]) if r[4] is not None else None, transport_identity=r[5], removed_at=t(r[6]), inserted_at=t(r[7]), updated_at=t(r[8]))
    bad += h(d) != r[9]; n += 1
print(bad, n)
)PY",
                                             d_->sqlite_path() + "\n");
  EXPECT_EQ(out, "0 1\n");
}

// A hybrid signature made by pyca/cryptography verifies through the real directory's key row.
TEST_P(FederationDirectoryTest, HybridSignatureMadeByPycaVerifiesThroughTheDirectory) {
  DADUR_REQUIRE_PYCA();
  const std::string out = dadur_testing::run_python(dadur_testing::pyca_python(), R"PY(
import base64
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
raw = (s.Encoding.Raw, s.PublicFormat.Raw)
ed = Ed25519PrivateKey.generate(); ml = MLDSA65PrivateKey.generate()
m = b'{"hello":"directory"}'
es = ed.sign(m); ms = ml.sign(m + es)
b = lambda x: base64.b64encode(x).decode()
print(b(ed.public_key().public_bytes(*raw)), b(ml.public_key().public_bytes(*raw)), b(es), b(ms))
)PY");
  std::vector<std::string> parts;
  for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find_first_of(" \n", start);
    parts.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(parts.size(), 4u) << out;
  auto signer = key("signer");
  signer.pubkey_ed25519_base64 = parts[0];
  signer.pubkey_ml_dsa_65_base64 = parts[1];
  put(signer);
  const fed::FederationKeyDirectory keys(dir_);
  const std::string message = R"({"hello":"directory"})";
  namespace hybrid = dadur_persist::verify::hybrid;
  auto ok = hybrid::verify_hybrid_via_directory(keys, dadur_base::as_bytes(message), "signer", parts[2], parts[3],
                                                hybrid::HybridPolicy::strict(), std::nullopt);
  EXPECT_TRUE(ok) << ok.error().to_string();
  auto tampered = hybrid::verify_hybrid_via_directory(keys, dadur_base::as_bytes(message + " "), "signer", parts[2],
                                                      parts[3], hybrid::HybridPolicy::strict(), std::nullopt);
  EXPECT_FALSE(tampered);
  auto unknown = hybrid::verify_hybrid_via_directory(keys, dadur_base::as_bytes(message), "nobody", parts[2], parts[3],
                                                     hybrid::HybridPolicy::strict(), std::nullopt);
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace dadur_persist::store::store_testing
