#include "dadezaver-std/src/driver/event_loop.hpp"

#include <chrono>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"

namespace dadezaver_std::driver {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr const char* TARGET = "dadezaver_std::driver";

enum Source : int { Retry = 0, Packet, Tick, Timer, Shutdown, NewInterface, Reconnect, Flush, SourceCount };

struct Loop {
  std::shared_ptr<EventLoopInputs> in;
  RetryState state;
  Clock::time_point timer_deadline;
  Clock::time_point flush_deadline;
  std::optional<Clock::time_point> retry_deadline;
  std::mt19937 rng{std::random_device{}()};
  bool stopped = false;

  EventSink* sink() { return in->sink ? &*in->sink : nullptr; }

  std::uint64_t now_ms() {
    std::lock_guard lock(in->engine->mutex);
    return in->engine->core.now_ms();
  }

  void dispatch(TickOutput out) { dispatch_output(std::move(out), in->registry, sink(), in->engine, state); }

  void on_retry() {
    drain_retry_queues(state.retry_queues, in->registry, now_ms());
    push_interface_state(in->registry, in->engine);
    retry_deadline.reset();
  }

  void on_packet(InterfaceId id, dadur_base::Bytes bytes) {
    dadur_base::log::debug(TARGET, fmt::format("driver: received {} bytes from iface {} ({})", bytes.size(),
                                               interfaces::iface_text(id), in->registry.name_of(id)));
    TickOutput out;
    std::uint64_t now = 0;
    {
      std::lock_guard lock(in->engine->mutex);
      out = in->engine->core.handle_packet(id, bytes);
      now = in->engine->core.now_ms();
    }
    dadur_base::log::debug(TARGET, fmt::format("driver: handle_packet produced {} actions, {} events",
                                               out.actions.size(), out.events.size()));
    if (out.next_deadline_ms) {
      const std::uint64_t delay = *out.next_deadline_ms > now ? *out.next_deadline_ms - now : 0;
      const auto at = Clock::now() + std::chrono::milliseconds(delay);
      if (at < timer_deadline) timer_deadline = at;
    }
    dispatch(std::move(out));
  }

  void on_end_of_stream(InterfaceId id) {
    dadur_base::log::warn(TARGET, fmt::format("Interface {} ({}) disconnected", interfaces::iface_text(id),
                                              in->registry.name_of(id)));
    TickOutput out;
    {
      std::lock_guard lock(in->engine->mutex);
      out = in->engine->core.handle_interface_down(id);
    }
    dispatch(std::move(out));
    state.retry_queues.erase(id);
    in->registry.remove(id);
    {
      std::lock_guard lock(in->counters->mutex);
      in->counters->counters.erase(id);
    }
    {
      std::lock_guard lock(in->status->mutex);
      in->status->online.erase(id);
    }
  }

  void on_timer() {
    TickOutput out;
    std::uint64_t now = 0;
    {
      std::lock_guard lock(in->engine->mutex);
      out = in->engine->core.handle_timeout();
      now = in->engine->core.now_ms();
    }
    const auto next = out.next_deadline_ms;
    dispatch(std::move(out));
    std::uint64_t delay = 1000;
    if (next) delay = *next > now ? std::min<std::uint64_t>(*next - now, 1000) : 1;
    timer_deadline = Clock::now() + std::chrono::milliseconds(delay);
  }

  void flush_storage() {
    std::lock_guard lock(in->engine->mutex);
    in->engine->core.storage().flush();
  }

  void on_shutdown_changed() {
    if (!in->shutdown.borrow()) return;
    dadur_base::log::info(TARGET, "Node shutdown requested");
    // A clean stop keeps what was learned since the last periodic flush.
    flush_storage();
    stopped = true;
  }

  void on_new_interface(interfaces::InterfaceHandle h) {
    const InterfaceId id = h.id();
    dadur_base::log::info(TARGET, fmt::format("New connection: {} ({})", h.info.name, interfaces::iface_text(id)));
    {
      std::lock_guard lock(in->engine->mutex);
      auto& core = in->engine->core;
      core.set_interface_name(id, h.info.name);
      if (h.info.hw_mtu) core.set_interface_hw_mtu(id, *h.info.hw_mtu);
      if (h.info.is_local_client) core.transport.local_client_interfaces.insert(id);
      if (h.info.ifac) core.transport.ifac_configs.insert_or_assign(id, *h.info.ifac);
    }
    if (h.info.ifac) state.ifac_configs.insert_or_assign(id, *h.info.ifac);
    {
      std::lock_guard lock(in->counters->mutex);
      in->counters->counters[id] = h.counters;
    }
    {
      std::lock_guard lock(in->status->mutex);
      in->status->online[id] = true;
    }
    const bool local_client = h.info.is_local_client;
    in->registry.register_handle(std::move(h));
    if (!local_client) {
      TickOutput out;
      {
        std::lock_guard lock(in->engine->mutex);
        out = in->engine->core.handle_interface_up();
      }
      dispatch(std::move(out));
    }
  }

  void on_reconnect(InterfaceId id) {
    dadur_base::log::info(TARGET, fmt::format("Interface {} reconnected, re-announcing destinations",
                                              interfaces::iface_text(id)));
    TickOutput out;
    {
      std::lock_guard lock(in->engine->mutex);
      if (auto it = state.ifac_configs.find(id); it != state.ifac_configs.end()) {
        in->engine->core.transport.ifac_configs.insert_or_assign(id, it->second);
      }
      out = in->engine->core.handle_interface_up();
    }
    dispatch(std::move(out));
  }

  void on_flush() {
    flush_storage();
    flush_deadline = Clock::now() + std::chrono::seconds(in->flush_interval_secs);
  }

  // One incoming channel with a packet or at its end, from the rotating start.
  bool try_packet() {
    auto& handles = in->registry.handles;
    const std::size_t n = handles.size();
    if (n == 0) return false;
    std::size_t start = in->registry.poll_start % n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      auto& h = handles[i];
      if (auto p = h.incoming.try_receive()) {
        in->registry.poll_start = (i + 1) % n;
        const InterfaceId id = h.id();
        on_packet(id, std::move(p->data));
        return true;
      }
      if (h.incoming.is_closed()) {
        in->registry.poll_start = (i + 1) % n;
        on_end_of_stream(h.id());
        return true;
      }
    }
    return false;
  }

  // Handles one source that is ready now, trying them from a random start.
  bool try_one() {
    const int start = static_cast<int>(rng() % SourceCount);
    const auto now = Clock::now();
    for (int k = 0; k < SourceCount; ++k) {
      switch ((start + k) % SourceCount) {
        case Retry:
          if (retry_deadline && now >= *retry_deadline) {
            on_retry();
            return true;
          }
          break;
        case Packet:
          if (try_packet()) return true;
          break;
        case Tick:
          if (auto t = in->ticks.try_receive()) {
            dispatch(std::move(*t));
            return true;
          }
          break;
        case Timer:
          if (now >= timer_deadline) {
            on_timer();
            return true;
          }
          break;
        case Shutdown:
          if (in->shutdown.has_changed()) {
            in->shutdown.borrow_and_update();
            on_shutdown_changed();
            return true;
          }
          break;
        case NewInterface:
          if (in->new_interfaces.valid()) {
            if (auto h = in->new_interfaces.try_receive()) {
              on_new_interface(std::move(*h));
              return true;
            }
          }
          break;
        case Reconnect:
          if (in->reconnects.valid()) {
            if (auto id = in->reconnects.try_receive()) {
              on_reconnect(*id);
              return true;
            }
          }
          break;
        case Flush:
          if (now >= flush_deadline) {
            on_flush();
            return true;
          }
          break;
        default: break;
      }
    }
    return false;
  }
};

// A branch of the wait: takes one value (or the end of the channel) into its slot. When two
// branches complete together, both slots are handled, so nothing taken is lost.
template <typename T>
awaitable<void> recv_into(interfaces::Receiver<T>* rx, std::optional<std::optional<T>>* slot) {
  auto v = co_await rx->receive();
  slot->emplace(std::move(v));
}

