#include "dadezaver-std/src/interfaces/serial.hpp"

#include <array>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/framing/hdlc.hpp"
#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-std/src/interfaces/serial_port.hpp"

namespace dadezaver_std::interfaces::serial {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::serial";
constexpr std::uint32_t AIRTIME_REFERENCE_LEN = 564;
namespace log = dadur_base::log;
namespace hdlc = dadezaver_core::framing::hdlc;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using serial_port::Port;

struct Shared {
  SerialInterfaceConfig config;
  std::shared_ptr<InterfaceCounters> counters;
  std::shared_ptr<airtime::SharedAirtimeCredit> credit;
};

serial_port::PortSettings port_settings(const SerialInterfaceConfig& c) {
  serial_port::PortSettings s;
  s.speed = c.speed;
  s.data_bits = c.data_bits == DataBits::Five ? 5 : c.data_bits == DataBits::Six ? 6 : c.data_bits == DataBits::Seven ? 7 : 8;
  s.parity = c.parity == Parity::Odd ? serial_port::Parity::Odd
             : c.parity == Parity::Even ? serial_port::Parity::Even
                                        : serial_port::Parity::None;
  s.stop_bits = c.stop_bits == StopBits::Two ? 2 : 1;
  s.exclusive = true;
  return s;
}

// Sends the radio configuration frame up to three times; true when acknowledged.
awaitable<bool> send_radio_config(Port& port, Shared& shared) {
  const auto& name = shared.config.name;
  const auto& radio = *shared.config.radio;
  dadezaver_core::radionode::RadioConfigFrameSettings fs;
  fs.frequency = static_cast<std::uint32_t>(radio.frequency);
  fs.bandwidth = radio.bandwidth;
  fs.setting16 = radio.setting16;
  fs.spreading_factor = radio.spreading_factor;
  fs.coding_rate = radio.coding_rate;
  fs.tx_power = static_cast<std::uint8_t>(radio.tx_power);
  fs.csma_enabled = radio.csma_enabled;
  fs.setting8 = 0;
  std::vector<std::uint8_t> frame;
  hdlc::frame(dadezaver_core::radionode::build_radio_config_frame(fs), frame);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    log::info(TARGET, fmt::format("Serial {}: sending radio config (attempt {}/3): freq={} sf={} bw={} cr={} txp={}", name,
                                  attempt, radio.frequency, radio.spreading_factor, radio.bandwidth, radio.coding_rate,
                                  radio.tx_power));
    auto written = co_await serial_port::write_all(port, frame);
    if (!written) {
      log::warn(TARGET, fmt::format("Serial {}: config write failed: {}", name, written.error().to_string()));
      continue;
    }
    auto flushed = co_await serial_port::flush(port);
    if (!flushed) {
      log::warn(TARGET, fmt::format("Serial {}: config flush failed: {}", name, flushed.error().to_string()));
      continue;
    }
    hdlc::Deframer deframer;
    std::array<std::uint8_t, 64> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + shared.config.timings.ack_timeout;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        log::warn(TARGET, fmt::format("Serial {}: config ACK timeout (attempt {})", name, attempt));
        break;
      }
      auto r = co_await serial_port::read_with_timeout(port, buffer, deadline - now);
      if (r.status == serial_port::ReadStatus::TimedOut || r.status == serial_port::ReadStatus::Eof) break;
      if (r.status == serial_port::ReadStatus::Error) {
        log::warn(TARGET, fmt::format("Serial {}: config ACK read error: {}", name, r.error.message()));
        break;
      }
      for (const auto& f : deframer.process(dadur_base::ByteView(buffer.data(), r.n))) {
        if (f.data == std::vector<std::uint8_t>{0xA4, 0xA4, 0x01}) {
          log::info(TARGET, fmt::format("Serial {}: radio config ACK received", name));
          if (shared.credit) {
            std::lock_guard lock(shared.credit->mutex);
            shared.credit->credit.set_radio_params(radio.bandwidth, radio.spreading_factor, radio.coding_rate);
          }
          co_return true;
        }
      }
    }
  }
  log::error(TARGET, fmt::format("Serial {}: radio config failed after 3 attempts", name));
  co_return false;
}

awaitable<Receiver<OutgoingPacket>> serial_io_task(Port& port, Shared& shared, Sender<IncomingPacket> incoming,
                                                    Receiver<OutgoingPacket> outgoing) {
  const auto& name = shared.config.name;
  auto& counters = *shared.counters;
  bool stop = false;
  auto reader = [&]() -> awaitable<void> {
    hdlc::Deframer deframer(HW_MTU);
    std::array<std::uint8_t, 1024> buffer{};
    auto last_rx = std::chrono::steady_clock::now();
    const auto partial = shared.config.timings.partial_frame_timeout;
    for (;;) {
      std::chrono::steady_clock::duration wait = std::chrono::hours(1);
      if (deframer.in_frame()) {
        const auto since = std::chrono::steady_clock::now() - last_rx;
        if (since >= partial) {
          log::trace(TARGET, fmt::format("Serial {}: frame timeout, discarding partial frame", name));
          deframer.reset();
        } else {
          wait = partial - since;
        }
      }
      auto r = co_await serial_port::read_with_timeout(port, buffer, wait);
      if (r.status == serial_port::ReadStatus::TimedOut) {
        if (deframer.in_frame() && std::chrono::steady_clock::now() - last_rx >= partial) {
          log::trace(TARGET, fmt::format("Serial {}: frame timeout, discarding partial frame", name));
          deframer.reset();
        }
        continue;
      }
      if (r.status == serial_port::ReadStatus::Eof) {
        log::debug(TARGET, fmt::format("Serial interface {} EOF", name));
        co_return;
      }
      if (r.status == serial_port::ReadStatus::Error) {
        if (r.error == std::errc::operation_canceled) co_return;
        log::debug(TARGET, fmt::format("Serial interface {} read error: {}", name, r.error.message()));
        co_return;
      }
      last_rx = std::chrono::steady_clock::now();
      const auto oversized_before = deframer.oversized();
      auto frames = deframer.process(dadur_base::ByteView(buffer.data(), r.n));
      if (deframer.oversized() != oversized_before)
        log::trace(TARGET, fmt::format("Serial {}: frame exceeds HW_MTU ({}), discarding", name, deframer.last_oversized_len()));
      for (auto& f : frames) {
        counters.rx_bytes.fetch_add(f.data.size());
        IncomingPacket packet{std::move(f.data)};
        const bool ok = co_await incoming.send(std::move(packet));
        if (!ok) {
          stop = true;
          co_return;
        }
      }
    }
  };
  auto writer = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> frame;
    frame.reserve(1000);
    for (;;) {
      auto packet = co_await outgoing.receive();
      if (!packet) {
        log::debug(TARGET, fmt::format("Serial interface {} outgoing channel closed", name));
        co_return;
      }
      log::debug(TARGET, fmt::format("Serial interface {} TX {} bytes", name, packet->data.size()));
      hdlc::frame(packet->data, frame);
      auto written = co_await serial_port::write_all(port, frame);
      if (!written) {
        log::debug(TARGET, fmt::format("Serial interface {} write error: {}", name, written.error().to_string()));
        co_return;
      }
      auto flushed = co_await serial_port::flush(port);
      if (!flushed) {
        log::debug(TARGET, fmt::format("Serial interface {} flush error: {}", name, flushed.error().to_string()));
        co_return;
      }
      counters.tx_bytes.fetch_add(frame.size());
    }
  };
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = reader();
    auto w = writer();
    co_await (std::move(r) || std::move(w));
  }
  (void)stop;
  co_return std::move(outgoing);
}

