// The edge's two views of a real directory of either dialect. Rooting: key records signed with
// the persistence signer (a steward that roots itself, an agent key the steward signed, a node
// key that roots only itself, and a link whose signature is not its signer's), read back through
// root_binding and provenance_chain. Verification: stored keys decoded or refused, holder
// listings, an unknown signer.
#include <gtest/gtest.h>

#include <fstream>

#include "base/src/base64.hpp"
#include "edge/inbound/rooting_directory.hpp"
#include "edge/tests/inbound_support.hpp"
#include "persist/engine/self_registration.hpp"
#include "persist/signing/signing.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_edge {
namespace {

using namespace inbound_testing;
namespace rooting = dadur_persist::engine::rooting;
using KeyRecord = dadur_persist::federation::types::KeyRecord;

class RootingDirectoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

dadur_persist::signing::LocalSigner signer_from_seed(const dadur_testing::TempDir& tmp, const std::string& name,
                                                     std::uint8_t fill) {
  auto path = tmp / (name + ".seed");
  std::ofstream(path, std::ios::binary) << std::string(32, static_cast<char>(fill));
  return dadur_persist::signing::LocalSigner::from_config({name, path, std::nullopt, std::nullopt}).value();
}

KeyRecord self_record(const dadur_persist::signing::LocalSigner& signer, const std::string& identity_type) {
  return dadur_persist::engine::build_self_key_record(signer, identity_type, signer.key_id(), std::nullopt,
                                                      std::nullopt, {}, dadur_base::rfc3339::Instant::now())
      .value();
}

// `record` re-signed as registered by `by` (its Ed25519 signature over the record's canonical
// envelope bytes).
KeyRecord signed_by(KeyRecord record, const dadur_persist::signing::LocalSigner& by) {
  auto canonical = dadur_persist::verify::canonical::vuv_produce_canonicalize(record.registration_envelope).value();
  record.scrub_key_id = by.derived_key_id();
  record.scrub_signature_classical = dadur_base::base64::encode(by.sign_ed25519(canonical).value());
  return record;
}

const rooting::RootingRejection& rejection(const verify::RootingVerdict& v) { return std::get<rooting::RootingRejection>(v); }

TEST_P(RootingDirectoryTest, BindingAndChainsOverTheDirectory) {
  Store store(GetParam());
  verify::FederationRootingDirectory dir(store.federation, store.sqlite ? std::shared_ptr<const dadur_persist::store::Backend>(store.sqlite)
                                                                        : std::shared_ptr<const dadur_persist::store::Backend>(store.postgres));
  const verify::RootingDirectory& rooting_dir = dir;

  auto steward = signer_from_seed(store.tmp, "steward", 0x31);
  auto agent = signer_from_seed(store.tmp, "agent", 0x32);
  auto node = signer_from_seed(store.tmp, "node", 0x33);
  auto forged = signer_from_seed(store.tmp, "forged", 0x34);
  const auto steward_rec = self_record(steward, "steward");
  const auto agent_rec = signed_by(self_record(agent, "agent"), steward);
  const auto node_rec = self_record(node, "node");
  auto forged_rec = signed_by(self_record(forged, "agent"), forged);
  forged_rec.scrub_key_id = steward.derived_key_id();  // claims the steward, signed by itself
  for (const auto& r : {steward_rec, agent_rec, node_rec, forged_rec}) {
    auto put = store.federation->put_public_key(r);
    ASSERT_TRUE(put) << r.key_id << ": " << put.error().to_string();
  }

  // Rooted: the agent's chain climbs to the self-signed steward and every link verifies.
  auto confirmed = rooting_dir.root_binding(agent_rec.key_id, agent_rec.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<rooting::ProvenanceChain>(confirmed)) << rooting::to_json(confirmed);
  const auto& chain = std::get<rooting::ProvenanceChain>(confirmed);
  EXPECT_TRUE(chain.terminates_at_steward_bootstrap);
  ASSERT_EQ(chain.chain.size(), 2u);
  EXPECT_EQ(chain.chain[0].key_id, agent_rec.key_id);
  EXPECT_FALSE(chain.chain[0].is_self_signed);
  EXPECT_EQ(chain.chain[1].key_id, steward_rec.key_id);
  EXPECT_TRUE(chain.chain[1].is_self_signed);
  EXPECT_TRUE(std::holds_alternative<rooting::ProvenanceChain>(
      rooting_dir.root_binding(steward_rec.key_id, steward_rec.pubkey_ed25519_base64)));

  // The claimed key is compared as stored text: without its padding it is a mismatch.
  std::string unpadded = agent_rec.pubkey_ed25519_base64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  auto mismatch = rooting_dir.root_binding(agent_rec.key_id, unpadded);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(mismatch));
  EXPECT_EQ(rooting::to_json(mismatch),
            "{\"verdict\":\"rejected\",\"reason\":\"pubkey_mismatch\",\"key_id\":\"" + agent_rec.key_id +
                "\",\"claimed_pubkey_ed25519_base64\":\"" + unpadded + "\",\"directory_pubkey_ed25519_base64\":\"" +
                agent_rec.pubkey_ed25519_base64 + "\"}");

