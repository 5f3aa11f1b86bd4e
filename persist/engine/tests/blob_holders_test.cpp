// Holder listings, held-by listings and actor eviction on both dialects, over holding and
// withdraws attestations seeded row by row (evidence variants, the 24-hour window, withdrawals
// by the holder and by others, tiers) and written by put_blob.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using federation::blobs::EvictActorReport;
using federation::blobs::Sha256;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace rfc3339 = dadur_base::rfc3339;

Sha256 sha_of(std::string_view s) { return dadur_crypto::sha256(dadur_base::Bytes(s.begin(), s.end())); }
std::string hex(const Sha256& s) { return dadur_base::hex::encode(s); }
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class BlobHolders : public DialectEngineTest {
 protected:
  void SetUp() override {
    DialectEngineTest::SetUp();
    if (IsSkipped()) return;
    self_ = register_self(*engine_);
    for (const char* k : {"k1", "k2", "k3"}) register_raw(*engine_, k, "AAAA", std::nullopt, "agent");
  }
  std::string uuid() { return fmt::format("00000000-0000-4000-8000-{:012}", ++ids_); }

  // One attestation row; `age` seconds before now.
  std::string attest(const std::string& key, const std::string& type, const std::string& envelope, std::int64_t age,
                     const std::string& tier = "federation") {
    const std::string id = uuid();
    const auto now = rfc3339::Instant::now();
    const std::string at = rfc3339::format(rfc3339::Instant{now.unix_seconds - age, now.nanos}, rfc3339::Fraction::Auto,
                                           rfc3339::Zone::PlusZero);
    const std::string cols = "(attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
                             "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                             "scrub_timestamp, persist_row_hash, tier)";
    const std::string head = "'" + id + "', '" + key + "', '" + key + "', '" + type + "', '" + at + "', '" + envelope + "', ";
    const std::string tail = ", 'sig', '" + key + "', '" + at + "', 'h', '" + tier + "')";
    exec_sql(*engine_, "INSERT INTO federation_attestations " + cols + " VALUES (" + head + "X'00'" + tail,
             "INSERT INTO zuzadezuz.federation_attestations " + cols + " VALUES (" + head + "'\\x00'" + tail);
    return id;
  }
  std::string holds(const std::string& key, const Sha256& blob, const std::string& refs, std::int64_t age = 60,
                    const std::string& tier = "federation") {
    return attest(key, federation::blobs::holds_bytes_attestation_type(blob),
                  R"({"evidence_refs":)" + refs + R"(,"kind":"holds_bytes"})", age, tier);
  }
  std::string withdraws(const std::string& key, const std::string& referenced) {
    return attest(key, "withdraws", R"({"kind":"withdraws","references_attestation_id":")" + referenced + R"("})", 30);
  }
  static std::string refs(std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
    return out + "]";
  }
  static std::string q(const std::string& s) { return "\"" + s + "\""; }

  std::string self_;
  int ids_ = 0;
};