awaitable<void> changed_into(dadur_base::async::watch::Receiver<bool>* rx, std::optional<bool>* slot) {
  const bool alive = co_await rx->changed();
  slot->emplace(alive);
  if (!alive) {
    // The node is gone and its runtime is going down with it.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await forever.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
  }
}

awaitable<void> wait_until(Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

awaitable<void> run_event_loop(std::shared_ptr<EventLoopInputs> inputs) {
  Loop loop;
  loop.in = inputs;
  loop.timer_deadline = Clock::now();
  loop.flush_deadline = Clock::now() + std::chrono::seconds(inputs->flush_interval_secs);
  {
    std::lock_guard lock(inputs->engine->mutex);
    loop.state.ifac_configs = inputs->engine->core.transport.ifac_configs;
  }
  while (!loop.stopped) {
    const std::uint64_t now = loop.now_ms();
    auto wake = compute_retry_wake_deadline_ms(loop.state.retry_queues, inputs->registry, now);
    if (wake && *wake >= now) {
      loop.retry_deadline = Clock::now() + std::chrono::milliseconds(*wake - now);
    } else {
      loop.retry_deadline.reset();
    }
    if (loop.try_one()) continue;

    // Nothing ready: wait for the first source to become ready.
    auto at = std::min(loop.timer_deadline, loop.flush_deadline);
    if (loop.retry_deadline) at = std::min(at, *loop.retry_deadline);
    auto& handles = inputs->registry.handles;
    std::vector<InterfaceId> ids;
    std::vector<std::optional<std::optional<interfaces::IncomingPacket>>> packets(handles.size());
    std::optional<std::optional<TickOutput>> tick;
    std::optional<std::optional<interfaces::InterfaceHandle>> added;
    std::optional<std::optional<InterfaceId>> reconnected;
    std::optional<bool> shutdown_seen;
    std::vector<awaitable<void>> branches;
    branches.push_back(wait_until(at));
    for (std::size_t i = 0; i < handles.size(); ++i) {
      ids.push_back(handles[i].id());
      branches.push_back(recv_into(&handles[i].incoming, &packets[i]));
    }
    if (inputs->ticks.valid() && !inputs->ticks.is_closed()) branches.push_back(recv_into(&inputs->ticks, &tick));
    if (inputs->new_interfaces.valid() && !inputs->new_interfaces.is_closed()) {
      branches.push_back(recv_into(&inputs->new_interfaces, &added));
    }
    if (inputs->reconnects.valid() && !inputs->reconnects.is_closed()) {
      branches.push_back(recv_into(&inputs->reconnects, &reconnected));
    }
    if (inputs->shutdown.sender_alive() || inputs->shutdown.has_changed()) {
      branches.push_back(changed_into(&inputs->shutdown, &shutdown_seen));
    }
    co_await dadur_base::async::wait_any(std::move(branches));

    std::vector<InterfaceId> ended;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (!packets[i]) continue;
      if (*packets[i]) {
        loop.on_packet(ids[i], std::move((*packets[i])->data));
      } else {
        ended.push_back(ids[i]);
      }
    }
    for (auto id : ended) loop.on_end_of_stream(id);
    if (tick && *tick) loop.dispatch(std::move(**tick));
    if (added && *added) loop.on_new_interface(std::move(**added));
    if (reconnected && *reconnected) loop.on_reconnect(**reconnected);
    if (shutdown_seen && *shutdown_seen) loop.on_shutdown_changed();
  }
  // Everything the loop owns goes with it: interface handles (closing their channels), the
  // sink's senders, the receivers.
  inputs->registry.handles.clear();
  inputs->sink.reset();
  inputs->ticks.close();
  inputs->new_interfaces.close();
  inputs->reconnects.close();
  if (inputs->done) inputs->done->store(true);
}

}  // namespace dadezaver_std::driver
