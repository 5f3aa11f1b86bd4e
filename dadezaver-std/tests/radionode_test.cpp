// The RadioNode interface against a Python stand-in device on a socat pseudo-terminal:
// detection and firmware checks, settings confirmation, 115200 8N2, priority insertion and flow
// control, device errors that keep or end the connection, reconfiguration and the goodbye bytes.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-std/src/interfaces/radionode.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace radio = dadezaver_std::interfaces::radionode;

std::string device_script() {
  return (dadur_testing::source_dir() / "dadezaver-std" / "tests" / "python" / "radionode_device.py").string();
}

radio::RadioNodeTimings fast_timings() {
  radio::RadioNodeTimings t;
  t.settle = 50ms;
  t.after_config = 20ms;
  t.confirm_window = 300ms;
  t.after_confirm = 20ms;
  t.reconnect_delay = 200ms;
  return t;
}

std::vector<std::string> device_argv(const PtyPair& pty, std::vector<std::string> extra) {
  std::vector<std::string> argv{pty.device().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Runs a Python file with arguments (`python -c` runs it so the peer helper can be reused).
class PythonFile : public PythonPeer {
 public:
  PythonFile(const std::string& script_path, std::vector<std::string> args)
      : PythonPeer("import runpy, sys\nsys.argv = ['" + script_path + "'] + sys.argv[1:]\nrunpy.run_path('" + script_path +
                       "', run_name='__main__')",
                   std::move(args)) {}
};

TEST(RadioNode, DetectionFirmwareAndConfirmation) {
  REQUIRE_SOCAT();
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: configured
  };
  const std::vector<Case> cases = {
      {{"--detect-delay", "0.3"}, "device not detected"},
      {{"--fw", "1.51"}, "firmware 1.51 below minimum 1.52"},
      {{"--fw", "0.99"}, "firmware 0.99 below minimum 1.52"},
      {{"--fw", "1.52", "--report-bw", "250000"}, "radio config mismatch: bandwidth: requested 125000 Hz, got 250000 Hz"},
      {{"--fw", "1.52"}, nullptr},
      {{"--fw", "2.0"}, nullptr},
  };
  for (const auto& c : cases) {
    dadur_testing::TempDir dir;
    PtyPair pty(dir.path());
    Runtime rt;
    PythonFile dev(device_script(), device_argv(pty, c.args));
    ASSERT_TRUE(dev.line_starting("READY"));
    radio::RadioSettings s;
    s.frequency = 868'000'000;
    s.bandwidth = 125000;
    s.tx_power = 17;
    s.spreading_factor = 7;
    s.coding_rate = 5;
    using Result = std::expected<std::pair<radio::Port, radio::DetectInfo>, radio::RadioNodeError>;
    std::promise<Result> promise;
    auto fut = promise.get_future();
    const std::string port = pty.ours().string();
    boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await radio::configure_radionode(port, s, fast_timings());
          promise.set_value(std::move(r));
        },
        boost::asio::detached);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto result = fut.get();
    if (c.error) {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_TRUE(result->second.detected);
      EXPECT_EQ(result->second.platform, 0x80);
      EXPECT_EQ(result->second.mcu, 0x81);
      const auto stty = dadur_testing::run_process({"stty", "-F", pty.ours().string(), "-a"});
      EXPECT_NE(stty.out.find("speed 115200 baud"), std::string::npos);
      EXPECT_NE(stty.out.find(" cstopb"), std::string::npos);
      EXPECT_NE(stty.out.find("-parenb"), std::string::npos);
      // Six settings frames: frequency, bandwidth, TX power, SF, CR, radio state on.
      EXPECT_TRUE(dev.line_starting("CONFIGURED"));
      std::vector<std::string> frames;
      for (const auto& l : dev.child().lines())
        if (l.rfind("FRAME ", 0) == 0 && l.substr(6, 2) != "08" && l.substr(6, 2) != "50" && l.substr(6, 2) != "48" &&
            l.substr(6, 2) != "49")
          frames.push_back(l.substr(6));
      EXPECT_EQ(frames, (std::vector<std::string>{"01 33bca100", "02 0001e848", "03 11", "04 07", "05 05", "06 01"}));
    }
    dev.child().kill();
  }
}

