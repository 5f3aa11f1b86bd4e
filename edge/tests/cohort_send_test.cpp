// The recipient check of point-to-point sends: the scope a sender asks for against the scope the
// operator recorded for the peer in a real SQLite directory, in each enforcement mode.
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "edge/content_messages.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using cohort_scope::CohortScope;
using config::CohortScopeEnforcement;
namespace json = dadur_base::json;

class CountingTransport : public ScriptedTransport {
 public:
  CountingTransport() : ScriptedTransport("http") {}
  std::vector<std::uint8_t> last;
  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      std::vector<std::uint8_t> bytes) override {
    last = bytes;
    co_return co_await ScriptedTransport::send(std::move(destination), std::move(bytes));
  }
};

struct Directory {
  dadur_testing::TempDir tmp;
  std::string path = (tmp / "dir.db").string();
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend;
  std::shared_ptr<dadur_persist::store::sqlite::SqliteFederationDirectory> directory;

  explicit Directory(bool broken = false) {
    backend = dadur_persist::store::SqliteBackend::open(path).value();
    EXPECT_TRUE(backend->run_migrations());
    if (broken) {
      auto r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", path, "DROP TABLE federation_peer_metadata"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    directory = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(backend);
  }
  void peer(const std::string& key_id, std::optional<std::string> blob) {
    ASSERT_TRUE(directory->add_peer_record(key_id, "AAAA", "node", std::nullopt)) << key_id;
    if (blob) {
      ASSERT_TRUE(directory->update_peer_policy(key_id, json::parse(*blob).value())) << key_id;
    }
  }
};

std::shared_ptr<Edge> edge_over(std::shared_ptr<dadur_persist::federation::FederationDirectory> directory,
                                CohortScopeEnforcement mode, std::shared_ptr<Transport> transport) {
  config::EdgeConfig cfg;
  cfg.cohort_enforcement = mode;
  auto builder = Edge::builder()
                     .directory(std::make_shared<EmptyDirectory>())
                     .queue(std::make_shared<FakeQueue>())
                     .signer(test_signer("node-key"))
                     .transport(std::move(transport))
                     .config(cfg);
  if (directory) builder = std::move(builder).federation_directory(std::move(directory));
  return std::move(builder).build().value();
}

std::size_t count_event(const LogCapture& logs, std::string_view event) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) {
    n += r.fields.find("event=" + std::string(event)) != std::string::npos ? 1 : 0;
  }
  return n;
}

constexpr CohortScopeEnforcement MODES[] = {CohortScopeEnforcement::Strict, CohortScopeEnforcement::WarnOnly,
                                            CohortScopeEnforcement::Off};

