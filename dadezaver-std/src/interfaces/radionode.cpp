#include "dadezaver-std/src/interfaces/radionode.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/framing/kiss.hpp"
#include "dadezaver-core/src/radionode/radionode.hpp"

namespace dadezaver_std::interfaces::radionode {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::radionode";
constexpr std::size_t MAX_PAYLOAD = 508;
namespace log = dadur_base::log;
namespace rn = dadezaver_core::radionode;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(executor);
  t.expires_after(d);
  co_await t.async_wait(as_tuple(use_awaitable));
}

std::uint64_t os_random_u64() {
  std::uint64_t v = 0;
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

std::uint32_t be32(const std::vector<std::uint8_t>& p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

awaitable<std::expected<DetectInfo, RadioNodeError>> detect_on_port(Port& port, const RadioNodeTimings& timings) {
  const auto query = rn::build_detect_query();
  auto written = co_await serial_port::write_all(port, query);
  if (!written) co_return std::unexpected(RadioNodeError::from_io(written.error()));
  DetectInfo info;
  auto r = co_await read_frames_until_deadline(
      port, std::chrono::steady_clock::now() + timings.detect_window,
      [&](std::uint8_t cmd, const std::vector<std::uint8_t>& p) {
        switch (cmd) {
          case rn::CMD_DETECT:
            if (!p.empty() && p[0] == rn::DETECT_RESP) info.detected = true;
            break;
          case rn::CMD_PLATFORM:
            info.platform = p.empty() ? std::nullopt : std::optional<std::uint8_t>(p[0]);
            break;
          case rn::CMD_MCU:
            info.mcu = p.empty() ? std::nullopt : std::optional<std::uint8_t>(p[0]);
            break;
          case rn::CMD_FW_VERSION:
            info.firmware = p.size() >= 2 ? std::optional(std::pair(p[0], p[1])) : std::nullopt;
            break;
          default:
            break;
        }
      });
  if (!r) co_return std::unexpected(r.error());
  co_return info;
}

awaitable<std::expected<void, RadioNodeError>> send_radio_config(Port& port, const RadioSettings& s) {
  std::vector<std::uint8_t> buffer;
  auto add = [&](const std::vector<std::uint8_t>& f) { buffer.insert(buffer.end(), f.begin(), f.end()); };
  add(rn::build_set_frequency(s.frequency));
  add(rn::build_set_bandwidth(s.bandwidth));
  add(rn::build_set_txpower(s.tx_power));
  add(rn::build_set_sf(s.spreading_factor));
  add(rn::build_set_cr(s.coding_rate));
  if (s.st_alock) add(rn::build_set_st_alock(*s.st_alock));
  if (s.lt_alock) add(rn::build_set_lt_alock(*s.lt_alock));
  add(rn::build_set_radio_state(rn::RADIO_STATE_ON));
  log::info(TARGET, fmt::format("radionode: sending {} config bytes", buffer.size()));
  auto written = co_await serial_port::write_all(port, buffer);
  if (!written) co_return std::unexpected(RadioNodeError::from_io(written.error()));
  auto flushed = co_await serial_port::flush(port);
  if (!flushed) co_return std::unexpected(RadioNodeError::from_io(flushed.error()));
  log::info(TARGET, "radionode: config sent and flushed");
  co_return std::expected<void, RadioNodeError>{};
}

awaitable<std::expected<void, RadioNodeError>> validate_radio_config(Port& port, const std::string& name,
                                                                     const RadioSettings& s,
                                                                     const RadioNodeTimings& timings) {
  std::optional<std::uint32_t> freq, bw;
  std::optional<std::uint8_t> txp, sf, cr, state;
  auto r = co_await read_frames_until_deadline(
      port, std::chrono::steady_clock::now() + timings.confirm_window,
      [&](std::uint8_t cmd, const std::vector<std::uint8_t>& p) {
        switch (cmd) {
          case rn::CMD_FREQUENCY: if (p.size() >= 4) freq = be32(p); break;
          case rn::CMD_BANDWIDTH: if (p.size() >= 4) bw = be32(p); break;
          case rn::CMD_TXPOWER: if (!p.empty()) txp = p[0]; break;
          case rn::CMD_SF: if (!p.empty()) sf = p[0]; break;
          case rn::CMD_CR: if (!p.empty()) cr = p[0]; break;
          case rn::CMD_RADIO_STATE: if (!p.empty()) state = p[0]; break;
          default: break;
        }
      });
  if (!r) co_return std::unexpected(r.error());
  if (!freq) log::debug(TARGET, fmt::format("{}: no frequency confirmation received", name));
  if (!bw) log::debug(TARGET, fmt::format("{}: no bandwidth confirmation received", name));
  if (!txp) log::debug(TARGET, fmt::format("{}: no tx_power confirmation received", name));
  if (!sf) log::debug(TARGET, fmt::format("{}: no spreading factor confirmation received", name));
  if (!cr) log::debug(TARGET, fmt::format("{}: no coding rate confirmation received", name));
  if (!state) log::debug(TARGET, fmt::format("{}: no radio_state confirmation received", name));
  auto mismatch = [](std::string t) {
    return std::unexpected(RadioNodeError{RadioNodeError::Kind::ConfigMismatch, std::move(t)});
  };
  if (freq && (*freq > s.frequency ? *freq - s.frequency : s.frequency - *freq) > 100)
    co_return mismatch(fmt::format("frequency: requested {} Hz, got {} Hz", s.frequency, *freq));
  if (bw && *bw != s.bandwidth) co_return mismatch(fmt::format("bandwidth: requested {} Hz, got {} Hz", s.bandwidth, *bw));
  if (txp && *txp != s.tx_power) co_return mismatch(fmt::format("tx_power: requested {} dBm, got {} dBm", s.tx_power, *txp));
  if (sf && *sf != s.spreading_factor) co_return mismatch(fmt::format("sf: requested {}, got {}", s.spreading_factor, *sf));
  if (cr && *cr != s.coding_rate) co_return mismatch(fmt::format("cr: requested {}, got {}", s.coding_rate, *cr));
  if (state && *state == 0x00) co_return mismatch("radio did not turn on");
  co_return std::expected<void, RadioNodeError>{};
}

struct QueuedFrame {
  std::vector<std::uint8_t> frame;
  std::size_t packet_len = 0;
  bool high_priority = false;
};

enum class End { None, Stop, Goodbye };

awaitable<Receiver<OutgoingPacket>> radionode_io_task(const RadioNodeInterfaceConfig& config, Port& port,
                                                       Sender<IncomingPacket> incoming, Receiver<OutgoingPacket> outgoing,
                                                       std::shared_ptr<InterfaceCounters> counters, std::uint64_t jitter_max) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string& name = config.name;
  std::deque<QueuedFrame> queue;
  bool send_now = false;
  std::optional<std::chrono::steady_clock::time_point> pacing;
  auto heartbeat_at = std::chrono::steady_clock::now() + config.timings.heartbeat;
  bool ready = true;
  bool heartbeat_pending = false;
  End end = End::None;
  boost::asio::steady_timer wake(executor);
  auto kick = [&] { wake.cancel(); };

  auto reader = [&]() -> awaitable<void> {
    auto deframer = dadezaver_core::framing::kiss::KissDeframer::with_max_payload(MAX_PAYLOAD);
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
      auto [ec, n] = co_await port.async_read_some(boost::asio::buffer(buffer), as_tuple(use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (ec == boost::asio::error::eof || (!ec && n == 0)) {
        log::warn(TARGET, fmt::format("{}: serial port EOF", name));
        co_return;
      }
      if (ec) {
        log::warn(TARGET, fmt::format("{}: serial read error: {}", name, ec.message()));
        co_return;
      }
      for (auto& f : deframer.process(dadur_base::ByteView(buffer.data(), n))) {
        const auto& p = f.payload;
        switch (f.command) {
          case rn::CMD_ERROR:
            if (p.empty()) {
              log::warn(TARGET, fmt::format("{}: CMD_ERROR with empty payload", name));
              break;
            }
            switch (p[0]) {
              case rn::ERROR_INITRADIO: log::error(TARGET, fmt::format("{}: radio init failed", name)); co_return;
              case rn::ERROR_TXFAILED: log::error(TARGET, fmt::format("{}: TX failed", name)); co_return;
              case rn::ERROR_EEPROM_LOCKED: log::error(TARGET, fmt::format("{}: EEPROM locked", name)); break;
              case rn::ERROR_QUEUE_FULL: log::warn(TARGET, fmt::format("{}: device TX queue full", name)); break;
              case rn::ERROR_MEMORY_LOW: log::warn(TARGET, fmt::format("{}: device memory low", name)); break;
              case rn::ERROR_MODEM_TIMEOUT: log::error(TARGET, fmt::format("{}: modem timeout", name)); co_return;
              default: log::warn(TARGET, fmt::format("{}: unknown device error 0x{:02x}", name, p[0])); break;
            }
            break;
          case rn::CMD_DATA: {
            log::debug(TARGET, fmt::format("{}: RX {} bytes from radio", name, p.size()));
            log::debug(TARGET, fmt::format("LORA_RX iface={} len={}", name, p.size()));
            counters->rx_bytes.fetch_add(p.size());
            IncomingPacket packet{p};
            const bool ok = co_await incoming.send(std::move(packet));
            if (!ok) {
              end = End::Goodbye;
              co_return;
            }
            break;
          }
          case rn::CMD_DETECT:
            if (!p.empty() && p[0] == rn::DETECT_RESP && heartbeat_pending) {
              log::debug(TARGET, fmt::format("{}: heartbeat OK", name));
              heartbeat_pending = false;
            }
            break;
          case rn::CMD_READY:
            log::debug(TARGET, fmt::format("{}: CMD_READY received", name));
            if (config.flow_control) {
              ready = true;
              kick();
            }
            break;
          case 0x23: case 0x24: case 0x25: case 0x27: case 0x29:
            log::trace(TARGET, fmt::format("{}: stat cmd 0x{:02x} ({} bytes)", name, f.command, p.size()));
            break;
          case rn::CMD_STAT_PHYPRM: {
            log::debug(TARGET, fmt::format("CSMA_PHY_RAW iface={} payload_len={} bytes={}", name, p.size(), p));
            if (p.size() >= 12) {
              auto v = [&](std::size_t i) { return (std::uint32_t{p[2 * i]} << 8) | p[2 * i + 1]; };
              log::debug(TARGET, fmt::format("CSMA_PHY iface={} symbol_time_ms={:.3} symbol_rate={} preamble_symbols={} "
                                             "preamble_time_ms={} csma_slot_time_ms={} csma_difs_ms={}",
                                             name, v(0) / 1000.0, v(1), v(2), v(3), v(4), v(5)));
            }
            break;
          }
          case rn::CMD_STAT_CSMA:
            if (p.size() >= 3) {
              log::debug(TARGET, fmt::format("CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}", name, p[0], p[1], p[2]));
            } else {
              log::trace(TARGET, fmt::format("{}: unhandled cmd 0x{:02x}", name, f.command));
            }
            break;
          case rn::CMD_RESET:
            if (!p.empty() && p[0] == rn::RESET_NOTICE) {
              log::warn(TARGET, fmt::format("{}: device reset (0xF8)", name));
              co_return;
            }
            break;
          default:
            log::trace(TARGET, fmt::format("{}: unhandled cmd 0x{:02x}", name, f.command));
            break;
        }
      }
      if (send_now) kick();
    }
  };

  auto taker = [&]() -> awaitable<void> {
    for (;;) {
      auto packet = co_await outgoing.receive();
      if (!packet) {
        end = End::Goodbye;
        co_return;
      }
      QueuedFrame q{rn::build_data_frame(packet->data), packet->data.size(), packet->high_priority};
      if (queue.size() >= SEND_QUEUE_LIMIT) {
        log::warn(TARGET, fmt::format("{}: send queue full, dropping oldest", name));
        queue.pop_front();
      }
      if (!q.high_priority) {
        queue.push_back(std::move(q));
      } else {
        std::size_t pos = 0;
        while (pos < queue.size() && queue[pos].high_priority) ++pos;
        queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(pos), std::move(q));
        log::debug(TARGET, fmt::format("{}: send queue: {} packets (priority insert at {})", name, queue.size(), pos));
        if (queue.front().high_priority && !pacing) {
          send_now = true;
          log::debug(TARGET, fmt::format("{}: send queue: {} packets (priority bypass jitter)", name, queue.size()));
        }
      }
      if (!pacing && !send_now) {
        const std::uint64_t j = os_random_u64() % jitter_max;
        log::debug(TARGET, fmt::format("{}: send queue: {} packets, jitter {}ms", name, queue.size(), j));
        pacing = std::chrono::steady_clock::now() + std::chrono::milliseconds(j);
      }
      kick();
    }
  };

  // Writes frames and heartbeats: the only writer of the port.
  auto pacer = [&]() -> awaitable<void> {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= heartbeat_at) {
        const std::vector<std::uint8_t> hb{0xC0, rn::CMD_DETECT, rn::DETECT_REQ, 0xC0};
        auto w = co_await serial_port::write_all(port, hb);
        if (!w) {
          log::warn(TARGET, fmt::format("{}: heartbeat write error: {}", name, w.error().to_string()));
          co_return;
        }
        heartbeat_pending = true;
        log::debug(TARGET, fmt::format("{}: heartbeat sent", name));
        heartbeat_at = std::chrono::steady_clock::now() + config.timings.heartbeat;
      }
      if (pacing && std::chrono::steady_clock::now() >= *pacing) {
        pacing.reset();
        send_now = true;
      }
      // Transmit.
      if (send_now && !(config.flow_control && !ready)) {
        if (queue.empty()) {
          send_now = false;
        } else {
          QueuedFrame q = std::move(queue.front());
          queue.pop_front();
          auto w = co_await serial_port::write_all(port, q.frame);
          if (!w) {
            log::warn(TARGET, fmt::format("{}: write error: {}", name, w.error().to_string()));
            co_return;
          }
          auto fl = co_await serial_port::flush(port);
          if (!fl) {
            log::warn(TARGET, fmt::format("{}: flush error: {}", name, fl.error().to_string()));
            co_return;
          }
          counters->tx_bytes.fetch_add(q.packet_len);
          log::debug(TARGET, fmt::format("{}: TX {} bytes to serial", name, q.packet_len));
          log::debug(TARGET, fmt::format("LORA_TX iface={} len={}", name, q.packet_len));
          send_now = false;
          if (config.flow_control) ready = false;
          pacing = std::chrono::steady_clock::now() + config.timings.min_spacing;
          continue;
        }
      }
      auto until = heartbeat_at;
      if (pacing) until = std::min(until, *pacing);
      wake.expires_at(until);
      co_await wake.async_wait(as_tuple(use_awaitable));
    }
  };

  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = reader();
    auto t = taker();
    auto p = pacer();
    co_await (std::move(r) || std::move(t) || std::move(p));
  }
  if (end == End::Goodbye) {
    std::vector<std::uint8_t> bye = rn::build_set_radio_state(rn::RADIO_STATE_OFF);
    const auto leave = rn::build_leave();
    bye.insert(bye.end(), leave.begin(), leave.end());
    auto w = co_await serial_port::write_all(port, bye);
    if (!w)
      log::debug(TARGET, fmt::format("{}: goodbye write failed (expected on disconnect): {}", name, w.error().to_string()));
  }
  boost::system::error_code ignored;
  port.close(ignored);
  co_return std::move(outgoing);
}