  EXPECT_EQ(rooting::to_json(rooting_dir.root_binding("nobody", "AAAA")),
            "{\"verdict\":\"rejected\",\"reason\":\"unknown_key_id\",\"key_id\":\"nobody\"}");
  EXPECT_EQ(rooting_dir.provenance_chain("nobody").error().reason, "unknown_key_id");

  // A chain that ends at a self-signed key of another type is not rooted.
  auto not_rooted = rooting_dir.root_binding(node_rec.key_id, node_rec.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(not_rooted));
  EXPECT_EQ(rejection(not_rooted).reason, "not_rooted_at_steward");
  EXPECT_EQ(rejection(not_rooted).key_id, node_rec.key_id);
  EXPECT_EQ(rejection(not_rooted).identity_type, "node");
  auto node_chain = rooting_dir.provenance_chain(node_rec.key_id).value();
  EXPECT_FALSE(node_chain.terminates_at_steward_bootstrap);
  ASSERT_EQ(node_chain.chain.size(), 1u);

  // A link whose signature is not its named signer's is refused by the signature check.
  auto unsigned_link = rooting_dir.root_binding(forged_rec.key_id, forged_rec.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(unsigned_link)) << rooting::to_json(unsigned_link);
  EXPECT_EQ(rejection(unsigned_link).reason, "unsigned_provenance_link");
  EXPECT_EQ(rejection(unsigned_link).key_id, forged_rec.key_id);
  EXPECT_EQ(rejection(unsigned_link).signed_by_key_id, steward_rec.key_id);
  // ... though its chain itself is walked.
  EXPECT_EQ(rooting_dir.provenance_chain(forged_rec.key_id).value().chain.size(), 2u);

  // A directory that cannot be read is a directory error in both operations.
  store.exec(GetParam() == Dialect::Sqlite ? "DROP TABLE federation_keys" : "DROP TABLE zuzadezuz.federation_keys CASCADE");
  auto broken = rooting_dir.root_binding(agent_rec.key_id, agent_rec.pubkey_ed25519_base64);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(broken));
  EXPECT_EQ(rejection(broken).reason, "directory_error");
  EXPECT_FALSE(rejection(broken).detail.empty());
  EXPECT_EQ(rooting_dir.provenance_chain(agent_rec.key_id).error().reason, "directory_error");
}

// A revocation of `key_id` in effect now, written as the store keeps it.
void revoke(Store& store, const std::string& key_id) {
  const bool sqlite = store.dialect == Dialect::Sqlite;
  store.exec(fmt::format(
      "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
      "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
      "({}, '{}', '{}', '2025-09-01T00:00:00+00:00', '2025-09-01T00:00:00+00:00', '{{}}', {}, 's', '{}', "
      "'2025-09-01T00:00:00+00:00', 'h')",
      sqlite ? "federation_revocations" : "zuzadezuz.federation_revocations",
      sqlite ? "'r-" + key_id.substr(0, 12) + "'" : std::string("gen_random_uuid()"), key_id, key_id,
      sqlite ? "X'00'" : "'\\x00'::bytea", key_id));
}

