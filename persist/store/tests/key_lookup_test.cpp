// The ingest's key lookups and the features update, on both back ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using store_testing::Dialect;
using store_testing::DialectKind;

// RFC 8032, test 1: a valid Ed25519 public key.
const std::string ED25519_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string b64(const std::string& hex) { return dadur_base::base64::encode(*dadur_base::hex::decode(hex)); }

class KeyLookup : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
  }

  // A key row; `valid_until` and `ml_dsa` are SQL literals or NULL.
  void add_key(const std::string& key_id, const std::string& ed_b64, const std::string& ml_dsa = "NULL",
               const std::string& valid_until = "NULL") {
    store_testing::add_key(*d_, key_id, "ref", "agent", ed_b64, ml_dsa, valid_until);
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(KeyLookup, FindsOnlyCurrentUnrevokedKeys) {
  const std::string ed = b64(ED25519_HEX);
  const std::string ml = dadur_base::base64::encode(dadur_base::Bytes(1952, 0x5a));
  add_key("k-current", ed, "'" + ml + "'");
  add_key("k-no-pq", ed);
  add_key("k-expired", ed, "NULL", "'2020-01-01T00:00:00Z'");
  // Compared as instants: an offset other than Z still reads as the instant it denotes.
  add_key("k-valid-later", ed, "NULL", "'2999-01-01T02:00:00+02:00'");
  // Compared as instants against the present: a second ago is past, a minute ahead is not.
  add_key("k-expired-just-now", ed, "NULL", "'" + store_testing::now_plus(-1) + "'");
  add_key("k-valid-a-minute-more", ed, "NULL", "'" + store_testing::now_plus(60) + "'");
  add_key("k-revoked", ed);
  store_testing::revoke(*d_, 1, "k-revoked", "k-revoked", "2020-01-01T00:00:00Z");
  add_key("k-revocation-scheduled", ed);
  store_testing::revoke(*d_, 2, "k-revocation-scheduled", "k-revocation-scheduled", "2999-01-01T00:00:00Z");

  const auto& backend = d_->backend();
  auto current = backend->lookup_public_key("k-current");
  ASSERT_TRUE(current.has_value()) << current.error().to_string();
  ASSERT_TRUE(current->has_value());
  EXPECT_EQ(dadur_base::hex::encode((*current)->ed25519.bytes), ED25519_HEX);
  ASSERT_TRUE((*current)->ml_dsa_65.has_value());
  EXPECT_EQ(*(*current)->ml_dsa_65, dadur_base::Bytes(1952, 0x5a));

  auto no_pq = backend->lookup_public_key("k-no-pq");
  ASSERT_TRUE(no_pq.has_value() && no_pq->has_value());
  EXPECT_FALSE((*no_pq)->ml_dsa_65.has_value());

  for (const char* absent : {"k-expired", "k-expired-just-now", "k-revoked", "k-unknown", "K-CURRENT"}) {
    auto r = backend->lookup_public_key(absent);
    ASSERT_TRUE(r.has_value()) << absent << ": " << r.error().to_string();
    EXPECT_FALSE(r->has_value()) << absent;
  }
  for (const char* present : {"k-valid-later", "k-valid-a-minute-more", "k-revocation-scheduled"}) {
    auto r = backend->lookup_public_key(present);
    ASSERT_TRUE(r.has_value()) << present;
    EXPECT_TRUE(r->has_value()) << present;
  }
}

TEST_P(KeyLookup, StoredKeyTextsThatDoNotDecodeAreErrors) {
  add_key("k-short", dadur_base::base64::encode(dadur_base::Bytes(31, 1)));
  add_key("k-unpadded", b64(ED25519_HEX).substr(0, 43));
  add_key("k-not-a-point", b64(std::string(62, 'f') + "7f"));
  add_key("k-bad-pq", b64(ED25519_HEX), "'" + dadur_base::base64::encode(dadur_base::Bytes(1951, 1)) + "'");
  // Points of small order decode, but under them forged signatures verify for any message.
  add_key("k-identity", b64("01" + std::string(62, '0')));
  add_key("k-order-8", b64("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"));
  const std::pair<const char*, std::string> cases[] = {
      {"k-identity", "backend: public_key parse: Ed25519 public key has small order"},
      {"k-order-8", "backend: public_key parse: Ed25519 public key has small order"},
      {"k-short", "backend: public_key_base64 wrong length: got 31, expected 32"},
      {"k-unpadded", "backend: public_key_base64 decode: "},
      {"k-not-a-point", "backend: public_key parse: "},
      {"k-bad-pq", "backend: pubkey_ml_dsa_65_base64 wrong length: got 1951, expected 1952"},
  };
  for (const auto& [key, prefix] : cases) {
    auto r = d_->backend()->lookup_public_key(key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(r.error().to_string().starts_with(prefix)) << key << ": " << r.error().to_string();
  }
}

// A revocation whose effective_at does not read as an instant is in force: a damaged row never
// brings a revoked key back. Only SQLite can hold such a text; PostgreSQL's column refuses it.
TEST_P(KeyLookup, ARevocationWhoseEffectiveAtDoesNotReadAsAnInstantIsInForce) {
  const std::string ed = b64(ED25519_HEX);
  for (const char* key : {"k-revoked", "id-1", "occ-1"}) add_key(key, ed);
  store_testing::add_occurrence(*d_, "id-1", "occ-1");
  const auto revocation = d_->exec(fmt::format(
      "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('{}', 'k-revoked', 'k-revoked', 'compromised', '2020-01-01T00:00:00Z', "
      "'not a date', '{{}}', {}, 'sig', 'k-revoked', '2020-01-01T00:00:00Z', 'h')",
      d_->t("zuzadezuz.federation_revocations"), store_testing::uuid(1), d_->bytes("00")));
  const auto occurrence = d_->exec(fmt::format(
      "INSERT INTO {} (identity_key_id, occurrence_key_id, revoked_at, effective_at, persist_row_hash) "
      "VALUES ('id-1', 'occ-1', '2024-01-01T00:00:00Z', 'not a date', 'h')",
      d_->t("zuzadezuz.federation_identity_occurrence_revocations")));
  if (!d_->is_sqlite()) {
    EXPECT_TRUE(revocation.has_value() && revocation->find("invalid input syntax") != std::string::npos)
        << revocation.value_or("stored");
    EXPECT_TRUE(occurrence.has_value());
    return;
  }
  ASSERT_FALSE(revocation.has_value()) << *revocation;
  ASSERT_FALSE(occurrence.has_value()) << *occurrence;
  auto key = d_->backend()->lookup_public_key("k-revoked");
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_FALSE(key->has_value());
  auto resolved = d_->backend()->resolve_identity_for_occurrence("occ-1");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_string(),
            "backend: resolve_identity_for_occurrence: occurrence key occ-1 has been revoked from identity id-1");
}

TEST_P(KeyLookup, SampleCountsCurrentKeysAndListsTheFirstIds) {
  const std::string ed = b64(ED25519_HEX);
  for (const char* id : {"k-c", "k-a", "k-b"}) add_key(id, ed);
  add_key("k-0-expired", ed, "NULL", "'2020-01-01T00:00:00Z'");
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> sample;
  };
  const Case cases[] = {{0, {}}, {2, {"k-a", "k-b"}}, {UINT64_MAX, {"k-a", "k-b", "k-c"}}};
  for (const auto& c : cases) {
    auto r = d_->backend()->sample_public_keys(c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->size, 3);
    EXPECT_EQ(r->sample, c.sample) << c.limit;
  }
}

