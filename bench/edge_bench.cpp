// The edge next to the bounds it is held to, each measured in the same run:
//   - envelope_from_bytes on a 1 MiB body reads at least 80% of the JSON layer's validate
//     throughput over the same bytes;
//   - for a 4 KiB body, the receive-side JSON work (read, value form, signing bytes) takes at
//     most 30% of the hybrid (Ed25519 + ML-DSA-65) verification of those bytes;
//   - inbound dispatch of verified 1 KB envelopes to a handler that does nothing (SQLite
//     directory, one runtime thread) runs at 80% or more of the two signature checks alone on
//     the same signing bytes; also the rate with four runtime threads, and the InlineText rate
//     (its answer adds two signatures and a queue row);
//   - the outbound dispatcher drains 10,000 queued envelopes through a loopback TCP transport at
//     70% or more of the queue's own claim + mark_transport_delivered rate with no transport;
//   - an ephemeral send of a 1 KB inline text (to a transport that takes it at once) runs at 85%
//     or more of the bare Ed25519 + ML-DSA-65 signing of the same bytes.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/software.hpp"
#include "edge/background.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/edge.hpp"
#include "edge/identity.hpp"
#include "edge/inbound/directory_adapter.hpp"
#include "edge/inbound/dispatch.hpp"
#include "edge/messages.hpp"
#include "edge/outbound/adapter.hpp"
#include "edge/tests/loopback_tcp.hpp"
#include "persist/store/async.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "persist/verify/hybrid.hpp"
#include "testing/src/testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <thread>

namespace {

using namespace dadur_edge;

std::string body_of_size(std::size_t target) {
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() < target; ++i) {
    if (i) body += ",";
    body += "{\"id\":" + std::to_string(i) + ",\"text\":\"caf\xc3\xa9 sample text with \\\"quotes\\\"\",\"v\":[1,2.5,-3,true,null]}";
  }
  return body + "]}";
}

std::shared_ptr<LocalSigner> signer(std::string key_id = "bench", std::uint8_t ed_seed = 7, std::uint8_t pq_seed = 8) {
  auto ed = dadur_keyring::Ed25519SoftwareSigner::from_bytes(dadur_base::Bytes(32, ed_seed), key_id).value();
  auto pq = dadur_keyring::MlDsa65SoftwareSigner::from_seed_bytes(dadur_base::Bytes(32, pq_seed), key_id + "-pqc").value();
  return std::make_shared<LocalSigner>(key_id, std::make_shared<dadur_keyring::Ed25519SoftwareSigner>(std::move(ed)),
                                       std::make_shared<dadur_keyring::MlDsa65SoftwareSigner>(std::move(pq)));
}

// The best of several timed rounds (the machine is shared; the best round is the least disturbed).
template <class F>
double seconds_per_call(F f, int calls) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  return best;
}

void BM_EnvelopeReadVsValidate_1MiB(benchmark::State& state) {
  auto env = identity::build_envelope_from_text(messages::MessageType::InlineText, "a", "b", body_of_size(1 << 20),
                                                std::nullopt)
                 .value();
  auto text = messages::envelope_to_text(env);
  double read_s = 0, validate_s = 0;
  for (auto _ : state) {
    read_s = seconds_per_call([&] { benchmark::DoNotOptimize(messages::envelope_from_text(text)); }, 5);
    validate_s = seconds_per_call([&] { benchmark::DoNotOptimize(dadur_base::json::validate(text)); }, 5);
  }
  double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["read_MBps"] = mb / read_s;
  state.counters["validate_MBps"] = mb / validate_s;
  state.counters["ratio"] = validate_s / read_s;
  state.counters["bound_min_ratio"] = 0.8;
}

