// Dispatch of the envelopes that carry content: the roriri-carrier gate of announcements with
// holder signatures made in Python, the content and chunk answers that complete pending
// fetches, the chunk responder's replies on the queue, and the multimedia step of contributions.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "base/src/json/record.hpp"
#include "edge/tests/inbound_support.hpp"
#include "edge/tests/roriri_gate_support.hpp"

namespace dadur_edge {
namespace {

using namespace inbound_testing;
using messages::MessageType;
namespace json = dadur_base::json;

class InboundContentTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
    DADUR_REQUIRE_PYCA();
  }
};

std::string digest_json(const messages::Sha256& d) { return json::to_text(json::to_value(d)); }

messages::Sha256 sha_of(std::string_view text) { return dadur_crypto::sha256(dadur_base::as_bytes(text)); }

std::string upper_hex(const messages::Sha256& d) {
  std::string out = test::hex(d);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The queue ids of the rows queued so far.
std::set<std::string> queue_ids(EdgeHarness& h) {
  std::set<std::string> out;
  for (const auto& r : h.rows()) out.insert(r.queue_id);
  return out;
}

// The rows queued since `known` was taken.
std::vector<outbound::OutboundRow> rows_after(EdgeHarness& h, const std::set<std::string>& known) {
  std::vector<outbound::OutboundRow> out;
  for (auto& r : h.rows()) {
    if (!known.contains(r.queue_id)) out.push_back(std::move(r));
  }
  return out;
}

// Every set of holder signatures of the gate's table, carried by an announcement that "alice"
// sends: the refused ones are answered with a refusal attestation (and a PathLost event) and go
// no further; the accepted ones are answered with a delivery attestation and reach the typed
// handler stage. Announcements that are not roriri carriers, or do not read, are not gated.
TEST_P(InboundContentTest, RoririCarrierGateThroughDispatch) {
  Store store(GetParam());
  EdgeHarness h(store);
  const auto sigs = roriri_testing::sign_in_python();
  roriri_testing::register_signers(sigs, [&](const std::string& k, const std::string& pub, const std::string& type) {
    store.add_key(k, pub, std::nullopt, type);
  });
  const auto cases = roriri_testing::refusal_cases(sigs);
  json::Array specs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto body = json::parse(roriri_testing::ANNOUNCEMENT).value();
    json::Array entries;
    for (const auto& s : cases[i].sigs) {
      entries.push_back(json::Object{{"key_id", s.key_id}, {"signature_ed25519_base64", s.signature_ed25519_base64}});
    }
    body.as_object()->set("roriri_signatures", std::move(entries));
    specs.push_back(spec(("case" + std::to_string(i)).c_str(), "alice", "FederationAnnouncement", json::to_text(body)));
  }
  auto urgent = json::parse(roriri_testing::ANNOUNCEMENT).value();
  urgent.as_object()->set("priority", "urgent");
  specs.push_back(spec("urgent", "alice", "FederationAnnouncement", json::to_text(urgent)));
  specs.push_back(spec("unread", "alice", "FederationAnnouncement", "{\"priority\":\"roriri_carrier\"}"));
  auto s = python_sign(specs);
  register_all(store, s);
  auto lost = h.edge->events()->subscribe_path();

  struct Expect {
    std::string name;
    std::optional<messages::RefusalReason> refusal;
  };
  std::vector<Expect> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) expected.push_back({"case" + std::to_string(i), cases[i].expected});
  expected.push_back({"urgent", std::nullopt});
  expected.push_back({"unread", std::nullopt});

  for (const auto& e : expected) {
    core_testing::LogCapture logs;
    const auto before = queue_ids(h);
    h.dispatch(s.frames.at(e.name));
    auto added = rows_after(h, before);
    ASSERT_EQ(added.size(), 1u) << e.name;
    const auto& row = added[0];
    EXPECT_EQ(row.destination_key_id, "alice") << e.name;
    auto reply = messages::envelope_from_bytes(row.envelope_bytes).value();
    const bool reached_handlers = logs.count_exact("no handler registered; dropping") == 1;
    if (e.refusal) {
      EXPECT_EQ(row.message_type, "DeliveryRefusalAttestation") << e.name;
      auto body = json::from_text<messages::DeliveryRefusalAttestation>(reply.body.text).value();
      EXPECT_EQ(body.refusal_reason, *e.refusal) << e.name;
      EXPECT_EQ(body.announcement_id, messages::derive_announcement_id_from_body_hash(s.body_sha256(e.name)));
      auto warned = logs.with_message("RoririCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate (DADUREdge#19)");
      ASSERT_EQ(warned.size(), 1u) << e.name;
      EXPECT_NE(warned[0].fields.find(messages::derive_announcement_id_from_body_hash(s.body_sha256(e.name))),
                std::string::npos);
      auto event = lost.try_recv();
      ASSERT_TRUE(event) << e.name;
      EXPECT_EQ(event->kind, events::NetworkEventKind::PathLost);
      EXPECT_EQ(event->message, "RoririCarrier refused at wire-layer gate");
      EXPECT_EQ(event->peer_key_id, std::optional<std::string>("alice"));
      EXPECT_FALSE(reached_handlers) << e.name;
    } else {
      EXPECT_EQ(row.message_type, "DeliveryAttestation") << e.name;
      EXPECT_TRUE(reached_handlers) << e.name;
      EXPECT_FALSE(lost.try_recv()) << e.name;
    }
    EXPECT_EQ(logs.count_exact("FederationAnnouncement body parse failed at RoririCarrier gate; downstream paths handle"), 0u);
  }
}

