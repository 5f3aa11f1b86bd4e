// Scope-blob symbols on both dialects: first write wins, index bounds, epochs at the signed
// 64-bit edge, reads refreshing only the last access, and stored rows that break the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/engine/scope_blobs.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using federation::blobs::GroupDekRef;
using federation::blobs::ScopeBlobSymbol;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

class ScopeBlobs : public DialectEngineTest {};

TEST_P(ScopeBlobs, FirstWriteWinsAndReadsRefreshTheLastAccess) {
  const auto record = filled<32>(1);
  const dadur_base::Bytes sealed{'s', 'e', 'a', 'l'};
  ASSERT_TRUE(blob_store::put_scope_blob(backend(), record, 0, filled<24>(2), sealed, filled<16>(3), {"community-a", 4}).has_value());
  // Another put of the key (other bytes, epoch, community) changes nothing and succeeds.
  ASSERT_TRUE(blob_store::put_scope_blob(backend(), record, 0, filled<24>(9), dadur_base::Bytes{'x'}, filled<16>(9),
                                         {"community-b", 5})
                  .has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_scope_blobs WHERE admitted_at = last_accessed_at",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_scope_blobs WHERE admitted_at = last_accessed_at"),
            "1");
  auto read = blob_store::get_scope_blob(backend(), record, 0);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (ScopeBlobSymbol{0, filled<24>(2), sealed, filled<16>(3), 4}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_scope_blobs WHERE last_accessed_at > admitted_at",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_scope_blobs WHERE last_accessed_at > admitted_at"),
            "1");
  // No community key reaches the table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_scope_blobs WHERE CAST(ciphertext AS TEXT) LIKE '%community%'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_scope_blobs WHERE encode(ciphertext, 'escape') LIKE '%community%'"),
            "0");

  // Index bounds, an empty ciphertext, the epoch edge.
  const std::uint64_t max_epoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(blob_store::put_scope_blob(backend(), record, 65535, filled<24>(5), {}, filled<16>(6), {"c", max_epoch}).has_value());
  auto last = blob_store::get_scope_blob(backend(), record, 65535);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(**last, (ScopeBlobSymbol{65535, filled<24>(5), {}, filled<16>(6), max_epoch}));
  auto refused = blob_store::put_scope_blob(backend(), record, 7, filled<24>(5), {}, filled<16>(6), {"c", max_epoch + 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            std::string("invalid argument: group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is ") +
                (GetParam() ? "BIGINT" : "INTEGER"));
  EXPECT_FALSE(blob_store::get_scope_blob(backend(), record, 7)->has_value());
  EXPECT_FALSE(blob_store::get_scope_blob(backend(), filled<32>(8), 0)->has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_scope_blobs", "SELECT COUNT(*) FROM zuzadezuz.federation_scope_blobs"), "2");
}

TEST_P(ScopeBlobs, StoredRowsThatBreakTheRecordFailTheRead) {
  const std::string cols = "(record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, admitted_at, last_accessed_at)";
  const std::string at = "'2026-01-01T00:00:00+00:00'";
  // A 23-byte nonce (index 1), an index of 70000 and a 15-byte tag (index 2), seeded.
  exec_sql(*engine_,
           "INSERT INTO federation_scope_blobs " + cols + " VALUES (zeroblob(32), 1, zeroblob(23), X'', zeroblob(16), 0, " + at +
               ", " + at + "), (zeroblob(32), 70000, zeroblob(24), X'', zeroblob(16), 0, " + at + ", " + at +
               "), (zeroblob(32), 2, zeroblob(24), X'', zeroblob(15), 0, " + at + ", " + at + ")",
           "INSERT INTO zuzadezuz.federation_scope_blobs " + cols +
               " VALUES (decode(repeat('00', 32), 'hex'), 1, decode(repeat('00', 23), 'hex'), '', decode(repeat('00', 16), "
               "'hex'), 0, " + at + ", " + at + "), (decode(repeat('00', 32), 'hex'), 70000, decode(repeat('00', 24), 'hex'), '', "
               "decode(repeat('00', 16), 'hex'), 0, " + at + ", " + at + "), (decode(repeat('00', 32), 'hex'), 2, "
               "decode(repeat('00', 24), 'hex'), '', decode(repeat('00', 15), 'hex'), 0, " + at + ", " + at + ")");
  const auto zero = filled<32>(0);
  auto nonce = blob_store::get_scope_blob(backend(), zero, 1);
  ASSERT_FALSE(nonce.has_value());
  EXPECT_EQ(nonce.error().to_string(), "backend: federation_scope_blobs.nonce is 23 bytes, expected 24");
  auto tag = blob_store::get_scope_blob(backend(), zero, 2);
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().to_string(), "backend: federation_scope_blobs.tag is 15 bytes, expected 16");
  // A stored index of 70000 can never be asked for with a 16-bit index; the row check refuses it.
  auto wide = blob_store::decode_scope_blob_symbol({70000, dadur_base::Bytes(24, 0), {}, dadur_base::Bytes(16, 0), -3});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().to_string(), "backend: federation_scope_blobs.symbol_index out of u16 range: 70000");
  auto negative_epoch = blob_store::decode_scope_blob_symbol({3, dadur_base::Bytes(24, 0), {}, dadur_base::Bytes(16, 0), -3});
  ASSERT_TRUE(negative_epoch.has_value());
  EXPECT_EQ(negative_epoch->group_dek_epoch, 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ScopeBlobs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine
