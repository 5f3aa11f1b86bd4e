#include "dadezaver-std/src/interfaces/interfaces.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-std/src/interfaces/channel_impl.hpp"

namespace dadezaver_std::interfaces {

template class Sender<IncomingPacket>;
template class Receiver<IncomingPacket>;
template class Sender<OutgoingPacket>;
template class Receiver<OutgoingPacket>;
template class Sender<InterfaceHandle>;
template class Receiver<InterfaceHandle>;
template class Sender<InterfaceId>;
template class Receiver<InterfaceId>;
template std::optional<std::pair<Sender<IncomingPacket>, Receiver<IncomingPacket>>> bounded_channel(std::size_t);
template std::optional<std::pair<Sender<OutgoingPacket>, Receiver<OutgoingPacket>>> bounded_channel(std::size_t);
template std::optional<std::pair<Sender<InterfaceHandle>, Receiver<InterfaceHandle>>> bounded_channel(std::size_t);
template std::optional<std::pair<Sender<InterfaceId>, Receiver<InterfaceId>>> bounded_channel(std::size_t);

std::string iface_text(InterfaceId id) { return fmt::format("iface:{}", id); }

std::string IoError::to_string() const {
  if (context.empty()) return code.message();
  if (!code) return context;
  return context + ": " + code.message();
}

InterfaceCounters::InterfaceCounters() { speed.last_sample = std::chrono::steady_clock::now(); }

void InterfaceCounters::update_speed() { update_speed_at(std::chrono::steady_clock::now()); }

void InterfaceCounters::update_speed_at(std::chrono::steady_clock::time_point now) {
  const std::uint64_t rx = rx_bytes.load();
  const std::uint64_t tx = tx_bytes.load();
  std::lock_guard lock(speed_mutex);
  const double secs = std::chrono::duration<double>(now - speed.last_sample).count();
  if (secs > 0.0) {
    speed.rx_speed = rx >= speed.rx_bytes_at_sample ? static_cast<double>(rx - speed.rx_bytes_at_sample) * 8.0 / secs : 0.0;
    speed.tx_speed = tx >= speed.tx_bytes_at_sample ? static_cast<double>(tx - speed.tx_bytes_at_sample) * 8.0 / secs : 0.0;
  }
  speed.rx_bytes_at_sample = rx;
  speed.tx_bytes_at_sample = tx;
  speed.last_sample = now;
}

std::pair<double, double> InterfaceCounters::speeds() {
  std::lock_guard lock(speed_mutex);
  return {speed.rx_speed, speed.tx_speed};
}

std::shared_ptr<ReadySignal> ReadySignal::ready_immediate() { return std::make_shared<ReadySignal>(true); }
std::shared_ptr<ReadySignal> ReadySignal::not_ready() { return std::make_shared<ReadySignal>(false); }

bool ReadySignal::mark_ready() {
  const bool was = ready_.exchange(true);
  if (!was) notify_.notify_waiters();
  return was;
}

boost::asio::awaitable<void> ReadySignal::wait() {
  while (!ready_.load()) co_await notify_.notified();
}

std::chrono::steady_clock::time_point ClockAnchor::set_if_unset(std::chrono::steady_clock::time_point instant) {
  std::lock_guard lock(mutex_);
  if (!anchor_) anchor_ = instant;
  return *anchor_;
}

std::optional<std::chrono::steady_clock::time_point> ClockAnchor::get() const {
  std::lock_guard lock(mutex_);
  return anchor_;
}

std::uint64_t ClockAnchor::now_ms() {
  const auto now = std::chrono::steady_clock::now();
  const auto anchor = set_if_unset(now);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - anchor).count());
}

ClockAnchor CLOCK_ANCHOR;

namespace airtime {

AirtimeCredit AirtimeCredit::create(std::uint32_t reference_len, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                    std::uint8_t coding_rate) {
  AirtimeCredit c;
  c.reference_len = reference_len;
  c.set_radio_params(bandwidth, spreading_factor, coding_rate);
  return c;
}

void AirtimeCredit::set_radio_params(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr) {
  bandwidth = bw;
  spreading_factor = sf;
  coding_rate = cr;
  const auto a = static_cast<std::int64_t>(reference_airtime_ms());
  floor = -a;
  ceiling = 2 * a;
}

std::uint64_t AirtimeCredit::reference_airtime_ms() const {
  return dadezaver_core::radionode::airtime_ms(reference_len, bandwidth, spreading_factor, coding_rate);
}

namespace {
std::int64_t accrued(const AirtimeCredit& c, std::uint64_t now) {
  const std::uint64_t elapsed = now > c.last_update ? now - c.last_update : 0;
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(elapsed, std::numeric_limits<std::int64_t>::max() / 2));
  return c.credit > std::numeric_limits<std::int64_t>::max() - capped ? std::numeric_limits<std::int64_t>::max()
                                                                      : c.credit + capped;
}
}  // namespace