struct Chunks : replies::BlobChunkSource {
  std::size_t ceiling = 0;
  replies::ChunkLookup lookup(const messages::Sha256&, const messages::Sha256& chunk) const override {
    switch (chunk[0]) {
      case 1: return {replies::ChunkLookup::Kind::Found, dadur_base::Bytes(ceiling, 7), {}};
      case 2: return {replies::ChunkLookup::Kind::Found, dadur_base::Bytes(ceiling + 1, 7), {}};
      case 3: return {replies::ChunkLookup::Kind::Refused, {}, messages::MissReason::PolicyDenied};
      default: return {replies::ChunkLookup::Kind::NotHeld, {}, {}};
    }
  }
};

// Answers complete only the fetch they belong to, from the peer it went to; a ContentBody that
// fails the gate and a BlobChunkBody over the ceiling end their dispatch and leave the fetch
// open; the responder answers chunk requests by what the source holds.
TEST_P(InboundContentTest, ContentAndChunkAnswers) {
  Store store(GetParam());
  const std::string chunk_body = "{\"blob_sha256\":" + digest_json(messages::Sha256{5}) +
                                 ",\"chunk_sha256\":" + digest_json(messages::Sha256{6}) + ",\"bytes\":[1,2,3]}";
  config::EdgeConfig cfg;
  cfg.max_content_body_bytes = chunk_body.size();
  auto chunks = std::make_shared<Chunks>();
  chunks->ceiling = chunk_body.size();
  EdgeHarness h(store, cfg, {}, true, nullptr, chunks);

  const std::string content = "hello";
  const auto d = sha_of(content), ext = sha_of("external"), gone = sha_of("gone");
  auto content_body = [&](std::string_view bytes_json) {
    return "{\"sha256\":" + digest_json(d) + ",\"bytes\":" + std::string(bytes_json) + "}";
  };
  auto fetch_of = [&](std::uint8_t chunk) {
    return "{\"blob_sha256\":" + digest_json(messages::Sha256{5}) + ",\"chunk_sha256\":" +
           digest_json(messages::Sha256{chunk}) + "}";
  };
  auto s = python_sign(json::Array{
      spec("bad_body", "b", "ContentBody", content_body("[104,101,108,108,111,33]")),
      spec("other_peer", "c", "ContentBody", content_body("[104,101,108,108,111]")),
      spec("good_body", "b", "ContentBody", content_body("[104,101,108,108,111]")),
      spec("again", "b", "ContentBody", content_body("[104,101,108,108,111]")),
      spec("external", "b", "ContentBody",
           "{\"kind\":\"external\",\"external_uri\":\"https://cdn.example/x\",\"external_sha256_hex\":\"" +
               upper_hex(ext) + "\"}"),
      spec("miss", "b", "ContentMiss", "{\"sha256\":" + digest_json(gone) + ",\"reason\":\"disk_pressure\"}"),
      spec("chunk_over", "b", "BlobChunkBody", "{ " + chunk_body.substr(1)),
      spec("chunk_exact", "b", "BlobChunkBody", chunk_body),
      spec("fetch_held", "c", "BlobChunkFetch", fetch_of(1)),
      spec("fetch_too_big", "c", "BlobChunkFetch", fetch_of(2)),
      spec("fetch_refused", "c", "BlobChunkFetch", fetch_of(3)),
      spec("fetch_not_held", "c", "BlobChunkFetch", fetch_of(4)),
      spec("content_fetch", "c", "ContentFetch", "{\"sha256\":" + digest_json(d) + "}"),
  });
  register_all(store, s);

  auto state = h.edge->inbound_state();
  std::map<std::string, messages::ContentResult> content_results;
  for (const auto& [key, name] : std::vector<std::pair<messages::Sha256, std::string>>{{d, "d"}, {ext, "ext"}, {gone, "gone"}}) {
    const std::string label = name;
    state->content_fetches().insert(key, "b", [&, label](messages::ContentResult r) { content_results[label] = std::move(r); });
  }
  std::optional<messages::ChunkResult> chunk_result;
  state->chunk_fetches().insert(replies::chunk_key(messages::Sha256{5}, messages::Sha256{6}), "b",
                                [&](messages::ChunkResult r) { chunk_result = std::move(r); });

  const auto rows_before = queue_ids(h);
  {
    core_testing::LogCapture logs;
    h.dispatch(s.frames.at("bad_body"));
    auto rejected = logs.with_message("ContentBody rejected at dispatch gate (AV-13 / integrity)");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].fields.find("content integrity check failed: claimed_sha256=" + test::hex(d) +
                                      " but sha256(bytes)=" + test::hex(sha_of("hello!"))),
              std::string::npos)
        << rejected[0].fields;
    EXPECT_EQ(logs.count_exact("no handler registered; dropping"), 0u);  // the dispatch ended at the gate
  }
  EXPECT_FALSE(content_results.contains("d"));
  {
    core_testing::LogCapture logs;
    h.dispatch(s.frames.at("other_peer"));  // passes the gate; C was not asked
    EXPECT_EQ(logs.count_exact("no handler registered; dropping"), 1u);
  }
  EXPECT_FALSE(content_results.contains("d"));
  h.dispatch(s.frames.at("good_body"));
  ASSERT_TRUE(content_results.contains("d"));
  EXPECT_EQ(std::get<messages::ContentResult::Bytes>(content_results["d"].outcome).bytes, dadur_base::to_bytes(content));
  h.dispatch(s.frames.at("again"));
  h.dispatch(s.frames.at("external"));
  ASSERT_TRUE(content_results.contains("ext"));
  const auto& external = std::get<messages::ContentResult::External>(content_results["ext"].outcome);
  EXPECT_EQ(external.external_uri, "https://cdn.example/x");
  EXPECT_EQ(external.external_sha256_hex, upper_hex(ext));
  h.dispatch(s.frames.at("miss"));
  ASSERT_TRUE(content_results.contains("gone"));
  EXPECT_EQ(std::get<messages::ContentResult::Miss>(content_results["gone"].outcome).reason, "DiskPressure");
  EXPECT_EQ(state->content_fetches().size(), 0u);

  {
    core_testing::LogCapture logs;
    h.dispatch(s.frames.at("chunk_over"));
    auto rejected = logs.with_message("BlobChunkBody rejected at dispatch gate (AV-13 size cap)");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].fields.find("body_bytes=" + std::to_string(chunk_body.size() + 1)), std::string::npos);
  }
  EXPECT_FALSE(chunk_result);
  h.dispatch(s.frames.at("chunk_exact"));
  ASSERT_TRUE(chunk_result);
  EXPECT_EQ(std::get<messages::ChunkResult::Bytes>(chunk_result->outcome).bytes, (dadur_base::Bytes{1, 2, 3}));
  EXPECT_EQ(state->chunk_fetches().size(), 0u);

  // Only the ContentMiss has been answered so far (its Withdraws).
  auto replies_so_far = rows_after(h, rows_before);
  ASSERT_EQ(replies_so_far.size(), 1u);
  EXPECT_EQ(replies_so_far[0].message_type, "Withdraws");

  {
    core_testing::LogCapture logs;
    for (const char* name : {"fetch_held", "fetch_too_big", "fetch_refused", "fetch_not_held", "content_fetch"}) {
      h.dispatch(s.frames.at(name));
    }
    auto over = logs.with_message("BlobChunkFetch responder: chunk exceeds AV-13 ceiling, replying NotHeld");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_NE(over[0].fields.find("chunk_size=" + std::to_string(chunk_body.size() + 1)), std::string::npos);
  }
  auto chunk_replies = rows_after(h, rows_before);
  std::erase_if(chunk_replies, [](const outbound::OutboundRow& r) { return r.message_type == "Withdraws"; });
  ASSERT_EQ(chunk_replies.size(), 4u);  // the ContentFetch is not answered
  struct Want {
    const char* request;
    const char* type;
    std::optional<messages::MissReason> reason;
  };
  const Want wants[] = {{"fetch_held", "BlobChunkBody", std::nullopt},
                        {"fetch_too_big", "BlobChunkMiss", messages::MissReason::NotHeld},
                        {"fetch_refused", "BlobChunkMiss", messages::MissReason::PolicyDenied},
                        {"fetch_not_held", "BlobChunkMiss", messages::MissReason::NotHeld}};
  for (const auto& want : wants) {
    const auto asked = s.body_sha256(want.request);
    auto it = std::find_if(chunk_replies.begin(), chunk_replies.end(), [&](const outbound::OutboundRow& r) {
      auto env = messages::envelope_from_bytes(r.envelope_bytes).value();
      return env.in_reply_to == std::optional<messages::Digest>(asked);
    });
    ASSERT_NE(it, chunk_replies.end()) << want.request;
    EXPECT_EQ(it->message_type, want.type) << want.request;
    EXPECT_EQ(it->destination_key_id, "c");
    EXPECT_EQ(it->max_attempts, 1);
    EXPECT_EQ(it->ttl_seconds, 60);
    EXPECT_FALSE(it->requires_ack);
    auto env = messages::envelope_from_bytes(it->envelope_bytes).value();
    if (want.reason) {
      auto miss = messages::blob_chunk_miss_from_text(env.body.text).value();
      EXPECT_EQ(miss.reason, *want.reason) << want.request;
      EXPECT_EQ(miss.blob_sha256, messages::Sha256{5});
    } else {
      auto body = messages::blob_chunk_body_from_text(env.body.text).value();
      EXPECT_EQ(body.bytes.size(), chunk_body.size());  // exactly the ceiling is served
      EXPECT_EQ(body.chunk_sha256, messages::Sha256{1});
    }
  }
}

