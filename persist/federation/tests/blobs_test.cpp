// The blob model: storage kinds, the manifest's canonical bytes and reader, the row preparation
// of uploads, live chunks and seals, the error texts and tokens, the eviction report.
#include "persist/federation/blobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::federation::blobs;
using ::testing::StartsWith;

dadur_base::Bytes bytes_of(std::string_view s) { return dadur_base::Bytes(s.begin(), s.end()); }
Sha256 sha_of(const dadur_base::Bytes& b) { return dadur_crypto::sha256(b); }
std::string hex(const Sha256& s) { return dadur_base::hex::encode(s); }
std::string text_of(const dadur_base::Bytes& b) { return std::string(b.begin(), b.end()); }
BlobBody inline_body(const dadur_base::Bytes& b) { return BlobBody{BlobBody::Inline{b}}; }
BlobBody external(std::string uri, std::uint64_t size) { return BlobBody{BlobBody::External{{std::move(uri), size, {}}}}; }

TEST(BlobModel, StorageKinds) {
  const std::pair<BlobBody, std::string_view> cases[] = {
      {inline_body({1}), "inline"},
      {external("s3://bucket/key", 1), "s3"},
      {external("S3://bucket/key", 1), "external_url"},
      {external("s3:/x", 1), "external_url"},
      {external("s3:/", 1), "external_url"},
      {external("https://x/y", 1), "external_url"},
      {BlobBody{BlobBody::ChunkDag{}}, "chunk_dag"},
  };
  for (const auto& [body, kind] : cases) EXPECT_EQ(body.storage_kind(), kind);
}

TEST(BlobModel, ManifestBytesMatchPythonsSortedCompactDump) {
  const auto xy = bytes_of("xy");
  const auto z = bytes_of("z");
  ChunkManifest manifest{{{sha_of(xy), 2}, {sha_of(z), 1}}, 3, 1};
  const std::string ours = text_of(manifest.to_jcs_bytes());
  EXPECT_EQ(text_of(ChunkManifest{}.to_jcs_bytes()), R"({"chunks":[],"total_size":0,"v":1})");
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, json, sys
h = lambda b: hashlib.sha256(b).hexdigest()
m = {"v": 1, "total_size": 3, "chunks": [{"size": 2, "sha": h(b"xy")}, {"size": 1, "sha": h(b"z")}]}
big = {"v": 4294967295, "total_size": 18446744073709551615, "chunks": [{"size": 4294967295, "sha": "00" * 32}]}
sys.stdout.write(json.dumps(m, sort_keys=True, separators=(",", ":")) + "\n" +
                 json.dumps(big, sort_keys=True, separators=(",", ":")))
)");
  const auto nl = python.find('\n');
  EXPECT_EQ(ours, python.substr(0, nl));
  ChunkManifest big{{{Sha256{}, 4294967295U}}, std::numeric_limits<std::uint64_t>::max(), 4294967295U};
  EXPECT_EQ(text_of(big.to_jcs_bytes()), python.substr(nl + 1));
  // Read back: the same manifest.
  auto back = ChunkManifest::from_manifest_bytes(manifest.to_jcs_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, manifest);
  EXPECT_EQ(ChunkManifest::from_manifest_bytes(big.to_jcs_bytes()).value(), big);
}

TEST(BlobModel, ManifestReaderTable) {
  const std::string sha = std::string(64, 'A');
  Sha256 upper{};
  upper.fill(0xAA);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"upper hex, reordered, extra keys",
       R"({"v":7,"extra":[1],"chunks":[{"size":5,"sha":")" + sha + R"(","x":null}],"total_size":99})", ""},
      {"sha of 31 bytes", R"({"chunks":[{"sha":")" + std::string(62, 'a') + R"(","size":1}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest chunk sha is 31 bytes, expected 32"},
      {"sha of 33 bytes", R"({"chunks":[{"sha":")" + std::string(66, 'a') + R"(","size":1}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest chunk sha is 33 bytes, expected 32"},
      {"sha not hex", R"({"chunks":[{"sha":")" + std::string(64, 'g') + R"(","size":1}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest chunk sha hex: "},
      {"size over u32", R"({"chunks":[{"sha":")" + sha + R"(","size":4294967296}],"total_size":1,"v":1})",
       "backend: chunk_dag manifest JSON parse: "},
      {"v over u32", R"({"chunks":[],"total_size":0,"v":4294967296})", "backend: chunk_dag manifest JSON parse: "},
      {"total over u64", R"({"chunks":[],"total_size":18446744073709551616,"v":1})",
       "backend: chunk_dag manifest JSON parse: "},
      {"missing v", R"({"chunks":[],"total_size":0})", "backend: chunk_dag manifest JSON parse: missing field `v`"},
      {"missing size", R"({"chunks":[{"sha":")" + sha + R"("}],"total_size":0,"v":1})",
       "backend: chunk_dag manifest JSON parse: missing field `size`"},
      {"negative total", R"({"chunks":[],"total_size":-1,"v":1})", "backend: chunk_dag manifest JSON parse: "},
      {"not json", "{", "backend: chunk_dag manifest JSON parse: "},
      {"nested chunk list", R"({"chunks":[[{"sha":")" + sha + R"(","size":1}]],"total_size":0,"v":1})",
       "backend: chunk_dag manifest JSON parse: "},
  };
  for (const auto& c : cases) {
    auto r = ChunkManifest::from_manifest_bytes(bytes_of(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->v, 7U);
      EXPECT_EQ(r->total_size, 99U);
      ASSERT_EQ(r->chunks.size(), 1U);
      EXPECT_EQ(r->chunks[0].sha, upper);
      EXPECT_EQ(r->chunks[0].size, 5U);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), BlobError::Kind::Backend) << c.name;
      EXPECT_THAT(r.error().to_string(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST(BlobModel, PrepareChunkRowsTable) {
  const auto xy = bytes_of("xy");
  const auto z = bytes_of("z");
  const ChunkManifest manifest{{{sha_of(xy), 2}, {sha_of(z), 1}}, 3, 1};
  const std::vector<std::pair<Sha256, BlobBody>> good = {{sha_of(xy), inline_body(xy)}, {sha_of(z), inline_body(z)}};
  const std::uint64_t cap = 1024;

  auto rows = prepare_chunk_rows(manifest, good, cap);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 3U);
  EXPECT_EQ((*rows)[0], (PreparedBlobRow{xy, std::nullopt, "inline", sha_of(xy), 2}));
  EXPECT_EQ((*rows)[1], (PreparedBlobRow{z, std::nullopt, "inline", sha_of(z), 1}));
  const auto mbytes = manifest.to_jcs_bytes();
  EXPECT_EQ((*rows)[2], (PreparedBlobRow{mbytes, std::nullopt, "chunk_dag", sha_of(mbytes), 3}));

  // An empty upload is one manifest row of size 0.
  auto empty = prepare_chunk_rows(ChunkManifest{}, {}, cap);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1U);
  EXPECT_EQ(empty->at(0).size_bytes, 0);
  EXPECT_EQ(empty->at(0).storage_kind, "chunk_dag");

  // External chunks are taken on the manifest's word.
  const Sha256 far = sha_of(bytes_of("far"));
  ChunkManifest with_external{{{far, 3}}, 3, 1};
  auto ext_rows = prepare_chunk_rows(with_external, {{far, external("s3://b/k", 999)}}, cap);
  ASSERT_TRUE(ext_rows.has_value());
  EXPECT_EQ((*ext_rows)[0], (PreparedBlobRow{std::nullopt, "s3://b/k", "s3", far, 999}));

  struct Case {
    std::string name;
    ChunkManifest manifest;
    std::vector<std::pair<Sha256, BlobBody>> chunks;
    std::uint64_t cap;
    BlobError::Kind kind;
    std::string text;
  };
  ChunkManifest misstated{{{sha_of(xy), 3}}, 3, 1};
  ChunkManifest one_xy{{{sha_of(xy), 2}}, 2, 1};
  ChunkManifest huge{{{far, 4294967295U}, {far, 4294967295U}}, 2ULL * 4294967295U, 1};
  std::vector<std::pair<Sha256, BlobBody>> huge_chunks(2, {far, external("https://x", 4294967295U)});
  const Case cases[] = {
      {"total", ChunkManifest{manifest.chunks, 4, 1}, good, cap, BlobError::Kind::InvalidArgument,
       "invalid argument: chunk_dag manifest total_size 4 != sum of chunk sizes 3"},
      {"count", manifest, {good[0]}, cap, BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: 1 chunk bodies supplied but manifest names 2 chunks"},
      {"order", manifest, {good[1], good[0]}, cap, BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: chunk[0] sha " + hex(sha_of(z)) + " does not match manifest entry " +
           hex(sha_of(xy))},
      {"cap + 1", one_xy, {{sha_of(xy), inline_body(xy)}}, 1, BlobError::Kind::InlineSizeExceeded,
       "inline blob size 2 exceeds deployment cap 1 bytes; use BlobBody::External for larger payloads"},
      {"digest", one_xy, {{sha_of(xy), inline_body(bytes_of("yx"))}}, cap, BlobError::Kind::HashMismatch,
       "blob hash mismatch: expected sha256=" + hex(sha_of(xy)) + ", computed=" + hex(sha_of(bytes_of("yx")))},
      {"size", misstated, {{sha_of(xy), inline_body(xy)}}, cap, BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: chunk[0] is 2 bytes but manifest size is 3"},
      {"external i64", ChunkManifest{{{far, 3}}, 3, 1}, {{far, external("https://x", 1ULL << 63)}}, cap,
       BlobError::Kind::InvalidArgument, "invalid argument: put_blob_chunks: chunk size_bytes exceeds i64"},
      {"nested", ChunkManifest{{{far, 3}}, 3, 1}, {{far, BlobBody{BlobBody::ChunkDag{}}}}, cap,
       BlobError::Kind::InvalidArgument,
       "invalid argument: put_blob_chunks: chunk[0] is itself a ChunkDag — one-level DAG only (no nesting)"},
      {"manifest cap + 1", manifest, good, mbytes.size() - 1, BlobError::Kind::InlineSizeExceeded,
       "inline blob size " + std::to_string(mbytes.size()) + " exceeds deployment cap " +
           std::to_string(mbytes.size() - 1) + " bytes; use BlobBody::External for larger payloads"},
  };
  for (const auto& c : cases) {
    auto r = prepare_chunk_rows(c.manifest, c.chunks, c.cap);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
  // The manifest bytes exactly at the cap, and an inline chunk exactly at the cap, pass.
  EXPECT_TRUE(prepare_chunk_rows(manifest, good, mbytes.size()).has_value());
  EXPECT_TRUE(prepare_chunk_rows(one_xy, {{sha_of(xy), inline_body(xy)}}, one_xy.to_jcs_bytes().size()).has_value());
  EXPECT_TRUE(prepare_chunk_rows(huge, huge_chunks, cap).has_value());
}

TEST(BlobModel, SealTotalsPassU32) {
  std::vector<std::pair<Sha256, std::uint64_t>> chunks(3, {Sha256{}, 4294967295ULL});
  auto ok = prepare_sealed_manifest_row("s", chunks, 1 << 20);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first.total_size, 3 * 4294967295ULL);
  EXPECT_EQ(ok->second.size_bytes, static_cast<std::int64_t>(3 * 4294967295ULL));
}

TEST(BlobModel, StreamChunkRows) {
  const auto bytes = bytes_of("live");
  auto row = prepare_stream_chunk_row(inline_body(bytes), 4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (PreparedBlobRow{bytes, std::nullopt, "inline", sha_of(bytes), 4}));
  EXPECT_EQ(prepare_stream_chunk_row(inline_body(bytes), 3).error().to_string(),
            "inline blob size 4 exceeds deployment cap 3 bytes; use BlobBody::External for larger payloads");
  EXPECT_EQ(prepare_stream_chunk_row(BlobBody{BlobBody::ChunkDag{}}, 4).error().to_string(),
            "invalid argument: put_blob_chunk: chunk body is itself a ChunkDag — you cannot chunk a chunk");
  EXPECT_EQ(prepare_stream_chunk_row(external("s3://a", 1), 4).error().to_string(),
            "invalid argument: put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is "
            "computed from its inline bytes (Cut C1a)");
  // An empty chunk is a row of size 0.
  EXPECT_EQ(prepare_stream_chunk_row(inline_body({}), 0)->size_bytes, 0);
}

TEST(BlobModel, SealedManifestRows) {
  const Sha256 a = sha_of(bytes_of("a"));
  auto sealed = prepare_sealed_manifest_row("s1", {{a, 4294967295ULL}}, 1 << 20);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->first, (ChunkManifest{{{a, 4294967295U}}, 4294967295ULL, 1}));
  const auto bytes = sealed->first.to_jcs_bytes();
  EXPECT_EQ(sealed->second, (PreparedBlobRow{bytes, std::nullopt, "chunk_dag", sha_of(bytes), 4294967295LL}));
  EXPECT_EQ(prepare_sealed_manifest_row("s1", {}, 100).error().to_string(), "invalid argument: stream s1 has no chunks");
  EXPECT_EQ(prepare_sealed_manifest_row("s1", {{a, 4294967296ULL}}, 1 << 20).error().to_string(),
            "invalid argument: seal_stream: chunk size 4294967296 does not fit u32 (one-chunk cap)");
  const std::uint64_t small = ChunkManifest{{{a, 1}}, 1, 1}.to_jcs_bytes().size();
  EXPECT_EQ(prepare_sealed_manifest_row("s1", {{a, 1}}, small - 1).error().kind(), BlobError::Kind::InlineSizeExceeded);
  EXPECT_TRUE(prepare_sealed_manifest_row("s1", {{a, 1}}, small).has_value());
}

TEST(BlobModel, VerifyInlineHash) {
  const auto b = bytes_of("abc");
  EXPECT_TRUE(verify_inline_hash(sha_of(b), b).has_value());
  auto bad = verify_inline_hash(Sha256{}, b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "blob hash mismatch: expected sha256=" + std::string(64, '0') + ", computed=" + hex(sha_of(b)));
}

TEST(BlobModel, ErrorTextsAndTokens) {
  Sha256 c{};
  c.fill(0x0f);
  struct Case {
    BlobError error;
    std::string text;
    std::string_view token;
  };
  const Case cases[] = {
      {BlobError::hash_mismatch(Sha256{}, c), "blob hash mismatch: expected sha256=" + std::string(64, '0') +
                                                  ", computed=" + hex(c),
       "blob_hash_mismatch"},
      {BlobError::inline_size_exceeded(5, 4),
       "inline blob size 5 exceeds deployment cap 4 bytes; use BlobBody::External for larger payloads",
       "blob_inline_size_exceeded"},
      {BlobError::invalid_argument("x"), "invalid argument: x", "blob_invalid_argument"},
      {BlobError::attestation_emission_failed("y"), "attestation emission failed: y", "blob_attestation_emission_failed"},
      {BlobError::trust_below_threshold(0.9, "k1", 1.0), "trust score 0.9 for key_id=k1 is below threshold 1",
       "blob_trust_below_threshold"},
      {BlobError::hash_matched_known_bad("db1", 0.9, 0.8),
       "hash matched known-bad database HashDatabaseId(\"db1\") (score 0.9 >= threshold 0.8)",
       "blob_hash_matched_known_bad"},
      {BlobError::range_not_satisfiable(10, 10), "range start 10 not satisfiable for blob of size 10",
       "blob_range_not_satisfiable"},
      {BlobError::range_spans_external_chunk(c),
       "range spans an External chunk (sha256=" + hex(c) +
           "); persist cannot dereference it — fetch the chunk from its external ref directly",
       "blob_range_spans_external_chunk"},
      {BlobError::not_granted("v1", "b1"), "viewer v1 holds no key_grant for blob b1", "blob_not_granted"},
      {BlobError::not_held("b2"), "blob b2 is not held by this substrate", "blob_not_held"},
      {BlobError::disk_pressure_proxy_refused("stop", "accept"),
       "disk pressure (stop): refusing to accept federation-proxied content; local + family content is unaffected — "
       "fetch from another holder",
       "blob_disk_pressure_proxy_refused"},
      {BlobError::backend("z"), "backend: z", "blob_backend"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    EXPECT_EQ(cases[i].error.token(), cases[i].token);
  }
}

TEST(BlobModel, ExternalRefJsonAndEvictionReport) {
  namespace json = dadur_base::json;
  auto read = json::from_text<ExternalRef>(R"({"uri":"s3://a","size_bytes":5,"other":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ExternalRef{"s3://a", 5, std::nullopt}));
  EXPECT_EQ(json::from_text<ExternalRef>(R"({"uri":"u","size_bytes":1,"media_type":null})").value(),
            (ExternalRef{"u", 1, std::nullopt}));
  for (const char* bad : {R"({"uri":"u"})", R"({"size_bytes":1})", R"({"uri":"u","size_bytes":-1})",
                          R"({"uri":"u","size_bytes":1.5})"}) {
    EXPECT_FALSE(json::from_text<ExternalRef>(bad).has_value()) << bad;
  }
  EXPECT_EQ(json::to_text(json::to_value(ExternalRef{"u", 2, "text/plain"})),
            R"({"media_type":"text/plain","size_bytes":2,"uri":"u"})");
  EXPECT_EQ(json::to_text(json::to_value(ExternalRef{"u", 2, std::nullopt})), R"({"size_bytes":2,"uri":"u"})");
  EXPECT_EQ((EvictActorReport{2, 2, 0}).to_json(), R"({"blobs_evicted":2,"withdraws_emitted":2,"withdraws_failed":0})");
}

}  // namespace