TEST(CohortSendTest, RequestedScopeAgainstRecordedPolicyInEachMode) {
  Directory db;
  db.peer("p-family", R"({"cohort_scope":{"kind":"family"}})");
  db.peer("p-cohort-a", R"({"cohort_scope":{"cohort_id":"a","kind":"cohort"},"other":1})");
  db.peer("p-cohort-A", R"({"cohort_scope":{"kind":"cohort","cohort_id":"A"}})");
  db.peer("p-cohort-a-space", R"({"cohort_scope":{"kind":"cohort","cohort_id":"a "}})");
  db.peer("p-public", R"({"cohort_scope":{"kind":"public"}})");
  db.peer("p-noblob", std::nullopt);
  db.peer("p-nomember", R"({"x":1})");
  db.peer("p-array", R"([{"cohort_scope":{"kind":"family"}}])");
  db.peer("p-tribe", R"({"cohort_scope":{"kind":"tribe"}})");

  const CohortScope family = cohort_scope::Family{};
  const CohortScope cohort_a = cohort_scope::Cohort{"a"};
  struct Case {
    const char* name;
    std::optional<CohortScope> requested;
    std::string recipient;
    bool matches;
    bool malformed_warning = false;
  };
  const Case cases[] = {
      {"no scope, unknown peer", std::nullopt, "p-unknown", true},
      {"public, unknown peer", CohortScope{cohort_scope::Public{}}, "p-unknown", true},
      {"self to own key", CohortScope{cohort_scope::SelfOnly{}}, "node-key", true},
      {"self to a peer", CohortScope{cohort_scope::SelfOnly{}}, "p-family", false},
      {"family to family", family, "p-family", true},
      {"family to cohort", family, "p-cohort-a", false},
      {"cohort a to a", cohort_a, "p-cohort-a", true},
      {"cohort a to A", cohort_a, "p-cohort-A", false},
      {"cohort a to 'a '", cohort_a, "p-cohort-a-space", false},
      {"family to recorded public", family, "p-public", false},
      {"family to no row", family, "p-unknown", false},
      {"family to no blob", family, "p-noblob", false},
      {"family to blob without member", family, "p-nomember", false},
      {"family to blob not an object", family, "p-array", false},
      {"family to unknown kind", family, "p-tribe", false, true},
  };
  for (auto mode : MODES) {
    auto transport = std::make_shared<CountingTransport>();
    auto edge = edge_over(db.directory, mode, transport);
    for (const auto& c : cases) {
      const std::string label = std::string(c.name) + " / " + std::string(config::to_string(mode));
      LogCapture logs;
      std::expected<void, EdgeError> checked;
      run([&]() -> awaitable<void> { checked = co_await edge->enforce_point_to_point_scope(c.recipient, c.requested); });
      const bool refused = !c.matches && mode == CohortScopeEnforcement::Strict;
      EXPECT_EQ(!checked, refused) << label;
      if (!checked) {
        EXPECT_EQ(checked.error(), EdgeError::cohort_scope_recipient_refused(*c.requested, c.recipient)) << label;
      }
      const std::size_t warn_only = !c.matches && mode == CohortScopeEnforcement::WarnOnly ? 1 : 0;
      EXPECT_EQ(count_event(logs, "edge.cohort_scope.warn_only"), warn_only) << label;
      EXPECT_EQ(count_event(logs, "edge.cohort_scope.malformed_policy_blob"), c.malformed_warning ? 1u : 0u) << label;
      EXPECT_EQ(count_event(logs, "edge.cohort_scope.persist_lookup_failed"), 0u) << label;
      if (warn_only) {
        auto w = logs.with_message("cohort_scope recipient refusal bypassed (WarnOnly mode); DADUREdge#48-A");
        ASSERT_EQ(w.size(), 1u) << label;
        EXPECT_EQ(w[0].level, dadur_base::log::Level::Warn);
        EXPECT_EQ(w[0].target, "dadur_edge::edge");
        EXPECT_NE(w[0].fields.find("enforcement=warn_only"), std::string::npos) << w[0].fields;
        EXPECT_NE(w[0].fields.find("recipient_key_id=" + c.recipient), std::string::npos) << w[0].fields;
        EXPECT_NE(w[0].fields.find("cohort_scope=" + std::string(c.requested->index() == 3 ? "\"Cohort {" : cohort_scope::debug_string(*c.requested))),
                  std::string::npos) << w[0].fields;
      }
      if (c.malformed_warning) {
        auto w = logs.with_message("policy_blob.cohort_scope failed to deserialize; treating peer as Public");
        ASSERT_EQ(w.size(), 1u) << label;
        EXPECT_NE(w[0].fields.find("key_id=p-tribe"), std::string::npos) << w[0].fields;
        EXPECT_NE(w[0].fields.find("cohort_value="), std::string::npos) << w[0].fields;
        EXPECT_NE(w[0].fields.find("tribe"), std::string::npos) << w[0].fields;
        EXPECT_NE(w[0].fields.find("unknown variant"), std::string::npos) << w[0].fields;
      }
    }
  }
  // The refusal text names the scope by its debug form and the recipient by its key id.
  EXPECT_EQ(EdgeError::cohort_scope_recipient_refused(cohort_a, "p-x").to_string(),
            "cohort_scope Cohort { cohort_id: \"a\" } refused: recipient p-x is not authorized for this scope "
            "(DADUREdge#48-A)");
}

