// edge-dadezaver-runner: one edge's Dadezaver transport for scripted runs (two edges in two
// network namespaces, say).
//
//   edge-dadezaver-runner --dir DIR --key-id ID --seed-dir SEEDS --directory DB.sqlite
//                         --listen IP:PORT [--peer IP:PORT]... [--policy strict|soft|ed25519_fallback]
//                         [--announce-interval SECONDS] [--commands FILE]
//
// DIR holds the transport identity and its key store (software blob store under DIR/keyring);
// SEEDS holds the federation signer's "ed25519.seed"; DB is the federation directory that roots
// announcing peers. Output is one JSON object per line:
//   {"type":"started","key_id":..,"dest":hex,"identity":hex}
//   {"type":"event","kind":..,"severity":..,"message":..,"peer_key_id":..|null}
//   {"type":"frame","peer":..|null,"transport_id":..,"bytes_b64":..}
//   {"type":"sent","id":..,"ok":bool,"result":..,"envelope_b64":..}
//   {"type":"tables","established_links":n,...,"peers":{"key id":{"dest":hex,"epoch":n}}}
//   {"type":"error","message":..}
// Commands, one JSON object per line (from FILE, which is followed as it grows, else stdin):
//   {"cmd":"send","id":"x","to":"key id","text":"hello"}   a signed InlineText envelope
//   {"cmd":"send_raw","id":"x","to":"key id","size":N}       N bytes that are no envelope
//   {"cmd":"tables"}
//   {"cmd":"quit"}
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/src/transport_identity.hpp"
#include "edge/envelope.hpp"
#include "edge/events.hpp"
#include "edge/identity.hpp"
#include "edge/inbound/rooting_directory.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/reachability.hpp"
#include "edge/transport/dadezaver/config.hpp"
#include "edge/transport/dadezaver/transport.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace {

namespace asio = boost::asio;
namespace dz = dadur_edge::transport::dadezaver;
namespace fs = std::filesystem;

std::mutex out_mutex;

void emit_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << "\n" << std::flush;
}

std::string jstr(std::string_view s) {
  std::string out;
  dadur_base::json::write_string(out, s);
  return out;
}
std::string jopt(const std::optional<std::string>& s) { return s ? jstr(*s) : "null"; }

void fail(const std::string& message) { emit_line(fmt::format(R"({{"type":"error","message":{}}})", jstr(message))); }

struct Args {
  fs::path dir, seed_dir, directory;
  std::optional<fs::path> commands;
  std::string key_id;
  dz::TcpAddress listen;
  std::vector<dz::TcpAddress> peers;
  dz::HybridPolicy policy = dz::HybridPolicy::strict();
  std::chrono::seconds announce_interval{2};
};

std::optional<dz::TcpAddress> parse_addr(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  return dz::TcpAddress(ip, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  bool have_listen = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") a.dir = v;
    else if (k == "--seed-dir") a.seed_dir = v;
    else if (k == "--directory") a.directory = v;
    else if (k == "--commands") a.commands = v;
    else if (k == "--key-id") a.key_id = v;
    else if (k == "--announce-interval") a.announce_interval = std::chrono::seconds(std::stoul(v));
    else if (k == "--listen" || k == "--peer") {
      auto addr = parse_addr(v);
      if (!addr) return std::nullopt;
      if (k == "--listen") {
        a.listen = *addr;
        have_listen = true;
      } else {
        a.peers.push_back(*addr);
      }
    } else if (k == "--policy") {
      if (v == "strict") a.policy = dz::HybridPolicy::strict();
      else if (v == "soft") a.policy = dz::HybridPolicy::soft_freshness(std::chrono::seconds(3600));
      else if (v == "ed25519_fallback") a.policy = dz::HybridPolicy::ed25519_fallback();
      else return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (a.dir.empty() || a.seed_dir.empty() || a.directory.empty() || a.key_id.empty() || !have_listen)
    return std::nullopt;
  return a;
}

std::string event_line(const dadur_edge::events::NetworkEvent& e) {
  return fmt::format(R"({{"type":"event","kind":{},"severity":{},"message":{},"peer_key_id":{}}})",
                     jstr(dadur_edge::events::to_string(e.kind)), jstr(dadur_edge::events::to_string(e.severity)),
                     jstr(e.message), jopt(e.peer_key_id));
}

asio::awaitable<void> forward_events(dadur_edge::events::EventReceiver rx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (next) {
      emit_line(event_line(*next));
      continue;
    }
    if (next.error().kind == dadur_base::async::broadcast::RecvError::Kind::Lagged) {
      emit_line(fmt::format(R"({{"type":"lagged","missed":{}}})", next.error().missed));
      continue;
    }
    co_return;
  }
}

asio::awaitable<void> forward_frames(std::shared_ptr<dadur_edge::InboundChannel> channel) {
  for (;;) {
    auto d = co_await channel->receive();
    if (!d) co_return;
    emit_line(fmt::format(R"({{"type":"frame","peer":{},"transport_id":{},"bytes_b64":{}}})", jopt(d->frame.peer),
                          jstr(d->frame.transport_id), jstr(dadur_base::base64::encode(d->frame.bytes))));
  }
}

asio::awaitable<void> send_one(std::shared_ptr<dz::DadezaverTransport> transport, std::string id, std::string to,
                               dadur_base::Bytes bytes) {
  const std::string b64 = dadur_base::base64::encode(bytes);
  auto r = co_await transport->send(to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  std::string result;
  if (r) result = r->is_delivered() ? "Delivered" : r->is_queued() ? "Queued" : "Rejected";
  else result = r.error().to_string();
  emit_line(fmt::format(R"({{"type":"sent","id":{},"ok":{},"result":{},"envelope_b64":{}}})", jstr(id),
                        r ? "true" : "false", jstr(result), jstr(b64)));
}

asio::awaitable<void> print_tables(std::shared_ptr<dz::DadezaverTransport> transport) {
  const auto sizes = transport->table_sizes();
  std::string peers = "{";
  {
    auto guard = co_await transport->peers()->mutex.lock();
    bool first = true;
    for (const auto& [key, p] : transport->peers()->map) {
      peers += fmt::format(R"({}{}:{{"dest":{},"epoch":{}}})", first ? "" : ",", jstr(key),
                           jstr(dadur_base::hex::encode(p.destination_hash)), p.epoch);
      first = false;
    }
  }
  peers += "}";
  emit_line(fmt::format(
      R"({{"type":"tables","established_links":{},"completed_resources":{},"link_established_at":{},"link_peers":{},"request_responses":{},"timed_out_requests":{},"inbound_links":{},"peers":{}}})",
      sizes.established_links, sizes.completed_resources, sizes.link_established_at, sizes.link_peers,
      sizes.request_responses, sizes.timed_out_requests, sizes.inbound_links, peers));
}

// Handles one command line; false on "quit".
bool command(const std::string& line, asio::io_context& io, const std::shared_ptr<dz::DadezaverTransport>& transport,
             const dadur_edge::identity::LocalSigner& signer) {
  if (line.empty()) return true;
  auto v = dadur_base::json::parse(line);
  if (!v || !v->is_object()) {
    fail("command is not a JSON object: " + line);
    return true;
  }
  const auto* obj = v->as_object();
  auto text_of = [&](std::string_view k) -> std::string {
    const auto* f = obj->find(k);
    return f && f->is_string() ? std::string(*f->as_string()) : std::string();
  };
  const std::string cmd = text_of("cmd");
  if (cmd == "quit") return false;
  if (cmd == "tables") {
    asio::co_spawn(io, print_tables(transport), asio::detached);
  } else if (cmd == "send" || cmd == "send_raw") {
    const std::string to = text_of("to");
    dadur_base::Bytes bytes;
    if (cmd == "send") {
      std::string body = "{\"text\":";
      dadur_base::json::write_string(body, text_of("text"));
      body += "}";
      auto env = dadur_edge::identity::build_envelope_from_text(dadur_edge::messages::MessageType::InlineText,
                                                                signer.key_id(), to, body, std::nullopt);
      if (!env) {
        fail("build_envelope: " + env.error().to_string());
        return true;
      }
      if (auto s = dadur_edge::identity::sign_envelope(signer, *env); !s) {
        fail("sign_envelope: " + s.error().to_string());
        return true;
      }
      bytes = dadur_edge::messages::envelope_to_bytes(*env);
    } else {
      const auto* size = obj->find("size");
      bytes.assign(size ? static_cast<std::size_t>(size->as_u64().value_or(0)) : 0, 0x5a);
    }
    asio::co_spawn(io, send_one(transport, text_of("id"), to, std::move(bytes)), asio::detached);
  } else {
    fail("unknown command: " + cmd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dadur_base::log::init_from_env();
  std::optional<Args> args;
  try {
    args = parse_args(argc, argv);
  } catch (const std::exception&) {
    args.reset();  // a number that does not parse
  }
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s --dir DIR --key-id ID --seed-dir SEEDS --directory DB --listen IP:PORT [--peer IP:PORT]... "
                 "[--policy strict|soft|ed25519_fallback] [--announce-interval S] [--commands FILE]\n",
                 argv[0]);
    return 2;
  }
  auto signer = dadur_edge::identity::LocalSigner::from_keyring_seed_dir(args->seed_dir, args->key_id);
  if (!signer) {
    fail("signer: " + signer.error().to_string());
    return 1;
  }
  auto backend = dadur_persist::store::sqlite::SqliteBackend::open(args->directory.string());
  if (!backend) {
    fail("directory: " + backend.error().to_string());
    return 1;
  }
  auto federation = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(*backend);
  auto rooting = std::make_shared<dadur_edge::verify::FederationRootingDirectory>(federation, *backend);
  auto blob = dadur_keyring::storage::SoftwareSecureBlobStorage::create("edge-transport", args->dir / "keyring");
  if (!blob) {
    fail("key store: " + blob.error().to_string());
    return 1;
  }
  auto keystore = std::make_shared<dadur_keyring::BlobTransportKeystore>(std::move(*blob));
  auto bus = std::make_shared<dadur_edge::events::EventBus>(1024);

  auto config = dz::DadezaverTransportConfig::create(args->dir / "dadezaver.identity", args->key_id);
  config.listen_addr = args->listen;
  config.bootstrap_peers = args->peers;
  config.announce_interval = args->announce_interval;
  dz::DadezaverAuth auth;
  auth.federation_signer = *signer;
  auth.rooting_directory = rooting;
  auth.event_bus = bus;
  auth.reachability = std::make_shared<dadur_edge::reachability::ReachabilityTracker>();
  auth.transport_keystore = keystore;
  auth.hybrid_policy = args->policy;
  auto events = bus->subscribe_all();
  auto transport = dz::DadezaverTransport::create(std::move(config), std::move(auth));
  if (!transport) {
    fail(transport.error().to_string());
    return 1;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto channel = std::make_shared<dadur_edge::InboundChannel>(64, 64ull << 20);
  asio::co_spawn(io, forward_events(std::move(events)), asio::detached);
  asio::co_spawn(io, forward_frames(channel), asio::detached);
  auto listening = asio::co_spawn(io, (*transport)->listen(channel->sender()), asio::use_future);
  emit_line(fmt::format(R"({{"type":"started","key_id":{},"dest":{},"identity":{}}})", jstr(args->key_id),
                        jstr(dadur_base::hex::encode((*transport)->destination_hash())),
                        jstr(dadur_base::hex::encode((*transport)->identity_public_key()))));

  if (args->commands) {
    // Follow the file as it grows.
    std::ifstream in;
    std::string pending;
    bool running = true;
    while (running) {
      if (!in.is_open()) in.open(*args->commands);
      std::string chunk;
      if (in.is_open()) {
        in.clear();
        std::getline(in, chunk);
        if (!in.eof()) {
          running = command(pending + chunk, io, *transport, **signer);
          pending.clear();
          continue;
        }
        pending += chunk;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    std::string line;
    while (std::getline(std::cin, line) && command(line, io, *transport, **signer)) {
    }
  }
  channel->close();
  listening.wait_for(std::chrono::seconds(10));
  transport->reset();
  work.reset();
  io.stop();
  runtime.join();
  emit_line(R"({"type":"stopped"})");
  return 0;
}