void BM_ReceiveJsonVsHybridVerify_4KiB(benchmark::State& state) {
  auto s = signer();
  auto env = identity::build_envelope_from_text(messages::MessageType::InlineText, "bench", "b", body_of_size(4096),
                                                std::nullopt)
                 .value();
  (void)identity::sign_envelope(*s, env);
  auto text = messages::envelope_to_text(env);
  auto ed_b64 = dadur_base::base64::encode(s->classical()->public_key().value());
  auto pq_b64 = dadur_base::base64::encode(s->pqc()->public_key().value());
  auto signing = identity::envelope_signing_bytes(env).value();
  double json_s = 0, verify_s = 0;
  for (auto _ : state) {
    json_s = seconds_per_call(
        [&] {
          auto e = messages::envelope_from_text(text);
          benchmark::DoNotOptimize(identity::envelope_signing_bytes(*e));
        },
        200);
    verify_s = seconds_per_call(
        [&] {
          benchmark::DoNotOptimize(dadur_persist::verify::hybrid::verify_hybrid(
              signing, env.signature, std::optional<std::string_view>(*env.signature_pqc), ed_b64,
              std::optional<std::string_view>(pq_b64), dadur_persist::verify::hybrid::HybridPolicy::strict(),
              std::nullopt));
        },
        200);
  }
  state.counters["json_us"] = json_s * 1e6;
  state.counters["verify_us"] = verify_s * 1e6;
  state.counters["ratio"] = json_s / verify_s;
  state.counters["bound_max_ratio"] = 0.3;
}

// ---- an edge over a SQLite store -----------------------------------------------------------------

// A migrated SQLite store with the keys of `signers` registered and an edge for "node" over it.
struct EdgeOverSqlite {
  dadur_testing::TempDir tmp;
  std::shared_ptr<dadur_persist::store::sqlite::SqliteBackend> backend;
  std::shared_ptr<dadur_persist::store::sqlite::SqliteFederationDirectory> federation;
  std::shared_ptr<dadur_persist::store::sqlite::SqliteOutboundQueue> queue;
  std::unique_ptr<boost::asio::thread_pool> queue_pool = std::make_unique<boost::asio::thread_pool>(2);
  std::shared_ptr<outbound::OutboundHandle> handle;
  std::shared_ptr<Edge> edge;

  explicit EdgeOverSqlite(const std::vector<std::shared_ptr<LocalSigner>>& signers,
                          std::shared_ptr<Transport> transport = nullptr, std::string node = "node") {
    backend = dadur_persist::store::sqlite::SqliteBackend::open((tmp / "edge.db").string()).value();
    (void)backend->run_migrations();
    federation = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(backend);
    queue = std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(backend);
    handle = outbound::make_outbound_handle(queue, *queue_pool);
    std::shared_ptr<LocalSigner> own;
    for (const auto& s : signers) {
      auto pubs = s->federation_pubkeys().value();
      exec(fmt::format(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
          "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, attestation_evidence) VALUES "
          "('{0}','{1}','{2}','hybrid','node','{0}','2026-01-01T00:00:00Z','{{}}',X'00','sig','{0}',"
          "'2026-01-01T00:00:00Z','h','{{\"kind\":\"test\"}}')",
          s->key_id(), dadur_base::base64::encode(pubs.ed25519), dadur_base::base64::encode(pubs.ml_dsa_65.value_or(dadur_base::Bytes{}))));
      if (s->key_id() == node) own = s;
    }
    auto directory = std::make_shared<verify::FederationVerifyDirectory>(federation, backend);
    if (!transport) transport = std::make_shared<TakesEverything>();
    edge = Edge::builder()
               .directory(directory)
               .federation_directory(federation)
               .queue(handle)
               .signer(own)
               .transport(std::move(transport))
               .build()
               .value();
  }
  ~EdgeOverSqlite() {
    edge.reset();
    queue_pool->join();
  }
  void exec(const std::string& sql) {
    (void)backend->with_connection([&](dadur_persist::store::sqlite::Connection& c) { return c.execute_batch(sql); });
  }

  // A transport that takes every envelope at once.
  struct TakesEverything : Transport {
    std::string id() const override { return "http"; }
    boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string,
                                                                                     std::vector<std::uint8_t>) override {
      co_return TransportSendOutcome::delivered();
    }
    boost::asio::awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
      co_return std::expected<void, TransportError>{};
    }
  };
};

struct Quiet : handler::Handler<messages::InlineText, messages::InlineText> {
  boost::asio::awaitable<std::expected<messages::InlineText, handler::HandlerError>> handle(messages::InlineText body,
                                                                                         handler::HandlerContext) override {
    co_return body;
  }
};

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work, int threads = 1) {
  auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  io.restart();
  return fut.get();
}

std::vector<std::vector<std::uint8_t>> signed_frames(const LocalSigner& by, messages::MessageType type, int n) {
  const std::string body = "{\"text\":\"" + std::string(1000, 'x') + "\"}";
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    auto env = identity::build_envelope_from_text(type, by.key_id(), "node", body, std::nullopt).value();
    (void)identity::sign_envelope(by, env);
    out.push_back(messages::envelope_to_bytes(env));
  }
  return out;
}

// Dispatches every frame, `parallel` at a time; gives the seconds taken.
double dispatch_all(boost::asio::io_context& io, const std::shared_ptr<Edge>& edge,
                    std::vector<std::vector<std::uint8_t>> frames, int threads) {
  auto start = std::chrono::steady_clock::now();
  auto remaining = std::make_shared<std::atomic<std::size_t>>(frames.size());
  auto work = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    if (threads == 1) {
      for (auto& f : frames) {
        InboundFrame frame{std::move(f), std::nullopt, "http", std::chrono::system_clock::now()};
        co_await inbound::dispatch_inbound(edge, std::move(frame), nullptr);
      }
      co_return;
    }
    for (auto& f : frames) {
      InboundFrame frame{std::move(f), std::nullopt, "http", std::chrono::system_clock::now()};
      auto one = [](std::shared_ptr<Edge> e, InboundFrame fr,
                    std::shared_ptr<std::atomic<std::size_t>> left) -> boost::asio::awaitable<void> {
        co_await inbound::dispatch_inbound(e, std::move(fr), nullptr);
        left->fetch_sub(1);
      };
      boost::asio::co_spawn(ex, one(edge, std::move(frame), remaining), boost::asio::detached);
    }
    boost::asio::steady_timer timer(ex);
    while (remaining->load() != 0) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  run_on(io, work(), threads);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DispatchInboundVsSignatureChecks_1KB(benchmark::State& state) {
  auto sender = signer("sender", 11, 12);
  auto node = signer("node", 21, 22);
  EdgeOverSqlite world({sender, node});
  boost::asio::io_context io;
  auto quiet = std::make_shared<Quiet>();
  (void)run_on(io, world.edge->register_handler(messages::MessageType::ContributionSubmit, quiet));
  // Every measure is the best of five rounds, like the signature checks it is compared with.
  constexpr int N = 60, ROUNDS = 5;
  auto contributions = signed_frames(*sender, messages::MessageType::ContributionSubmit, 3 * N * ROUNDS);
  auto texts = signed_frames(*sender, messages::MessageType::InlineText, N * ROUNDS);
  // The two signature checks of one envelope, on its own signing bytes, with the stored keys.
  auto env = messages::envelope_from_bytes(contributions.front()).value();
  auto signing = identity::envelope_signing_bytes(env).value();
  auto pubs = sender->federation_pubkeys().value();
  const auto ed_b64 = dadur_base::base64::encode(pubs.ed25519), pq_b64 = dadur_base::base64::encode(*pubs.ml_dsa_65);
  double verify_s = 0, hop_s = 0, lookup_s = 0, one_s = 1e300, four_s = 1e300, text_s = 1e300;
  auto slice = [](const std::vector<std::vector<std::uint8_t>>& all, std::size_t from, std::size_t n) {
    return std::vector<std::vector<std::uint8_t>>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                  all.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  for (auto _ : state) {
    verify_s = seconds_per_call(
        [&] {
          benchmark::DoNotOptimize(dadur_persist::verify::hybrid::verify_hybrid(
              signing, env.signature, std::optional<std::string_view>(*env.signature_pqc), ed_b64,
              std::optional<std::string_view>(pq_b64), dadur_persist::verify::hybrid::HybridPolicy::strict(),
              std::nullopt));
        },
        N);
    // One round trip to the dispatch's blocking pool with nothing to do there.
    {
      auto state_ptr = world.edge->inbound_state();
      auto hops = [&]() -> boost::asio::awaitable<double> {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < N; ++i) {
          auto v = co_await dadur_persist::store::run_blocking(state_ptr->pool(), [] { return 1; });
          benchmark::DoNotOptimize(v);
        }
        co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / N;
      };
      hop_s = run_on(io, hops());
    }
    lookup_s = seconds_per_call([&] { benchmark::DoNotOptimize(world.backend->lookup_current_federation_key("sender")); }, N);
    for (int round = 0; round < ROUNDS; ++round) {
      const std::size_t base = static_cast<std::size_t>(round) * 3 * N;
      one_s = std::min(one_s, dispatch_all(io, world.edge, slice(contributions, base, N), 1) / N);
      four_s = std::min(four_s, dispatch_all(io, world.edge, slice(contributions, base + N, 2 * N), 4) / (2 * N));
      text_s = std::min(text_s, dispatch_all(io, world.edge, slice(texts, static_cast<std::size_t>(round) * N, N), 1) / N);
    }
  }
  state.counters["verify_per_s"] = 1 / verify_s;
  state.counters["dispatch_per_s"] = 1 / one_s;
  state.counters["key_lookup_us"] = lookup_s * 1e6;
  state.counters["pool_round_trip_us"] = hop_s * 1e6;
  state.counters["ratio"] = verify_s / one_s;
  state.counters["bound_min_ratio"] = 0.8;
  state.counters["dispatch_4_threads_per_s"] = 1 / four_s;
  state.counters["inline_text_per_s"] = 1 / text_s;
}

void BM_DispatcherDrainVsClaimAndMark_10k(benchmark::State& state) {
  constexpr int N = 10000;
  auto a = signer("node", 21, 22);
  auto b = signer("peer", 31, 32);
  double drain_s = 0, bare_s = 0;
  const dadur_base::Bytes envelope(1024, 'e');
  for (auto _ : state) {
    // The bare rate: claim and mark, no transport.
    {
      EdgeOverSqlite world({a, b});
      for (int i = 0; i < N; ++i) {
        (void)world.queue->enqueue_outbound("node", "peer", "InlineText", "1.0.0", envelope, messages::Sha256{}, 1024,
                                            false, std::nullopt, 20, 86400, dadur_base::rfc3339::Instant::now());
      }
      auto start = std::chrono::steady_clock::now();
      for (;;) {
        auto rows = world.queue->claim_pending_outbound(32, 30, "bench").value();
        if (rows.empty()) break;
        for (const auto& r : rows) (void)world.queue->mark_transport_delivered(r.queue_id, "tcp");
      }
      bare_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The dispatcher through loopback TCP to a listener that takes every frame.
    {
      boost::asio::io_context io;
      // A free port for the listener.
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
      const std::uint16_t port = probe.local_endpoint().port();
      probe.close();
      auto listener = std::make_shared<dadur_edge::loopback::LoopbackTcpTransport>("tcp", port,
                                                                              std::map<std::string, std::uint16_t>{});
      auto sending = std::make_shared<dadur_edge::loopback::LoopbackTcpTransport>(
          "tcp", 0, std::map<std::string, std::uint16_t>{{"peer", port}});
      EdgeOverSqlite world({a, b}, sending);
      for (int i = 0; i < N; ++i) {
        (void)world.queue->enqueue_outbound("node", "peer", "InlineText", "1.0.0", envelope, messages::Sha256{}, 1024,
                                            false, std::nullopt, 20, 86400, dadur_base::rfc3339::Instant::now());
      }
      InboundChannel channel(1024, 1ULL << 30);
      auto [stop, stop_rx] = dadur_base::async::watch::channel(false);
      std::atomic<int> received{0};
      auto start = std::chrono::steady_clock::now();
      auto work = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, listener->listen(channel.sender()), boost::asio::detached);
        boost::asio::co_spawn(
            ex,
            [&]() -> boost::asio::awaitable<void> {
              while (auto d = co_await channel.receive()) ++received;
            },
            boost::asio::detached);
        DispatcherSettings settings;
        settings.claim_owner = "bench";
        settings.poll_interval = std::chrono::milliseconds(1);
        std::vector<std::shared_ptr<Transport>> transports{sending};
        boost::asio::co_spawn(ex, run_dispatcher(world.handle, transports, settings, stop_rx, nullptr),
                              boost::asio::detached);
        boost::asio::steady_timer timer(ex);
        while (received.load() < N) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // The last marks land right after the last frames.
        for (;;) {
          auto left = co_await world.handle->list_outbound(dadur_persist::outbound::OutboundFilter{}, N + 1);
          const bool all_delivered =
              left && std::all_of(left->begin(), left->end(), [](const auto& r) {
                return r.status == dadur_persist::outbound::OutboundStatus::Delivered;
              });
          if (all_delivered) break;
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        drain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop.send(true);
        channel.close();
      };
      run_on(io, work(), 1);
    }
  }
  state.counters["bare_rows_per_s"] = N / bare_s;
  state.counters["dispatcher_rows_per_s"] = N / drain_s;
  state.counters["ratio"] = bare_s / drain_s;
  state.counters["bound_min_ratio"] = 0.7;
}

void BM_EphemeralSendVsBareSigning_1KB(benchmark::State& state) {
  auto node = signer("node", 21, 22);
  auto peer = signer("peer", 31, 32);
  EdgeOverSqlite world({node, peer});
  boost::asio::io_context io;
  const std::string text(1000, 't');
  constexpr int N = 40;
  // Signing bytes of N envelopes like the ones the sends build (each with its own nonce): the
  // ML-DSA-65 signing time depends on the message, so one message signed again and again would
  // not be the same work.
  std::vector<dadur_base::Bytes> signings;
  for (int i = 0; i < N; ++i) {
    auto e = identity::build_envelope_from_text(messages::MessageType::InlineText, "node", "peer",
                                                "{\"text\":\"" + text + "\"}", std::nullopt)
                 .value();
    signings.push_back(identity::envelope_signing_bytes(e).value());
  }
  double send_s = 0, sign_s = 0;
  for (auto _ : state) {
    std::size_t next = 0;
    sign_s = seconds_per_call(
        [&] {
          const auto& signing = signings[next++ % signings.size()];
          auto ed = node->classical()->sign(signing);
          benchmark::DoNotOptimize(ed);
          dadur_base::Bytes bound(signing.begin(), signing.end());
          if (ed) bound.insert(bound.end(), ed->begin(), ed->end());
          benchmark::DoNotOptimize(node->pqc()->sign(bound));
        },
        N);
    // The best of five rounds, like the signing it is compared with.
    send_s = 1e300;
    for (int round = 0; round < 5; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto work = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < N; ++i) {
          auto done = co_await world.edge->send_inline("peer", text);
          benchmark::DoNotOptimize(done);
        }
      };
      run_on(io, work());
      send_s = std::min(send_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / N);
    }
  }
  state.counters["sign_per_s"] = 1 / sign_s;
  state.counters["send_per_s"] = 1 / send_s;
  state.counters["ratio"] = sign_s / send_s;
  state.counters["bound_min_ratio"] = 0.85;
}

BENCHMARK(BM_EnvelopeReadVsValidate_1MiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveJsonVsHybridVerify_4KiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchInboundVsSignatureChecks_1KB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherDrainVsClaimAndMark_10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EphemeralSendVsBareSigning_1KB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
