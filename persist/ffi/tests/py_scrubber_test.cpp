// The ingest scrubber over a Python callable, run in an embedded interpreter: what reaches the
// callable, what comes back, every refusal, and a batch scrubbed by Python on its way into
// the store.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "persist/ffi/py_scrubber.hpp"
#include "persist/ffi/tests/interpreter.hpp"
#include "persist/ingest/async.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace py = pybind11;
using namespace dadur_persist;
using ffi::PyCallableScrubber;

// Two traces of two components each; `level` is the batch's trace level.
std::string batch_json(const std::string& level = "detailed") {
  std::string traces;
  for (int n = 0; n < 2; ++n) {
    traces += fmt::format(
        R"({}{{"event_type": "complete_trace", "trace_level": "{}", "trace": {{"trace_id": "trace-{}", "thought_id": "th-{}",
        "agent_id_hash": "agent", "started_at": "2025-03-01T10:00:00Z", "completed_at": "2025-03-01T10:00:01Z",
        "trace_level": "{}", "trace_schema_version": "2.7.0", "signature": "c2ln", "signature_key_id": "agent-key",
        "cohort_scope": "federation", "components": [
          {{"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2025-03-01T10:00:00Z",
           "data": {{"note": "mail jane@example.com", "n": 1.5}}}},
          {{"component_type": "action", "event_type": "ACTION_RESULT", "timestamp": "2025-03-01T10:00:01Z",
           "data": {{"note": "caf\u00e9 ok", "tokens_total": 7}}}}]}}}})",
        n ? ", " : "", level, n, n, level);
  }
  return fmt::format(
      R"({{"events": [{}], "batch_timestamp": "2025-03-01T10:01:00Z", "consent_timestamp": "2025-03-01T09:00:00Z",
      "trace_level": "{}", "trace_schema_version": "2.7.0", "correlation_metadata": {{"user_location": "Ljubljana"}}}})",
      traces, level);
}

schema::BatchEnvelope parse(const std::string& json) {
  auto b = schema::BatchEnvelope::from_json(json);
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return std::move(*b);
}

// A scrubber made from Python source defining `scrub(batch)`.
std::unique_ptr<PyCallableScrubber> scrubber(const std::string& source) {
  py::dict scope;
  py::exec(source, scope);
  return std::make_unique<PyCallableScrubber>(scope["scrub"].ptr());
}

// Replaces every component's "note" with a token; counts the changes.
const char* const REDACT = R"(
def scrub(batch):
    n = 0
    for event in batch["events"]:
        for c in event["trace"]["components"]:
            c["data"]["note"] = "[REDACTED]"
            n += 1
    batch["correlation_metadata"]["user_location"] = None
    return batch, n
)";

TEST(PyCallableScrubber, ReplacesTheBatchWithWhatTheCallableReturns) {
  auto batch = parse(batch_json());
  auto s = scrubber(REDACT);
  auto count = s->scrub_batch(batch);
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(*count, 4u);
  for (const auto& event : batch.events) {
    for (const auto& c : std::get<schema::CompleteTraceEvent>(event).trace.components) {
      EXPECT_EQ(c.data.find("note")->as_string(), "[REDACTED]");
    }
  }
  EXPECT_FALSE(batch.correlation_metadata->user_location.has_value());
}

TEST(PyCallableScrubber, LeavesAGenericBatchToItselfWithoutCallingPython) {
  auto batch = parse(batch_json("generic"));
  const auto before = batch;
  auto s = scrubber("def scrub(batch):\n    raise AssertionError('called')\n");
  EXPECT_EQ(s->scrub_batch(batch), 0u);
  EXPECT_EQ(batch, before);
}

