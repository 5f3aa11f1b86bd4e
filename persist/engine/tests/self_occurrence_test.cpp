// Re-keying of at-rest content when new occurrences join an identity's "self" cohort, on SQLite
// and PostgreSQL: grants opened by pyca/cryptography with the newcomer's own keys, the hard-case
// rows, partial failures, and the directory operations underneath (active occurrences, hard-case
// recording) and the cascade's own refusals.
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "persist/engine/at_rest_cascade.hpp"
#include "persist/engine/at_rest_store.hpp"
#include "persist/engine/content_keys.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace cascade = federation::at_rest_cascade;
using cascade::orchestrate::Newcomer;
using federation::blobs::BlobError;
using federation::blobs::Sha256;
using federation::types::EncryptionPubkeys;
using federation::types::IdentityOccurrence;
using federation::types::IdentityOccurrenceRevocation;

// Prints the two public keys (base64) made from the given private bytes, or, with envelopes
// after them, opens each v2 envelope and prints the data key in hex.
const char* kPycaRecipient = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.mlkem import MLKEM768PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
x = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
k = MLKEM768PrivateKey.from_seed_bytes(bytes.fromhex(sys.argv[2]))
xpub, kpub = x.public_key().public_bytes_raw(), k.public_key().public_bytes_raw()
if len(sys.argv) == 3:
    print(base64.b64encode(xpub).decode())
    print(base64.b64encode(kpub).decode())
    sys.exit(0)
for text in sys.argv[3:]:
    env = json.loads(text)
    assert list(env) == ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64", "nonce_b64"], list(env)
    assert json.dumps(env, separators=(",", ":")) == text
    assert env["algorithm"] == "x25519-mlkem768-aes256-gcm-hkdf-sha256"
    d = lambda name: base64.b64decode(env[name], validate=True)
    eph, ct, nonce = d("ephemeral_x25519_public_key_b64"), d("ml_kem_ciphertext_b64"), d("nonce_b64")
    assert len(eph) == 32 and len(ct) == 1088 and len(nonce) == 12
    shared = x.exchange(X25519PublicKey.from_public_bytes(eph)) + k.decapsulate(ct)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=eph + xpub + ct + kpub, info=b"duvi-key-grant/v2").derive(shared)
    print(AESGCM(key).decrypt(nonce, d("ciphertext_b64"), None).hex())
)PY";

struct Recipient {
  std::string x25519_private_hex, ml_kem_seed_hex;
  EncryptionPubkeys keys;
};

// A recipient whose key pair pyca makes from fixed private bytes.
Recipient pyca_recipient(std::uint8_t fill) {
  Recipient r{dadur_base::hex::encode(std::vector<std::uint8_t>(32, fill)),
              dadur_base::hex::encode(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(fill + 1))),
              {}};
  auto p = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", kPycaRecipient, r.x25519_private_hex,
                                      r.ml_kem_seed_hex});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  const auto nl = p.out.find('\n');
  r.keys = EncryptionPubkeys{p.out.substr(0, nl), p.out.substr(nl + 1, p.out.size() - nl - 2)};
  return r;
}

Sha256 address(std::uint8_t fill) {
  Sha256 a;
  a.fill(fill);
  return a;
}

dadur_base::Bytes dek_of(std::uint8_t fill) { return dadur_base::Bytes(32, fill); }

struct EventRow {
  std::string kind;
  std::optional<std::string> target, subject;
  json::Value detail;
  std::string detail_text;  // as stored (SQLite text; PostgreSQL's JSONB text)
  std::int64_t emitted_at_seconds = 0;
};

