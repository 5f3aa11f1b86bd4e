#include "dadezaver-std/src/interfaces/auto_interface/orchestrator.hpp"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8_lossy.hpp"
#include "dadezaver-std/src/interfaces/auto_interface/sockets.hpp"

namespace dadezaver_std::interfaces::auto_interface::orchestrator {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::auto_interface::orchestrator";
namespace log = dadur_base::log;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

udp::endpoint endpoint_of(const Ipv6Bytes& a, std::uint16_t port, std::uint32_t scope) {
  boost::asio::ip::address_v6 addr(a, scope);
  return udp::endpoint(addr, port);
}

// Bytes as a bracketed list of two-digit hexadecimal numbers.
std::string hex_list(dadur_base::ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out + "]";
}

struct PeerKey {
  Ipv6Bytes address;
  std::uint16_t port;
  auto operator<=>(const PeerKey&) const = default;
};

struct PeerInfo {
  std::string nic_name;
  Clock::time_point last_seen;
  Clock::time_point last_reverse;
  Sender<IncomingPacket> incoming;
  std::shared_ptr<InterfaceCounters> counters;
  std::uint32_t nic_index = 0;
};

struct ActiveNic {
  AdoptedNic nic;
  Token token;
  std::string text;
  std::shared_ptr<udp::socket> multicast, unicast, data;
  std::vector<std::uint8_t> announcement;
};

struct State {
  AutoInterfaceConfig config;
  AutoInterfaceTimings timings;
  InterfaceIdCounter next_id;
  NewInterfaceSender new_interfaces;
  dadur_base::async::watch::Sender<std::size_t> peer_count;
  Ipv6Bytes group{};
  std::uint16_t unicast_port = 0;
  std::vector<ActiveNic> nics;
  std::array<std::uint8_t, 8> instance{};
  std::map<std::string, std::pair<std::optional<Clock::time_point>, bool>> echoes;
  DeduplicationCache dedup{std::chrono::milliseconds(750), 48};
  std::map<PeerKey, PeerInfo> peers;
  bool stopped = false;

  State(AutoInterfaceConfig c, AutoInterfaceTimings t, InterfaceIdCounter ids, NewInterfaceSender tx,
        dadur_base::async::watch::Sender<std::size_t> count)
      : config(std::move(c)), timings(t), next_id(std::move(ids)), new_interfaces(std::move(tx)), peer_count(std::move(count)) {}

  void publish() {
    if (peer_count.receiver_count() > 0) peer_count.send(peers.size());
  }
};

awaitable<void> peer_send_task(Receiver<OutgoingPacket> outgoing, std::shared_ptr<udp::socket> socket,
                               std::shared_ptr<InterfaceCounters> counters, udp::endpoint destination) {
  for (;;) {
    auto packet = co_await outgoing.receive();
    if (!packet) {
      log::debug(TARGET, fmt::format("AutoInterface: send task for {} exiting", fmt::format("[{}]:{}", destination.address().to_string(), destination.port())));
      co_return;
    }
    auto [ec, n] = co_await socket->async_send_to(boost::asio::buffer(packet->data), destination, as_tuple(use_awaitable));
    if (ec) {
      log::debug(TARGET, fmt::format("AutoInterface: send to [{}]:{} failed: {}", destination.address().to_string(),
                                     destination.port(), ec.message()));
      continue;
    }
    counters->tx_bytes.fetch_add(n);
  }
}

void handle_discovery_packet(State& st, const boost::asio::any_io_executor& ex, dadur_base::ByteView packet,
                             const udp::endpoint& source, ActiveNic& nic) {
  const auto src_bytes = source.address().to_v6().to_bytes();
  Ipv6Bytes src{};
  std::copy(src_bytes.begin(), src_bytes.end(), src.begin());
  const std::string src_text = ipv6_text(src);
  auto fields = parse_discovery_packet(packet, st.config.data_port);
  if (!fields) {
    log::debug(TARGET, fmt::format("AutoInterface: malformed discovery packet ({} bytes) from {} on {}: {}", packet.size(),
                                   src_text, nic.nic.name, hex_list(packet)));
    return;
  }
  if (!verify_discovery_token(fields->token, dadur_base::as_bytes(st.config.group_id), dadur_base::as_bytes(src_text))) {
    const auto expected = make_discovery_token(dadur_base::as_bytes(st.config.group_id), dadur_base::as_bytes(src_text));
    log::debug(TARGET, fmt::format("AutoInterface: invalid discovery token from {} on {} (len={}, token={}, expected={}, "
                                   "group={}, src_str={})",
                                   src_text, nic.nic.name, packet.size(), hex_list(fields->token.first(8)),
                                   hex_list(dadur_base::ByteView(expected).first(8)),
                                   dadur_base::debug_quote(dadur_base::utf8::to_lossy(st.config.group_id)),
                                   dadur_base::debug_quote(src_text)));
    return;
  }
  const auto now = Clock::now();
  if (fields->instance && *fields->instance == st.instance) {
    st.echoes[nic.nic.name].first = now;
    return;
  }
  const PeerKey key{src, fields->data_port};
  if (auto it = st.peers.find(key); it != st.peers.end()) {
    it->second.last_seen = now;
    return;
  }
  const InterfaceId id = interfaces::next_id(st.next_id);
  auto ch = make_interface_channels(64);
  auto counters = std::make_shared<InterfaceCounters>();
  const auto dest = endpoint_of(src, fields->data_port, nic.nic.index);
  boost::asio::co_spawn(ex, peer_send_task(std::move(ch->outgoing_rx), nic.data, counters, dest), boost::asio::detached);
  std::string name = fmt::format("auto/{}/{:02x}{:02x}{:02x}{:02x}", nic.nic.name, src[12], src[13], src[14], src[15]);
  if (fields->data_port != st.config.data_port) name += fmt::format(":{}", fields->data_port);
  st.peers.emplace(key, PeerInfo{nic.nic.name, now, now, std::move(ch->incoming_tx), counters, nic.nic.index});
  st.publish();
  InterfaceInfo info;
  info.name = name;
  info.hw_mtu = PEER_HW_MTU;
  info.id = id;
  InterfaceHandle handle(std::move(info), std::move(ch->incoming_rx), std::move(ch->outgoing_tx), counters,
                         ReadySignal::ready_immediate());
  auto offered = st.new_interfaces.try_send(handle);
  if (offered) {
    log::info(TARGET, fmt::format("AutoInterface: new peer {}:{} on {} (id={}, name={})", src_text, fields->data_port,
                                  nic.nic.name, id, name));
    return;
  }
  if (offered.error() == TrySendError::Closed)
    log::warn(TARGET, "AutoInterface: event loop gone, cannot register peer");
  else
    log::warn(TARGET, fmt::format("AutoInterface: new-interface channel full, cannot register peer {}:{}", src_text,
                                  fields->data_port));
  st.peers.erase(key);
  st.publish();
}

void handle_data(State& st, dadur_base::ByteView data, const udp::endpoint& source) {
  if (data.empty() || st.dedup.is_duplicate(data)) return;
  const auto b = source.address().to_v6().to_bytes();
  Ipv6Bytes src{};
  std::copy(b.begin(), b.end(), src.begin());
  auto it = st.peers.find(PeerKey{src, source.port()});
  if (it == st.peers.end())
    it = std::find_if(st.peers.begin(), st.peers.end(), [&](const auto& p) { return p.first.address == src; });
  if (it == st.peers.end()) {
    log::debug(TARGET, fmt::format("AutoInterface: data from unknown peer {}, dropping (no discovery yet)", ipv6_text(src)));
    return;
  }
  it->second.last_seen = Clock::now();
  it->second.counters->rx_bytes.fetch_add(data.size());
  IncomingPacket packet{std::vector<std::uint8_t>(data.begin(), data.end())};
  auto r = it->second.incoming.try_send(packet);
  if (!r && r.error() == TrySendError::Full)
    log::debug(TARGET, fmt::format("AutoInterface: incoming channel full for {}, dropping packet", ipv6_text(src)));
  else if (!r)
    log::warn(TARGET, fmt::format("AutoInterface: incoming channel closed for {}", ipv6_text(src)));
}

enum class SocketKind { Multicast, Unicast, Data };

// One loop per kind of socket, over that kind's sockets of every NIC.
awaitable<void> receive_loop(std::shared_ptr<State> st, SocketKind kind) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  for (auto& nic : st->nics)
    sockets.push_back(kind == SocketKind::Multicast ? nic.multicast : kind == SocketKind::Unicast ? nic.unicast : nic.data);
  std::vector<std::uint8_t> buffer(kind == SocketKind::Data ? PEER_HW_MTU : 64);
  std::size_t cursor = 0;
  while (!st->stopped) {
    auto got = co_await recv_from_any(sockets, buffer, cursor);
    if (st->stopped) co_return;
    if (!got.result) {
      if (got.result.error().code == std::errc::operation_canceled) co_return;
      const char* what = kind == SocketKind::Multicast ? "multicast" : kind == SocketKind::Unicast ? "unicast" : "data";
      log::warn(TARGET, fmt::format("AutoInterface: {} recv error: {}", what, got.result.error().to_string()));
      continue;
    }
    const auto& [n, source] = *got.result;
    const dadur_base::ByteView bytes(buffer.data(), n);
    if (kind == SocketKind::Data) handle_data(*st, bytes, source);
    else handle_discovery_packet(*st, ex, bytes, source, st->nics[got.index]);
  }
}

awaitable<void> peer_job(State& st) {
  const auto now = Clock::now();
  std::vector<PeerKey> expired;
  for (const auto& [k, p] : st.peers)
    if (now - p.last_seen > st.timings.peering_timeout) expired.push_back(k);
  for (const auto& k : expired) {
    log::info(TARGET, fmt::format("AutoInterface: peer {}:{} on {} timed out", ipv6_text(k.address), k.port,
                                  st.peers.at(k).nic_name));
    st.peers.erase(k);
  }
  if (!expired.empty()) st.publish();
  for (auto& [k, p] : st.peers) {
    if (now - p.last_reverse <= st.timings.reverse_peering_interval) continue;
    p.last_reverse = now;
    auto nic = std::find_if(st.nics.begin(), st.nics.end(), [&](const ActiveNic& n) { return n.nic.name == p.nic_name; });
    if (nic == st.nics.end()) continue;
    const auto token = make_discovery_token(dadur_base::as_bytes(st.config.group_id), dadur_base::as_bytes(nic->text));
    const auto packet = build_discovery_packet(token, st.instance, st.config.data_port);
    const auto dest = endpoint_of(k.address, st.unicast_port, p.nic_index);
    auto [ec, n] = co_await nic->multicast->async_send_to(boost::asio::buffer(packet), dest, as_tuple(use_awaitable));
    (void)n;
    if (ec)
      log::debug(TARGET, fmt::format("AutoInterface: reverse peering send to [{}]:{} failed: {}", ipv6_text(k.address),
                                     st.unicast_port, ec.message()));
  }
  for (auto& [name, echo] : st.echoes) {
    if (!echo.first) continue;
    const bool late = now - *echo.first > st.timings.echo_timeout;
    if (late && !echo.second) {
      echo.second = true;
      log::warn(TARGET, fmt::format("AutoInterface: multicast echo timeout on {}. Carrier lost.", name));
    } else if (!late && echo.second) {
      echo.second = false;
      log::warn(TARGET, fmt::format("AutoInterface: carrier recovered on {}", name));
    }
  }
}

awaitable<std::expected<void, IoError>> run_auto_interface(std::shared_ptr<State> st) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto nics = enumerate_nics(st->config);
  if (nics.empty()) {
    log::warn(TARGET, "AutoInterface: no suitable network interfaces found");
    co_return std::expected<void, IoError>{};
  }
  auto group = derive_multicast_address(st->config.group_id, st->config.discovery_scope);
  if (!group) co_return std::unexpected(group.error());
  st->group = *group;
  st->unicast_port = static_cast<std::uint16_t>(st->config.discovery_port + 1);
  log::info(TARGET, fmt::format("AutoInterface: {} NIC(s), multicast={}, discovery_port={}, data_port={}", nics.size(),
                                ipv6_text(st->group), st->config.discovery_port, st->config.data_port));
  for (const auto& nic : nics) {
    auto m = bind_multicast_socket(ex, nic, st->group, st->config.discovery_port, st->config.discovery_scope,
                                   st->config.multicast_loopback);
    if (!m) {
      log::warn(TARGET, fmt::format("AutoInterface: failed to bind multicast on {}: {}", nic.name, m.error().to_string()));
      continue;
    }
    log::info(TARGET, fmt::format("AutoInterface: multicast socket on {} ({})", nic.name, ipv6_text(nic.link_local)));
    auto u = bind_unicast_socket(ex, nic, st->unicast_port);
    if (!u) {
      log::warn(TARGET, fmt::format("AutoInterface: failed to bind unicast on {}: {}", nic.name, u.error().to_string()));
      continue;  // the multicast socket closes with its last reference
    }
    auto d = bind_data_socket(ex, nic, st->config.data_port);
    if (!d) {
      log::warn(TARGET, fmt::format("AutoInterface: failed to bind data on {}: {}", nic.name, d.error().to_string()));
      continue;
    }
    ActiveNic active{nic, {}, ipv6_text(nic.link_local), *m, *u, *d, {}};
    st->nics.push_back(std::move(active));
  }
  if (st->nics.empty()) {
    log::warn(TARGET, "AutoInterface: no sockets could be bound, exiting");
    co_return std::expected<void, IoError>{};
  }
  for (const auto& nic : nics) st->echoes[nic.name] = {std::nullopt, false};
  while (::getrandom(st->instance.data(), st->instance.size(), 0) != static_cast<ssize_t>(st->instance.size())) {
  }
  const auto tokens = [&] {
    std::vector<AdoptedNic> list;
    for (const auto& n : st->nics) list.push_back(n.nic);
    return token_table(list, st->config.group_id);
  }();
  for (std::size_t i = 0; i < st->nics.size(); ++i) {
    st->nics[i].token = tokens[i].first;
    st->nics[i].announcement = build_discovery_packet(tokens[i].first, st->instance, st->config.data_port);
  }
  for (auto kind : {SocketKind::Multicast, SocketKind::Unicast, SocketKind::Data})
    boost::asio::co_spawn(ex, receive_loop(st, kind), boost::asio::detached);

  boost::asio::steady_timer tick(ex);
  auto next_announce = Clock::now();
  auto next_job = Clock::now();
  while (!st->new_interfaces.is_closed()) {
    const auto now = Clock::now();
    if (now >= next_announce) {
      next_announce = now + st->timings.announce_interval;
      for (auto& nic : st->nics) {
        const auto dest = endpoint_of(st->group, st->config.discovery_port, nic.nic.index);
        auto [ec, n] = co_await nic.multicast->async_send_to(boost::asio::buffer(nic.announcement), dest, as_tuple(use_awaitable));
        (void)n;
        if (ec) log::debug(TARGET, fmt::format("AutoInterface: multicast send on {} failed: {}", nic.nic.name, ec.message()));
      }
    }
    if (now >= next_job) {
      next_job = now + st->timings.peer_job_interval;
      co_await peer_job(*st);
    }
    // Wake at the next timer, or within 100 ms to notice the driver going away.
    tick.expires_at(std::min({next_announce, next_job, Clock::now() + std::chrono::milliseconds(100)}));
    co_await tick.async_wait(as_tuple(use_awaitable));
  }
  log::info(TARGET, "AutoInterface: event loop shut down, exiting");
  co_return std::expected<void, IoError>{};
}

}  // namespace

dadur_base::async::watch::Receiver<std::size_t> spawn_auto_interface(const boost::asio::any_io_executor& executor,
                                                                     InterfaceIdCounter next_id,
                                                                     NewInterfaceSender new_interfaces,
                                                                     AutoInterfaceConfig config, AutoInterfaceTimings timings) {
  auto [tx, rx] = dadur_base::async::watch::channel<std::size_t>(0);
  auto st = std::make_shared<State>(std::move(config), timings, std::move(next_id), std::move(new_interfaces), std::move(tx));
  boost::asio::co_spawn(
      executor,
      [st]() -> awaitable<void> {
        auto r = co_await run_auto_interface(st);
        if (!r) log::error(TARGET, fmt::format("AutoInterface orchestrator exited with error: {}", r.error().to_string()));
        st->stopped = true;
        for (auto& nic : st->nics) {
          boost::system::error_code ignored;
          nic.multicast->close(ignored);
          nic.unicast->close(ignored);
          nic.data->cancel(ignored);
        }
        st->peers.clear();
      },
      boost::asio::detached);
  return std::move(rx);
}

}  // namespace dadezaver_std::interfaces::auto_interface::orchestrator