awaitable<void> radionode_reconnect_task(RadioNodeInterfaceConfig config, Sender<IncomingPacket> incoming,
                                         Receiver<OutgoingPacket> outgoing, std::shared_ptr<InterfaceCounters> counters) {
  const auto bitrate = rn::bitrate_bps(config.bandwidth, config.spreading_factor, config.coding_rate);
  const auto jitter = jitter_max_ms(config.bandwidth, config.spreading_factor);
  log::debug(TARGET, fmt::format("{}: bitrate={} bps, min_spacing={}ms, jitter_max={}ms (airtime-based)", config.name,
                                 bitrate, config.timings.min_spacing.count(), jitter));
  RadioSettings settings{config.st_alock,    config.lt_alock,         config.frequency,  config.bandwidth,
                         config.tx_power,    config.spreading_factor, config.coding_rate};
  bool configured_before = false;
  for (;;) {
    auto configured = co_await configure_radionode(config.port, settings, config.timings);
    if (!configured) {
      log::warn(TARGET, fmt::format("{}: configuration failed: {}", config.name, configured.error().to_string()));
    } else {
      const auto fw = configured->second.firmware.value_or(std::pair<std::uint8_t, std::uint8_t>{0, 0});
      log::info(TARGET, fmt::format("{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} dBm)", config.name,
                                    fw.first, fw.second, config.frequency, config.bandwidth, config.spreading_factor,
                                    config.coding_rate, config.tx_power));
      if (configured_before && config.reconnect_notifier) {
        InterfaceId id = config.id;
        const auto sent = config.reconnect_notifier->try_send(id);
        if (!sent)
          log::warn(TARGET, fmt::format("{}: reconnect notify failed: {}", config.name,
                                        sent.error() == TrySendError::Full ? "channel full" : "channel closed"));
      }
      configured_before = true;
      Sender<IncomingPacket> second = incoming;
      outgoing = co_await radionode_io_task(config, configured->first, std::move(second), std::move(outgoing), counters,
                                            jitter);
      log::warn(TARGET, fmt::format("{}: disconnected", config.name));
    }
    if (incoming.is_closed()) {
      log::debug(TARGET, fmt::format("{}: event loop shut down, stopping reconnect", config.name));
      outgoing.close();
      co_return;
    }
    co_await sleep_for(config.timings.reconnect_delay);
  }
}

}  // namespace

