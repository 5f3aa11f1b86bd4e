// dadezaver-runner: one node from a TOML configuration file, for scripted runs.
//
//   dadezaver-runner CONFIG.toml
//
// Every node event goes to standard output as one JSON object per line ({"event": "<name>", ...}).
// Commands come from standard input, one per line:
//   announce                 registers the runner's destination (once; it accepts links) and announces it
//   connect <destination>    opens a link to a destination whose announce this node has seen
//   send <link> <bytes>      sends a resource of that many pseudo-random bytes over a link
//   shutdown                 stops the node (also at the end of input) and exits
// Incoming links to the runner's destination are accepted, and resources on them taken.
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"

namespace {

using namespace dadezaver_std::driver;
namespace ev = dadezaver_core::node::event;
using dadur_base::ByteView;

std::mutex out_mutex;

std::string hex(ByteView data) { return dadur_base::hex::encode(data); }
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return hex(ByteView(a.data(), a.size()));
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Writes {"event": name, fields...}; `fields` is already JSON (", \"k\": v" fragments).
void emit(std::string_view name, const std::string& fields = {}) {
  std::lock_guard lock(out_mutex);
  std::cout << "{\"event\": " << json_text(name) << fields << "}\n" << std::flush;
}

std::string field(std::string_view key, const std::string& json_value) {
  return fmt::format(", {}: {}", json_text(key), json_value);
}

std::string sha256_hex(const dadur_base::Bytes& data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(data.data(), data.size(), d.data());
  return hex(d);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(const std::string& text) {
  auto bytes = dadur_base::hex::decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

class Runner {
 public:
  explicit Runner(std::unique_ptr<DadezaverNode> node) : node_(std::move(node)) {}

  void start_events() {
    auto rx = node_->take_event_receiver();
    if (!rx) return;
    events_ = std::thread([this, r = std::move(*rx)]() mutable {
      while (!stop_) {
        if (auto e = r.try_recv()) {
          on_event(*e);
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (auto e = r.try_recv()) on_event(*e);
    });
  }

  void stop_events() {
    stop_ = true;
    if (events_.joinable()) events_.join();
  }

  void command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return;
    if (verb == "announce") {
      announce();
    } else if (verb == "connect") {
      std::string dest;
      in >> dest;
      connect(dest);
    } else if (verb == "send") {
      std::string link;
      std::size_t size = 0;
      in >> link >> size;
      if (!in) return fail("usage: send <link> <bytes>");
      send(link, size);
    } else {
      fail(fmt::format("unknown command: {}", verb));
    }
  }

 private:
  void fail(const std::string& message) { emit("error", field("message", json_text(message))); }

  void announce() {
    if (!own_) {
      auto id = builder::generate_identity();
      auto dest = dadezaver_core::destination::Destination::create(
          id, dadezaver_core::destination::Direction::In, dadezaver_core::destination::DestinationType::Single,
          "dadur", {"runner"});
      if (!dest) return fail("could not create the destination");
      dest->set_accepts_links(true);
      own_ = dest->hash;
      node_->register_destination_at(std::move(*dest));
    }
    auto r = node_->announce_destination(*own_, std::nullopt);
    if (!r) return fail(r.error().to_string());
    emit("Announced", field("destination", json_text(hex(own_->bytes))));
  }

  void connect(const std::string& text) {
    auto bytes = parse_hex<16>(text);
    if (!bytes) return fail("connect: expected 32 hexadecimal digits");
    std::array<std::uint8_t, 32> signing{};
    {
      std::lock_guard lock(keys_mutex_);
      auto it = announced_keys_.find(*bytes);
      if (it == announced_keys_.end()) return fail("connect: no announce seen for that destination");
      std::copy(it->second.begin() + 32, it->second.end(), signing.begin());
    }
    dadezaver_core::destination::DestinationHash hash{};
    hash.bytes = *bytes;
    auto link = node_->connect(hash, signing);
    if (!link) return fail(link.error().to_string());
    emit("Connecting", field("destination", json_text(text)) + field("link_id", json_text(hex(link->bytes))));
  }

  void send(const std::string& text, std::size_t size) {
    auto bytes = parse_hex<16>(text);
    if (!bytes) return fail("send: expected a link id of 32 hexadecimal digits");
    dadezaver_core::link::LinkId id{};
    id.bytes = *bytes;
    dadur_base::Bytes payload(size);
    std::mt19937 gen(static_cast<std::uint32_t>(size));
    for (auto& x : payload) x = static_cast<std::uint8_t>(gen());
    auto r = node_->send_resource(id, payload);
    if (!r) return fail(r.error().to_string());
    emit("ResourceSent", field("link_id", json_text(text)) + field("size", std::to_string(size)) +
                             field("sha256", json_text(sha256_hex(payload))));
  }


  void on_event(const NodeEvent& event) {
    const std::string name(event_name(event));
    std::string fields;
    if (const auto* e = std::get_if<ev::AnnounceReceived>(&event)) {
      {
        std::lock_guard lock(keys_mutex_);
        announced_keys_[e->announce.destination_hash] = e->announce.public_key;
      }
      fields = field("destination", json_text(hex(e->announce.destination_hash))) +
               field("interface", std::to_string(e->interface_index));
    } else if (const auto* e = std::get_if<ev::PathFound>(&event)) {
      fields = field("destination", json_text(hex(e->destination_hash.bytes))) + field("hops", std::to_string(e->hops));
    } else if (const auto* e = std::get_if<ev::LinkRequest>(&event)) {
      fields = field("link_id", json_text(hex(e->link_id.bytes))) +
               field("destination", json_text(hex(e->destination_hash.bytes)));
      emit(name, fields);
      auto r = node_->accept_link(e->link_id);
      if (!r) fail(r.error().to_string());
      return;
    } else if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
      fields = field("link_id", json_text(hex(e->link_id.bytes))) +
               field("is_initiator", e->is_initiator ? "true" : "false");
      if (!e->is_initiator) {
        auto r = node_->set_resource_strategy(e->link_id, 1);
        if (!r) fail(r.error().to_string());
      }
    } else if (const auto* e = std::get_if<ev::LinkClosed>(&event)) {
      fields = field("link_id", json_text(hex(e->link_id.bytes)));
    } else if (const auto* e = std::get_if<ev::ResourceCompleted>(&event)) {
      fields = field("link_id", json_text(hex(e->link_id.bytes))) + field("size", std::to_string(e->data.size())) +
               field("sha256", json_text(sha256_hex(e->data))) +
               field("is_sender", e->is_sender ? "true" : "false");
    } else if (const auto* e = std::get_if<ev::ResourceFailed>(&event)) {
      fields = field("link_id", json_text(hex(e->link_id.bytes))) + field("is_sender", e->is_sender ? "true" : "false");
    } else if (const auto* e = std::get_if<ev::ControlPlaneOverflow>(&event)) {
      fields = field("dropped_count", std::to_string(e->dropped_count));
    }
    emit(name, fields);
  }

  std::unique_ptr<DadezaverNode> node_;
  std::optional<dadezaver_core::destination::DestinationHash> own_;
  std::mutex keys_mutex_;
  std::map<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 64>> announced_keys_;
  std::atomic<bool> stop_{false};
  std::thread events_;

 public:
  DadezaverNode& node() { return *node_; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.toml\n", argv[0]);
    return 2;
  }
  const std::filesystem::path config = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config, ec)) {
    std::fprintf(stderr, "no configuration file at %s\n", config.c_str());
    return 2;
  }
  builder::DadezaverNodeBuilder b;
  b.config_path = config;
  auto node = b.build_sync();
  if (!node) {
    emit("error", field("message", json_text(node.error().to_string())));
    return 1;
  }
  const auto identity = (*node)->identity_hash();
  Runner runner(std::move(*node));
  runner.start_events();
  if (auto r = runner.node().start(); !r) {
    runner.stop_events();
    emit("error", field("message", json_text(r.error().to_string())));
    return 1;
  }
  emit("Started", field("identity", json_text(hex(identity))));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "shutdown") break;
    runner.command(line);
  }
  runner.node().shutdown();
  const bool stopped = runner.node().wait_stopped(std::chrono::seconds(10));
  runner.stop_events();
  emit("Stopped", field("clean", stopped ? "true" : "false"));
  return stopped ? 0 : 1;
}