// Rooting only through keys in force, and classical-only links never under a node key.
TEST_P(RootingDirectoryTest, KeysInForceAndNodeSignedLinks) {
  Store store(GetParam());
  const std::shared_ptr<const dadur_persist::store::Backend> backend =
      store.sqlite ? std::shared_ptr<const dadur_persist::store::Backend>(store.sqlite)
                   : std::shared_ptr<const dadur_persist::store::Backend>(store.postgres);
  verify::FederationRootingDirectory dir(store.federation, backend);
  const verify::RootingDirectory& rooting_dir = dir;
  auto steward = signer_from_seed(store.tmp, "steward", 0x41);
  auto agent = signer_from_seed(store.tmp, "agent", 0x42);
  auto node = signer_from_seed(store.tmp, "node", 0x43);
  auto leaf_a = signer_from_seed(store.tmp, "leaf_a", 0x44);
  auto leaf_n = signer_from_seed(store.tmp, "leaf_n", 0x45);
  const auto classical_only = [](KeyRecord r) {
    r.scrub_signature_pqc = std::nullopt;
    return r;
  };
  const auto steward_rec = self_record(steward, "steward");
  const auto agent_rec = signed_by(self_record(agent, "agent"), steward);
  const auto node_rec = signed_by(self_record(node, "agent, node"), steward);
  const auto leaf_a_rec = classical_only(signed_by(self_record(leaf_a, "agent"), agent));
  const auto leaf_n_rec = classical_only(signed_by(self_record(leaf_n, "agent"), node));
  for (const auto& r : {steward_rec, agent_rec, node_rec, leaf_a_rec, leaf_n_rec}) {
    auto put = store.federation->put_public_key(r);
    ASSERT_TRUE(put) << r.key_id << ": " << put.error().to_string();
  }
  const auto verdict = [&](const KeyRecord& r) { return rooting_dir.root_binding(r.key_id, r.pubkey_ed25519_base64); };

  // A classical-only link signed by an agent key counts on its Ed25519 half; one signed by a key
  // of the "node" type does not.
  auto confirmed = verdict(leaf_a_rec);
  ASSERT_TRUE(std::holds_alternative<rooting::ProvenanceChain>(confirmed)) << rooting::to_json(confirmed);
  EXPECT_TRUE(std::get<rooting::ProvenanceChain>(confirmed).chain[0].scrub_timestamp.ends_with("+00:00"));
  auto node_signed = verdict(leaf_n_rec);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(node_signed));
  EXPECT_EQ(rejection(node_signed).reason, "unsigned_provenance_link");
  EXPECT_EQ(rejection(node_signed).key_id, leaf_n_rec.key_id);
  EXPECT_TRUE(rejection(node_signed).detail.starts_with("verify_hybrid_")) << rejection(node_signed).detail;
  // The same under the engine's own key.
  auto& components = store.sqlite ? store.sqlite->components() : store.postgres->components();
  components.engine_key_id.replace(std::make_shared<const std::string>(agent_rec.key_id));
  auto own_signed = verdict(leaf_a_rec);
  ASSERT_TRUE(std::holds_alternative<rooting::RootingRejection>(own_signed));
  EXPECT_EQ(rejection(own_signed).reason, "unsigned_provenance_link");
  components.engine_key_id.replace(nullptr);
  EXPECT_TRUE(std::holds_alternative<rooting::ProvenanceChain>(verdict(leaf_a_rec)));

  // A revoked asked key reads as unknown; its chain is still listed.
  revoke(store, leaf_a_rec.key_id);
  EXPECT_EQ(rooting::to_json(verdict(leaf_a_rec)),
            "{\"verdict\":\"rejected\",\"reason\":\"unknown_key_id\",\"key_id\":\"" + leaf_a_rec.key_id + "\"}");
  EXPECT_EQ(rooting_dir.provenance_chain(leaf_a_rec.key_id).value().chain.size(), 3u);
  // A revoked middle link is listed by the walk and fails the binding of the keys below it.
  revoke(store, agent_rec.key_id);
  EXPECT_EQ(rooting_dir.provenance_chain(leaf_a_rec.key_id).value().chain.size(), 3u);
  // A revoked steward root fails as a signer does, also when it signs only itself.
  revoke(store, steward_rec.key_id);
  EXPECT_EQ(rejection(verdict(node_rec)).reason, "unsigned_provenance_link");
  auto root_chain = rooting::provenance_chain(*store.federation, steward_rec.key_id).value();
  auto root_checked = rooting::verify_chain_signatures(*store.federation, *backend, root_chain);
  ASSERT_FALSE(root_checked);
  EXPECT_EQ(root_checked.error().reason, "unsigned_provenance_link");
  EXPECT_EQ(root_checked.error().key_id, steward_rec.key_id);
  EXPECT_NE(root_checked.error().detail.find("expired or revoked"), std::string::npos);
}

