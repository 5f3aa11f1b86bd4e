// The serial interface over socat pseudo-terminal pairs with small Python devices at the other
// end: line settings, packets both ways, the partial-frame timeout, the radio configuration
// exchange (acknowledged in two pieces, or never), reopening after the line goes away, and
// exclusive use.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "dadezaver-std/src/interfaces/serial.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;

const char* PY_DEVICE_PRELUDE = R"PY(
import os, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
def send(b):
    os.write(fd, b)
def read_frames_fd(n, limit):
    d, frames, end = Deframer(), [], time.time() + limit
    import select
    while len(frames) < n and time.time() < end:
        r, _, _ = select.select([fd], [], [], max(0.01, end - time.time()))
        if r:
            frames += d.feed(os.read(fd, 4096))
    return frames
)PY";

serial::SerialInterfaceConfig base_config(const std::string& port) {
  serial::SerialInterfaceConfig c;
  c.name = "serial_1";
  c.port = port;
  c.id = 1;
  c.channel_capacity = 16;
  c.timings.reopen_delay = 300ms;
  c.timings.ack_timeout = 1000ms;
  return c;
}

TEST(SerialInterface, LineSettingsFramesAndPartialTimeout) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  const std::string device = std::string(PY_HDLC) + PY_DEVICE_PRELUDE + R"PY(
print("READY", flush=True)
print("RX", " ".join(f.hex() for f in read_frames_fd(2, 5)), flush=True)
send(b"\x7e\x41\x42"); time.sleep(0.3); send(b"\x43\x7e" + frame(b"\x44"))
send(frame(b"\x7e\x7d\x01"))
time.sleep(0.5)
)PY";
  PythonPeer dev(device, {pty.device().string()});
  ASSERT_TRUE(dev.line_starting("READY"));
  auto handle = serial::spawn_serial_interface(rt.executor(), base_config(pty.ours().string()));
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->info.hw_mtu, 564u);
  EXPECT_FALSE(handle->airtime_credit);
  ASSERT_TRUE(logs.wait_for("Serial interface serial_1 online on " + pty.ours().string()));
  const auto stty = dadur_testing::run_process({"stty", "-F", pty.ours().string(), "-a"});
  EXPECT_NE(stty.out.find("speed 9600 baud"), std::string::npos) << stty.out;
  EXPECT_NE(stty.out.find(" cs8"), std::string::npos);
  EXPECT_NE(stty.out.find("-parenb"), std::string::npos);
  EXPECT_NE(stty.out.find("-cstopb"), std::string::npos);
  EXPECT_EQ(handle->try_send(unhex("01")), SendOutcome::Sent);
  EXPECT_EQ(handle->try_send(unhex("7e02")), SendOutcome::Sent);
  EXPECT_EQ(dev.line_starting("RX "), "01 7e02");
  auto a = receive_within(handle->incoming);
  auto b = receive_within(handle->incoming);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex(a->data), "44");  // the partial frame 41 42 went silent for 300 ms and was dropped
  EXPECT_EQ(hex(b->data), "7e7d01");
  EXPECT_TRUE(logs.has("Serial serial_1: frame timeout, discarding partial frame"));
  EXPECT_EQ(handle->counters->rx_bytes.load(), 4u);
  EXPECT_EQ(handle->counters->tx_bytes.load(), 3u + 5u);
  dev.wait_exit();
}

// When the node lets go of the interface (its event loop ends at shutdown), the port is closed,
// not lost: an info line, no reopening.
TEST(SerialInterface, ClosedByTheNodeStopsWithoutReopening) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  const std::string device = std::string(PY_HDLC) + PY_DEVICE_PRELUDE + R"PY(
print("READY", flush=True)
time.sleep(5)
)PY";
  PythonPeer dev(device, {pty.device().string()});
  ASSERT_TRUE(dev.line_starting("READY"));
  auto spawned = serial::spawn_serial_interface(rt.executor(), base_config(pty.ours().string()));
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  std::optional<InterfaceHandle> handle(std::move(*spawned));
  ASSERT_TRUE(logs.wait_for("Serial interface serial_1 online on " + pty.ours().string()));
  handle.reset();
  ASSERT_TRUE(logs.wait_for("Serial interface serial_1: stopped, the node closed the interface"));
  EXPECT_EQ(logs.with_message("Serial interface serial_1: stopped, the node closed the interface")[0].level,
            dadur_base::log::Level::Info);
  EXPECT_EQ(logs.count_containing("port lost"), 0u);
  EXPECT_EQ(logs.count_containing("reconnecting"), 0u);
}

TEST(SerialInterface, ParseParityAndRefusedRadioSettings) {
  for (const char* t : {"E", "even", "EVEN", "e"}) EXPECT_EQ(serial::parse_parity(t), serial::Parity::Even) << t;
  for (const char* t : {"o", "Odd"}) EXPECT_EQ(serial::parse_parity(t), serial::Parity::Odd) << t;
  for (const char* t : {"n", "none", "space", "mark", ""}) EXPECT_EQ(serial::parse_parity(t), serial::Parity::None) << t;
  Runtime rt;
  auto c = base_config("/nonexistent");
  c.radio = serial::SerialRadioSettings{};
  c.radio->frequency = 868'000'000;
  c.radio->bandwidth = 0;
  EXPECT_FALSE(serial::spawn_serial_interface(rt.executor(), c));
  c.radio->bandwidth = 125000;
  c.radio->spreading_factor = 13;
  EXPECT_FALSE(serial::spawn_serial_interface(rt.executor(), c));
  c.radio->spreading_factor = 7;
  c.channel_capacity = 0;
  EXPECT_FALSE(serial::spawn_serial_interface(rt.executor(), c));
}

TEST(SerialInterface, RadioConfigAckSilenceAndReopen) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  // First device: acknowledges the configuration in two pieces, takes one packet, then goes.
  const std::string acking = std::string(PY_HDLC) + PY_DEVICE_PRELUDE + R"PY(
print("READY", flush=True)
cfg = read_frames_fd(1, 5)
print("CFG", " ".join(f.hex() for f in cfg), flush=True)
ack = frame(b"\xa4\xa4\x01")
send(frame(b"\xa4\xa4\x01\x00") + ack[:2]); time.sleep(0.05); send(ack[2:])
print("RX", " ".join(f.hex() for f in read_frames_fd(1, 5)), flush=True)
)PY";
  PythonPeer first(acking, {pty.device().string()});
  ASSERT_TRUE(first.line_starting("READY"));
  auto [rtx, rrx] = reconnect_channel();
  auto config = base_config(pty.ours().string());
  config.radio = serial::SerialRadioSettings{};
  config.radio->frequency = 868'000'000;
  config.reconnect_notifier = rtx;
  auto handle = serial::spawn_serial_interface(rt.executor(), config);
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_TRUE(handle->airtime_credit);
  EXPECT_EQ(first.line_starting("CFG "), "a4a433bca1000001e848070511001801" "00");
  ASSERT_TRUE(logs.wait_for("Serial serial_1: radio config ACK received"));
  EXPECT_TRUE(logs.has("Serial serial_1: sending radio config (attempt 1/3): freq=868000000 sf=7 bw=125000 cr=5 txp=17"));
  EXPECT_EQ(handle->try_send(unhex("0a")), SendOutcome::Sent);
  EXPECT_EQ(first.line_starting("RX "), "0a");
  first.wait_exit();

  // The line goes away; packets queue meanwhile; a silent device comes back.
  pty.stop();
  ASSERT_TRUE(logs.wait_for("Serial interface serial_1: port lost, will reconnect"));
  for (const char* p : {"0b", "0c"}) EXPECT_EQ(handle->try_send(unhex(p)), SendOutcome::Sent);
  pty.start();
  const std::string silent = std::string(PY_HDLC) + PY_DEVICE_PRELUDE + R"PY(
print("READY", flush=True)
frames = read_frames_fd(5, 15)
print("RX", " ".join(f.hex() for f in frames), flush=True)
)PY";
  PythonPeer second(silent, {pty.device().string()});
  ASSERT_TRUE(second.line_starting("READY"));
  auto notice = receive_within(rrx, 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, 1u);
  ASSERT_TRUE(logs.wait_for("Serial serial_1: radio config failed after 3 attempts", 10s));
  EXPECT_TRUE(logs.wait_for("Serial serial_1: radio config not acknowledged, T114 uses defaults"));
  const std::string cfg = "a4a433bca1000001e848070511001801" "00";
  // Three configuration frames (the first may go out before the device has opened its end),
  // then the packets queued while the line was down, in order.
  const auto rx = second.line_starting("RX ", 20s);
  ASSERT_TRUE(rx);
  EXPECT_TRUE(*rx == cfg + " " + cfg + " " + cfg + " 0b 0c" || *rx == cfg + " " + cfg + " 0b 0c") << *rx;
  EXPECT_TRUE(logs.has("Serial serial_1: sending radio config (attempt 3/3): freq=868000000 sf=7 bw=125000 cr=5 txp=17"));

  // Exclusive use: a second opener (not root, which the kernel lets through) is refused.
  if (::getuid() == 0 && std::filesystem::exists("/usr/bin/setpriv")) {
    const auto real = std::filesystem::canonical(pty.ours());
    ::chmod(real.c_str(), 0666);
    auto r = dadur_testing::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         dadur_testing::system_python(), "-c",
                                         "import os,sys\ntry:\n os.open(sys.argv[1], os.O_RDWR|os.O_NOCTTY)\n print('OPENED')\n"
                                         "except OSError as e:\n print('ERR', e.errno)",
                                         real.string()});
    EXPECT_EQ(r.out, "ERR 16\n");  // EBUSY
  }
  second.wait_exit();
}

}  // namespace