TEST(RadioNode, InterfaceQueueFlowControlErrorsAndGoodbye) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  PythonFile dev(device_script(), device_argv(pty, {"--ready", "--seconds", "30"}));
  ASSERT_TRUE(dev.line_starting("READY"));
  auto [rtx, rrx] = reconnect_channel();
  radio::RadioNodeInterfaceConfig c;
  c.name = "radionode_2";
  c.port = pty.ours().string();
  c.id = 2;
  c.channel_capacity = 16;
  c.reconnect_notifier = rtx;
  c.frequency = 868'000'000;
  c.bandwidth = 500000;  // jitter maximum 500 ms
  c.spreading_factor = 7;
  c.coding_rate = 5;
  c.tx_power = 10;
  c.flow_control = true;
  c.timings = fast_timings();
  auto handle = radio::spawn_radionode_interface(rt.executor(), c);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->info.hw_mtu, 508u);
  EXPECT_EQ(handle->info.bitrate, dadezaver_core::radionode::bitrate_bps(500000, 7, 5));
  EXPECT_EQ(radio::jitter_max_ms(125000, 7), 1462u);
  EXPECT_EQ(radio::jitter_max_ms(500000, 7), 500u);
  EXPECT_EQ(radio::jitter_max_ms(125000, 12), 27396u);
  ASSERT_TRUE(logs.wait_for("radionode_2: configured (FW 1.52, freq=868000000 Hz, bw=500000 Hz, sf=7, cr=5, txp=10 dBm)"));
  // Three normal packets start the jitter wait; a high-priority one goes ahead of them.
  for (const char* p : {"a1", "a2", "a3"}) EXPECT_EQ(handle->try_send_prioritized(unhex(p), false), SendOutcome::Sent);
  EXPECT_EQ(handle->try_send_prioritized(unhex("b1"), true), SendOutcome::Sent);
  ASSERT_TRUE(dev.line_starting("DATA a3", 10s));
  std::vector<std::string> data;
  for (const auto& l : dev.child().lines())
    if (l.rfind("DATA ", 0) == 0) data.push_back(l.substr(5));
  EXPECT_EQ(data, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));
  EXPECT_TRUE(logs.has("radionode_2: send queue: 4 packets (priority insert at 0)"));
  EXPECT_GE(logs.count_exact("radionode_2: CMD_READY received"), 3u);
  // A packet from the radio.
  EXPECT_EQ(handle->try_send_prioritized(unhex("ee01"), true), SendOutcome::Sent);
  auto back = receive_within(handle->incoming);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(back->data), "ee01");
  // A full device queue keeps the connection; a failed transmission ends it and a new
  // configuration follows, announced on the reconnect channel.
  EXPECT_EQ(handle->try_send_prioritized(unhex("ff04"), true), SendOutcome::Sent);
  ASSERT_TRUE(logs.wait_for("radionode_2: device TX queue full"));
  EXPECT_FALSE(logs.has("radionode_2: disconnected"));
  EXPECT_EQ(handle->try_send_prioritized(unhex("ff02"), true), SendOutcome::Sent);
  ASSERT_TRUE(logs.wait_for("radionode_2: TX failed"));
  ASSERT_TRUE(logs.wait_for("radionode_2: disconnected"));
  auto notice = receive_within(rrx, 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, 2u);
  EXPECT_EQ(logs.count_exact("radionode_2: configured (FW 1.52, freq=868000000 Hz, bw=500000 Hz, sf=7, cr=5, txp=10 dBm)"), 2u);
  // Dropping the handle: goodbye bytes, then the task ends.
  { auto dropped = std::move(*handle); }
  EXPECT_TRUE(dev.line_starting("RAW c00600c0c00affc0", 10s).has_value());
  EXPECT_TRUE(logs.wait_for("radionode_2: event loop shut down, stopping reconnect"));
  dev.child().kill();
}

}  // namespace

namespace {

TEST(RadioNode, QueueBoundAndHeartbeat) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  // No ready frames: with flow control on, one frame goes out and the rest wait in the queue.
  PythonFile dev(device_script(), device_argv(pty, {"--seconds", "30"}));
  ASSERT_TRUE(dev.line_starting("READY"));
  radio::RadioNodeInterfaceConfig c;
  c.name = "radionode_3";
  c.port = pty.ours().string();
  c.id = 3;
  c.channel_capacity = 128;
  c.frequency = 868'000'000;
  c.bandwidth = 500000;
  c.spreading_factor = 7;
  c.coding_rate = 5;
  c.flow_control = true;
  c.timings = fast_timings();
  c.timings.heartbeat = 400ms;
  auto handle = radio::spawn_radionode_interface(rt.executor(), c);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(logs.wait_for("radionode_3: configured (FW 1.52, freq=868000000 Hz, bw=500000 Hz, sf=7, cr=5, txp=0 dBm)"));
  ASSERT_EQ(handle->try_send_prioritized(unhex("01"), true), SendOutcome::Sent);
  ASSERT_TRUE(dev.line_starting("DATA 01"));
  for (int i = 0; i < 65; ++i) ASSERT_EQ(handle->try_send_prioritized(std::vector<std::uint8_t>{0x02, static_cast<std::uint8_t>(i)}, false), SendOutcome::Sent);
  ASSERT_TRUE(logs.wait_for("radionode_3: send queue full, dropping oldest"));
  EXPECT_EQ(logs.count_exact("radionode_3: send queue full, dropping oldest"), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(dev.line_starting("DATA 02", 10ms).has_value());  // still waiting for the ready frame
  // The heartbeat is the detect command; the device's answer clears it.
  ASSERT_TRUE(logs.wait_for("radionode_3: heartbeat sent"));
  EXPECT_TRUE(logs.wait_for("radionode_3: heartbeat OK"));
  dev.child().kill();
}

}  // namespace