class SelfRekey : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
    directory_ = pqc::directory_of(engine_->backend());
    for (const char* k : {"id-alice", "id-bob", "occ-a", "occ-b", "occ-c", "occ-d", "occ-e", "occ-r", "occ-z"}) {
      register_raw(*engine_, k, "ed", std::nullopt, "user");
    }
  }

  const Engine& engine() const { return *engine_; }
  bool pg() const { return GetParam(); }

  void occurrence(const std::string& identity, const std::string& occ, std::optional<EncryptionPubkeys> keys,
                  std::optional<rfc3339::Instant> valid_until = std::nullopt) {
    IdentityOccurrence o{identity, occ, "phone", std::nullopt, rfc3339::Instant{1767225600, 0}, valid_until,
                         std::move(keys), ""};
    auto r = directory_->put_identity_occurrence(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void revoke(const std::string& identity, const std::string& occ, std::int64_t effective_offset_seconds) {
    const auto now = rfc3339::Instant::now();
    IdentityOccurrenceRevocation rev{identity, occ, now, rfc3339::Instant{now.unix_seconds + effective_offset_seconds, 0},
                                     "lost", {}, ""};
    auto r = directory_->put_identity_occurrence_revocation(std::move(rev));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  ContentMaster master() {
    auto m = load_or_init_content_master(engine().backend(), engine().content_key_storage().get());
    if (!m) throw std::runtime_error(m.error().to_string());
    return *m;
  }
  // The node's self-retention row of a blob: the data key sealed under the content master.
  void retain(const Sha256& blob, const dadur_base::Bytes& dek) {
    std::array<std::uint8_t, 12> nonce{};
    nonce.fill(blob[0]);
    const auto m = master();
    auto sealed = dadur_crypto::aes_gcm::encrypt(m.span(), nonce, dek);
    ASSERT_TRUE(sealed.has_value());
    dadur_base::Bytes raw(nonce.begin(), nonce.end());
    raw.insert(raw.end(), sealed->begin(), sealed->end());
    put_grant(blob, std::string(cascade::PERSIST_SELF_RECIPIENT), std::string(cascade::WRAP_ALGORITHM_SELF),
              dadur_base::base64::encode(raw), "self");
  }
  // A recipient grant for `recipient` under `scope`.
  void grant(const Sha256& blob, const std::string& recipient, const EncryptionPubkeys& keys,
             const dadur_base::Bytes& dek, const std::string& scope = "self") {
    auto env = cascade::wrap_dek_v2(keys.x25519_base64, keys.ml_kem_768_base64,
                                    std::span<const std::uint8_t, 32>(dek.data(), 32));
    ASSERT_TRUE(env.has_value()) << env.error().to_string();
    put_grant(blob, recipient, std::string(cascade::WRAP_ALGORITHM_V2), *env, scope);
  }
  void put_grant(const Sha256& blob, const std::string& recipient, const std::string& algorithm,
                 const std::string& wrapped, const std::string& scope) {
    auto r = at_rest_store::put_at_rest_grant(engine().backend(), blob, recipient, algorithm, wrapped, scope);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::optional<std::string> wrapped_for(const Sha256& blob, const std::string& recipient) {
    auto g = at_rest_store::get_at_rest_grant(engine().backend(), blob, recipient);
    EXPECT_TRUE(g.has_value());
    if (!g || !*g) return std::nullopt;
    EXPECT_EQ((*g)->wrap_algorithm, recipient == cascade::PERSIST_SELF_RECIPIENT ? cascade::WRAP_ALGORITHM_SELF
                                                                                 : cascade::WRAP_ALGORITHM_V2);
    return (*g)->wrapped_dek;
  }
  std::int64_t count(const std::string& table) {
    return scalar(fmt::format("SELECT COUNT(*) FROM {}", table), fmt::format("SELECT COUNT(*) FROM zuzadezuz.{}", table));
  }
  std::int64_t scalar(const std::string& sqlite_sql, const std::string& pg_sql) {
    if (!pg()) {
      return engine().backend().sqlite()->with_connection([&](store::sqlite::Connection& conn) {
        auto stmt = conn.prepare(sqlite_sql);
        if (!stmt || !*stmt->step()) throw std::runtime_error("scalar: " + sqlite_sql);
        return stmt->column_int64(0);
      });
    }
    auto client = engine().backend().postgres()->get_client();
    auto rows = (*client)->query("SELECT (" + pg_sql + ")::BIGINT AS n");
    if (!rows) throw std::runtime_error(rows.error().message);
    auto n = store::postgres::safe_get_with<std::int64_t>(rows->row(0), "n", [](std::string s) { return s; });
    if (!n) throw std::runtime_error(n.error());
    return *n;
  }
  std::map<std::string, EventRow> events() {
    std::map<std::string, EventRow> out;
    if (!pg()) {
      engine().backend().sqlite()->with_connection([&](store::sqlite::Connection& conn) {
        auto stmt = conn.prepare(
            "SELECT event_id, kind, target_key_id, subject_key_id, detail, emitted_at FROM hard_case_events");
        ASSERT_TRUE(stmt.has_value());
        while (*stmt->step()) {
          EventRow e;
          e.kind = stmt->column_text(1);
          if (!stmt->column_is_null(2)) e.target = stmt->column_text(2);
          if (!stmt->column_is_null(3)) e.subject = stmt->column_text(3);
          e.detail_text = stmt->column_text(4);
          e.detail = *json::parse(e.detail_text);
          e.emitted_at_seconds = rfc3339::parse_strict(stmt->column_text(5))->instant.unix_seconds;
          out.emplace(stmt->column_text(0), std::move(e));
        }
      });
      return out;
    }
    auto client = engine().backend().postgres()->get_client();
    auto rows = (*client)->query(
        "SELECT event_id, kind, target_key_id, subject_key_id, detail::text AS detail, "
        "FLOOR(EXTRACT(EPOCH FROM emitted_at))::BIGINT AS secs FROM zuzadezuz.hard_case_events");
    if (!rows) throw std::runtime_error(rows.error().message);
    auto id = [](std::string s) { return s; };
    for (int i = 0; i < rows->size(); ++i) {
      const auto row = rows->row(i);
      EventRow e;
      e.kind = *store::postgres::safe_get_with<std::string>(row, "kind", id);
      e.target = *store::postgres::safe_get_with<std::optional<std::string>>(row, "target_key_id", id);
      e.subject = *store::postgres::safe_get_with<std::optional<std::string>>(row, "subject_key_id", id);
      e.detail_text = *store::postgres::safe_get_with<std::string>(row, "detail", id);
      e.detail = *json::parse(e.detail_text);
      e.emitted_at_seconds = *store::postgres::safe_get_with<std::int64_t>(row, "secs", id);
      out.emplace(*store::postgres::safe_get_with<std::string>(row, "event_id", id), std::move(e));
    }
    return out;
  }

  std::expected<cascade::orchestrate::RekeyResult, BlobError> rekey(std::string identity,
                                                                    std::vector<std::string> joining) {
    return run(engine().rekey_self_occurrence_add(std::move(identity), std::move(joining)));
  }

  // occ-a (already a member) reads blobs 01 and 02 under "self"; 03 only under "family"; occ-z, of
  // another identity, reads 04.
  void seed_alice_blobs(const EncryptionPubkeys& a_keys) {
    for (std::uint8_t b : {1, 2, 3, 4}) retain(address(b), dek_of(static_cast<std::uint8_t>(0xD0 + b)));
    grant(address(1), "occ-a", a_keys, dek_of(0xD1));
    grant(address(2), "occ-a", a_keys, dek_of(0xD2));
    grant(address(3), "occ-a", a_keys, dek_of(0xD3), "family");
    grant(address(4), "occ-z", a_keys, dek_of(0xD4));
  }

  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  std::unique_ptr<federation::FederationDirectory> directory_;
};

json::Value membership_detail(const std::string& subject, const std::string& effective_at, std::uint64_t scanned,
                              json::Value granted) {
  const bool excluded = granted.is_null();
  return json::Object{{"blobs_scanned", scanned},     {"change_kind", "added"},     {"cohort_key_id", "id-alice"},
                      {"cohort_scope", "self"},       {"effective_at", effective_at}, {"excluded", excluded},
                      {"grants_added", std::move(granted)}, {"subject_key_id", subject}};
}

TEST_P(SelfRekey, NewcomerOpensItsGrantsInPycaAndTheHardCasesAreAsListed) {
  DADUR_REQUIRE_PYCA();
  const auto a = pyca_recipient(0x41);
  const auto b = pyca_recipient(0x51);
  occurrence("id-alice", "occ-a", a.keys);
  occurrence("id-alice", "occ-b", b.keys);
  occurrence("id-alice", "occ-c", std::nullopt);  // no encryption keys
  occurrence("id-alice", "occ-r", b.keys);
  revoke("id-alice", "occ-r", -1);                 // revoked, in force
  occurrence("id-bob", "occ-z", a.keys);
  seed_alice_blobs(a.keys);

  const auto before = rfc3339::Instant::now().unix_seconds;
  // An unknown key, a revoked one, another identity's and a duplicate are ignored.
  auto r = rekey("id-alice", {"occ-c", "occ-b", "occ-nope", "occ-r", "occ-z", "occ-b"});
  const auto after = rfc3339::Instant::now().unix_seconds;
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_THAT(r->grant_counts, ElementsAre(Pair("occ-b", 2u)));
  EXPECT_THAT(r->excluded_key_ids, ElementsAre("occ-c"));
  EXPECT_EQ(r->blobs_in_scope, 2u);

  // occ-b now holds blobs 01 and 02 and opens both with its own keys to the node's data keys.
  auto g1 = wrapped_for(address(1), "occ-b");
  auto g2 = wrapped_for(address(2), "occ-b");
  ASSERT_TRUE(g1 && g2);
  auto p = dadur_testing::run_process(
      {dadur_testing::pyca_python(), "-c", kPycaRecipient, b.x25519_private_hex, b.ml_kem_seed_hex, *g1, *g2});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, dadur_base::hex::encode(dek_of(0xD1)) + "\n" + dadur_base::hex::encode(dek_of(0xD2)) + "\n");
  // Nothing for the family blob, the other identity's blob, the excluded or the revoked occurrence.
  EXPECT_FALSE(wrapped_for(address(3), "occ-b"));
  EXPECT_FALSE(wrapped_for(address(4), "occ-b"));
  EXPECT_EQ(count("federation_blob_key_grants"), 4 + 4 + 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blob_key_grants WHERE recipient_key_id = 'occ-b' AND cohort_scope = "
                   "'self'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_blob_key_grants WHERE recipient_key_id = 'occ-b' AND "
                   "cohort_scope = 'self'"),
            2);

  // Three events, all at one instant: membership for occ-b and occ-c, exclusion for occ-c.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  const auto& first = ev.begin()->second;
  const std::int64_t secs = first.emitted_at_seconds;
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  ASSERT_NE(first.detail.find("effective_at"), nullptr);
  const std::string effective_at(*first.detail.find("effective_at")->as_string());
  const auto parsed = rfc3339::parse_strict(effective_at);
  ASSERT_TRUE(parsed.has_value()) << effective_at;
  EXPECT_EQ(parsed->instant.unix_seconds, secs);
  EXPECT_TRUE(effective_at.ends_with("+00:00")) << effective_at;

  const std::string added_b = fmt::format("family_membership_change:id-alice:occ-b:{}", secs);
  const std::string added_c = fmt::format("family_membership_change:id-alice:occ-c:{}", secs);
  const std::string excl_c = fmt::format("recipient_excluded:self:occ-c:{}", secs);
  ASSERT_TRUE(ev.contains(added_b) && ev.contains(added_c) && ev.contains(excl_c));
  for (const auto& [id, e] : ev) {
    EXPECT_EQ(e.target, "id-alice") << id;
    EXPECT_EQ(e.emitted_at_seconds, secs) << id;
  }
  EXPECT_EQ(ev.at(added_b).kind, "family_membership_change");
  EXPECT_EQ(ev.at(added_b).subject, "occ-b");
  EXPECT_EQ(ev.at(added_b).detail, membership_detail("occ-b", effective_at, 2, json::Value(2)));
  EXPECT_EQ(ev.at(added_c).subject, "occ-c");
  EXPECT_EQ(ev.at(added_c).detail, membership_detail("occ-c", effective_at, 2, json::Value()));
  EXPECT_EQ(ev.at(excl_c).kind, "recipient_excluded");
  EXPECT_EQ(ev.at(excl_c).subject, "occ-c");
  EXPECT_EQ(ev.at(excl_c).detail, (json::Value(json::Object{{"blobs_scanned", 2},
                                                             {"cohort_scope", "self"},
                                                             {"reason", "no_valid_encryption_pubkeys"}})));
  if (!pg()) {
    // Stored as compact JSON with its members in name order.
    EXPECT_EQ(ev.at(added_b).detail_text,
              fmt::format("{{\"blobs_scanned\":2,\"change_kind\":\"added\",\"cohort_key_id\":\"id-alice\",\"cohort_"
                          "scope\":\"self\",\"effective_at\":\"{}\",\"excluded\":false,\"grants_added\":2,\"subject_"
                          "key_id\":\"occ-b\"}}",
                          effective_at));
  }

  // Again: no grant twice, count 0; events only when the second changed.
  const auto g1_before = *g1;
  auto again = rekey("id-alice", {"occ-b", "occ-c"});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_THAT(again->grant_counts, ElementsAre(Pair("occ-b", 0u)));
  EXPECT_EQ(count("federation_blob_key_grants"), 10);
  EXPECT_EQ(wrapped_for(address(1), "occ-b"), g1_before);
  const auto ev2 = events();
  EXPECT_TRUE(ev2.size() == 3u || ev2.size() == 6u) << ev2.size();
  for (const auto& [id, e] : ev2) EXPECT_TRUE(id.ends_with(fmt::format(":{}", e.emitted_at_seconds))) << id;
}

TEST_P(SelfRekey, EdgeCasesOfTheCohort) {
  // Any valid key pair will do here: the node's own content keys.
  const auto a = [&] {
    auto identity = run(engine().local_identity_aggregate(std::nullopt, std::nullopt));
    EXPECT_TRUE(identity.has_value());
    return EncryptionPubkeys{*identity->content_x25519_pubkey_b64, *identity->content_ml_kem_768_pubkey_b64};
  }();

  // The first occurrence of an identity: nothing to scan, one membership event with 0 grants.
  occurrence("id-alice", "occ-d", a);
  auto first = rekey("id-alice", {"occ-d"});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_THAT(first->grant_counts, ElementsAre(Pair("occ-d", 0u)));
  EXPECT_TRUE(first->excluded_key_ids.empty());
  EXPECT_EQ(first->blobs_in_scope, 0u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(*ev.begin()->second.detail.find("grants_added"), json::Value(0));
  EXPECT_EQ(*ev.begin()->second.detail.find("excluded"), json::Value(false));
  EXPECT_EQ(*ev.begin()->second.detail.find("blobs_scanned"), json::Value(0));

  // An empty list: every active occurrence is existing, no event, empty lists.
  retain(address(7), dek_of(0x77));
  grant(address(7), "occ-d", a, dek_of(0x77));
  auto none = rekey("id-alice", {});
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->grant_counts.empty());
  EXPECT_TRUE(none->excluded_key_ids.empty());
  EXPECT_EQ(none->blobs_in_scope, 1u);
  EXPECT_EQ(events().size(), 1u);

  // Newcomers come in the directory's order, not the caller's; an empty ML-KEM text excludes.
  occurrence("id-alice", "occ-e", a);
  occurrence("id-alice", "occ-b", a);
  exec_sql(engine(),
           "UPDATE federation_identity_occurrences SET pubkey_ml_kem_768_base64 = '' WHERE occurrence_key_id = 'occ-e'",
           "UPDATE zuzadezuz.federation_identity_occurrences SET pubkey_ml_kem_768_base64 = '' WHERE occurrence_key_id = "
           "'occ-e'");
  occurrence("id-alice", "occ-c", a);
  auto ordered = rekey("id-alice", {"occ-e", "occ-c", "occ-b"});
  ASSERT_TRUE(ordered.has_value()) << ordered.error().to_string();
  EXPECT_THAT(ordered->grant_counts, ElementsAre(Pair("occ-b", 1u), Pair("occ-c", 1u)));
  EXPECT_THAT(ordered->excluded_key_ids, ElementsAre("occ-e"));
  EXPECT_EQ(ordered->blobs_in_scope, 1u);

  // A revocation dated in the future does not yet remove the occurrence.
  occurrence("id-alice", "occ-r", a);
  revoke("id-alice", "occ-r", 3600);
  auto pending = rekey("id-alice", {"occ-r"});
  ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
  EXPECT_THAT(pending->grant_counts, ElementsAre(Pair("occ-r", 1u)));
}

TEST_P(SelfRekey, AFailureHalfWayLosesNothingAndARepeatContinues) {
  const auto identity = run(engine().local_identity_aggregate(std::nullopt, std::nullopt));
  ASSERT_TRUE(identity.has_value());
  const EncryptionPubkeys keys{*identity->content_x25519_pubkey_b64, *identity->content_ml_kem_768_pubkey_b64};
  occurrence("id-alice", "occ-a", keys);
  occurrence("id-alice", "occ-b", keys);
  occurrence("id-alice", "occ-c", std::nullopt);
  retain(address(1), dek_of(0xD1));
  grant(address(1), "occ-a", keys, dek_of(0xD1));
  grant(address(2), "occ-a", keys, dek_of(0xD2));  // blob 02 lacks its self-retention row
  retain(address(3), dek_of(0xD3));
  grant(address(3), "occ-a", keys, dek_of(0xD3));

  auto broken = rekey("id-alice", {"occ-b", "occ-c"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "backend: rekey: at-rest blob " + dadur_base::hex::encode(address(2)) +
                " in the cohort-visibility set has no persist self-retention row (corrupt cascade state)");
  // The grant for the lower address stays; none for the higher; no event was written.
  EXPECT_TRUE(wrapped_for(address(1), "occ-b"));
  EXPECT_FALSE(wrapped_for(address(3), "occ-b"));
  EXPECT_TRUE(events().empty());

  // Repaired, the same call continues where it stopped.
  retain(address(2), dek_of(0xD2));
  auto fixed = rekey("id-alice", {"occ-b", "occ-c"});
  ASSERT_TRUE(fixed.has_value()) << fixed.error().to_string();
  EXPECT_THAT(fixed->grant_counts, ElementsAre(Pair("occ-b", 2u)));
  EXPECT_EQ(fixed->blobs_in_scope, 3u);
  EXPECT_EQ(events().size(), 3u);
}

TEST_P(SelfRekey, FailedEventWritesAndListingsAreReportedWithTheirStep) {
  const auto identity = run(engine().local_identity_aggregate(std::nullopt, std::nullopt));
  ASSERT_TRUE(identity.has_value());
  const EncryptionPubkeys keys{*identity->content_x25519_pubkey_b64, *identity->content_ml_kem_768_pubkey_b64};
  occurrence("id-alice", "occ-a", keys);
  occurrence("id-alice", "occ-b", keys);
  occurrence("id-alice", "occ-c", std::nullopt);
  retain(address(1), dek_of(0xD1));
  grant(address(1), "occ-a", keys, dek_of(0xD1));

  struct Case {
    std::string refused_when_sqlite, refused_when_pg, step;
    std::size_t events_kept;
  };
  const Case cases[] = {
      {"NEW.subject_key_id = 'occ-c'", "NEW.subject_key_id = 'occ-c'", "emit membership_change: ", 1},
      {"NEW.kind = 'recipient_excluded'", "NEW.kind = 'recipient_excluded'", "emit recipient_excluded: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    exec_sql(engine(),
             "DELETE FROM hard_case_events; DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON "
             "hard_case_events WHEN " +
                 c.refused_when_sqlite + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;",
             "DELETE FROM zuzadezuz.hard_case_events; DROP TRIGGER IF EXISTS refuse ON zuzadezuz.hard_case_events; "
             "CREATE OR REPLACE FUNCTION zuzadezuz.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " +
                 c.refused_when_pg +
                 " THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE "
                 "INSERT ON zuzadezuz.hard_case_events FOR EACH ROW EXECUTE FUNCTION zuzadezuz.refuse();");
    auto r = rekey("id-alice", {"occ-b", "occ-c"});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("backend: " + c.step + "backend: record_hard_case: "));
    EXPECT_THAT(r.error().to_string(), HasSubstr("refused by test"));
    EXPECT_EQ(events().size(), c.events_kept);
    EXPECT_TRUE(wrapped_for(address(1), "occ-b"));  // the re-keying itself stands
  }

  // A directory that cannot list: nothing is written.
  exec_sql(engine(), "DELETE FROM hard_case_events; DROP TRIGGER refuse;",
           "DELETE FROM zuzadezuz.hard_case_events; DROP TRIGGER refuse ON zuzadezuz.hard_case_events;");
  const auto grants = count("federation_blob_key_grants");
  exec_sql(engine(),
           "ALTER TABLE federation_identity_occurrence_revocations RENAME TO moved_revocations",
           "ALTER TABLE zuzadezuz.federation_identity_occurrence_revocations RENAME TO moved_revocations");
  auto r = rekey("id-alice", {"occ-b", "occ-c"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("backend: at-rest cascade directory: backend: "));
  EXPECT_EQ(count("federation_blob_key_grants"), grants);
  EXPECT_TRUE(events().empty());
}

TEST_P(SelfRekey, DirectoryListsActiveOccurrencesAndRecordsEachHardCaseOnce) {
  occurrence("id-alice", "occ-c", std::nullopt);
  occurrence("id-alice", "occ-a", std::nullopt, rfc3339::Instant{1767225601, 0});  // lapsed, not revoked: stays
  occurrence("id-alice", "occ-b", std::nullopt);
  occurrence("id-alice", "occ-r", std::nullopt);
  occurrence("id-bob", "occ-z", std::nullopt);
  revoke("id-alice", "occ-b", -1);
  revoke("id-alice", "occ-r", 3600);
  revoke("id-bob", "occ-e", -1);  // names an occurrence the identity does not list
  auto active = directory_->list_identity_occurrences_active("id-alice");
  ASSERT_TRUE(active.has_value()) << active.error().to_string();
  std::vector<std::string> keys;
  for (const auto& o : *active) keys.push_back(o.occurrence_key_id);
  EXPECT_THAT(keys, ElementsAre("occ-a", "occ-c", "occ-r"));
  auto unknown = directory_->list_identity_occurrences_active("id-nobody");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());

  const rfc3339::Instant at{1767225600, 250'000'000};
  federation::hard_case::HardCaseEvent event{"e-1", "k", std::nullopt, "s",
                                             json::Object{{"b", 1}, {"a", json::Array{true}}}, at};
  ASSERT_TRUE(directory_->record_hard_case(event).has_value());
  auto second = event;
  second.kind = "changed";
  ASSERT_TRUE(directory_->record_hard_case(second).has_value());  // same id: kept as first stored
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev.at("e-1").kind, "k");
  EXPECT_EQ(ev.at("e-1").target, std::nullopt);
  EXPECT_EQ(ev.at("e-1").subject, "s");
  EXPECT_EQ(ev.at("e-1").detail, event.detail);
  EXPECT_EQ(ev.at("e-1").emitted_at_seconds, 1767225600);
  if (!pg()) {
    EXPECT_EQ(ev.at("e-1").detail_text, R"({"a":[true],"b":1})");
    EXPECT_EQ(scalar("SELECT emitted_at = '2026-01-01T00:00:00.250+00:00' FROM hard_case_events", ""), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SelfRekey, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// ---- the cascade's own refusals and forms (no identity involved) ----

class AtRestCascade : public ::testing::Test {
 protected:
  AtRestCascade() : engine_(node_engine("sqlite:///" + (dir_ / "node.db").string(), dir_.path())) {}
  std::expected<cascade::orchestrate::RekeyResult, BlobError> cascade_run(std::string scope,
                                                                          std::vector<std::string> current,
                                                                          std::vector<Newcomer> newcomers) {
    return cascade::orchestrate::rekey_for_newcomers(engine_.backend(), engine_.content_key_storage().get(), scope,
                                                     current, newcomers);
  }
  EncryptionPubkeys keys() {
    auto identity = run(engine_.local_identity_aggregate(std::nullopt, std::nullopt));
    EXPECT_TRUE(identity.has_value());
    return {*identity->content_x25519_pubkey_b64, *identity->content_ml_kem_768_pubkey_b64};
  }
  void put(std::uint8_t blob, const std::string& recipient, const std::string& wrapped,
           const std::string& scope = "self") {
    const auto algorithm = recipient == cascade::PERSIST_SELF_RECIPIENT ? cascade::WRAP_ALGORITHM_SELF
                                                                        : cascade::WRAP_ALGORITHM_V2;
    auto r = at_rest_store::put_at_rest_grant(engine_.backend(), address(blob), recipient, algorithm, wrapped, scope);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // A well-formed self-wrap of `dek` under the node's content master.
  std::string self_wrap(const dadur_base::Bytes& dek) {
    auto m = load_or_init_content_master(engine_.backend(), engine_.content_key_storage().get());
    EXPECT_TRUE(m.has_value());
    std::array<std::uint8_t, 12> nonce{};
    auto sealed = dadur_crypto::aes_gcm::encrypt(m->span(), nonce, dek);
    dadur_base::Bytes raw(nonce.begin(), nonce.end());
    raw.insert(raw.end(), sealed->begin(), sealed->end());
    return dadur_base::base64::encode(raw);
  }

  dadur_testing::TempDir dir_;
  Engine engine_;
};

TEST_F(AtRestCascade, RefusalsCarryTheirTexts) {
  const auto k = keys();
  const std::string self(cascade::PERSIST_SELF_RECIPIENT);

  auto community = cascade_run("community", {"occ-a"}, {Newcomer{"occ-b", k}});
  ASSERT_FALSE(community.has_value());
  EXPECT_EQ(community.error().kind(), BlobError::Kind::InvalidArgument);
  EXPECT_EQ(community.error().to_string(),
            "invalid argument: rekey_for_newcomers is only for self/family, got cohort_scope \"community\"");

  // Blob 01's self-wrap is 11 bytes long.
  put(1, "occ-a", "x");
  put(1, self, dadur_base::base64::encode(dadur_base::Bytes(11, 1)));
  auto short_wrap = cascade_run("self", {"occ-a"}, {Newcomer{"occ-b", k}});
  ASSERT_FALSE(short_wrap.has_value());
  EXPECT_EQ(short_wrap.error().to_string(),
            "backend: at-rest cascade crypto: at-rest envelope decode: self-wrap is 11 bytes, shorter than the 12-byte "
            "nonce");

  // Once occ-b holds blob 01 that row is not read again; blob 02's altered tag fails.
  put(1, "occ-b", "x");
  put(2, "occ-a", "x");
  auto altered = self_wrap(dek_of(2));
  altered[70] = altered[70] == 'A' ? 'B' : 'A';
  put(2, self, altered);
  auto tag = cascade_run("self", {"occ-a"}, {Newcomer{"occ-b", k}});
  ASSERT_FALSE(tag.has_value());
  EXPECT_THAT(tag.error().to_string(),
              ::testing::StartsWith("backend: at-rest cascade crypto: at-rest crypto: aes-gcm unwrap dek: "));

  // Under "family": a present but malformed key fails the whole call, an empty one only excludes.
  put(3, "occ-a", "x", "family");
  put(3, self, self_wrap(dek_of(3)), "family");
  const EncryptionPubkeys short_x{dadur_base::base64::encode(dadur_base::Bytes(31, 3)), k.ml_kem_768_base64};
  auto bad_key = cascade_run("family", {"occ-a"},
                             {Newcomer{"occ-e", EncryptionPubkeys{k.x25519_base64, ""}}, Newcomer{"occ-m", short_x}});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().to_string(),
            "backend: at-rest cascade crypto: at-rest invalid length: x25519 pubkey is 31 bytes, expected 32");
  auto fine = cascade_run("family", {"occ-a"}, {Newcomer{"occ-e", EncryptionPubkeys{k.x25519_base64, ""}},
                                                Newcomer{"occ-f", k}});
  ASSERT_TRUE(fine.has_value()) << fine.error().to_string();
  EXPECT_THAT(fine->grant_counts, ElementsAre(Pair("occ-f", 1u)));
  EXPECT_THAT(fine->excluded_key_ids, ElementsAre("occ-e"));
  EXPECT_EQ(fine->blobs_in_scope, 1u);

  // No current recipients: nothing is read, usable newcomers at 0, the others excluded.
  auto nobody = cascade_run("family", {}, {Newcomer{"occ-b", k}, Newcomer{"occ-c", std::nullopt}});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_THAT(nobody->grant_counts, ElementsAre(Pair("occ-b", 0u)));
  EXPECT_THAT(nobody->excluded_key_ids, ElementsAre("occ-c"));
  EXPECT_EQ(nobody->blobs_in_scope, 0u);
}

}  // namespace
}  // namespace dadur_persist::engine