TEST(CohortSendTest, FailingOrMissingDirectory) {
  Directory broken(true);
  for (auto mode : MODES) {
    LogCapture logs;
    auto edge = edge_over(broken.directory, mode, std::make_shared<CountingTransport>());
    std::expected<void, EdgeError> checked;
    const std::optional<CohortScope> family = CohortScope{cohort_scope::Family{}};
    run([&]() -> awaitable<void> { checked = co_await edge->enforce_point_to_point_scope("p", family); });
    const auto label = std::string(config::to_string(mode));
    EXPECT_EQ(!checked, mode == CohortScopeEnforcement::Strict) << label;
    auto failed = logs.with_message("peer_metadata_for failed; treating peer as Public");
    ASSERT_EQ(failed.size(), 1u) << label;
    EXPECT_NE(failed[0].fields.find("event=edge.cohort_scope.persist_lookup_failed key_id=p error="), std::string::npos)
        << failed[0].fields;
    EXPECT_NE(failed[0].fields.find("federation_peer_metadata"), std::string::npos) << failed[0].fields;
    EXPECT_EQ(count_event(logs, "edge.cohort_scope.warn_only"), mode == CohortScopeEnforcement::WarnOnly ? 1u : 0u)
        << label;
  }
  // No directory at all: every recorded scope reads Public, quietly.
  LogCapture logs;
  auto edge = edge_over(nullptr, CohortScopeEnforcement::Strict, std::make_shared<CountingTransport>());
  std::expected<void, EdgeError> family, cohort, open;
  CohortScope recorded = cohort_scope::Family{};
  const std::optional<CohortScope> want_family = CohortScope{cohort_scope::Family{}};
  const std::optional<CohortScope> want_cohort = CohortScope{cohort_scope::Cohort{"c"}};
  const std::optional<CohortScope> want_public = CohortScope{cohort_scope::Public{}};
  run([&]() -> awaitable<void> {
    family = co_await edge->enforce_point_to_point_scope("p", want_family);
    cohort = co_await edge->enforce_point_to_point_scope("p", want_cohort);
    open = co_await edge->enforce_point_to_point_scope("p", want_public);
    recorded = co_await edge->peer_cohort_scope_from_persist("p");
  });
  EXPECT_FALSE(family);
  EXPECT_FALSE(cohort);
  EXPECT_TRUE(open);
  EXPECT_EQ(recorded, CohortScope{cohort_scope::Public{}});
  EXPECT_TRUE(logs.records().empty());
}

// A refused send builds nothing and touches no transport or counter; an allowed one carries the
// scope inside the signed envelope.
TEST(CohortSendTest, SendsCarryTheScopeUnderTheSignature) {
  DADUR_REQUIRE_PYCA();
  Directory db;
  db.peer("p-family", R"({"cohort_scope":{"kind":"family"}})");
  dadur_testing::TempDir tmp;
  auto transport = std::make_shared<CountingTransport>();
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(std::make_shared<FakeQueue>())
                  .signer(test::seeded_signer(tmp, "node-key", 0x33, 0x44))
                  .federation_directory(db.directory)
                  .transport(transport)
                  .build()
                  .value();
  const messages::InlineText body{"hi"};
  EdgeError refused = EdgeError::config("");
  EdgeError sent = EdgeError::config("");
  const std::optional<CohortScope> family = CohortScope{cohort_scope::Family{}};
  run([&]() -> awaitable<void> {
    refused = co_await edge->send_with_cohort_scope("p-other", messages::MessageType::InlineText, body, family);
    sent = co_await edge->send_with_cohort_scope("p-family", messages::MessageType::InlineText, body, family);
  });
  EXPECT_EQ(refused.kind(), EdgeError::Kind::CohortScopeRecipientRefused);
  EXPECT_TRUE(is_delivered(sent)) << sent.to_string();
  EXPECT_EQ(transport->sends, 1);
  EXPECT_EQ(edge->reachability()->snapshot("p-other").size(), 0u);

  auto script = test::python_prelude() + R"(
env = R.read_envelope(sys.stdin.buffer.read())
ed_pub = R.raw_public(R.ed25519_key([0x33]*32)); pq_pub = R.raw_public(R.mldsa65_key([0x44]*32))
ok = R.verify_envelope(env, ed_pub, pq_pub)
env["cohort_scope"] = {"kind": "public"}
print(json.dumps({"ok": ok, "tampered_ok": R.verify_envelope(env, ed_pub, pq_pub)}))
)";
  const std::string input(transport->last.begin(), transport->last.end());
  EXPECT_NE(input.find("\"cohort_scope\":{\"kind\":\"family\"}"), std::string::npos) << input;
  auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, input)).value();
  EXPECT_EQ(out.find("ok")->as_bool(), std::optional<bool>(true));
  EXPECT_EQ(out.find("tampered_ok")->as_bool(), std::optional<bool>(false));
}

}  // namespace
}  // namespace dadur_edge
