// One replication round of 1,000 attestations between two nodes' runtimes (SQLite on both sides,
// an in-process transport), next to 1,000 put_attestation calls of the same records into a third
// engine, in the same run. Bound: the round's throughput is at least 60% of the direct puts'.
#include <chrono>
#include <cstdio>

#include "base/src/json/value.hpp"
#include "base/tests/async_support.hpp"
#include "edge/replication/runtime.hpp"
#include "edge/tests/replication_support.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/async.hpp"

using namespace dadur_persist::engine::testing;
using dadur_persist::engine::Engine;
namespace json = dadur_base::json;
namespace rep = dadur_edge::replication;
using Clock = std::chrono::steady_clock;

int main() {
  constexpr int N = 1000;
  dadur_testing::TempDir dir;
  auto a = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir.path() / "a.db").string(), dir.path() / "a", "bench-a", 11));
  auto b = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir.path() / "b.db").string(), dir.path() / "b", "bench-b", 21));
  auto c = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir.path() / "c.db").string(), dir.path() / "c", "bench-c", 31));
  const std::string a_id = register_self(*a), b_id = register_self(*b);
  register_self(*c);
  const auto& la = *a->local_signer();
  const auto& lb = *b->local_signer();
  for (const auto* e : {&*b, &*c}) register_raw(*e, a_id, la.public_key_b64(), *la.pqc_public_key_b64());
  for (const auto* e : {&*a, &*c}) register_raw(*e, b_id, lb.public_key_b64(), *lb.pqc_public_key_b64());
  for (int i = 0; i < N; ++i) {
    json::Object envelope;
    envelope.set("dimension", json::Value("bench:replication:v1"));
    envelope.set("n", json::Value(i));
    auto input = dadur_persist::federation::types::EmitAttestationInput::with_envelope("scores", json::Value(std::move(envelope)));
    input.attested_key_id = b_id;
    input.subject_key_ids = {b_id};
    if (!run(a->emit_attestation_self(std::move(input)))) {
      std::fprintf(stderr, "emit failed\n");
      return 1;
    }
  }
  auto rows = a->directory()->list_attestations_by(a_id).value();

  // Direct puts of the same records.
  const auto put_start = Clock::now();
  for (auto& row : rows) {
    if (!c->directory()->put_attestation(row)) {
      std::fprintf(stderr, "put failed\n");
      return 1;
    }
  }
  const double put_ms = std::chrono::duration<double, std::milli>(Clock::now() - put_start).count();

  // One round between the two runtimes.
  double round_ms = 0;
  std::size_t held = 0;
  dadur_base::async::testing::run(
      [&]() -> boost::asio::awaitable<void> {
    auto ta = std::make_shared<dadur_edge::replication_testing::MemoryTransport>(a_id);
    auto tb = std::make_shared<dadur_edge::replication_testing::MemoryTransport>(b_id);
    rep::ReplicationRuntimeConfig config;
    config.interval = std::chrono::hours(1);
    config.round_timeout = std::chrono::seconds(60);
    std::vector<rep::ReplicationPeer> pa{{b_id, rep::EnvelopeKind::Attestation}};
    std::vector<rep::ReplicationPeer> pb{{a_id, rep::EnvelopeKind::Attestation}};
    std::shared_ptr<dadur_edge::Transport> sa = ta, sb = tb;
    const auto start = Clock::now();
    auto rb = co_await rep::ReplicationRuntime::start(pb, b, sb, config);
    ta->connect(b_id, rb->registry());
    auto ra = co_await rep::ReplicationRuntime::start(pa, a, sa, config);
    tb->connect(a_id, ra->registry());
    for (int i = 0; i < 60000; ++i) {
      // Counted off the runtime's thread, so the check does not hold the round up.
      auto got = co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
        return b->directory()->list_attestations_by(a_id);
      });
      held = got ? got->size() : 0;
      if (held >= rows.size()) break;
      co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(20));
    }
    round_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    co_await ra->stop();
    co_await rb->stop();
  },
      2);
  const double ratio = round_ms > 0 ? put_ms / round_ms : 0;
  std::printf("replication round: %zu of %zu attestations in %.1f ms; %zu put_attestation calls in %.1f ms\n", held,
              rows.size(), round_ms, rows.size(), put_ms);
  std::printf("throughput ratio (round / direct puts): %.0f%% (bound: at least 60%%) %s\n", ratio * 100,
              ratio >= 0.6 ? "within bound" : "BELOW bound");
  return 0;
}
