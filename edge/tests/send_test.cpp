// The ephemeral send path: what is signed and sent, the contract texts, and what the metrics and
// the reachability tracker show afterwards.
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "edge/content_messages.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/edge_test_support.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using namespace std::chrono_literals;
using SendResult = ScriptedTransport::SendResult;
namespace pl = dadur_persist::pipeline;

class CapturingTransport : public ScriptedTransport {
 public:
  CapturingTransport() : ScriptedTransport("http") {}
  std::vector<std::uint8_t> last;
  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      std::vector<std::uint8_t> bytes) override {
    last = bytes;
    co_return co_await ScriptedTransport::send(std::move(destination), std::move(bytes));
  }
};

// Rewrites the text, or refuses it.
class ShoutStage : public pl::ErasedStage<pl::inline_text::InlineTextEnvelope> {
 public:
  std::string_view name() const override { return "shout"; }
  std::span<const std::string_view> dependencies() const override { return {}; }
  awaitable<pl::RunResult> run(pl::inline_text::InlineTextEnvelope& e, pl::PipelineState& state) const override {
    if (e.text == "refuse me") co_return std::unexpected(pl::Error(pl::Error::StageRejected{"shout", "no"}));
    for (auto& c : e.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    state.stages.push_back("shout");
    state.fields_modified += 1;
    co_return pl::RunResult{};
  }
};

struct SendFixture {
  dadur_testing::TempDir tmp;
  std::shared_ptr<CapturingTransport> first = std::make_shared<CapturingTransport>();
  std::shared_ptr<ScriptedTransport> second = std::make_shared<ScriptedTransport>("second");
  std::shared_ptr<Edge> edge;

  explicit SendFixture(config::EdgeConfig cfg = {}) {
    auto pipeline = std::make_shared<SpeakPipeline>();
    pipeline->add(std::make_unique<ShoutStage>());
    edge = Edge::builder()
               .directory(std::make_shared<EmptyDirectory>())
               .queue(std::make_shared<FakeQueue>())
               .signer(test::seeded_signer(tmp, "node-key", 0x33, 0x44))
               .transport(first)
               .transport(second)
               .speak_pipeline(pipeline)
               .config(cfg)
               .build()
               .value();
  }
};

TEST(EphemeralSendTest, SignedBytesVerifyInPythonAndTheSpeakPipelineChangesWhatIsSigned) {
  SendFixture f;
  EdgeError result = EdgeError::config("");
  run([&]() -> awaitable<void> { result = co_await f.edge->send_inline("peer-b", "hello there"); });
  EXPECT_TRUE(is_delivered(result));
  EXPECT_EQ(result.to_string(), "config error: ephemeral request-response correlation not wired (Phase 2)");
  EXPECT_EQ(f.second->sends, 0);
  auto script = test::python_prelude() + R"(
data = sys.stdin.buffer.read()
env = R.read_envelope(data)
ed_pub = R.raw_public(R.ed25519_key([0x33]*32)); pq_pub = R.raw_public(R.mldsa65_key([0x44]*32))
print(json.dumps({"ok": R.verify_envelope(env, ed_pub, pq_pub), "body": env["body"],
                  "signer": env["signing_key_id"], "dest": env["destination_key_id"]}))
)";
  const std::string input(f.first->last.begin(), f.first->last.end());
  auto out = dadur_base::json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, input)).value();
  EXPECT_EQ(out.find("ok")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(out.find("body")->as_string(), "{\"text\":\"HELLO THERE\"}");
  EXPECT_EQ(out.find("signer")->as_string(), "node-key");
  EXPECT_EQ(out.find("dest")->as_string(), "peer-b");

  // A refused text sends nothing and changes no counter.
  run([&]() -> awaitable<void> { result = co_await f.edge->send_inline("peer-b", "refuse me"); });
  EXPECT_EQ(result.to_string(), "persist error: speak_pipeline: stage rejected envelope: shout: no");
  EXPECT_EQ(f.first->sends, 1);
  EXPECT_EQ(f.edge->metrics()->snapshot().sent.at(messages::MessageType::InlineText), 1u);
}

TEST(EphemeralSendTest, OutcomesTextsMetricsAndReachability) {
  LogCapture logs;
  struct Case {
    std::string name;
    SendResult answer;
    std::string text;
    bool counted_sent;
    std::optional<std::string> failure_class;
  };
  const std::vector<Case> cases = {
      {"delivered", TransportSendOutcome::delivered(),
       "config error: ephemeral request-response correlation not wired (Phase 2)", true, std::nullopt},
      {"queued", TransportSendOutcome::queued(),
       "config error: store-and-forward queued send is not valid on the ephemeral request-response path (use "
       "send_durable)",
       true, std::nullopt},
      {"rejected", TransportSendOutcome::rejected("rate_limited", "HTTP 429"),
       "destination unreachable: reject rate_limited: HTTP 429", false, "rate_limited"},
      {"timeout", std::unexpected(TransportError::timeout(2s)), "transport error: transport timeout after 2s", false,
       "timeout"},
  };
  for (const auto& c : cases) {
    SendFixture f;
    f.first->answer = [&](const std::string&) { return c.answer; };
    f.second->answer = f.first->answer;
    EdgeError result = EdgeError::config("");
    const messages::InlineText body{"hi"};
    run([&]() -> awaitable<void> { result = co_await f.edge->send("peer-b", messages::MessageType::InlineText, body); });
    EXPECT_EQ(result.to_string(), c.text) << c.name;
    EXPECT_EQ(is_delivered(result), c.name == "delivered") << c.name;
    EXPECT_EQ(f.second->sends, 0) << c.name;
    auto m = f.edge->metrics()->snapshot();
    auto r = f.edge->reachability()->snapshot("peer-b").at("http");
    if (c.counted_sent) {
      EXPECT_EQ(m.sent.at(messages::MessageType::InlineText), 1u) << c.name;
      EXPECT_EQ(m.bytes_out.at("http"), f.first->last.size()) << c.name;
      EXPECT_EQ(r.successes, 1u) << c.name;
    } else {
      EXPECT_TRUE(m.sent.empty()) << c.name;
      EXPECT_EQ(m.send_failures.at({"http", *c.failure_class}), 1u) << c.name;
      EXPECT_EQ(r.successes, 0u) << c.name;
      EXPECT_EQ(r.last_error, c.failure_class) << c.name;
    }
  }
  auto errors = logs.with_message("transport send error");
  EXPECT_EQ(errors.size(), 1u);
  if (!errors.empty()) {
    EXPECT_EQ(errors[0].fields,
              "event=edge.send.transport_error transport_id=\"\\\"http\\\"\" error_class=timeout error=\"transport "
              "timeout after 2s\"");
    EXPECT_EQ(errors[0].span, "edge.send");
  }
  EXPECT_FALSE(is_delivered(EdgeError::persist("ephemeral request-response correlation not wired")));
}

TEST(EphemeralSendTest, OversizedEnvelopeFailsBeforeAnyTransport) {
  config::EdgeConfig cfg;
  cfg.max_body_bytes = 100;
  SendFixture f(cfg);
  EdgeError result = EdgeError::config("");
  run([&]() -> awaitable<void> { result = co_await f.edge->send_inline("peer-b", "hi"); });
  EXPECT_TRUE(result.to_string().starts_with("config error: envelope ")) << result.to_string();
  EXPECT_TRUE(result.to_string().ends_with(" bytes exceeds max_body_bytes 100")) << result.to_string();
  EXPECT_EQ(f.first->sends, 0);
  EXPECT_TRUE(f.edge->reachability()->snapshot_all().empty());

  // The limit itself passes: measure one envelope, then allow exactly that many bytes.
  SendFixture g;
  std::size_t size = 0;
  run([&]() -> awaitable<void> {
    auto bytes = co_await g.edge->build_signed_envelope("peer-b", messages::MessageType::InlineText, "{\"text\":\"HI\"}");
    size = bytes.value().size();
  });
  config::EdgeConfig exact;
  exact.max_body_bytes = size + 9;  // room for the sent_at fraction, which varies from 0 to 9 digits
  SendFixture h(exact);
  run([&]() -> awaitable<void> { result = co_await h.edge->send_inline("peer-b", "hi"); });
  EXPECT_TRUE(is_delivered(result)) << result.to_string();
  EXPECT_LE(h.first->last.size(), size + 9);
}

}  // namespace
}  // namespace dadur_edge