bool AirtimeCredit::try_charge(std::size_t len, std::uint64_t now) {
  const auto cost = static_cast<std::int64_t>(
      dadezaver_core::radionode::airtime_ms(static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX)), bandwidth,
                                            spreading_factor, coding_rate));
  const std::int64_t left = std::min(ceiling, accrued(*this, now)) - cost;
  if (left < floor) return false;
  credit = left;
  last_update = now;
  return true;
}

std::uint64_t AirtimeCredit::next_slot_ms(std::size_t len, std::uint64_t now) const {
  const auto cost = static_cast<std::int64_t>(
      dadezaver_core::radionode::airtime_ms(static_cast<std::uint32_t>(std::min<std::size_t>(len, UINT32_MAX)), bandwidth,
                                            spreading_factor, coding_rate));
  const std::int64_t shortfall = cost - (std::min(ceiling, accrued(*this, now)) + std::abs(floor));
  if (shortfall <= 0) return now;
  const auto s = static_cast<std::uint64_t>(shortfall);
  return now > std::numeric_limits<std::uint64_t>::max() - s ? std::numeric_limits<std::uint64_t>::max() : now + s;
}

}  // namespace airtime

InterfaceHandle::InterfaceHandle(InterfaceInfo info_, Receiver<IncomingPacket> incoming_, Sender<OutgoingPacket> outgoing_,
                                 std::shared_ptr<InterfaceCounters> counters_, std::shared_ptr<ReadySignal> ready_,
                                 std::shared_ptr<airtime::SharedAirtimeCredit> airtime_credit_)
    : info(std::move(info_)),
      incoming(std::move(incoming_)),
      outgoing(std::move(outgoing_)),
      counters(std::move(counters_)),
      ready(std::move(ready_)),
      airtime_credit(std::move(airtime_credit_)) {}

SendOutcome InterfaceHandle::try_send_prioritized(dadur_base::ByteView data, bool high_priority) {
  if (airtime_credit) {
    std::lock_guard lock(airtime_credit->mutex);
    if (!airtime_credit->credit.try_charge(data.size(), CLOCK_ANCHOR.now_ms())) return SendOutcome::Busy;
  }
  OutgoingPacket packet{std::vector<std::uint8_t>(data.begin(), data.end()), high_priority};
  const auto r = outgoing.try_send(packet);
  if (r) return SendOutcome::Sent;
  return r.error() == TrySendError::Full ? SendOutcome::Busy : SendOutcome::Closed;
}

std::uint64_t InterfaceHandle::next_slot_ms(std::size_t len, std::uint64_t now_ms) const {
  if (!airtime_credit) return now_ms;
  std::lock_guard lock(airtime_credit->mutex);
  return airtime_credit->credit.next_slot_ms(len, now_ms);
}

void InterfaceRegistry::register_handle(InterfaceHandle handle) { handles.push_back(std::move(handle)); }

bool InterfaceRegistry::remove(InterfaceId id) {
  const auto before = handles.size();
  std::erase_if(handles, [&](const InterfaceHandle& h) { return h.id() == id; });
  if (handles.size() == before) return false;
  poll_start = handles.empty() ? 0 : poll_start % handles.size();
  return true;
}

std::string InterfaceRegistry::name_of(InterfaceId id) const {
  for (const auto& h : handles)
    if (h.id() == id) return h.info.name;
  return "unknown";
}

void spawn_traffic_counter(const std::shared_ptr<InterfaceCountersMap>& counters) {
  std::weak_ptr<InterfaceCountersMap> weak = counters;
  std::thread thread([weak] {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "dadezaver-traff");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto map = weak.lock();
      if (!map) return;
      std::lock_guard lock(map->mutex);
      for (auto& [id, c] : map->counters) c->update_speed();
    }
  });
  thread.detach();
}

std::pair<NewInterfaceSender, NewInterfaceReceiver> new_interface_channel() {
  return std::move(*bounded_channel<InterfaceHandle>(NEW_INTERFACE_CHANNEL_CAPACITY));
}

std::pair<ReconnectSender, ReconnectReceiver> reconnect_channel() {
  return std::move(*bounded_channel<InterfaceId>(RECONNECT_CHANNEL_CAPACITY));
}

std::expected<InterfaceChannels, IoError> make_interface_channels(std::size_t capacity) {
  if (capacity == 0)
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   "channel capacity must be at least 1, got 0"});
  auto in = bounded_channel<IncomingPacket>(capacity);
  auto out = bounded_channel<OutgoingPacket>(capacity);
  return InterfaceChannels{std::move(in->first), std::move(in->second), std::move(out->first), std::move(out->second)};
}

}  // namespace dadezaver_std::interfaces
