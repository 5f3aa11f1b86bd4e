// Blob reads on both dialects: rows stored alone (store_blob_local) and probed (has_blob), byte
// ranges (inline cuts, chunk graphs assembled from the covering chunks only, external references),
// access accounting, and a chunk graph that declares far more bytes than it holds.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::BlobRange;
using federation::blobs::ChunkManifest;
using federation::blobs::ChunkRef;
using federation::blobs::Sha256;

dadur_base::Bytes bytes_of(std::string_view s) { return dadur_base::Bytes(s.begin(), s.end()); }
Sha256 sha_of(const dadur_base::Bytes& b) { return dadur_crypto::sha256(b); }
BlobRange bytes_range(std::string_view s) { return BlobRange{BlobRange::Bytes{bytes_of(s)}}; }

class BlobRanges : public DialectEngineTest {
 protected:
  std::int64_t access_count(const Sha256& sha) const {
    if (const auto* s = backend().sqlite()) {
      return s->with_connection([&](store::sqlite::Connection& conn) -> std::int64_t {
        auto st = conn.prepare("SELECT access_count FROM federation_blobs WHERE sha256 = ?1");
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->bind(1, store::sqlite::Value(dadur_base::Bytes(sha.begin(), sha.end()))).has_value());
        auto row = st->step();
        return row && *row ? st->column_int64(0) : -1;
      });
    }
    auto client = backend().postgres()->get_client();
    auto rows = (*client)->query("SELECT access_count FROM zuzadezuz.federation_blobs WHERE sha256 = $1",
                                 {store::postgres::Param::bytea(dadur_base::ByteView(sha))});
    if (!rows || rows->empty()) return -1;
    return store::postgres::safe_get_with<std::int64_t>(rows->row(0), "access_count", BlobError::backend).value();
  }

  Sha256 put_inline(std::string_view text) {
    const auto b = bytes_of(text);
    EXPECT_TRUE(blob_store::put_inline_blob(backend(), sha_of(b), b).has_value());
    return sha_of(b);
  }

  // Stores the chunks and their manifest; returns the manifest's address.
  Sha256 put_dag(const std::vector<std::pair<Sha256, BlobBody>>& chunks, const std::vector<std::uint32_t>& sizes) {
    ChunkManifest m;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      m.chunks.push_back(ChunkRef{chunks[i].first, sizes[i]});
      m.total_size += sizes[i];
    }
    auto stored = blob_store::put_blob_chunks(backend(), m, chunks);
    EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
    return sha_of(m.to_jcs_bytes());
  }
};

TEST_P(BlobRanges, InlineAndExternal) {
  const Sha256 ten = put_inline("0123456789");
  EXPECT_EQ(blob_store::get_blob_range(backend(), ten, 5, 4).error().to_string(), "invalid argument: range_start > range_end");
  EXPECT_EQ(access_count(ten), 0);
  Sha256 unknown{};
  unknown.fill(9);
  EXPECT_FALSE(blob_store::get_blob_range(backend(), unknown, 0, 1).value().has_value());
  EXPECT_EQ(blob_store::get_blob_range(backend(), ten, 0, 0).value(), bytes_range("0"));
  EXPECT_EQ(blob_store::get_blob_range(backend(), ten, 8, 100).value(), bytes_range("89"));
  EXPECT_EQ(blob_store::get_blob_range(backend(), ten, 3, 5).value(), bytes_range("345"));
  auto past = blob_store::get_blob_range(backend(), ten, 10, 20);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), BlobError::range_not_satisfiable(10, 10));
  EXPECT_EQ(access_count(ten), 4);  // the refused read counts too
  const Sha256 empty = put_inline("");
  EXPECT_EQ(blob_store::get_blob_range(backend(), empty, 0, 5).error().to_string(),
            "range start 0 not satisfiable for blob of size 0");

  // An external blob gives its reference and the clamped range.
  Sha256 far{};
  far.fill(0x42);
  ASSERT_TRUE(put_dag({{far, BlobBody{BlobBody::External{{"s3://bucket/far", 1000, {}}}}}}, {7}) != Sha256{});
  auto ext = blob_store::get_blob_range(backend(), far, 100, 5000);
  ASSERT_TRUE(ext.has_value() && ext->has_value());
  EXPECT_EQ(**ext, (BlobRange{BlobRange::External{"s3://bucket/far", std::nullopt, 1000, 100, 999}}));
  EXPECT_EQ(access_count(far), 1);
}

TEST_P(BlobRanges, ChunkGraphsReadOnlyTheCoveringChunks) {
  const auto a = bytes_of("abcd");
  const auto z = bytes_of("");
  const auto e = bytes_of("efgh");
  const Sha256 dag = put_dag({{sha_of(a), BlobBody{BlobBody::Inline{a}}},
                              {sha_of(z), BlobBody{BlobBody::Inline{z}}},
                              {sha_of(e), BlobBody{BlobBody::Inline{e}}}},
                             {4, 0, 4});
  EXPECT_EQ(blob_store::get_blob_range(backend(), dag, 4, 7).value(), bytes_range("efgh"));
  EXPECT_EQ(access_count(sha_of(a)), 0);
  EXPECT_EQ(access_count(sha_of(e)), 1);
  EXPECT_EQ(blob_store::get_blob_range(backend(), dag, 2, 5).value(), bytes_range("cdef"));
  EXPECT_EQ(blob_store::get_blob_range(backend(), dag, 1, 1000).value(), bytes_range("bcdefgh"));
  EXPECT_EQ(access_count(sha_of(a)), 2);
  EXPECT_EQ(access_count(sha_of(e)), 3);
  EXPECT_EQ(access_count(sha_of(z)), 0);
  EXPECT_EQ(access_count(dag), 3);

  // An external chunk outside the range is passed over; one inside it refuses the read.
  Sha256 far{};
  far.fill(0x17);
  const Sha256 mixed = put_dag({{sha_of(a), BlobBody{BlobBody::Inline{a}}},
                                {far, BlobBody{BlobBody::External{{"https://x/far", 4, {}}}}}},
                               {4, 4});
  EXPECT_EQ(blob_store::get_blob_range(backend(), mixed, 0, 3).value(), bytes_range("abcd"));
  EXPECT_EQ(blob_store::get_blob_range(backend(), mixed, 3, 4).error(), BlobError::range_spans_external_chunk(far));

  // A covering chunk that was evicted is missing.
  ASSERT_TRUE(blob_store::delete_blob(backend(), sha_of(e)).value());
  EXPECT_EQ(blob_store::get_blob_range(backend(), dag, 0, 7).error().to_string(),
            "backend: chunk_dag covering chunk " + dadur_base::hex::encode(sha_of(e)) +
                " is missing from federation_blobs");
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_P(BlobRanges, AGraphDeclaringExabytesFailsWithoutReservingThem) {
  const auto head = bytes_of("head");
  std::vector<std::pair<Sha256, BlobBody>> chunks{{sha_of(head), BlobBody{BlobBody::Inline{head}}}};
  std::vector<std::uint32_t> sizes{4};
  for (int i = 0; i < 300; ++i) {
    Sha256 ext{};
    ext[0] = static_cast<std::uint8_t>(i & 0xff);
    ext[1] = static_cast<std::uint8_t>(i >> 8);
    ext[2] = 0xee;
    chunks.emplace_back(ext, BlobBody{BlobBody::External{{"https://x/" + std::to_string(i), 4294967295ULL, {}}}});
    sizes.push_back(4294967295U);
  }
  const Sha256 dag = put_dag(chunks, sizes);
  const long before = peak_rss_kib();
  auto r = blob_store::get_blob_range(backend(), dag, 0, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::RangeSpansExternalChunk);
  EXPECT_EQ(r.error(), BlobError::range_spans_external_chunk(chunks[1].first));
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);  // well under the 1.2 TB the row declares
}

TEST_P(BlobRanges, LocalRowsAndProbesCountAccesses) {
  const bool postgres = GetParam();
  const auto body = bytes_of("kept for the family");
  const Sha256 sha = sha_of(body);
  ASSERT_TRUE(blob_store::store_blob_local(backend(), sha, BlobBody{BlobBody::Inline{body}}, "text/plain").has_value());
  EXPECT_EQ(access_count(sha), 0);
  // A second store changes nothing and is no access.
  ASSERT_TRUE(blob_store::store_blob_local(backend(), sha, BlobBody{BlobBody::Inline{body}}, "x/other").has_value());
  EXPECT_EQ(access_count(sha), 0);
  EXPECT_THAT(*blob_store::list_local_holders(backend(), sha), ::testing::IsEmpty());  // no holding written

  EXPECT_EQ(blob_store::has_blob(backend(), sha), true);
  EXPECT_EQ(**blob_store::get_blob(backend(), sha), (BlobBody{BlobBody::Inline{body}}));
  EXPECT_TRUE(blob_store::get_blob(backend(), sha)->has_value());
  EXPECT_EQ(access_count(sha), 3);
  EXPECT_EQ(blob_store::has_blob(backend(), sha_of(bytes_of("absent"))), false);
  EXPECT_EQ(access_count(sha_of(bytes_of("absent"))), -1);

  // External references: the kind follows the exact "s3://" prefix, the size is stored as declared.
  for (const auto& [uri, kind] : {std::pair<std::string, std::string>{"s3://b/k", "s3"}, {"S3://b/k", "external_url"}}) {
    const Sha256 ext = sha_of(bytes_of(uri));
    ASSERT_TRUE(blob_store::store_blob_local(backend(), ext,
                                             BlobBody{BlobBody::External{federation::blobs::ExternalRef{uri, 77, "a/b"}}},
                                             std::nullopt)
                    .has_value());
    auto read = blob_store::get_blob(backend(), ext);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->storage_kind(), kind);
    EXPECT_EQ(std::get<BlobBody::External>((*read)->body).ref.size_bytes, 77u);
  }

  const std::size_t cap = backend().sqlite() ? backend().sqlite()->inline_blob_cap() : backend().postgres()->inline_blob_cap();
  const dadur_base::Bytes too_big(cap + 1, 'x');
  struct Refusal {
    const char* name;
    Sha256 sha;
    BlobBody body;
    std::string text;
  } refusals[] = {
      {"chunk graph", sha, BlobBody{BlobBody::ChunkDag{ChunkManifest{}}},
       "invalid argument: store_blob_local does not accept a ChunkDag body — use put_blob_chunks"},
      {"over the cap", sha_of(too_big), BlobBody{BlobBody::Inline{too_big}},
       fmt::format("inline blob size {} exceeds deployment cap {} bytes; use BlobBody::External for larger payloads", cap + 1, cap)},
      {"wrong hash", sha_of(bytes_of("other")), BlobBody{BlobBody::Inline{bytes_of("mine")}},
       "blob hash mismatch: expected sha256=" + dadur_base::hex::encode(sha_of(bytes_of("other"))) +
           ", computed=" + dadur_base::hex::encode(sha_of(bytes_of("mine")))},
      {"size over i64", sha_of(bytes_of("huge")),
       BlobBody{BlobBody::External{federation::blobs::ExternalRef{"https://x", 1ULL << 63, std::nullopt}}},
       std::string("invalid argument: size_bytes exceeds i64 — federation_blobs.size_bytes is ") + (postgres ? "BIGINT" : "INTEGER")},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = blob_store::store_blob_local(backend(), r.sha, r.body, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), r.text);
  }
  EXPECT_EQ(access_count(sha_of(bytes_of("huge"))), -1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlobRanges, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine
