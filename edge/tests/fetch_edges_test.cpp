// Fetches between edges over real loopback HTTP sockets, each edge on its own database: a content
// fetch sent to B survives C's ContentMiss and B's ContentBody whose bytes miss the digest, and
// completes with B's good answer; a chunk fetch is answered by B's responder through B's queue
// and dispatcher; an unanswered fetch times out and a fetch that cannot be sent fails, both
// leaving no entry behind.
#include <gtest/gtest.h>

#include "dadur-crypto/src/sha256.hpp"
#include "edge/tests/http_edges_support.hpp"

namespace dadur_edge {
namespace {

using namespace std::chrono_literals;
using http_edges::Dialect;
using http_edges::Node;
using messages::MessageType;
using boost::asio::awaitable;

class FetchEdgesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

struct OneChunk : replies::BlobChunkSource {
  messages::Sha256 blob{}, chunk{};
  dadur_base::Bytes bytes;
  replies::ChunkLookup lookup(const messages::Sha256& b, const messages::Sha256& c) const override {
    if (b == blob && c == chunk) return {replies::ChunkLookup::Kind::Found, bytes, {}};
    return {replies::ChunkLookup::Kind::NotHeld, {}, {}};
  }
};

TEST_P(FetchEdgesTest, FetchesSurviveOtherAnswersAndComplete) {
  Node a("node-a", Dialect::Sqlite, 0x61, 0x62);
  Node b("node-b", GetParam(), 0x63, 0x64);
  Node c("node-c", Dialect::Sqlite, 0x65, 0x66);
  http_edges::introduce({&a, &b, &c});
  const dadur_base::Bytes content = dadur_base::to_bytes("the content");
  const messages::Sha256 digest = dadur_crypto::sha256(content);
  auto chunks = std::make_shared<OneChunk>();
  chunks->blob = dadur_crypto::sha256(dadur_base::as_bytes(std::string_view("blob")));
  chunks->bytes = dadur_base::to_bytes("chunk bytes");
  chunks->chunk = dadur_crypto::sha256(chunks->bytes);
  a.build({&b, &c});
  b.build({&a}, chunks);
  c.build({&a});

  std::optional<std::expected<messages::ContentResult, EdgeError>> content_result;
  std::optional<std::expected<messages::ChunkResult, EdgeError>> chunk_result;
  std::optional<std::expected<messages::ContentResult, EdgeError>> timed_out;
  std::optional<std::expected<messages::ContentResult, EdgeError>> unsendable;
  std::optional<std::expected<messages::ContentResult, EdgeError>> replaced;
  http_edges::run_edges({&a, &b, &c}, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = a.edge->inbound_state();
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto r = co_await a.edge->fetch_content("node-b", digest, 20s);
          content_result = std::move(r);
        },
        boost::asio::detached);
    const bool asked = co_await core_testing::eventually([&] { return b.received_count(MessageType::ContentFetch) == 1; }, 10s);
    EXPECT_TRUE(asked);
    EXPECT_EQ(state->content_fetches().size(), 1u);

    // C, which was not asked, says it does not hold the content.
    messages::ContentMiss miss{digest, messages::MissReason::NotHeld};
    auto sent = co_await c.edge->send("node-a", MessageType::ContentMiss, miss);
    EXPECT_TRUE(is_delivered(sent)) << sent.to_string();
    bool seen = co_await core_testing::eventually([&] { return a.received_count(MessageType::ContentMiss) == 1; }, 10s);
    EXPECT_TRUE(seen);
    // B answers with bytes that are not the content.
    messages::ContentBody bad{digest, dadur_base::to_bytes("other bytes"), std::nullopt};
    sent = co_await b.edge->send("node-a", MessageType::ContentBody, bad);
    EXPECT_TRUE(is_delivered(sent)) << sent.to_string();
    seen = co_await core_testing::eventually([&] { return a.received_count(MessageType::ContentBody) == 1; }, 10s);
    EXPECT_TRUE(seen);
    co_await core_testing::sleep_for(100ms);
    EXPECT_FALSE(content_result.has_value());
    EXPECT_EQ(state->content_fetches().size(), 1u);
    // B's real answer completes the fetch.
    messages::ContentBody good{digest, content, std::nullopt};
    sent = co_await b.edge->send("node-a", MessageType::ContentBody, good);
    EXPECT_TRUE(is_delivered(sent)) << sent.to_string();
    const bool done = co_await core_testing::eventually([&] { return content_result.has_value(); }, 10s);
    EXPECT_TRUE(done);

    // A chunk: B's responder queues the answer, B's dispatcher sends it back.
    auto chunk = co_await a.edge->fetch_blob_chunk("node-b", chunks->blob, chunks->chunk, 20s);
    chunk_result = std::move(chunk);

    // Nobody answers a fetch of unknown content; nothing can reach a peer A has no address for.
    auto unanswered = co_await a.edge->fetch_content("node-b", messages::Sha256{9}, 300ms);
    timed_out = std::move(unanswered);
    auto nowhere = co_await a.edge->fetch_content("node-z", messages::Sha256{8}, 5s);
    unsendable = std::move(nowhere);
    // A second fetch of the same content closes the first; its own timeout then removes its entry.
    boost::asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto r = co_await a.edge->fetch_content("node-b", messages::Sha256{7}, 20s);
          replaced = std::move(r);
        },
        boost::asio::detached);
    const bool first_out = co_await core_testing::eventually([&] { return b.received_count(MessageType::ContentFetch) == 3; }, 10s);
    EXPECT_TRUE(first_out);
    auto again = co_await a.edge->fetch_content("node-b", messages::Sha256{7}, 300ms);
    EXPECT_FALSE(again.has_value());
    const bool closed = co_await core_testing::eventually([&] { return replaced.has_value(); }, 5s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(state->content_fetches().size(), 0u);
    EXPECT_EQ(state->chunk_fetches().size(), 0u);
  });
  ASSERT_TRUE(replaced.has_value());
  ASSERT_FALSE(replaced->has_value());
  EXPECT_EQ(replaced->error().to_string(), "config error: fetch closed: replaced by a later fetch");

  ASSERT_TRUE(content_result.has_value());
  ASSERT_TRUE(content_result->has_value()) << content_result->error().to_string();
  EXPECT_EQ(std::get<messages::ContentResult::Bytes>((*content_result)->outcome).bytes, content);
  // A answered C's miss with a Withdraws addressed to C.
  auto a_rows = inbound_testing::EdgeHarness::rows_of(a.edge);
  EXPECT_EQ(std::count_if(a_rows.begin(), a_rows.end(),
                          [](const auto& r) { return r.message_type == "Withdraws" && r.destination_key_id == "node-c"; }),
            1);

  ASSERT_TRUE(chunk_result.has_value());
  ASSERT_TRUE(chunk_result->has_value()) << chunk_result->error().to_string();
  EXPECT_EQ(std::get<messages::ChunkResult::Bytes>((*chunk_result)->outcome).bytes, chunks->bytes);
  auto b_rows = inbound_testing::EdgeHarness::rows_of(b.edge);
  auto reply = std::find_if(b_rows.begin(), b_rows.end(), [](const auto& r) { return r.message_type == "BlobChunkBody"; });
  ASSERT_NE(reply, b_rows.end());
  EXPECT_EQ(reply->destination_key_id, "node-a");
  EXPECT_EQ(reply->status, outbound::OutboundStatus::Delivered);

  ASSERT_TRUE(timed_out.has_value());
  ASSERT_FALSE(timed_out->has_value());
  EXPECT_EQ(timed_out->error().to_string(), "config error: fetch_content timeout after 300ms");
  ASSERT_TRUE(unsendable.has_value());
  ASSERT_FALSE(unsendable->has_value());
  EXPECT_FALSE(is_delivered(unsendable->error()));
}

// A later fetch of the same content closes the earlier one; the earlier one's clean-up leaves the
// later entry alone, and only an answer from the peer asked completes it.
TEST(PendingFetchTest, ReplacementAndTickets) {
  replies::PendingContentFetches table;
  messages::Sha256 key{1};
  std::vector<std::string> got;
  const auto first = table.replace(key, "b", [&](messages::ContentResult) { got.push_back("first"); });
  const auto second = table.replace(key, "c", [&](messages::ContentResult) { got.push_back("second"); });
  EXPECT_NE(first, second);
  table.remove(key, first);  // the first fetch gives up: the second stays
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.complete(key, "b", messages::ContentResult{messages::ContentResult::Miss{"NotHeld"}}));
  EXPECT_TRUE(table.complete(key, "c", messages::ContentResult{messages::ContentResult::Miss{"NotHeld"}}));
  EXPECT_EQ(got, std::vector<std::string>{"second"});
  EXPECT_EQ(table.size(), 0u);
  const auto third = table.replace(key, "b", [](messages::ContentResult) {});
  table.remove(key, third);
  EXPECT_EQ(table.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, FetchEdgesTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return inbound_testing::dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge
