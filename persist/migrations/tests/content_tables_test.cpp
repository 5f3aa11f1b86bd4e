// Blobs and scope blobs, stream chunks, tree heads and receipts, at-rest keys, community data
// keys, and fountain content.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class ContentTables : public SchemaTest {};

Row blob_row(std::uint8_t fill) {
  return Row("zuzadezuz.federation_blobs",
             {{"sha256", blob(32, fill)}, {"storage_kind", "'inline'"}, {"bytes_inline", "X'01'"}, {"size_bytes", "1"}});
}

Row scope_symbol(int index) {
  return Row("zuzadezuz.federation_scope_blobs", {{"record_id", blob(32)},
                                                  {"symbol_index", std::to_string(index)},
                                                  {"nonce", blob(24)},
                                                  {"ciphertext", "X'01'"},
                                                  {"tag", blob(16)},
                                                  {"group_dek_epoch", "0"},
                                                  {"admitted_at", T0},
                                                  {"last_accessed_at", T0}});
}

Row chunk(int seq) {
  return Row("zuzadezuz.federation_stream_chunks",
             {{"stream_id", "'s1'"}, {"seq", std::to_string(seq)}, {"chunk_sha", blob(32)}, {"size_bytes", "10"}});
}

Row tree_head(int size) {
  return Row("zuzadezuz.federation_stream_sth", {{"stream_id", "'s1'"},
                                                 {"tree_size", std::to_string(size)},
                                                 {"root_hash", blob(32)},
                                                 {"signed_at", T0},
                                                 {"producer_key_id", "'k-a'"},
                                                 {"signature_blob", "X'7b7d'"}});
}

Row receipt(int k) {
  return Row("zuzadezuz.federation_stream_delivery_receipts", {{"stream_id", "'s1'"},
                                                               {"subscriber_key_id", "'k-b'"},
                                                               {"k", std::to_string(k)},
                                                               {"chunk_root", blob(32)},
                                                               {"signature_blob", "X'7b7d'"},
                                                               {"received_at", T0}});
}

Row key_grant(const std::string& recipient) {
  return Row("zuzadezuz.federation_blob_key_grants", {{"at_rest_sha256", blob(32)},
                                                      {"recipient_key_id", q(recipient)},
                                                      {"wrap_algorithm", "'x25519_mlkem768_aes256_gcm_hkdf_sha256'"},
                                                      {"wrapped_dek", "'{}'"},
                                                      {"cohort_scope", "'family'"}});
}

Row content_master(int id) {
  return Row("zuzadezuz.federation_content_master", {{"id", std::to_string(id)},
                                                     {"key_kind", "'software'"},
                                                     {"master_key_b64", "'AAAA'"},
                                                     {"descriptor", "'software content-at-rest master'"}});
}

Row kem_identity(int id) {
  return Row("zuzadezuz.federation_content_kem_identity", {{"id", std::to_string(id)},
                                                           {"key_kind", "'software'"},
                                                           {"content_x25519_pubkey_b64", "'x'"},
                                                           {"content_ml_kem_768_pubkey_b64", "'m'"},
                                                           {"content_x25519_privkey_sealed_b64", "'xs'"},
                                                           {"content_ml_kem_768_privkey_sealed_b64", "'ms'"}});
}

Row manifest(const std::string& content_id, const std::string& corpus) {
  return Row("zuzadezuz.content_manifest", {{"content_id", q(content_id)},
                                            {"corpus_kind", q(corpus)},
                                            {"manifest_version", "1"},
                                            {"n_source", "2"},
                                            {"k_repair", "1"},
                                            {"symbol_size", "64"},
                                            {"original_content_length", "100"},
                                            {"min_viable_symbols", "2"},
                                            {"symbol_hashes", "'[\"a\", \"b\", \"c\"]'"},
                                            {"envelope", "'{}'"},
                                            {"signature", "'sig'"},
                                            {"signature_ml_dsa_65", "'pqc'"},
                                            {"pqc_key_id", "'k-a'"},
                                            {"admitted_at", T0}});
}

Row symbol(const std::string& content_id, int id, const std::string& corpus_kind = "trace") {
  return Row("zuzadezuz.content_symbols", {{"content_id", q(content_id)},
                                           {"corpus_kind", q(corpus_kind)},
                                           {"symbol_id", std::to_string(id)},
                                           {"retention_priority", "200"},
                                           {"symbol_bytes", "X'01'"}});
}

Row aggregation(const std::string& id) {
  return Row("zuzadezuz.content_aggregation", {{"aggregate_content_id", q(id)},
                                               {"source_corpus_kind", "'trace'"},
                                               {"aggregation_level", "1"},
                                               {"fan_in", "8"},
                                               {"member_commitment", "'ab'"},
                                               {"aggregation_meta", "X'00'"},
                                               {"aggregated_at_unix_ms", "1700000000000"}});
}

TEST_P(ContentTables, BlobsAndStreams) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"an inline blob", {blob_row(1)}, ok()},
      {"a blob key of 31 bytes", {blob_row(1).set("sha256", blob(31))}, rejects(Violation::Check)},
      {"a blob key of 33 bytes", {blob_row(1).set("sha256", blob(33))}, rejects(Violation::Check)},
      {"an inline blob without its body", {blob_row(1).drop("bytes_inline")}, rejects(Violation::Check)},
      {"an inline blob with an external reference", {blob_row(1).set("external_ref", "'https://x'")},
       rejects(Violation::Check)},
      {"a chunk-graph blob with its manifest", {blob_row(1).set("storage_kind", "'chunk_dag'")}, ok()},
      {"a chunk-graph blob without its manifest", {blob_row(1).set("storage_kind", "'chunk_dag'").drop("bytes_inline")},
       rejects(Violation::Check)},
      {"an object-store blob",
       {blob_row(1).set("storage_kind", "'s3'").drop("bytes_inline").set("external_ref", "'s3://b/k'")}, ok()},
      {"an object-store blob with inline bytes", {blob_row(1).set("storage_kind", "'s3'").set("external_ref", "'s3://b/k'")},
       rejects(Violation::Check)},
      {"an external blob without its URL", {blob_row(1).set("storage_kind", "'external_url'").drop("bytes_inline")},
       rejects(Violation::Check)},
      {"a storage kind outside the four", {blob_row(1).set("storage_kind", "'ipfs'")}, rejects(Violation::Check)},
      {"a negative size", {blob_row(1).set("size_bytes", "-1")}, rejects(Violation::Check)},
      {"a blob written without regions and access columns",
       {blob_row(1)},
       reads("SELECT CAST(regions_held AS TEXT) || ',' || CAST(access_count AS TEXT) FROM zuzadezuz.federation_blobs",
             "[],0"),
       reads("SELECT CAST(regions_held AS TEXT) || ',' || CAST(access_count AS TEXT) FROM zuzadezuz.federation_blobs",
             "{},0")},
      {"SQLite's last access default is the epoch text",
       {blob_row(1)},
       reads("SELECT last_accessed_at FROM zuzadezuz.federation_blobs", "1970-01-01T00:00:00+00:00"), std::nullopt,
       {}, Dialect::Sqlite},
      {"a scope symbol", {scope_symbol(0)}, ok()},
      {"a scope symbol of negative index", {scope_symbol(-1)}, rejects(Violation::Check)},
      {"a scope symbol of negative epoch", {scope_symbol(0).set("group_dek_epoch", "-1")}, rejects(Violation::Check)},
      {"a scope symbol without its admission time (PostgreSQL fills it in)", {scope_symbol(0).drop("admitted_at")},
       rejects(Violation::NotNull), ok()},
      {"a scope symbol without its access time (PostgreSQL fills it in)",
       {scope_symbol(0).drop("last_accessed_at")}, rejects(Violation::NotNull), ok()},
      {"a chunk appended twice at one position", {chunk(5), chunk(5)}, rejects(Violation::Unique)},
      {"one chunk at two positions", {chunk(5), chunk(6)}, ok()},
      {"a chunk hash of 31 bytes", {chunk(1).set("chunk_sha", blob(31))}, rejects(Violation::Check)},
      {"a negative chunk size", {chunk(1).set("size_bytes", "-1")}, rejects(Violation::Check)},
      {"tree heads at sizes 3 and 5",
       {tree_head(3), tree_head(5)},
       reads("SELECT tree_size FROM zuzadezuz.federation_stream_sth WHERE stream_id = 's1' "
             "ORDER BY tree_size DESC LIMIT 1",
             "5")},
      {"a second tree head at one size", {tree_head(3), tree_head(3)}, rejects(Violation::Unique)},
      {"a root hash of 31 bytes", {tree_head(3).set("root_hash", blob(31))}, rejects(Violation::Check)},
      {"a tree head and a receipt written without epochs",
       {tree_head(3), receipt(2)},
       reads("SELECT CAST((SELECT epoch FROM zuzadezuz.federation_stream_sth) + "
             "(SELECT epoch FROM zuzadezuz.federation_stream_delivery_receipts) AS TEXT)",
             "0")},
      {"a receipt root of 31 bytes", {receipt(2).set("chunk_root", blob(31))}, rejects(Violation::Check)},
      {"a receipt without its time", {receipt(2).drop("received_at")}, rejects(Violation::NotNull)},
      {"a second receipt of one chunk by one subscriber", {receipt(2), receipt(2).set("chunk_root", blob(32, 1))},
       rejects(Violation::Unique)},
  };
  run_cases(GetParam(), {}, cases);
}

TEST_P(ContentTables, AtRestKeys) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::string upsert_epoch =
      "INSERT INTO zuzadezuz.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ('c1', 1, " +
      std::string(T0) + ") ON CONFLICT (community_key_id) DO UPDATE SET epoch = "
                        "zuzadezuz.federation_community_dek_epoch.epoch + 1, rotated_at = excluded.rotated_at";
  const std::vector<Case> cases = {
      {"a grant for a recipient without a key row", {key_grant("k-nobody")}, ok()},
      {"the node's retention grant",
       {key_grant("__persist_self__").set("wrap_algorithm", "'aes256_gcm_content_master'")}, ok()},
      {"an X25519-only grant", {key_grant("k-a").set("wrap_algorithm", "'x25519_aes256_gcm'")},
       rejects(Violation::Check)},
      {"a grant for a 31-byte blob key", {key_grant("k-a").set("at_rest_sha256", blob(31))},
       rejects(Violation::Check)},
      {"one grant twice", {key_grant("k-a"), key_grant("k-a")}, rejects(Violation::Unique)},
      {"one grant written twice by the idempotent insert",
       {key_grant("k-a").sql() + " ON CONFLICT DO NOTHING", key_grant("k-a").sql() + " ON CONFLICT DO NOTHING"},
       reads("SELECT count(*) FROM zuzadezuz.federation_blob_key_grants", "1")},
      {"the content master", {content_master(0)}, ok()},
      {"a content master row 1", {content_master(1)}, rejects(Violation::Check)},
      {"a second content master", {content_master(0), content_master(0).set("master_key_b64", "'BBBB'")},
       rejects(Violation::Unique)},
      {"the first content master stays",
       {content_master(0).sql() + " ON CONFLICT DO NOTHING",
        content_master(0).set("master_key_b64", "'BBBB'").sql() + " ON CONFLICT DO NOTHING"},
       reads("SELECT master_key_b64 FROM zuzadezuz.federation_content_master", "AAAA")},
      {"a content master of an unknown kind", {content_master(0).set("key_kind", "'cloud'")},
       rejects(Violation::Check)},
      {"the content-encryption identity", {kem_identity(0)}, ok()},
      {"a content-encryption identity row 1", {kem_identity(1)}, rejects(Violation::Check)},
      {"a second content-encryption identity", {kem_identity(0), kem_identity(0)}, rejects(Violation::Unique)},
      {"three removals from a community without an epoch row",
       {upsert_epoch, upsert_epoch, upsert_epoch},
       reads("SELECT epoch FROM zuzadezuz.federation_community_dek_epoch", "3")},
      {"a negative current epoch",
       {"INSERT INTO zuzadezuz.federation_community_dek_epoch (community_key_id, epoch) VALUES ('c1', -1)"},
       rejects(Violation::Check)},
      {"a retention copy of a negative epoch",
       {"INSERT INTO zuzadezuz.federation_community_dek (community_key_id, epoch, wrap_algorithm, wrapped_dek) "
        "VALUES ('c1', -1, 'aes256_gcm_content_master', 'w')"},
       rejects(Violation::Check)},
      {"a retention copy under another wrap",
       {"INSERT INTO zuzadezuz.federation_community_dek (community_key_id, epoch, wrap_algorithm, wrapped_dek) "
        "VALUES ('c1', 0, 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'w')"},
       rejects(Violation::Check)},
      {"a member grant under the older wrap",
       {"INSERT INTO zuzadezuz.federation_community_dek_member_grants (community_key_id, epoch, member_key_id, "
        "wrap_algorithm, wrapped_dek) VALUES ('c1', 0, 'k-a', 'x25519_aes256_gcm', 'w')"},
       rejects(Violation::Check)},
      {"a member grant of a negative epoch",
       {"INSERT INTO zuzadezuz.federation_community_dek_member_grants (community_key_id, epoch, member_key_id, "
        "wrap_algorithm, wrapped_dek) VALUES ('c1', -1, 'k-a', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', 'w')"},
       rejects(Violation::Check)},
      {"a blob epoch of a 31-byte blob key",
       {"INSERT INTO zuzadezuz.federation_community_blob_epoch (at_rest_sha256, community_key_id, epoch) "
        "VALUES (" + blob(31) + ", 'c1', 0)"},
       rejects(Violation::Check)},
      {"a blob sealed under a negative epoch",
       {"INSERT INTO zuzadezuz.federation_community_blob_epoch (at_rest_sha256, community_key_id, epoch) "
        "VALUES (" + blob(32) + ", 'c1', -1)"},
       rejects(Violation::Check)},
  };
  run_cases(GetParam(), {}, cases);
}

TEST_P(ContentTables, FountainContent) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"one content id under two corpus kinds", {manifest("c1", "trace"), manifest("c1", "aggregate:trace")}, ok()},
      {"one manifest twice", {manifest("c1", "trace"), manifest("c1", "trace")}, rejects(Violation::Unique)},
      {"a classical-only manifest", {manifest("c1", "trace").drop("signature_ml_dsa_65")},
       rejects(Violation::NotNull)},
      {"a manifest without its admission time (PostgreSQL fills it in)", {manifest("c1", "trace").drop("admitted_at")},
       rejects(Violation::NotNull), ok()},
      {"symbols of content without a manifest", {symbol("c9", 0), symbol("c9", 1)}, ok()},
      {"one symbol twice", {symbol("c9", 0), symbol("c9", 0)}, rejects(Violation::Unique)},
      {"one symbol id under two corpus kinds", {symbol("c9", 0, "trace"), symbol("c9", 0, "aggregate:trace")}, ok()},
      {"a symbol without its corpus kind", {symbol("c9", 0).drop("corpus_kind")}, rejects(Violation::NotNull)},
      {"an aggregation", {aggregation("agg1")}, ok()},
      {"a second aggregation of one composite", {aggregation("agg1"), aggregation("agg1")},
       rejects(Violation::Unique)},
  };
  run_cases(GetParam(), {}, cases);
}

DADUR_SCHEMA_TEST_DIALECTS(ContentTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