TEST_P(KeyLookup, FeaturesLandOnTheRowsOfTheirAgentTraceAndThought) {
  const auto insert_event = [&](const char* agent, const char* trace, const char* thought, const char* type) {
    auto error = d_->exec(fmt::format(
        "INSERT INTO {} (trace_id, thought_id, event_type, ts, agent_id_hash, trace_level, payload) VALUES "
        "('{}', '{}', '{}', '2024-05-01T12:00:00Z', '{}', 'generic', '{{}}')",
        d_->t("zuzadezuz.trace_events"), trace, thought, type, agent));
    ASSERT_FALSE(error.has_value()) << *error;
  };
  insert_event("agent-a", "t1", "th1", "THOUGHT_START");
  insert_event("agent-a", "t1", "th1", "ACTION_RESULT");
  insert_event("agent-b", "t1", "th1", "THOUGHT_START");  // same ids, another agent
  insert_event("agent-a", "t1", "th2", "THOUGHT_START");

  ASSERT_TRUE(d_->backend()->update_features_batch({}).has_value());
  const backend::FeaturesUpdate updates[] = {
      {"agent-a", "t1", "th1", R"({"declared":{"x":1},"total_tokens":12})"},
      {"agent-a", "t9", "th9", R"({"declared":{}})"},  // matches no row
  };
  auto done = d_->backend()->update_features_batch(updates);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  const auto rows = d_->query(fmt::format("SELECT agent_id_hash, thought_id, extracted_features FROM {} ORDER BY event_id",
                                          d_->t("zuzadezuz.trace_events")));
  ASSERT_EQ(rows.size(), 4u);
  const auto expected = dadur_base::json::parse(updates[0].features_json);
  for (int i : {0, 1}) {
    ASSERT_TRUE(rows[i][2].has_value()) << i;
    EXPECT_EQ(dadur_base::json::parse(*rows[i][2]).value(), *expected);
  }
  EXPECT_FALSE(rows[2][2].has_value()) << "another agent's row";
  EXPECT_FALSE(rows[3][2].has_value()) << "another thought's row";
}

INSTANTIATE_TEST_SUITE_P(BothDialects, KeyLookup, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store_testing::dialect_name);

}  // namespace