TEST_P(BlobHolders, LocalAndDirectoryViews) {
  const Sha256 held = sha_of("held");
  const Sha256 away = sha_of("away");
  ASSERT_TRUE(blob_store::put_inline_blob(backend(), held, dadur_base::Bytes{'h', 'e', 'l', 'd'}).has_value());
  std::string lookalike = hex(held);
  lookalike.back() = lookalike.back() == '0' ? '1' : '0';

  holds("k1", held, refs({q(hex(held))}));
  holds("k1", held, refs({q("other"), q(hex(held))}));      // twice, and not first in the list
  const auto old = holds("k2", held, refs({q(hex(held))}), 7 * 86'400);
  holds("k3", held, refs({q(upper(hex(held)))}));           // upper case does not match
  holds("k3", held, refs({q(lookalike)}));                  // same type, another blob
  holds("k3", held, "[]");
  holds("k3", held, "\"not-an-array\"");
  holds("k3", held, refs({"7"}));
  withdraws("k1", old);  // another key's withdrawal cancels nothing

  auto local = blob_store::list_local_holders(backend(), held);
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  EXPECT_THAT(*local, UnorderedElementsAre("k1", "k2"));
  auto directory = blob_store::list_holders(backend(), held);
  ASSERT_TRUE(directory.has_value()) << directory.error().to_string();
  EXPECT_THAT(*directory, UnorderedElementsAre("k1", "k2"));

  withdraws("k2", old);  // the holder's own withdrawal ends the holding
  EXPECT_THAT(*blob_store::list_local_holders(backend(), held), ElementsAre("k1"));

  // A blob not held here: no local holders; the directory view keeps holdings under 24 hours old.
  holds("k1", away, refs({q(hex(away))}));
  holds("k2", away, refs({q(hex(away))}), 86'401);
  holds("k3", away, refs({q(hex(away))}), 86'398);
  EXPECT_THAT(*blob_store::list_local_holders(backend(), away), IsEmpty());
  auto fresh = blob_store::list_holders(backend(), away);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_THAT(*fresh, UnorderedElementsAre("k1", "k3"));
  EXPECT_THAT(*blob_store::list_holders(backend(), sha_of("nobody")), IsEmpty());
}

TEST_P(BlobHolders, HeldByAndEviction) {
  const Sha256 b = sha_of("b"), c = sha_of("c"), e = sha_of("e"), g = sha_of("g");
  for (const auto* s : {&b, &g}) {
    ASSERT_TRUE(blob_store::put_inline_blob(backend(), *s, dadur_base::Bytes{*s == b ? std::uint8_t('b') : std::uint8_t('g')})
                    .has_value());
  }
  holds("k1", b, refs({q(hex(b))}), 600);
  holds("k1", b, refs({q(hex(b))}), 500);                 // the same digest again
  holds("k1", c, refs({q(hex(c))}), 400);                 // not stored here
  holds("k1", e, refs({q(upper(hex(e)))}), 300);          // upper case: listed in lower case
  holds("k1", c, refs({q("junk"), q(hex(c))}), 200);      // first element is no digest
  holds("k1", g, refs({q(hex(g))}), 100, "local");        // local tier
  holds("k1", sha_of("stale"), refs({q(hex(sha_of("stale")))}), 86'401);
  const auto cancelled = holds("k2", b, refs({q(hex(b))}));
  withdraws("k3", cancelled);                              // another key's withdrawal: still held

  auto k1 = blob_store::list_held_by(backend(), "k1");
  ASSERT_TRUE(k1.has_value()) << k1.error().to_string();
  EXPECT_THAT(*k1, UnorderedElementsAre(b, c, e, g));
  EXPECT_THAT(*blob_store::list_held_by(backend(), "k2"), ElementsAre(b));
  withdraws("k2", cancelled);
  EXPECT_THAT(*blob_store::list_held_by(backend(), "k2"), IsEmpty());
  EXPECT_THAT(*blob_store::list_held_by(backend(), "nobody"), IsEmpty());

  // Eviction of k1: every federation-tier holding naming a digest gets a withdraws by the node;
  // the one stored blob among them goes; the local-tier one stays.
  const auto directory = engine_->directory();
  const auto& signer = *engine_->local_signer();
  const auto now = rfc3339::Instant::now();
  auto report = blob_store::evict_actor(backend(), *directory, signer, "k1", now);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(*report, (EvictActorReport{1, 5, 0}));
  EXPECT_EQ(report->to_json(), R"({"blobs_evicted":1,"withdraws_emitted":5,"withdraws_failed":0})");
  auto gone = blob_store::get_blob(backend(), b);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(blob_store::get_blob(backend(), g)->has_value());
  // The withdraws are the node's, so k1's own listing is unchanged.
  EXPECT_THAT(*blob_store::list_held_by(backend(), "k1"), UnorderedElementsAre(b, c, e, g));
  // A second run withdraws again and deletes nothing more.
  auto again = blob_store::evict_actor(backend(), *directory, signer, "k1", now);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (EvictActorReport{0, 5, 0}));
  EXPECT_EQ(*blob_store::evict_actor(backend(), *directory, signer, "nobody", now), (EvictActorReport{}));

  // The node evicting its own holding (written by put_blob) withdraws it for itself.
  const Sha256 own = sha_of("own");
  ASSERT_TRUE(blob_store::put_blob(backend(), own, federation::blobs::BlobBody{federation::blobs::BlobBody::Inline{{'o', 'w', 'n'}}},
                                   std::nullopt,
                                   {self_, uuid(), std::string(64, 'a'), "c2ln", std::nullopt, self_, rfc3339::Instant::now()})
                  .has_value());
  EXPECT_THAT(*blob_store::list_held_by(backend(), self_), ElementsAre(own));
  EXPECT_THAT(*blob_store::list_local_holders(backend(), own), ElementsAre(self_));
  EXPECT_EQ(*blob_store::evict_actor(backend(), *directory, signer, self_, rfc3339::Instant::now()),
            (EvictActorReport{1, 1, 0}));
  EXPECT_THAT(*blob_store::list_held_by(backend(), self_), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlobHolders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine
