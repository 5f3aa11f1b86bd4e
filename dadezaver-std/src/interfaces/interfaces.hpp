// The driver's side of an interface. Every interface (TCP, UDP, local, serial, RadioNode,
// AutoInterface peers) runs as its own task and is known to the node only through an
// `InterfaceHandle`: a bounded incoming channel of received packets, a bounded outgoing channel
// of packets to send, byte counters, a readiness signal and, for paced radios, an airtime credit.
// Also here: the registry of live handles, the traffic-counter thread, the airtime clock anchor
// and the node's shared interface-id counter with the new-interface and reconnect channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/bytes.hpp"
#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-std/src/interfaces/channel.hpp"

namespace dadezaver_std::interfaces {

// The numeric id of an interface; shown as "iface:{}".
using InterfaceId = std::uint64_t;
std::string iface_text(InterfaceId id);

// An I/O failure of an interface: the system's error and, when it helps, what was being done.
struct IoError {
  std::error_code code;
  std::string context;
  std::string to_string() const;
};

struct IncomingPacket {
  std::vector<std::uint8_t> data;
};

struct OutgoingPacket {
  std::vector<std::uint8_t> data;
  bool high_priority = false;
};

// The answer of a send that does not wait: sent, busy (channel full or airtime spent) or
// closed (the interface is gone).
using SendOutcome = dadezaver_core::traits::SendOutcome;

struct InterfaceInfo {
  std::optional<dadezaver_core::ifac::IfacConfig> ifac;
  std::string name;
  std::optional<std::uint32_t> hw_mtu;
  std::optional<std::uint32_t> bitrate;
  InterfaceId id = 0;
  bool is_local_client = false;
};

struct SpeedState {
  std::uint64_t rx_bytes_at_sample = 0;
  std::uint64_t tx_bytes_at_sample = 0;
  double rx_speed = 0.0;  // bits per second
  double tx_speed = 0.0;
  std::chrono::steady_clock::time_point last_sample;
};

class InterfaceCounters {
 public:
  InterfaceCounters();
  std::mutex speed_mutex;
  SpeedState speed;
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};

  // One speed sample over the time since the previous one.
  void update_speed();
  void update_speed_at(std::chrono::steady_clock::time_point now);
  // (receive, send) in bits per second.
  std::pair<double, double> speeds();
};

// Readiness of an interface to carry packets; once ready it stays ready.
class ReadySignal {
 public:
  static std::shared_ptr<ReadySignal> ready_immediate();
  static std::shared_ptr<ReadySignal> not_ready();

  // Sets the flag; wakes the waiters only when it was not set. Gives the previous value.
  bool mark_ready();
  bool is_ready() const { return ready_.load(); }
  boost::asio::awaitable<void> wait();

  explicit ReadySignal(bool ready) : ready_(ready) {}

 private:
  dadur_base::async::Notify notify_;
  std::atomic<bool> ready_;
};

// Process-wide start of the airtime clock: set once, never changed.
class ClockAnchor {
 public:
  // Sets the anchor when it is not set yet; gives the anchor in force.
  std::chrono::steady_clock::time_point set_if_unset(std::chrono::steady_clock::time_point instant);
  std::optional<std::chrono::steady_clock::time_point> get() const;
  // Whole milliseconds since the anchor, setting it to now first when unset.
  std::uint64_t now_ms();

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> anchor_;
};

extern ClockAnchor CLOCK_ANCHOR;

namespace airtime {

// Airtime that a paced radio may still spend, with floor -A and ceiling 2A where A is the
// airtime of one frame of the reference length.
struct AirtimeCredit {
  std::int64_t credit = 0;
  std::uint64_t last_update = 0;
  std::int64_t floor = 0;
  std::int64_t ceiling = 0;
  std::uint32_t reference_len = 0;
  std::uint32_t bandwidth = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;

  static AirtimeCredit create(std::uint32_t reference_len, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate);
  // New radio parameters: floor and ceiling follow, credit and last update stay.
  void set_radio_params(std::uint32_t bandwidth, std::uint8_t spreading_factor, std::uint8_t coding_rate);
  // The airtime of one frame of the reference length.
  std::uint64_t reference_airtime_ms() const;
  // Charges a frame of `len` bytes at airtime-clock time `now`; false (nothing charged) when
  // the credit would go below the floor.
  bool try_charge(std::size_t len, std::uint64_t now);
  // Earliest time at which a frame of `len` bytes may go.
  std::uint64_t next_slot_ms(std::size_t len, std::uint64_t now) const;
};

// The credit with its lock, shared by a handle and its interface task.
struct SharedAirtimeCredit {
  std::mutex mutex;
  AirtimeCredit credit;
};

}  // namespace airtime

// The handle is the engine's view of the interface.
class InterfaceHandle final : public dadezaver_core::traits::Interface {
 public:
  InterfaceHandle(InterfaceInfo info, Receiver<IncomingPacket> incoming, Sender<OutgoingPacket> outgoing,
                  std::shared_ptr<InterfaceCounters> counters, std::shared_ptr<ReadySignal> ready,
                  std::shared_ptr<airtime::SharedAirtimeCredit> airtime_credit = nullptr);
  InterfaceHandle(InterfaceHandle&&) noexcept = default;
  InterfaceHandle& operator=(InterfaceHandle&&) noexcept = default;

  InterfaceInfo info;
  Receiver<IncomingPacket> incoming;
  Sender<OutgoingPacket> outgoing;
  std::shared_ptr<InterfaceCounters> counters;
  std::shared_ptr<ReadySignal> ready;
  std::shared_ptr<airtime::SharedAirtimeCredit> airtime_credit;

  InterfaceId id() const override { return info.id; }
  std::string_view name() const { return info.name; }
  std::uint32_t mtu() const { return 500; }
  std::uint8_t mode() const { return 0; }
  bool is_online() const { return !outgoing.is_closed(); }
  SendOutcome try_send(dadur_base::ByteView data) { return try_send_prioritized(data, false); }
  SendOutcome try_send_prioritized(dadur_base::ByteView data, bool high_priority) override;
  std::uint64_t next_slot_ms(std::size_t len, std::uint64_t now_ms) const;
};

// Whether the driver has let go of an interface: it no longer reads what the interface receives or
// no longer holds the sending side (its event loop ended, or it dropped the handle). A task that
// finds this stops; a connection that ended this way was closed, not lost.
inline bool released_by_driver(const Sender<IncomingPacket>& incoming, const Receiver<OutgoingPacket>& outgoing) {
  return incoming.is_closed() || outgoing.is_closed();
}

class InterfaceRegistry {
 public:
  std::vector<InterfaceHandle> handles;
  std::size_t poll_start = 0;

  void register_handle(InterfaceHandle handle);
  bool remove(InterfaceId id);
  std::string name_of(InterfaceId id) const;
};

// The driver's map of every interface's counters, shared with the traffic-counter thread.
struct InterfaceCountersMap {
  std::mutex mutex;
  std::map<InterfaceId, std::shared_ptr<InterfaceCounters>> counters;
};

// Samples every interface's speed once a second on a thread of its own, which ends within
// about a second after the map is dropped.
void spawn_traffic_counter(const std::shared_ptr<InterfaceCountersMap>& counters);

// The node's shared interface-id counter: configured interfaces take their list position,
// interfaces created while the node runs take the next value.
using InterfaceIdCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline InterfaceIdCounter make_id_counter(std::uint64_t first) {
  return std::make_shared<std::atomic<std::uint64_t>>(first);
}
inline InterfaceId next_id(const InterfaceIdCounter& counter) { return counter->fetch_add(1); }

inline constexpr std::size_t NEW_INTERFACE_CHANNEL_CAPACITY = 32;
inline constexpr std::size_t RECONNECT_CHANNEL_CAPACITY = 16;

using NewInterfaceSender = Sender<InterfaceHandle>;
using NewInterfaceReceiver = Receiver<InterfaceHandle>;
using ReconnectSender = Sender<InterfaceId>;
using ReconnectReceiver = Receiver<InterfaceId>;

std::pair<NewInterfaceSender, NewInterfaceReceiver> new_interface_channel();
std::pair<ReconnectSender, ReconnectReceiver> reconnect_channel();

// The two channels of a new interface, or the error for a capacity of 0.
struct InterfaceChannels {
  Sender<IncomingPacket> incoming_tx;
  Receiver<IncomingPacket> incoming_rx;
  Sender<OutgoingPacket> outgoing_tx;
  Receiver<OutgoingPacket> outgoing_rx;
};
std::expected<InterfaceChannels, IoError> make_interface_channels(std::size_t capacity);

}  // namespace dadezaver_std::interfaces