awaitable<void> serial_reconnect_task(std::shared_ptr<Shared> shared, Sender<IncomingPacket> incoming,
                                      Receiver<OutgoingPacket> outgoing) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& config = shared->config;
  bool online_before = false;
  for (;;) {
    std::vector<std::string> stty{"stty", "-F", config.port, "low_latency"};
    co_await serial_port::run_and_wait(std::move(stty), std::chrono::seconds(5));
    auto port = serial_port::open_port(executor, config.port, port_settings(config));
    if (!port) {
      log::warn(TARGET, fmt::format("Serial interface {}: open {} failed: {}", config.name, config.port,
                                    port.error().to_string()));
    } else {
      log::info(TARGET, fmt::format("Serial interface {} online on {}", config.name, config.port));
      const bool was_online = online_before;
      online_before = true;
      if (was_online && config.reconnect_notifier) {
        InterfaceId id = config.id;
        (void)config.reconnect_notifier->try_send(id);
      }
      if (config.radio) {
        const bool acked = co_await send_radio_config(*port, *shared);
        if (!acked)
          log::warn(TARGET, fmt::format("Serial {}: radio config not acknowledged, T114 uses defaults", config.name));
      }
      Sender<IncomingPacket> second = incoming;
      outgoing = co_await serial_io_task(*port, *shared, std::move(second), std::move(outgoing));
      boost::system::error_code ignored;
      port->close(ignored);
      if (released_by_driver(incoming, outgoing)) {
        log::info(TARGET, fmt::format("Serial interface {}: stopped, the node closed the interface", config.name));
        co_return;
      }
      log::warn(TARGET, fmt::format("Serial interface {}: port lost, will reconnect", config.name));
    }
    if (released_by_driver(incoming, outgoing)) {
      log::debug(TARGET, fmt::format("Serial interface {}: event loop shut down", config.name));
      co_return;
    }
    log::info(TARGET, fmt::format("Serial interface {}: reconnecting in {}s", config.name,
                                  std::chrono::duration_cast<std::chrono::seconds>(config.timings.reopen_delay).count()));
    boost::asio::steady_timer sleep(executor);
    sleep.expires_after(config.timings.reopen_delay);
    co_await sleep.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace

Parity parse_parity(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "even" || lower == "e") return Parity::Even;
  if (lower == "odd" || lower == "o") return Parity::Odd;
  return Parity::None;
}

std::expected<InterfaceHandle, IoError> spawn_serial_interface(const boost::asio::any_io_executor& executor,
                                                               SerialInterfaceConfig config) {
  std::shared_ptr<airtime::SharedAirtimeCredit> credit;
  if (config.radio) {
    const auto& r = *config.radio;
    if (r.bandwidth == 0 || r.spreading_factor < 5 || r.spreading_factor > 12)
      return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                     fmt::format("serial radio settings: bandwidth {} Hz and spreading factor {} give no "
                                                 "airtime (bandwidth must be above 0, spreading factor 5-12)",
                                                 r.bandwidth, r.spreading_factor)});
    credit = std::make_shared<airtime::SharedAirtimeCredit>();
    credit->credit = airtime::AirtimeCredit::create(AIRTIME_REFERENCE_LEN, r.bandwidth, r.spreading_factor, r.coding_rate);
  }
  auto channels = make_interface_channels(config.channel_capacity);
  if (!channels) return std::unexpected(channels.error());
  auto counters = std::make_shared<InterfaceCounters>();
  InterfaceInfo info;
  info.name = config.name;
  info.hw_mtu = HW_MTU;
  info.id = config.id;
  auto shared = std::make_shared<Shared>(Shared{std::move(config), counters, credit});
  boost::asio::co_spawn(executor,
                        serial_reconnect_task(std::move(shared), std::move(channels->incoming_tx),
                                              std::move(channels->outgoing_rx)),
                        boost::asio::detached);
  return InterfaceHandle(std::move(info), std::move(channels->incoming_rx), std::move(channels->outgoing_tx),
                         std::move(counters), ReadySignal::ready_immediate(), std::move(credit));
}

}  // namespace dadezaver_std::interfaces::serial