// An edge without a chunk source answers no chunk request.
TEST(InboundChunkResponderTest, NoSourceAnswersNothing) {
  DADUR_REQUIRE_PYCA();
  Store store(Dialect::Sqlite);
  EdgeHarness h(store);
  auto s = python_sign(json::Array{spec("fetch", "c", "BlobChunkFetch",
                                        "{\"blob_sha256\":" + digest_json(messages::Sha256{5}) +
                                            ",\"chunk_sha256\":" + digest_json(messages::Sha256{1}) + "}")});
  register_all(store, s);
  dadur_base::log::set_filter("info,dadur_edge=debug");
  core_testing::LogCapture logs;
  h.dispatch(s.frames.at("fetch"));
  dadur_base::log::set_filter("info");
  auto dropped = logs.with_message("BlobChunkFetch received but no BlobChunkSource wired; dropping (DADUREdge#55)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].fields.find("signing_key_id=c"), std::string::npos) << dropped[0].fields;
  EXPECT_TRUE(h.rows().empty());
}

// The multimedia step marks takedown fast paths and key grants, logs the rest, fires the
// prefetch hook only on a server edge with the switch on, and lets every contribution through.
TEST(InboundMultimediaTest, TakedownKeyGrantAndPrefetch) {
  DADUR_REQUIRE_PYCA();
  struct Case {
    const char* name;
    std::string body;
    bool server;
    bool with_base;
    std::vector<std::string> messages;  // INFO/DEBUG messages expected, in any order
    std::optional<std::string> event;   // resource event message
    std::optional<std::string> mark;    // multimedia_dispatch span value
  };
  const std::string fast = "takedown_notice fast-path triggered (DADUREdge#52)";
  const std::string standard = "takedown_notice standard-dispatch (non-fast-path legal_basis)";
  const std::string grant = "key_grant addressed-delivery (point-to-point; not gossiped)";
  const std::string hook = "L1-as-CDN-edge prefetch hook fired (stub at v0.20.1)";
  const std::string stub = "L1-as-CDN-edge prefetch stub fired (full impl deferred post-v1.0); DADUREdge#52";
  const std::string skipped = "L1-CDN-edge enabled but external_uri/sha/base missing on this Contribution";
  const std::string external =
      R"("blob_body_kind":"external","external_uri":"https://cdn.example/a","content_sha256_hex":"ab12")";
  const std::vector<Case> cases = {
      {"ncmec", R"({"subject_kind":"takedown_notice","legal_basis":"ncmec"})", false, false, {fast}, "ncmec", "takedown_fast_path"},
      {"upper", R"({"subject_kind":"takedown_notice","legal_basis":"NCMEC"})", false, false, {standard}, {}, {}},
      {"no_basis", R"({"subject_kind":"takedown_notice"})", false, false, {standard}, {}, {}},
      {"tvec_not_takedown", R"({"subject_kind":"essay","legal_basis":"tvec"})", false, false, {}, {}, {}},
      {"grant", R"({"subject_kind":"key_grant"})", false, false, {grant}, {}, "key_grant"},
      {"unreadable", R"({"subject_kind":"takedown_notice","legal_basis":7})", false, false, {}, {}, {}},
      {"proxy_external", "{" + external + "}", false, true, {}, {}, {}},
      {"server_no_base", "{" + external + "}", true, false, {skipped}, {}, {}},
      {"server_hook", "{" + external + "}", true, true, {hook, stub}, {}, {}},
      {"fast_and_hook", R"({"subject_kind":"takedown_notice","legal_basis":"gifct_cip",)" + external + "}", true, true,
       {fast, hook, stub}, "gifct_cip", "takedown_fast_path"},
  };
  json::Array specs;
  for (const auto& c : cases) specs.push_back(spec(c.name, "alice", "ContributionSubmit", c.body));
  auto s = python_sign(specs);
  const std::vector<std::string> all = {fast, standard, grant, hook, stub, skipped};

  for (const auto& c : cases) {
    Store store(Dialect::Sqlite);
    register_all(store, s);
    config::EdgeConfig cfg;
    cfg.agent_mode = c.server ? config::AgentMode::Server : config::AgentMode::Proxy;
    cfg.l1_cdn_edge_enabled = true;
    if (c.with_base) cfg.l1_cdn_edge_external_uri_base = "https://operator.example/";
    EdgeHarness h(store, cfg);
    auto resources = h.edge->events()->subscribe_resource();
    dadur_base::log::set_filter("info,dadur_edge=debug");
    core_testing::LogCapture logs;
    h.dispatch(s.frames.at(c.name));
    dadur_base::log::set_filter("info");
    for (const auto& m : all) {
      const bool want = std::find(c.messages.begin(), c.messages.end(), m) != c.messages.end();
      EXPECT_EQ(logs.count_exact(m), want ? 1u : 0u) << c.name << ": " << m;
    }
    auto event = resources.try_recv();
    EXPECT_EQ(event.has_value(), c.event.has_value()) << c.name;
    if (event && c.event) {
      EXPECT_EQ(event->message, *c.event);
      EXPECT_EQ(event->resource_kind, std::optional<std::string>("takedown_fast_path"));
    }
    // Every contribution reaches the typed handler stage; the span carries the step's mark.
    auto last = logs.with_message("no handler registered; dropping");
    ASSERT_EQ(last.size(), 1u) << c.name;
    const bool marked = last[0].span_fields.find("multimedia_dispatch=") != std::string::npos;
    EXPECT_EQ(marked, c.mark.has_value()) << c.name << ": " << last[0].span_fields;
    if (c.mark) {
      EXPECT_NE(last[0].span_fields.find("multimedia_dispatch=" + *c.mark), std::string::npos) << last[0].span_fields;
    }
    if (std::string(c.name) == "grant") {
      auto g = logs.with_message(grant);
      ASSERT_EQ(g.size(), 1u);
      EXPECT_NE(g[0].fields.find("recipient_key_id=\"\""), std::string::npos) << g[0].fields;
    }
    if (std::string(c.name) == "no_basis") {
      auto d = logs.with_message(standard);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_NE(d[0].fields.find("legal_basis=\"\""), std::string::npos) << d[0].fields;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, InboundContentTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge
