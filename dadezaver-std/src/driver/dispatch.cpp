// Engine output to the interfaces (with bounded retry queues per interface) and to the owner's
// event channels; the pacing state pushed back into the engine.
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-std/src/driver/driver.hpp"

namespace dadezaver_std::driver {

namespace {

constexpr const char* TARGET = "dadezaver_std::driver";

std::uint64_t engine_now(const EngineHandle& engine) {
  std::lock_guard lock(engine->mutex);
  return engine->core.now_ms();
}

interfaces::InterfaceHandle* find_handle(interfaces::InterfaceRegistry& registry, InterfaceId id) {
  for (auto& h : registry.handles) {
    if (h.id() == id) return &h;
  }
  return nullptr;
}

const interfaces::InterfaceHandle* find_handle(const interfaces::InterfaceRegistry& registry, InterfaceId id) {
  for (const auto& h : registry.handles) {
    if (h.id() == id) return &h;
  }
  return nullptr;
}

constexpr std::string_view EVENT_NAMES[] = {
    "AnnounceReceived",  "PathFound",          "PathRequestReceived",   "PathLost",
    "PacketReceived",    "PacketDeliveryConfirmed", "DeliveryFailed",   "LinkRequest",
    "LinkEstablished",   "MessageReceived",    "LinkDataReceived",      "LinkStale",
    "LinkRecovered",     "ChannelRetransmit",  "LinkIdentified",        "LinkClosed",
    "PacketProofRequested", "LinkProofRequested", "LinkDeliveryConfirmed", "ResourceAdvertised",
    "ResourceTransferStarted", "ResourceProgress", "ResourceCompleted", "ResourceFailed",
    "RequestReceived",   "ResponseReceived",   "RequestTimedOut",       "InterfaceDown",
    "ControlPlaneOverflow",
};
static_assert(std::size(EVENT_NAMES) == std::variant_size_v<NodeEvent>);

}  // namespace

std::string_view event_name(const NodeEvent& event) { return EVENT_NAMES[event.index()]; }

void EventSink::emit(NodeEvent event) {
  if (dadezaver_core::node::event::is_data_plane(event)) {
    emit_data(std::move(event));
  } else {
    emit_control(std::move(event));
  }
}

void EventSink::emit_control(NodeEvent event) {
  const std::string name(event_name(event));
  auto sent = control_.try_send(event);
  if (sent) {
    flush_overflow();
    return;
  }
  if (sent.error() == interfaces::TrySendError::Full) {
    ++pending_dropped_;
    dadur_base::log::warn(TARGET, "control event dropped, will surface via ControlPlaneOverflow",
                          {{"event", "EVENT_CHANNEL_FULL"},
                           {"queue_capacity", control_capacity_},
                           {"dropped_event_type", name},
                           {"pending_dropped", pending_dropped_}});
  } else {
    dadur_base::log::warn(TARGET, "control channel closed (receiver dropped), dropping event",
                          {{"event", "EVENT_CHANNEL_CLOSED"}, {"dropped_event_type", name}});
  }
}

void EventSink::flush_overflow() {
  if (pending_dropped_ == 0) return;
  NodeEvent notice = dadezaver_core::node::event::ControlPlaneOverflow{pending_dropped_};
  auto sent = control_.try_send(notice);
  if (sent) {
    dadur_base::log::warn(TARGET, "surfaced dropped control events via ControlPlaneOverflow",
                          {{"event", "CONTROL_PLANE_OVERFLOW"}, {"dropped_count", pending_dropped_}});
    pending_dropped_ = 0;
  } else if (sent.error() == interfaces::TrySendError::Closed) {
    pending_dropped_ = 0;
  }
}

void EventSink::emit_data(NodeEvent event) {
  const std::string name(event_name(event));
  auto sent = data_.try_send(event);
  if (sent) return;
  if (sent.error() == interfaces::TrySendError::Full) {
    dadur_base::log::trace(TARGET, "data event dropped (backpressure)", {{"dropped_event_type", name}});
  } else {
    dadur_base::log::warn(TARGET, "data channel closed (receiver dropped), dropping event",
                          {{"event", "EVENT_CHANNEL_CLOSED"}, {"dropped_event_type", name}});
  }
}

std::optional<NodeEvent> EventReceiver::try_recv() {
  if (auto e = control_.try_receive()) return e;
  if (!held_data_.empty()) {
    std::optional<NodeEvent> held = std::move(held_data_.front());
    held_data_.pop_front();
    return held;
  }
  return data_.try_receive();
}

void drain_retry_queues(std::map<InterfaceId, std::deque<dadur_base::Bytes>>& retry_queues,
                        interfaces::InterfaceRegistry& registry, std::uint64_t now_ms) {
  for (auto& [id, queue] : retry_queues) {
    auto* handle = find_handle(registry, id);
    if (handle == nullptr) {
      queue.clear();
      continue;
    }
    while (!queue.empty()) {
      const auto& packet = queue.front();
      if (handle->next_slot_ms(packet.size(), now_ms) > now_ms) break;
      const auto outcome = handle->try_send_prioritized(packet, true);
      if (outcome == interfaces::SendOutcome::Sent) {
        queue.pop_front();
      } else if (outcome == interfaces::SendOutcome::Closed) {
        queue.clear();
        break;
      } else {
        break;
      }
    }
  }
}

std::optional<std::uint64_t> compute_retry_wake_deadline_ms(
    const std::map<InterfaceId, std::deque<dadur_base::Bytes>>& retry_queues,
    const interfaces::InterfaceRegistry& registry, std::uint64_t now_ms) {
  std::optional<std::uint64_t> earliest;
  for (const auto& [id, queue] : retry_queues) {
    if (queue.empty()) continue;
    const auto* handle = find_handle(registry, id);
    if (handle == nullptr) continue;
    const std::uint64_t slot = handle->next_slot_ms(queue.front().size(), now_ms);
    if (slot <= now_ms) return std::nullopt;
    if (!earliest || slot < *earliest) earliest = slot;
  }
  return earliest;
}

void push_interface_state(const interfaces::InterfaceRegistry& registry, const EngineHandle& engine) {
  std::lock_guard lock(engine->mutex);
  auto& transport = engine->core.transport;
  const std::uint64_t now = engine->core.now_ms();
  for (const auto& h : registry.handles) {
    transport.interface_ready_at[h.id()] = h.next_slot_ms(500, now);
    if (h.airtime_credit) {
      std::lock_guard credit_lock(h.airtime_credit->mutex);
      transport.interface_airtime_ms[h.id()] = h.airtime_credit->credit.reference_airtime_ms();
    }
  }
}

void dispatch_output(TickOutput output, interfaces::InterfaceRegistry& registry, EventSink* sink,
                     const EngineHandle& engine, RetryState& state) {
  drain_retry_queues(state.retry_queues, registry, engine_now(engine));
  auto result = dadezaver_core::transport::dispatch_actions(registry.handles, std::move(output.actions),
                                                            state.ifac_configs);
  for (const auto& [id, closed] : result.failures) {
    if (closed) {
      dadur_base::log::warn(TARGET, fmt::format("Interface {} disconnected during dispatch", interfaces::iface_text(id)));
    } else {
      dadur_base::log::trace(TARGET, fmt::format("Interface {} buffer full", interfaces::iface_text(id)));
    }
  }
  for (auto& retry : result.retries) {
    auto& queue = state.retry_queues[retry.interface];
    const std::size_t before = queue.size();
    if (queue.size() >= RETRY_QUEUE_LIMIT) {
      queue.pop_front();
      dadur_base::log::warn(TARGET, fmt::format("Retry queue full for iface {}, dropping oldest packet",
                                                interfaces::iface_text(retry.interface)));
    }
    queue.push_back(std::move(retry.data));
    if (before < RETRY_DEPTH_WARNING && queue.size() == RETRY_DEPTH_WARNING &&
        !state.retry_warned.contains(retry.interface)) {
      dadur_base::log::warn(TARGET, "retry queue depth high, first-order backpressure may be mis-tuned",
                            {{"iface", interfaces::iface_text(retry.interface)}, {"depth", queue.size()}});
      state.retry_warned.insert(retry.interface);
    }
    auto& max_depth = state.retry_max_depth[retry.interface];
    if (queue.size() > max_depth) {
      max_depth = queue.size();
      dadur_base::log::info(TARGET, "retry_queue max depth increased",
                            {{"iface", interfaces::iface_text(retry.interface)}, {"max_depth", max_depth}});
    }
  }
  std::erase_if(state.retry_queues, [](const auto& entry) { return entry.second.empty(); });
  // A queue warned about stays in the set while it holds 128 or more packets, so the warning
  // can fire again once it has fallen below and climbs back.
  std::erase_if(state.retry_warned, [&](InterfaceId id) {
    auto it = state.retry_queues.find(id);
    return it == state.retry_queues.end() || it->second.size() < RETRY_DEPTH_WARNING;
  });
  push_interface_state(registry, engine);
  for (auto& event : output.events) {
    if (const auto* est = std::get_if<dadezaver_core::node::event::LinkEstablished>(&event)) {
      dadur_base::log::debug(TARGET, fmt::format("Link established: {}", est->link_id.debug()));
    }
    if (sink != nullptr) sink->emit(std::move(event));
  }
}

std::expected<std::optional<dadezaver_core::ifac::IfacConfig>, std::string> build_ifac_config(
    const config::InterfaceConfig& entry, const std::array<std::uint8_t, 32>& salt) {
  if (!entry.networkname && !entry.passphrase) return std::optional<dadezaver_core::ifac::IfacConfig>{};
  const std::size_t size = entry.ifac_size.value_or(entry.type == "RadioNodeInterface" ? 8 : 16);
  std::optional<dadur_base::ByteView> name;
  std::optional<dadur_base::ByteView> pass;
  if (entry.networkname) name = dadur_base::as_bytes(std::string_view(*entry.networkname));
  if (entry.passphrase) pass = dadur_base::as_bytes(std::string_view(*entry.passphrase));
  auto cfg = dadezaver_core::ifac::IfacConfig::create(name, pass, size, dadur_base::ByteView(salt.data(), salt.size()));
  if (!cfg) return std::unexpected(std::string(dadezaver_core::ifac::to_string(cfg.error())));
  return std::optional<dadezaver_core::ifac::IfacConfig>(std::move(*cfg));
}

std::size_t mdu_for_mtu(std::uint32_t mtu) {
  return static_cast<std::size_t>(dadezaver_core::node::link_management::link_mdu(mtu));
}

}  // namespace dadezaver_std::driver
