// A stand-alone batch writer that the crash tests start and kill with SIGKILL.
//
//   batch_writer <database file> <first batch> <checkpoint pages>
//       migrates the database, then writes batches first, first+1, ... for ever, each of
//       BATCH_ROWS event rows with their features in one write, and prints "<batch>" after each
//       write has returned. The checkpointer runs every 10 ms and at <checkpoint pages> pages, so
//       that a kill lands inside checkpoints as often as inside writes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "persist/store/sqlite.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist;
using sqlite::CheckpointSettings;

constexpr int BATCH_ROWS = 200;

decompose::Decomposed batch(int n) {
  decompose::Decomposed rows;
  for (int i = 0; i < BATCH_ROWS; ++i) {
    TraceEventRow r;
    r.trace_id = fmt::format("batch-{}", n);
    r.thought_id = fmt::format("batch-{}-th-{}", n, i % 10);
    r.event_type = schema::ReasoningEventType::DmaResults;
    r.attempt_index = static_cast<std::uint32_t>(i);
    r.ts = dadur_base::rfc3339::Instant{1714564800 + i, 0};
    r.agent_id_hash = "agent";
    r.trace_level = schema::TraceLevel::Detailed;
    r.signature = std::string(88, 's');
    r.signing_key_id = "key";
    r.schema_version = "2.7.0";
    r.signature_verified = true;
    r.payload.set("filler", dadur_base::json::Value(std::string(400, 'x')));
    rows.events.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  CheckpointSettings settings;
  settings.interval = std::chrono::milliseconds(10);
  settings.wake_pages = std::atoi(argv[3]);
  settings.idle = std::chrono::milliseconds(20);
  auto backend = SqliteBackend::open(argv[1], settings);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().to_string().c_str());
    return 1;
  }
  if (auto migrated = (*backend)->run_migrations(); !migrated) {
    std::fprintf(stderr, "%s\n", migrated.error().to_string().c_str());
    return 1;
  }
  for (int n = std::atoi(argv[2]);; ++n) {
    const auto rows = batch(n);
    std::vector<backend::FeaturesUpdate> features;
    for (int t = 0; t < 10; ++t) {
      features.push_back({"agent", fmt::format("batch-{}", n), fmt::format("batch-{}-th-{}", n, t), R"({"n": 1})"});
    }
    auto written = (*backend)->insert_trace_batch_with_features(rows, features);
    if (!written || written->features_error) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
    std::printf("%d\n", n);
    std::fflush(stdout);
  }
}