std::string RadioNodeError::to_string() const {
  switch (kind) {
    case Kind::SerialError: return "serial port error: " + text;
    case Kind::NotDetected: return "device not detected";
    case Kind::FirmwareTooOld: return fmt::format("firmware {}.{} below minimum {}.{}", major, minor, min_major, min_minor);
    case Kind::ConfigMismatch: return "radio config mismatch: " + text;
  }
  return text;
}

awaitable<std::expected<void, RadioNodeError>> read_frames_until_deadline(Port& port,
                                                                         std::chrono::steady_clock::time_point deadline,
                                                                         FrameHandler handler) {
  auto deframer = dadezaver_core::framing::kiss::KissDeframer::with_max_payload(MAX_PAYLOAD);
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::expected<void, RadioNodeError>{};
    const auto left = deadline - now;
    auto r = co_await serial_port::read_with_timeout(port, buffer, left);
    if (r.status == serial_port::ReadStatus::TimedOut) {
      log::debug(TARGET, fmt::format("radionode read timeout ({}ms remaining)",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
      co_return std::expected<void, RadioNodeError>{};
    }
    if (r.status == serial_port::ReadStatus::Error)
      co_return std::unexpected(RadioNodeError{RadioNodeError::Kind::SerialError, r.error.message()});
    if (r.status == serial_port::ReadStatus::Eof) co_return std::expected<void, RadioNodeError>{};
    const dadur_base::ByteView got(buffer.data(), r.n);
    log::info(TARGET, fmt::format("radionode read {} bytes: {:02x}", r.n, fmt::join(got.first(std::min<std::size_t>(32, r.n)), ", ")));
    for (const auto& f : deframer.process(got)) {
      log::debug(TARGET, fmt::format("radionode KISS frame: cmd=0x{:02x} len={}", f.command, f.payload.size()));
      handler(f.command, f.payload);
    }
  }
}

awaitable<std::expected<std::pair<Port, DetectInfo>, RadioNodeError>> configure_radionode(std::string port_name,
                                                                                         RadioSettings s,
                                                                                         RadioNodeTimings timings) {
  auto executor = co_await boost::asio::this_coro::executor;
  serial_port::PortSettings ps;
  ps.speed = 115200;
  ps.data_bits = 8;
  ps.parity = serial_port::Parity::None;
  ps.stop_bits = 2;
  ps.exclusive = false;
  auto port = serial_port::open_port(executor, port_name, ps);
  if (!port) co_return std::unexpected(RadioNodeError::from_io(port.error()));
  auto steps = [&]() -> awaitable<std::expected<DetectInfo, RadioNodeError>> {
    co_await sleep_for(timings.settle);
    auto info = co_await detect_on_port(*port, timings);
    if (!info) co_return std::unexpected(info.error());
    if (!info->detected || !info->firmware) co_return std::unexpected(RadioNodeError{RadioNodeError::Kind::NotDetected, {}});
    const auto [major, minor] = *info->firmware;
    if (major == 0 || (major == 1 && minor < 52)) {
      RadioNodeError e{RadioNodeError::Kind::FirmwareTooOld, {}};
      e.major = major;
      e.minor = minor;
      e.min_major = 1;
      e.min_minor = 52;
      co_return std::unexpected(e);
    }
    auto valid = rn::validate_config(s.frequency, s.bandwidth, s.tx_power, s.spreading_factor, s.coding_rate);
    if (!valid) co_return std::unexpected(RadioNodeError{RadioNodeError::Kind::ConfigMismatch, rn::to_string(valid.error())});
    auto sent = co_await send_radio_config(*port, s);
    if (!sent) co_return std::unexpected(sent.error());
    co_await sleep_for(timings.after_config);
    auto confirmed = co_await validate_radio_config(*port, port_name, s, timings);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    co_await sleep_for(timings.after_confirm);
    co_return *info;
  };
  auto result = co_await steps();
  if (!result) {
    boost::system::error_code ignored;
    port->close(ignored);
    co_return std::unexpected(result.error());
  }
  co_return std::pair<Port, DetectInfo>(std::move(*port), *result);
}

std::uint64_t jitter_max_ms(std::uint32_t bandwidth, std::uint8_t sf) {
  if (sf >= 1 && sf <= 63 && bandwidth != 0) {
    const unsigned __int128 k = (static_cast<unsigned __int128>(4) * sf * bandwidth) / (static_cast<unsigned __int128>(5) << sf);
    if (k != 0) {
      const std::uint64_t t = static_cast<std::uint64_t>(4'000'000 / k);
      return 2 * t >= 501 ? 2 * t : 500;
    }
  }
  return 500;
}

std::expected<InterfaceHandle, IoError> spawn_radionode_interface(const boost::asio::any_io_executor& executor,
                                                                  RadioNodeInterfaceConfig config) {
  auto channels = make_interface_channels(config.channel_capacity);
  if (!channels) return std::unexpected(channels.error());
  auto counters = std::make_shared<InterfaceCounters>();
  InterfaceInfo info;
  info.name = config.name;
  info.hw_mtu = HW_MTU;
  info.bitrate = rn::bitrate_bps(config.bandwidth, config.spreading_factor, config.coding_rate);
  info.id = config.id;
  boost::asio::co_spawn(executor,
                        radionode_reconnect_task(std::move(config), std::move(channels->incoming_tx),
                                                 std::move(channels->outgoing_rx), counters),
                        boost::asio::detached);
  return InterfaceHandle(std::move(info), std::move(channels->incoming_rx), std::move(channels->outgoing_tx),
                         std::move(counters), ReadySignal::ready_immediate());
}

}  // namespace dadezaver_std::interfaces::radionode