// The verification view over the same directories: key decoding, holder listings and the
// unknown signer.
TEST_P(RootingDirectoryTest, VerifyDirectoryKeysAndHolders) {
  Store store(GetParam());
  const verify::VerifyDirectory& dir = *store.directory;
  const std::string k32 = dadur_base::base64::encode(dadur_base::Bytes(32, 5));
  std::string unpadded = k32;
  unpadded.pop_back();
  store.add_key("k32", k32, std::nullopt);
  store.add_key("unpadded", unpadded, std::nullopt);
  store.add_key("k31", dadur_base::base64::encode(dadur_base::Bytes(31, 5)), std::nullopt);
  store.add_key("k33", dadur_base::base64::encode(dadur_base::Bytes(33, 5)), std::nullopt);

  EXPECT_EQ(dir.lookup_ed25519_key("nobody").value(), std::nullopt);
  auto found = dir.lookup_ed25519_key("k32").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(std::vector<std::uint8_t>(found->begin(), found->end()), dadur_base::Bytes(32, 5));
  auto bad = dir.lookup_ed25519_key("unpadded");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with(
      "verify substrate unavailable: federation_keys.pubkey_ed25519_base64 decode for key_id=unpadded: "))
      << bad.error().to_string();
  for (const auto& [key, n] : std::vector<std::pair<std::string, int>>{{"k31", 31}, {"k33", 33}}) {
    auto wrong = dir.lookup_ed25519_key(key);
    ASSERT_FALSE(wrong) << key;
    EXPECT_EQ(wrong.error().to_string(), fmt::format("verify substrate unavailable: federation_keys.pubkey_ed25519 "
                                                     "length != 32 for key_id={} (got {})", key, n));
  }
  auto unknown = dir.verify_hybrid_via_directory(dadur_base::as_bytes(std::string_view("m")), "nobody", "AAAA",
                                                 std::nullopt, dadur_persist::verify::hybrid::HybridPolicy::strict(),
                                                 std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("verify_unknown_key"), std::string::npos) << unknown.error().to_string();

  // Holders: none yet; then in ascending key order; one malformed holder fails the listing.
  EXPECT_TRUE(dir.list_roriri_holders().value().empty());
  store.add_key("h-c", k32, std::nullopt, "roriri_holder");
  store.add_key("h-a", k32, std::nullopt, "roriri_holder");
  auto holders = dir.list_roriri_holders().value();
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].key_id, "h-a");
  EXPECT_EQ(holders[1].key_id, "h-c");
  store.add_key("h-b", dadur_base::base64::encode(dadur_base::Bytes(31, 5)), std::nullopt, "roriri_holder");
  auto failed = dir.list_roriri_holders();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "verify substrate unavailable: roriri-holder pubkey length != 32 for key_id=h-b (got 31)");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RootingDirectoryTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge
