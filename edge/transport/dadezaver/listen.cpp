// The transport's inbound task: announces, node events, the periodic upkeep of the tables.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "base/src/overloaded.hpp"
#include "edge/events.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/inbound_links.hpp"
#include "edge/transport/dadezaver/transport_internal.hpp"

namespace dadur_edge::transport::dadezaver {

namespace ev = dadezaver_core::node::event;
using boost::asio::awaitable;
using events::NetworkEvent;
using events::NetworkEventKind;
using events::Severity;

namespace {

std::vector<std::uint8_t> to_vec(const std::array<std::uint8_t, 16>& a) { return {a.begin(), a.end()}; }

std::uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// A link event as the links channel carries it.
NetworkEvent link_event(NetworkEventKind kind, const LinkIdBytes& link_id, std::optional<std::string> peer_key_id,
                        Severity severity, std::string message) {
  NetworkEvent e;
  e.at = std::chrono::system_clock::now();
  e.kind = kind;
  e.severity = severity;
  e.message = std::move(message);
  e.peer_key_id = std::move(peer_key_id);
  e.transport_id = std::string(TRANSPORT_ID);
  e.link_id = to_vec(link_id);
  return e;
}

// The listen loop's view of the transport (a nested type, so it reaches the private state).
struct DadezaverTransport::ListenState {
  DadezaverTransport& t;
  InboundSender sender;
  RootingContext rooting;
  bool inbound_closed = false;
  InboundLinkBook inbound{t.config_.max_inbound_links, t.config_.max_links_per_peer};
  static constexpr std::chrono::milliseconds REANNOUNCE_DELAY{1100};
  static constexpr std::chrono::milliseconds REANNOUNCE_POLL{200};

  void announce(std::string_view failure_message) {
    auto sent = t.announce_now();
    if (!sent) dadur_base::log::warn(LOG_TARGET, failure_message, {{"error", sent.error()}});
  }

  void publish_link(NetworkEvent e) {
    if (t.event_bus_) t.event_bus_->emit_link(e);
  }

  // The interface a pending link's request came in on, as the node recorded it.
  std::optional<std::uint64_t> arrival_interface(const ev::LinkRequest& e) {
    const auto& engine = t.node_->engine();
    std::lock_guard lock(engine->mutex);
    auto it = engine->core.links.find(e.link_id);
    return it == engine->core.links.end() ? std::nullopt : it->second.attached_interface;
  }

  void on_link_request(const ev::LinkRequest& e) {
    auto& tables = *t.tables_;
    auto decision = inbound.admit(e.link_id.bytes, arrival_interface(e));
    if (std::holds_alternative<InboundLinkBook::Refused>(decision)) {
      // Left unanswered: the node's time-out for unaccepted links removes it.
      dadur_base::log::warn(LOG_TARGET, "link request not accepted: inbound link limit reached",
                            {{"link", e.link_id.to_string()},
                             {"limit", t.config_.max_inbound_links},
                             {"per_peer", t.config_.max_links_per_peer}});
      return;
    }
    if (const auto& evict = std::get<InboundLinkBook::Admitted>(decision).evict) {
      // The oldest link that never said who it is makes room.
      const dadezaver_core::link::LinkId old{*evict};
      dadur_base::log::info(LOG_TARGET, "closing an unidentified inbound link to make room",
                            {{"closed", old.to_string()}, {"link", e.link_id.to_string()}});
      tables.inbound_links.with([&](auto& s) { s.erase(*evict); });
      (void)t.node_->close_link(old);
    }
    auto accepted = t.node_->accept_link(e.link_id);
    if (!accepted) {
      inbound.closed(e.link_id.bytes);
      dadur_base::log::warn(LOG_TARGET, "accept_link failed", {{"error", accepted.error().to_string()}});
      return;
    }
    tables.inbound_links.with([&](auto& s) { s.insert(e.link_id.bytes); });
    (void)t.node_->set_resource_strategy(e.link_id, 1);
  }

  void on_link_established(const ev::LinkEstablished& e) {
    (void)t.node_->set_resource_strategy(e.link_id, 1);
    auto& tables = *t.tables_;
    tables.established_links.with([&](auto& s) { s.insert(e.link_id.bytes); });
    const std::uint64_t now = unix_seconds_now();
    tables.link_established_at.with([&](auto& m) { m.insert_or_assign(e.link_id.bytes, now); });
    tables.changed.notify_waiters();
    publish_link(link_event(NetworkEventKind::LinkEstablished, e.link_id.bytes, std::nullopt, Severity::Info,
                            "link established"));
  }

  awaitable<void> on_link_identified(const ev::LinkIdentified& e) {
    inbound.identified(e.link_id.bytes);
    publish_link(link_event(NetworkEventKind::LinkEstablished, e.link_id.bytes, hex_encode_lower(e.identity_hash),
                            Severity::Info, "link identified"));
    const auto dest = addressing::edge_destination_hash(e.identity_hash);
    std::optional<std::string> key_id;
    {
      auto guard = co_await t.peers_->mutex.lock();
      key_id = key_id_for_dest_hash(t.peers_->map, dest);
    }
    if (key_id) t.tables_->link_peers.with([&](auto& m) { m.insert_or_assign(e.link_id.bytes, *key_id); });
  }

  void on_link_closed(const ev::LinkClosed& e) {
    auto& tables = *t.tables_;
    const auto& id = e.link_id.bytes;
    tables.established_links.with([&](auto& s) { s.erase(id); });
    tables.link_established_at.with([&](auto& m) { m.erase(id); });
    tables.link_peers.with([&](auto& m) { m.erase(id); });
    tables.inbound_links.with([&](auto& s) { s.erase(id); });
    inbound.closed(id);
    const std::string reason(dadezaver_core::link::to_string(e.reason));
    dadur_base::log::debug(LOG_TARGET, "link closed", {{"link", e.link_id.to_string()}, {"reason", reason}});
    const Severity severity = e.reason == dadezaver_core::link::LinkCloseReason::Normal ? Severity::Info : Severity::Warning;
    publish_link(link_event(NetworkEventKind::LinkDropped, id, std::nullopt, severity, fmt::format("link closed: {}", reason)));
  }

  awaitable<void> on_resource_completed(ev::ResourceCompleted e) {
    if (e.is_sender) {
      const auto now = Clock::now();
      t.tables_->completed_resources.with([&](auto& m) { m.insert_or_assign(e.resource_hash, now); });
      t.tables_->changed.notify_waiters();
      co_return;
    }
    if (e.segment_index != 1 || e.data.empty()) co_return;
    dadur_base::log::debug(LOG_TARGET, "inbound envelope resource completed",
                           {{"link", e.link_id.to_string()}, {"bytes", e.data.size()}});
    auto peer = t.tables_->link_peers.with([&](const auto& m) -> std::optional<std::string> {
      auto it = m.find(e.link_id.bytes);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
    InboundFrame frame{std::move(e.data), std::move(peer), std::string(TRANSPORT_ID), std::chrono::system_clock::now()};
    const bool delivered = co_await sender.send(std::move(frame));
    if (!delivered) {
      dadur_base::log::error(LOG_TARGET, "inbound channel send failed", {{"error", "inbound channel closed"}});
      inbound_closed = true;
    }
  }

  // Roots the announcing peer. A peer rooted for the first time soon hears this node's announce:
  // it may have admitted this node only just now (its owner peered it), and would otherwise wait
  // a whole announce interval to root this node in turn. Only this loop adds peers, so a grown
  // table means a new one; a re-announce roots nobody new, so the exchange ends there.
  awaitable<void> on_announce(const dadezaver_core::announce::ReceivedAnnounce& announce_in) {
    auto rooted_count = [this]() -> awaitable<std::size_t> {
      auto guard = co_await t.peers_->mutex.lock();
      co_return t.peers_->map.size();
    };
    const std::size_t before = co_await rooted_count();
    const RootingOutcome outcome = co_await root_announce(rooting, announce_in);
    if (outcome != RootingOutcome::Rooted) co_return;
    const std::size_t after = co_await rooted_count();
    if (after > before) t.announce_soon();
  }

  // The announces asked for by `announce_soon` (a newly rooted peer, a peering), each sent a
  // little over a second after the request: the mesh passes on only an announce emitted in a
  // later second than the last one it saw from the same destination.
  awaitable<void> reannouncer() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(REANNOUNCE_POLL);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (!t.announce_requested_->exchange(false)) continue;
      timer.expires_after(REANNOUNCE_DELAY);
      co_await timer.async_wait(boost::asio::use_awaitable);
      announce("requested announce failed");
    }
  }

  awaitable<void> handle(ev::NodeEvent event) {
    if (auto* e = std::get_if<ev::AnnounceReceived>(&event)) {
      co_await on_announce(e->announce);
    } else if (auto* e = std::get_if<ev::LinkRequest>(&event)) {
      on_link_request(*e);
    } else if (auto* e = std::get_if<ev::LinkEstablished>(&event)) {
      on_link_established(*e);
    } else if (auto* e = std::get_if<ev::LinkStale>(&event)) {
      publish_link(link_event(NetworkEventKind::LinkDropped, e->link_id.bytes, std::nullopt, Severity::Warning,
                              "link became stale"));
    } else if (auto* e = std::get_if<ev::LinkIdentified>(&event)) {
      co_await on_link_identified(*e);
    } else if (auto* e = std::get_if<ev::LinkClosed>(&event)) {
      on_link_closed(*e);
    } else if (auto* e = std::get_if<ev::ResourceCompleted>(&event)) {
      ev::ResourceCompleted completed = std::move(*e);
      co_await on_resource_completed(std::move(completed));
    } else if (auto* e = std::get_if<ev::ResponseReceived>(&event)) {
      const auto now = Clock::now();
      t.tables_->request_responses.with([&](auto& m) {
        m.insert_or_assign(e->request_id, TransportTables::Response{std::move(e->response_data), now});
      });
    } else if (auto* e = std::get_if<ev::RequestTimedOut>(&event)) {
      const auto now = Clock::now();
      t.tables_->timed_out_requests.with([&](auto& m) { m.insert_or_assign(e->request_id, now); });
    } else {
      dadur_base::log::trace(LOG_TARGET, "unhandled Dadezaver event", {{"event", ev::debug(event)}});
    }
  }

  // Announces every interval and drops table entries nobody came back for.
  awaitable<void> ticker() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.config_.announce_interval);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::use_awaitable);
      // A loop that fell behind announces once and continues one period from now.
      next = std::max(next + period, std::chrono::steady_clock::now());
      announce("periodic announce failed");
      const auto cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(t.config_.send_table_max_age);
      if (const std::size_t removed = t.tables_->prune_older_than(cutoff); removed > 0) {
        dadur_base::log::debug(LOG_TARGET, "dropped stale send-table entries", {{"removed", removed}});
      }
    }
  }
};

std::expected<void, std::string> DadezaverTransport::announce_now() const {
  const dadezaver_core::destination::DestinationHash hash{destination_hash_};
  auto sent = node_->announce_destination(hash, announce_app_data_);
  if (!sent) return std::unexpected(sent.error().to_string());
  return {};
}

awaitable<std::expected<void, TransportError>> DadezaverTransport::listen(InboundSender sender) {
  std::optional<dadezaver_std::driver::EventReceiver> receiver;
  {
    std::lock_guard lock(events_->mutex);
    receiver = std::move(events_->receiver);
    events_->receiver.reset();
  }
  if (!receiver) co_return std::unexpected(TransportError::config("listen called twice"));

  const dadezaver_core::destination::DestinationHash dest{destination_hash_};
  const std::string addr = address_text(config_.listen_addr);
  dadur_base::log::info(LOG_TARGET, "Dadezaver transport listening", {{"addr", addr}, {"dest", dest.to_string()}});
  if (event_bus_) {
    event_bus_->emit_interface(NetworkEvent::interface(
        NetworkEventKind::TransportUp, std::string(TRANSPORT_ID),
        fmt::format("Dadezaver transport listening on {} (dest {})", addr, dest.to_string())));
  }

  ListenState state{*this, std::move(sender),
                    RootingContext{rooting_directory_, rooting_pool_.get(), peers_, event_bus_, reachability_, hybrid_policy_}};
  state.announce("initial announce failed");

  bool node_stopped = false;
  auto events_branch = [&]() -> awaitable<void> {
    for (;;) {
      auto next = co_await receiver->recv();
      if (!next) {
        node_stopped = true;
        co_return;
      }
      co_await state.handle(std::move(*next));
      if (state.inbound_closed) co_return;
    }
  };
  auto ticker_branch = [&]() -> awaitable<void> { co_await state.ticker(); };
  auto reannounce_branch = [&]() -> awaitable<void> { co_await state.reannouncer(); };
  // The edge closes its inbound channel when it stops; the listener ends with it.
  auto closed_branch = [&]() -> awaitable<void> { co_await state.sender.wait_closed(); };
  (void)co_await dadur_base::async::wait_any(dadur_base::async::branches(events_branch, ticker_branch, reannounce_branch, closed_branch));

  if (node_stopped) {
    dadur_base::log::info(LOG_TARGET, "Dadezaver event channel closed; listener exiting");
  } else {
    dadur_base::log::info(LOG_TARGET, "edge inbound channel closed; Dadezaver listener exiting");
  }
  if (event_bus_) {
    event_bus_->emit_interface(NetworkEvent::interface(NetworkEventKind::TransportDown, std::string(TRANSPORT_ID),
                                                       "Dadezaver transport listen loop exited"));
  }
  co_return std::expected<void, TransportError>{};
}

}  // namespace dadur_edge::transport::dadezaver
