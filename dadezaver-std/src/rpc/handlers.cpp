#include "dadezaver-std/src/rpc/handlers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_std::rpc::handlers {

namespace {

using namespace pickle;
using K = RpcRequest::Kind;
using dadezaver_core::storage_types::Hash16;
constexpr const char* TARGET = "dadezaver_std::rpc::handlers";

RpcValue text(std::string_view s) { return pickle_str(s); }
RpcValue i64(std::int64_t v) { return RpcValue(v); }
RpcValue f64(double v) { return RpcValue(v); }
RpcValue bytes16(const Hash16& h) { return pickle_bytes(dadur_base::ByteView(h.data(), h.size())); }
RpcValue none() { return RpcValue(PyNone{}); }

std::string short_name(const std::string& name) {
  const auto open = name.find('[');
  const auto close = name.find(']');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    return name.substr(open + 1, close - open - 1);
  }
  return name;
}

std::string type_of(const std::string& name) {
  auto starts = [&](std::string_view p) { return name.starts_with(p); };
  if (starts("AutoInterface") || starts("auto/")) return "AutoInterface";
  if (starts("tcp_client") || starts("TCPClient")) return "TCPClientInterface";
  if (starts("tcp_server") || starts("TCPServer")) return "TCPServerInterface";
  if (starts("udp") || starts("UDP")) return "UDPInterface";
  if (starts("local") || starts("Local")) return "LocalInterface";
  return "Interface";
}

std::string interface_name(const std::vector<dadezaver_core::transport::InterfaceStatEntry>& stats,
                           std::uint64_t id, std::string_view fallback) {
  for (const auto& e : stats) {
    if (e.id == id) return e.name;
  }
  return std::string(fallback);
}

std::optional<Hash16> key_of(const dadur_base::Bytes& hash) {
  if (hash.size() < 16) return std::nullopt;
  Hash16 h{};
  std::copy_n(hash.begin(), 16, h.begin());
  return h;
}

std::string_view state_text(dadezaver_core::link::LinkState s) {
  using S = dadezaver_core::link::LinkState;
  switch (s) {
    case S::Pending: return "pending";
    case S::Handshake: return "handshake";
    case S::Active: return "active";
    case S::Stale: return "stale";
    case S::Closed: return "closed";
  }
  return "closed";
}

RpcValue interface_stats(dadezaver_core::node::NodeCore& engine, std::chrono::steady_clock::time_point start,
                         const InterfaceMaps& maps, std::uint64_t auto_peers) {
  const auto stats = engine.transport.interface_stats();
  const bool transport = engine.transport.config().enable_transport;
  const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::unique_lock counters_lock(maps.counters->mutex);
  std::unique_lock<std::mutex> status_lock;
  if (maps.status_mutex != nullptr) status_lock = std::unique_lock<std::mutex>(*maps.status_mutex);
  const auto& ifac = engine.transport.ifac_configs;
  std::int64_t clients = 0;
  for (const auto& e : stats) clients += e.is_local_client ? 1 : 0;
  PyList list;
  std::int64_t rxb = 0;
  std::int64_t txb = 0;
  double rxs = 0;
  double txs = 0;
  for (const auto& e : stats) {
    if (e.is_local_client) continue;
    const auto digest = dadezaver_core::crypto::hashes::full_hash(dadur_base::as_bytes(std::string_view(e.name)));
    Hash16 name_hash{};
    std::copy_n(digest.begin(), 16, name_hash.begin());
    const std::string type = type_of(e.name);
    std::int64_t irx = 0;
    std::int64_t itx = 0;
    double irs = 0;
    double its = 0;
    if (auto it = maps.counters->counters.find(e.id); it != maps.counters->counters.end() && it->second) {
      irx = static_cast<std::int64_t>(it->second->rx_bytes.load());
      itx = static_cast<std::int64_t>(it->second->tx_bytes.load());
      std::tie(irs, its) = it->second->speeds();
    }
    rxb += irx;
    txb += itx;
    rxs += irs;
    txs += its;
    bool status = true;
    if (maps.status != nullptr) {
      if (auto it = maps.status->find(e.id); it != maps.status->end()) status = it->second;
    }
    RpcValue ifac_size = none();
    if (auto it = ifac.find(e.id); it != ifac.end()) ifac_size = i64(static_cast<std::int64_t>(it->second.size() * 8));
    list.items.push_back(pickle_dict({
        {text("name"), text(e.name)},
        {text("short_name"), text(short_name(e.name))},
        {text("hash"), bytes16(name_hash)},
        {text("type"), text(type)},
        {text("rxb"), i64(irx)},
        {text("txb"), i64(itx)},
        {text("rxs"), f64(irs)},
        {text("txs"), f64(its)},
        {text("status"), RpcValue(status)},
        {text("mode"), i64(1)},
        {text("bitrate"), i64(type == "LocalInterface" ? 1000000000 : 10000000)},
        {text("clients"), type == "LocalInterface" ? i64(clients) : none()},
        {text("peers"), type == "AutoInterface" ? i64(static_cast<std::int64_t>(auto_peers)) : none()},
        {text("incoming_announce_frequency"), f64(e.incoming_announce_frequency)},
        {text("outgoing_announce_frequency"), f64(e.outgoing_announce_frequency)},
        {text("held_announces"), i64(0)},
        {text("announce_queue"), none()},
        {text("ifac_signature"), none()},
        {text("ifac_size"), ifac_size},
        {text("ifac_netname"), none()},
    }));
  }
  std::vector<std::pair<RpcValue, RpcValue>> top = {
      {text("interfaces"), RpcValue(std::move(list))},
      {text("rxb"), i64(rxb)},
      {text("txb"), i64(txb)},
      {text("rxs"), f64(rxs)},
      {text("txs"), f64(txs)},
      {text("rss"), none()},
  };
  if (transport) {
    top.emplace_back(text("transport_id"), bytes16(engine.node_identity().hash()));
    top.emplace_back(text("transport_uptime"), f64(uptime));
    RpcValue probe = none();
    for (const auto& h : engine.management_destinations) probe = bytes16(h.bytes);
    top.emplace_back(text("probe_responder"), probe);
    top.emplace_back(text("network_id"), none());
  }
  return pickle_dict(std::move(top));
}

}  // namespace

double epoch_base_secs(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) now = {};
  return std::chrono::duration<double>(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed))
      .count();
}

std::expected<dadur_base::Bytes, error::RpcError> handle_request(const RpcRequest& request,
                                                                 dadezaver_core::node::NodeCore& engine,
                                                                 std::chrono::steady_clock::time_point start,
                                                                 const InterfaceMaps& maps, std::uint64_t auto_peers,
                                                                 Codec codec) {
  RpcValue reply;
  auto& storage = engine.storage();
  switch (request.kind) {
    case K::GetInterfaceStats: reply = interface_stats(engine, start, maps, auto_peers); break;
    case K::GetLinkCount: reply = i64(static_cast<std::int64_t>(engine.active_link_count())); break;
    case K::GetLinkTable: {
      const std::uint64_t now_s = engine.now_ms() / 1000;
      const auto stats = engine.transport.interface_stats();
      PyList list;
      for (const auto& [id, link] : engine.links) {
        RpcValue age = none();
        if (link.established_at_s) age = f64(static_cast<double>(now_s > *link.established_at_s ? now_s - *link.established_at_s : 0));
        std::string iface;
        if (link.attached_interface) iface = interface_name(stats, *link.attached_interface, "");
        list.items.push_back(pickle_dict({{text("link_id"), bytes16(id.bytes)},
                                          {text("state"), text(state_text(link.state))},
                                          {text("destination_hash"), bytes16(link.destination_hash)},
                                          {text("age"), age},
                                          {text("interface"), text(iface)}}));
      }
      reply = RpcValue(std::move(list));
      break;
    }
    case K::GetPathTable: {
      const double base = epoch_base_secs(start);
      const auto stats = engine.transport.interface_stats();
      const std::uint64_t lifetime_ms = engine.transport.config().path_lifetime_secs * 1000;
      PyList list;
      for (const auto& [hash, e] : storage.path_entries()) {
        if (request.max_hops && static_cast<std::int64_t>(e.hops) > *request.max_hops) continue;
        const std::uint64_t recorded = e.expires_at > lifetime_ms ? e.expires_at - lifetime_ms : 0;
        list.items.push_back(pickle_dict({{text("hash"), bytes16(hash)},
                                          {text("timestamp"), f64(base + static_cast<double>(recorded) / 1000.0)},
                                          {text("via"), bytes16(e.next_hop.value_or(hash))},
                                          {text("hops"), i64(e.hops)},
                                          {text("expires"), f64(base + static_cast<double>(e.expires_at) / 1000.0)},
                                          {text("interface"), text(interface_name(stats, e.interface, "unknown"))}}));
      }
      reply = RpcValue(std::move(list));
      break;
    }
    case K::GetRateTable: {
      const double base = epoch_base_secs(start);
      PyList list;
      for (const auto& [hash, r] : storage.announce_rate_entries()) {
        list.items.push_back(pickle_dict(
            {{text("hash"), bytes16(hash)},
             {text("last"), f64(base + static_cast<double>(r.last_at) / 1000.0)},
             {text("rate_violations"), i64(r.violations)},
             {text("blocked_until"), f64(r.blocked_until == 0 ? 0.0 : base + static_cast<double>(r.blocked_until) / 1000.0)},
             {text("timestamps"), RpcValue(PyList{})}}));
      }
      reply = RpcValue(std::move(list));
      break;
    }
    case K::GetNextHop: {
      reply = none();
      if (auto key = key_of(request.hash)) {
        if (const auto* p = storage.get_path(*key)) reply = bytes16(p->next_hop.value_or(*key));
      }
      break;
    }
    case K::GetNextHopIfName: {
      reply = text("unknown");
      if (auto key = key_of(request.hash)) {
        if (const auto* p = storage.get_path(*key)) reply = text(interface_name(engine.transport.interface_stats(), p->interface, "unknown"));
      }
      break;
    }
    case K::GetFirstHopTimeout: reply = f64(6.0); break;
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ: reply = none(); break;
    case K::GetBlackholedIdentities: reply = RpcValue(PyDict{}); break;
    case K::DropPath: {
      reply = RpcValue(false);
      if (auto key = key_of(request.hash)) reply = RpcValue(storage.remove_path(*key).has_value());
      break;
    }
    case K::DropAllVia: {
      reply = i64(0);
      if (auto key = key_of(request.hash)) reply = i64(static_cast<std::int64_t>(engine.transport.drop_all_paths_via(*key)));
      break;
    }
    case K::DropAnnounceQueues:
    case K::BlackholeIdentity:
    case K::UnblackholeIdentity:
    case K::DestinationDataUsed:
    case K::DestinationDataRetain:
    case K::DestinationDataUnretain:
      // Not supported by this node: say so instead of acknowledging a change that did not happen.
      dadur_base::log::info(TARGET, fmt::format("RPC request {} is not supported; answering False",
                                                kind_name(request.kind)));
      reply = RpcValue(false);
      break;
  }
  return serialize_response(reply, codec);
}

}  // namespace dadezaver_std::rpc::handlers