TEST(PyCallableScrubber, RefusesWhatItCannotUseAndLeavesTheBatchAsItWas) {
  struct Case {
    std::string body;  // the body of scrub(batch)
    std::string error;
  };
  const std::string trace = R"(batch["events"][0]["trace"])";
  const Case cases[] = {
      {"raise ValueError('boom')", "scrubber raised: scrubber call: ValueError: boom"},
      {"class Odd(Exception):\n        def __str__(self): raise RuntimeError()\n    raise Odd()",
       "scrubber raised: scrubber call: scrub.<locals>.Odd: <exception str() failed>"},
      {"return [batch, 1]", "scrubber raised: scrubber return shape: TypeError: expected a tuple (batch, count), got list"},
      {"return batch, 1, 2", "scrubber raised: scrubber return shape: ValueError: expected 2 items, got 3"},
      {"return batch, -1", "scrubber raised: scrubber return shape: OverflowError: can't convert negative int to unsigned"},
      {"return batch, 1.0", "scrubber raised: scrubber return shape: TypeError: the count must be an int, got float"},
      {"return {1, 2}, 0", "scrubber raised: json.dumps: TypeError: Object of type set is not JSON serializable"},
      {"batch['trace_schema_version'] = '2.7.9'; return batch, 0",
       "scrubber raised: scrubber altered trace_schema_version \u2014 rejected"},
      // Checked in order: the level before the number of traces.
      {"batch['trace_level'] = 'full_traces'; batch['events'].pop(); return batch, 0",
       "scrubber raised: scrubber altered trace_level \u2014 rejected"},
      {"batch['events'].pop(); return batch, 0", "scrubber raised: scrubber altered events[] count \u2014 rejected"},
      // The number of traces before the batch's other fields.
      {"batch['batch_timestamp'] = '2025-03-01T10:02:00Z'; batch['events'].pop(); return batch, 0",
       "scrubber raised: scrubber altered events[] count \u2014 rejected"},
      {"batch['consent_timestamp'] = '2025-03-01T09:30:00Z'; return batch, 0",
       "scrubber raised: scrubber altered consent_timestamp \u2014 rejected"},
      {trace + "['trace_id'] = 'other'; return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.trace_id \u2014 rejected"},
      {trace + "['signature'] = 'c2lnMg=='; return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.signature \u2014 rejected"},
      {trace + "['cohort_scope'] = 'self'; return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.cohort_scope \u2014 rejected"},
      {trace + "['components'].pop(); return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.components \u2014 rejected"},
      {trace + "['components'].reverse(); return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.components[0].component_type \u2014 rejected"},
      {trace + "['components'][1]['event_type'] = 'UNKNOWN'; return batch, 0",
       "scrubber raised: scrubber altered events[0].trace.components[1].event_type \u2014 rejected"},
      {"batch['events'][1]['trace_level'] = 'generic'; return batch, 0",
       "scrubber raised: scrubber altered events[1].trace_level \u2014 rejected"},
      {"return 'not a batch', 0", "internal: "},
  };
  for (const auto& c : cases) {
    auto batch = parse(batch_json());
    const auto before = batch;
    std::string body = c.body;
    for (std::size_t at = body.find("; "); at != std::string::npos; at = body.find("; ", at)) body.replace(at, 2, "\n    ");
    auto r = scrubber("def scrub(batch):\n    " + body + "\n")->scrub_batch(batch);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.body << "\n  got: " << r.error().to_string();
    EXPECT_EQ(r.error().kind(), c.error.starts_with("internal") ? "scrub_internal" : "scrub_external");
    EXPECT_EQ(batch, before) << c.body;
  }
}

// A batch that Python scrubs on its way into the store: the stored payload is the scrubbed
// data, signed by the node; the hash is that of the data as it arrived (Python's hashlib over
// Python's json.dumps). The call runs on the blocking pool while this thread has released the
// interpreter lock.
TEST(PyCallableScrubber, ScrubsABatchOnItsWayIntoTheStore) {
  auto backend = *store::SqliteBackend::open_in_memory();
  ASSERT_TRUE(backend->run_migrations().has_value());
  dadur_testing::TempDir dir;
  std::ofstream(dir / "node.seed", std::ios::binary) << std::string(32, '\x09');
  auto local = signing::LocalSigner::from_config({"node-key", dir / "node.seed", std::nullopt, std::nullopt});
  ASSERT_TRUE(local.has_value());
  signing::LocalSignerHardwareAdapter signer(std::make_shared<const signing::LocalSigner>(std::move(*local)));
  auto s = scrubber(REDACT);
  const std::string body = batch_json();

  py::dict scope;
  scope["body"] = body;
  py::exec(R"(
import hashlib, json
hashes = ["sha256:" + hashlib.sha256(json.dumps(c["data"], sort_keys=True, separators=(",", ":")).encode()).hexdigest()
          for e in json.loads(body)["events"] for c in e["trace"]["components"]]
)", scope);
  std::vector<std::string> expected;
  for (const auto& h : scope["hashes"]) expected.push_back(h.cast<std::string>());

  ingest::IngestPipeline pipeline(*backend, verify::canonical::PYTHON_CANON, *s, signer, "node-key");
  std::optional<ingest::IngestPipeline::Result> result;
  {
    py::gil_scoped_release released;
    boost::asio::io_context runtime;
    store::BlockingPool pool(1);
    boost::asio::co_spawn(
        runtime,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await ingest::receive_and_persist(pipeline, pool, dadur_base::Bytes(body.begin(), body.end()),
                                                        ingest::PreVerified::by_edge());
        },
        boost::asio::detached);
    runtime.run();
    pool.join();
  }
  ASSERT_TRUE(result->has_value()) << result->error().to_string();
  EXPECT_EQ((*result)->scrubbed_fields, 4u);
  EXPECT_EQ((*result)->trace_events_inserted, 4u);

  const auto page = backend->fetch_trace_events_page(0, 10, std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 4u);
  const auto key = signer.public_key().value();
  for (std::size_t i = 0; i < page->size(); ++i) {
    const auto& row = (*page)[i].second;
    EXPECT_EQ(row.payload.find("note")->as_string(), "[REDACTED]");
    EXPECT_EQ(row.original_content_hash, expected[i]);
    auto bytes = verify::canonical::PYTHON_CANON.canonicalize_value(dadur_base::json::Value(row.payload));
    auto signature = dadur_base::base64::decode(*row.scrub_signature);
    ASSERT_TRUE(bytes && signature);
    EXPECT_EQ(dadur_crypto::Ed25519Verifier().verify(key, *bytes, *signature), true) << i;
  }
}

}  // namespace
